"""The Debian package on this machine: lintian, install, where the files land,
the installed programs and library at work, the rule's helper, and purge.

Runs as root, against the .deb in $UACFLASH_DIST (scripts/release writes it).
The tests run in file order: install first, purge last. Anything moved or
changed on the system is put back.
"""
import contextlib
import glob
import os
import pathlib
import re
import shutil
import subprocess

import pytest

DIST = os.environ.get("UACFLASH_DIST")
PACKAGE = "uacflash"
DEVICE_LIST = pathlib.Path("/etc/uacflash/devices")
RULE = pathlib.Path("/usr/lib/udev/rules.d/70-uacflash.rules")
GBK_ARROW = b"\xa1\xfa"
PROMPT = b"Press any key to continue . . . \n"
BANNER = re.compile(rb"\*\*\*\*program compile date:[A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d\*\*\*\*\n")

if not DIST:
    pytest.skip("UACFLASH_DIST is not set: it names the folder scripts/release wrote",
                allow_module_level=True)
if os.geteuid() != 0:
    pytest.skip("installs and purges the package: run as root", allow_module_level=True)
if os.environ.get("UACFLASH_SKIP_DEB_INSTALL") == "1":
    pytest.skip("UACFLASH_SKIP_DEB_INSTALL=1: the package is not installed on this machine", allow_module_level=True)


def run(*args, check=True, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("capture_output", True)
    r = subprocess.run(list(args), **kwargs)
    if check:
        assert r.returncode == 0, f"{args}: {r.returncode}\n{r.stdout!r}\n{r.stderr!r}"
    return r


def installed():
    r = run("dpkg-query", "-W", "-f=${db:Status-Status}", PACKAGE, check=False, text=True)
    return r.returncode == 0 and r.stdout == "installed"


# Another package manager (unattended upgrades, say) may hold the dpkg lock:
# wait for it rather than fail.
APT = ("apt-get", "-o", "DPkg::Lock::Timeout=600")


def purge():
    run(*APT, "purge", "-y", "-q", PACKAGE, env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})


@pytest.fixture(scope="module")
def deb():
    debs = glob.glob(os.path.join(DIST, f"{PACKAGE}_*_amd64.deb"))
    assert len(debs) == 1, f"expected one {PACKAGE}_*_amd64.deb in {DIST}: {debs}"
    return pathlib.Path(debs[0]).resolve()


@pytest.fixture(scope="module")
def version(deb):
    return deb.name.split("_")[1]


