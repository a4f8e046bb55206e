"""A small update with a fault at every request position in turn: a failing
request, a zero-length transferred count, an overlong one. The expected end
of each run follows from the step that the healthy run's request at that
position belongs to."""

import dataclasses
import os

import pytest

pytest.register_assert_rewrite("update_support")

from harness import EXIT_FAIL, calls, identity_lines, requests, run_updater  # noqa: E402
from update_support import (INJECTED, NO_ECHO, READ_BACK_ERR, STOP_PLAYBACK, UPDATE_ERR, as_text,  # noqa: E402
                            assert_dump_addresses, assert_no_problems, console_text, device_sim,
                            flash_region, lines_through, mismatch_pattern, name_steps, problem_of,
                            run_many, signature, stdout_after, success_lines, sweep_positions,
                            write_image)

# The shortest region two markers allow (16431 bytes), in a file that ends
# with it: five pages, the last one committed incomplete.
FIRST, SECOND = 0x1010, 0x1040

API, PRODUCT, OLD_COMPILE = identity_lines()

# Where a failing request of each step ends the run: the last line of the
# healthy run before it, the step's messages, and whether the wrapper reports
# the driver's status text.
STOPS = {
    "product": (API, ["get product string err→_→"], True),
    "time_stamp": (PRODUCT, ["get time stamp err→_→"], True),
    "init": ("band width test ok.", ["init error."], True),
    "init_status": ("band width test ok.", ["read status err", "init error."], True),
    "erase_address": ("start program...", ["set addr err"], False),
    "erase": ("start program...", ["sauac_dev_erase err"], False),
    "write": ("start program...", ["sauac_dev_write_buf err", "fw program error"], False),
    "commit_address": ("start program...", ["set addr err", "fw program addr error"], False),
    "commit": ("start program...", ["sauac_dev_write_buf err", "fw program addr error"], False),
    "feed_back": ("start program...", ["read status err"], True),
    "finish": ("start program...", ["read status err", "read finish err→_→"], True),
    "load_address": ("read back to verify...", ["set addr err"], False),
    "load": ("read back to verify...", ["sauac_dev_read_nor err"], False),
    "read_back": ("read back to verify...", [READ_BACK_ERR], True),
}
# A failing echo request means "no echo": the update goes on without it.
ECHO = {"echo_write", "echo_read"}
# The closing commands' results are not examined.
CLOSING = {"update_exit", "finalize"}
# Where a status read that delivers nothing ends the run.
STATUS_UNSEEN = {
    "init_status": ("band width test ok.", UPDATE_ERR),
    "feed_back": ("start program...", UPDATE_ERR),
    "finish": ("start program...", "program finish err →_→ret:-1"),
}


@dataclasses.dataclass
class Healthy:
    layout: object
    image: object
    names: list       # (step, ordinal) per request
    signatures: list  # per request


@pytest.fixture
def healthy(target, tmp_path):
    folder = tmp_path / "healthy"
    (folder / "run").mkdir(parents=True)
    image = tmp_path / "fw.img"
    layout = write_image(image, FIRST, SECOND, size=SECOND - 16 + 0x3FFF)
    os.link(image, folder / "run" / "fw.img")
    r = run_updater(target, folder, sim=device_sim())
    assert r.status == 0 and flash_region(r, layout.length) == layout.region
    reqs = requests(r)
    return Healthy(layout, image, name_steps(reqs), [signature(e) for e in reqs])


def status_texts(r):
    return [e["code"] for e in calls(r, "StatusCodeStringW")]


def assert_flash_if_success(r, healthy):
    if r.status == 0:
        assert flash_region(r, healthy.layout.length) == healthy.layout.region, "exit 0 with a wrong flash"


def assert_success(r, healthy, lines=None):
    """The whole update, as in the healthy run."""
    assert console_text(r) == as_text(lines or success_lines(healthy.layout))
    assert r.status == 0
    assert [signature(e) for e in requests(r)] == healthy.signatures
    assert r.log[-1].get("name") == "CloseDevice"


def assert_stopped_at(r, n):
    """Request n was the last one; only its status text may follow it."""
    reqs = requests(r)
    assert len(reqs) == n, f"{len(reqs) - n} requests after the failed one"
    after = r.log[next(i for i, e in enumerate(r.log) if e is reqs[-1]) + 1:]
    assert {e.get("name") for e in after} <= {"StatusCodeStringW"}


