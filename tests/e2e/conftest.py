"""Targets and per-test runs for the end-to-end tests.

Each test that takes `target` (or `updater`) runs once per target: linux,
win64, win32, found through UACFLASH_BUILD_NATIVE, UACFLASH_BUILD_WIN64 and
UACFLASH_BUILD_WIN32. A target whose variable is unset is skipped. --target
narrows the run to the named targets.
"""

import hashlib
import os

import pytest

import harness


@pytest.fixture(autouse=True)
def lock_scope(request, monkeypatch):
    """Each test's devices get device locks of their own: the simulated
    devices of tests that run at once have equal identities."""
    digest = hashlib.sha1(request.node.nodeid.encode()).hexdigest()[:12]
    monkeypatch.setenv("UACFLASH_LOCK_SCOPE", f"e2e-{os.getpid()}-{digest}")


def pytest_addoption(parser):
    parser.addoption("--target", action="append", choices=sorted(harness.TARGET_ENV),
                     help="run only on this target (repeatable)")


def pytest_generate_tests(metafunc):
    if "target_name" in metafunc.fixturenames:
        names = metafunc.config.getoption("target") or list(harness.TARGET_ENV)
        metafunc.parametrize("target_name", names, scope="session")


@pytest.fixture(scope="session")
def wine():
    env, prefix, made = harness.start_wine()
    yield env
    harness.stop_wine(env, prefix, made)


@pytest.fixture(scope="session")
def target(target_name, request):
    found = harness.make_target(target_name)
    if isinstance(found, str):
        pytest.skip(f"{target_name}: {found}")
    if found.wine:
        found.env = request.getfixturevalue("wine")
    return found


@pytest.fixture
def updater(target, tmp_path):
    """updater(sim={...}, library="sim"|"sparse"|"none") runs the updater in
    tmp_path/"run" and returns a harness.Result."""
    def run(sim=None, library="sim"):
        return harness.run_updater(target, tmp_path, sim=sim, library=library)
    return run


@pytest.fixture
def workdir(tmp_path):
    """The run's current directory: put the image files here."""
    path = tmp_path / "run"
    path.mkdir(exist_ok=True)
    return path


@pytest.fixture
def tool(target, tmp_path):
    """tool(*args, devices=[{...}, ...], sim={...}, library=...) runs uactool
    in tmp_path/"run" and returns a tool_harness.ToolResult."""
    import tool_harness

    def run(*args, devices=None, sim=None, library="sim"):
        return tool_harness.run_tool(target, tmp_path, list(args), devices=devices, sim=sim, library=library)
    return run