@pytest.fixture(scope="module")
def package(deb):
    """Installs the .deb for the module; purges it at the end if a test did not."""
    if installed():
        pytest.skip(f"{PACKAGE} is installed on this machine: these tests install and purge it, so they run only "
                    f"where it is not (apt-get purge {PACKAGE} first)")
    # A folder of a cmake --install, say, would meet the package's conffile.
    etc = DEVICE_LIST.parent
    aside = etc.with_name("uacflash.test-deb-aside")
    if etc.exists():
        etc.rename(aside)
    try:
        run(*APT, "install", "-y", "-q", str(deb),
            env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
        yield deb
    finally:
        if installed():
            purge()
        if aside.exists():
            shutil.rmtree(etc, ignore_errors=True)
            aside.rename(etc)


@pytest.fixture(scope="module")
def files(package):
    r = run("dpkg-query", "-L", PACKAGE, text=True)
    return [pathlib.Path(p) for p in r.stdout.splitlines() if p.strip() and p != "/."]


@pytest.fixture(scope="module")
def multiarch():
    return run("dpkg-architecture", "-qDEB_HOST_MULTIARCH", text=True).stdout.strip()


@contextlib.contextmanager
def device_list(text):
    """/etc/uacflash/devices holds text (None: no file) for the block."""
    saved = DEVICE_LIST.read_bytes() if DEVICE_LIST.exists() else None
    try:
        if text is None:
            DEVICE_LIST.unlink(missing_ok=True)
        else:
            DEVICE_LIST.write_text(text)
        yield
    finally:
        if saved is not None:
            DEVICE_LIST.write_bytes(saved)


def installed_library(multiarch):
    # A folder of the package's own: a vendor's library of the same name in
    # the public folder never collides with it.
    return os.path.realpath(f"/usr/lib/{multiarch}/uacflash/libtusbaudioapi.so")


def cached_library():
    """Where the dynamic linker's cache has the library (merged /usr may name
    it under /lib), or None."""
    out = run("ldconfig", "-p", text=True).stdout
    found = re.search(r"^\s*libtusbaudioapi\.so \(.*\) => (\S+)$", out, re.M)
    return os.path.realpath(found.group(1)) if found else None


def bare_env(tmp_path):
    """No device list of the user's, no library search path of the caller's."""
    home = tmp_path / "home"
    config = tmp_path / "config"
    home.mkdir()
    config.mkdir()
    return {"PATH": "/usr/bin:/bin", "HOME": str(home), "XDG_CONFIG_HOME": str(config), "LANG": "C"}


def test_lintian_finds_no_errors_and_no_warning_left_unexplained(deb):
    r = run("lintian", "--no-tag-display-limit", str(deb), check=False, text=True)
    tags = [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:")]
    assert tags == [], r.stdout + r.stderr


def test_files_land_where_the_fhs_and_lintian_expect(files, multiarch):
    names = {str(p) for p in files}
    expected = {
        "/usr/bin/uacflash",
        "/usr/bin/uactool",
        f"/usr/lib/{multiarch}/uacflash/libtusbaudioapi.so",
        str(RULE),
        "/usr/libexec/uacflash/device-listed",
        "/usr/share/man/man1/uacflash.1.gz",
        "/usr/share/man/man1/uactool.1.gz",
        "/usr/share/man/man5/uacflash-devices.5.gz",
        "/usr/share/doc/uacflash/copyright",
        str(DEVICE_LIST),
    }
    assert expected <= names, sorted(expected - names)
    # the user's guide beside the copyright, compressed or not
    assert any(n.startswith("/usr/share/doc/uacflash/README.md") for n in names), sorted(names)
    assert any(n.startswith("/usr/share/doc/uacflash/json.md") for n in names), sorted(names)
    for p in files:
        assert str(p).startswith(("/usr/", "/etc/uacflash")) or str(p) in ("/usr", "/etc"), p
        assert not str(p).startswith("/usr/local"), p
        if str(p).startswith("/usr/share/man/") and p.is_file():
            assert p.suffix == ".gz", p
    for exe in ("/usr/bin/uacflash", "/usr/bin/uactool", "/usr/libexec/uacflash/device-listed"):
        assert os.access(exe, os.X_OK), exe

    conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", PACKAGE, text=True).stdout.split()
    assert str(DEVICE_LIST) in conffiles
    lines = DEVICE_LIST.read_text().splitlines()
    assert lines and all(line.startswith("#") for line in lines), lines
    # Nothing in the public library folder, nor in the linker's cache: only
    # the package's programs find it, through their RUNPATH.
    assert not os.path.exists(f"/usr/lib/{multiarch}/libtusbaudioapi.so")
    assert cached_library() != installed_library(multiarch)
    for exe in ("/usr/bin/uacflash", "/usr/bin/uactool"):
        dynamic = run("readelf", "-d", exe, text=True).stdout
        assert f"[/usr/lib/{multiarch}/uacflash]" in dynamic and "RUNPATH" in dynamic, dynamic


def test_uacflash_loads_the_installed_library_and_finds_no_list(package, tmp_path, multiarch):
    env = bare_env(tmp_path)
    empty = tmp_path / "run"
    empty.mkdir()
    with device_list(None):
        r = run("/usr/bin/uacflash", check=False, cwd=empty, env={**env, "LD_DEBUG": "libs"})
    banner = BANNER.match(r.stdout)
    assert banner, r.stdout[:80]
    assert r.stdout[banner.end():] == b"no ini found\ninit err" + GBK_ARROW + b"_" + GBK_ARROW + b"\n" + PROMPT
    assert r.returncode == 255
    loaded = re.findall(rb"calling init: (\S*/libtusbaudioapi\.so)$", r.stderr, re.M)
    assert [os.path.realpath(p) for p in loaded] == [installed_library(multiarch).encode()], r.stderr[-2000:]
    assert list(empty.iterdir()) == []


def test_uactool_runs(package, version, tmp_path):
    r = run("/usr/bin/uactool", "--version", env=bare_env(tmp_path), text=True)
    assert version in r.stdout


def rule_helper():
    """The program the installed rule runs, and the rule's match keys."""
    rules = [line for line in RULE.read_text().splitlines() if line and not line.startswith("#")]
    assert len(rules) == 1, rules
    assert 'SUBSYSTEM=="usb"' in rules[0] and 'ENV{DEVTYPE}=="usb_device"' in rules[0]
    assert 'TAG+="uaccess"' in rules[0]
    program = re.search(r'PROGRAM="(\S+) \$attr\{idVendor\} \$attr\{idProduct\}"', rules[0])
    assert program, rules[0]
    return program.group(1)


def test_the_rule_helper_answers_as_the_system_list_says(package, tmp_path):
    helper = rule_helper()
    env = bare_env(tmp_path)
    listed, unlisted = ("fffe", "5a01"), ("fffe", "5a02")

    def answer(ids):
        return run(helper, *ids, check=False, env=env).returncode

    with device_list(DEVICE_LIST.read_text() + "FFFE:5A01   # added by the test\n"):
        assert answer(listed) == 0
        assert answer(unlisted) == 1
    assert answer(listed) == 1

    # A user's own list grants nothing.
    user_list = pathlib.Path(env["XDG_CONFIG_HOME"]) / "uacflash" / "devices"
    user_list.parent.mkdir(parents=True)
    user_list.write_text("fffe:5a01\n")
    assert answer(listed) == 1
    with device_list(None):
        assert answer(listed) == 1


def test_purge_removes_everything(package, files):
    purge()
    assert not installed()
    left = [p for p in files if p.exists() and not p.is_dir()]
    assert left == []
    for folder in ("/etc/uacflash", "/usr/libexec/uacflash", "/usr/share/doc/uacflash"):
        assert not os.path.exists(folder), folder
    assert cached_library() is None