def assert_ended(r, lines, n):
    """The run failed at request n with these lines."""
    assert console_text(r) == as_text(lines)
    assert r.status == EXIT_FAIL
    assert_stopped_at(r, n)


def sweep(target, tmp_path, healthy, key, check):
    positions = sweep_positions(target, healthy.names)
    jobs = [(healthy.image, device_sim(**{key: n})) for n in positions]

    def checked(index, r):
        n = positions[index]
        step, ordinal = healthy.names[n - 1]
        problem = problem_of(check, r, n, step, ordinal)
        return None if problem is None else f"{key}={n} ({step} {ordinal}): {problem}"

    problems = run_many(target, tmp_path / key, jobs, checked)
    assert_no_problems(problems, len(positions))


def test_failing_request_at_every_position(target, tmp_path, healthy):
    def check(r, n, step, ordinal):
        reqs = requests(r)
        assert [signature(e) for e in reqs[:n]] == healthy.signatures[:n]
        assert reqs[n - 1]["status"] == INJECTED
        assert_flash_if_success(r, healthy)
        if step in ECHO:
            lines = [NO_ECHO if line == "band width test ok." else line for line in success_lines(healthy.layout)]
            assert console_text(r) == as_text(lines)
            assert r.status == 0
            # No echo request after the failed one: the update starts.
            init = next(i for i, (s, _) in enumerate(healthy.names) if s == "init")
            assert [signature(e) for e in reqs[n:]] == healthy.signatures[init:]
            assert status_texts(r) == []
        elif step in CLOSING:
            assert_success(r, healthy)
            assert status_texts(r) == [INJECTED]
        else:
            last, messages, reports = STOPS[step]
            assert_ended(r, lines_through(healthy.layout, last, *messages), n)
            assert status_texts(r) == ([INJECTED] if reports else [])

    sweep(target, tmp_path, healthy, "fail_request", check)


def test_short_transfer_at_every_position(target, tmp_path, healthy):
    # The updater does not look at transferred counts: what a Get did not
    # deliver shows only where the data is compared or is a status byte.
    layout = healthy.layout
    read_back_lengths = [sig[4] for sig, (s, _) in zip(healthy.signatures, healthy.names) if s == "read_back"]

    def check(r, n, step, ordinal):
        assert_flash_if_success(r, healthy)
        if step == "product":
            # An empty product string is found nowhere.
            assert_ended(r, [API, b"cur connect product:", OLD_COMPILE, "fw didn't match product→_→"], 2)
        elif step == "time_stamp":
            # 32 zero bytes: not in this image, so not the same firmware.
            lines = [b"old compile:" if line == OLD_COMPILE else line for line in success_lines(layout)]
            assert_success(r, healthy, lines)
        elif step == "echo_read":
            # The echo buffer still holds the chunk before (zeros at first).
            assert_ended(r, lines_through(layout, "start band width test...", "band width test failed",
                                          STOP_PLAYBACK), n)
        elif step == "read_back":
            # The zeroed buffer shows as a difference.
            size = layout.length - sum(read_back_lengths[:ordinal])
            lines = lines_through(layout, "read back to verify...", f"verify index:{ordinal}",
                                  f"verify err→_→ code_size:{size}")
            sent = layout.chunk(ordinal)
            match = mismatch_pattern(sent, bytes(len(sent))).match(stdout_after(r, lines))
            assert match, "no dumps of the image chunk and a zeroed one"
            assert_dump_addresses(match, -(-len(sent) // 16))
            assert r.status == EXIT_FAIL
            assert_stopped_at(r, n)
        elif step in STATUS_UNSEEN:
            # A status byte that never arrived is not a good one.
            assert_ended(r, lines_through(layout, *STATUS_UNSEEN[step]), n)
        else:
            # A Set's data reached the device whatever count came back.
            assert_success(r, healthy)

    sweep(target, tmp_path, healthy, "short_transfer", check)


def test_overlong_transfer_at_every_position(target, tmp_path, healthy):
    # A count beyond the length asked for changes nothing: nothing is copied
    # by it.
    def check(r, n, step, ordinal):
        assert_success(r, healthy)
        assert_flash_if_success(r, healthy)

    sweep(target, tmp_path, healthy, "overlong_transfer", check)
