"""Runs the built updater as a user would and collects what it left behind.

Each run gets a fresh folder as its current directory (only the files the test
puts there), stdin from /dev/null, and a simulated-driver config written into
a sibling folder together with the request log and the flash dump.
"""

import dataclasses
import functools
import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

RUN_TIMEOUT = 60

EXIT_FAIL = 255      # -1 as the process status
EXIT_NO_IMAGE = 254  # -2

# The simulated device's identity unless a test says otherwise.
DEFAULT_PRODUCT = "USB Audio Demo"
DEFAULT_TIME_STAMP = "Dec 18 2026 10:00:00"
DEFAULT_VERSION = "2.5"

# Ends the run right after the image checks: no echo, then a failing
# update-init command, so nothing is erased.
STOP_AFTER_CHECKS = {"reject_echo": "1", "fail_cmd": "2:1:1"}

# The region ends this far past the second marker's offset - 16.
CODE_END_TAIL = 0x3FFF

TARGET_ENV = {
    "linux": "UACFLASH_BUILD_NATIVE",
    "win64": "UACFLASH_BUILD_WIN64",
    "win32": "UACFLASH_BUILD_WIN32",
}

# The pause prompt each platform prints at the end of every run.
LINUX_PROMPT = b"Press any key to continue . . . \n"
WINE_PROMPT = b"Press any key to continue... "

_MONTHS = b"Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec"
BUILD_STAMP = re.compile(
    rb"\*\*\*\*program compile date:(?:" + _MONTHS
    + rb") [ 123]\d \d{4} [012]\d:[0-5]\d:[0-5]\d\*\*\*\*\n")


@dataclasses.dataclass
class Target:
    name: str
    wine: bool
    build: Path
    exe: Path
    library: Path         # the full simulated driver
    sparse_library: Path  # exports only the open entry point
    env: dict


@dataclasses.dataclass
class Result:
    stdout: bytes          # CRLF made LF, pause prompt removed
    paused: bool           # the prompt was there, last
    status: int            # 0..255
    debug: list            # debugger-channel text, one entry per line
    debug_writes: list     # separate debugger writes (Wine only, else None)
    log: list              # parsed request-log entries
    flash: bytes           # flash dump, or None when none was written
    raw_stdout: bytes
    stderr: bytes


# ---- expectations -----------------------------------------------------------

def encode(line):
    """Console text is GBK bytes; str lines are encoded so, bytes kept."""
    return line if isinstance(line, bytes) else line.encode("gbk")


def expected_stdout(*lines):
    """Regex for a whole stdout: the build stamp, then each line with "\\n".

    A message without a line end is written together with the one that
    follows it, as a single line."""
    body = b"".join(re.escape(encode(line) + b"\n") for line in lines)
    return re.compile(BUILD_STAMP.pattern + body + rb"\Z", re.DOTALL)


def identity_lines(version=DEFAULT_VERSION, product=DEFAULT_PRODUCT,
                   time_stamp=DEFAULT_TIME_STAMP):
    """The lines up to and including the old-compile line."""
    lines = [] if version is None else ["api version:" + version]
    lines.append(encode("cur connect product:") + encode(product))
    lines.append(encode("old compile:") + encode(time_stamp))
    return lines


def region_lines(first_marker, second_marker):
    """The two offset lines for an image with these marker offsets."""
    return [f"code offset:0x{first_marker - 16:x}",
            f"code end offset:0x{second_marker - 16 + CODE_END_TAIL:x}"]


def assert_stdout(result, *lines, prefix=False):
    """Checks the build stamp's shape, then the rest byte for byte (or only
    its beginning when prefix is set), with a readable difference."""
    assert result.paused, f"no pause prompt at the end: {result.raw_stdout!r}"
    stamp = BUILD_STAMP.match(result.stdout)
    assert stamp, f"no build stamp first: {result.stdout[:80]!r}"
    rest = result.stdout[stamp.end():]
    want = b"".join(encode(line) + b"\n" for line in lines)
    if prefix:
        rest = rest[:len(want)]
    assert rest == want


def requests(result):
    """The control requests of the log, in order."""
    return [e for e in result.log if e["kind"] == "REQ"]


def calls(result, name=None):
    return [e for e in result.log
            if e["kind"] == "CALL" and (name is None or e["name"] == name)]


def assert_one_status_report(result):
    """One status text, then a separate write of the line end alone."""
    assert len(result.debug) == 1 and result.debug[0].strip(), result.debug
    if result.debug_writes is not None:
        assert result.debug_writes == [result.debug[0], "\n"]


# ---- request log ------------------------------------------------------------

def parse_log_line(line):
    """`REQ Set entity=0xFF req=2 ... data=00000100 status=0x0` and
    `CALL Name key=value ...` into a dict; values as ints, data as bytes."""
    words = line.split()
    entry = {"kind": words[0] if words else "", "line": line}
    if len(words) > 1:
        entry["dir" if entry["kind"] == "REQ" else "name"] = words[1]
    for word in words[2:]:
        key, _, value = word.partition("=")
        if key == "data":
            entry[key] = None if value == "-" else bytes.fromhex(value)
        else:
            try:
                entry[key] = int(value, 0)
            except ValueError:
                entry[key] = value
    return entry


def read_log(path):
    if not path.exists():
        return []
    text = path.read_text(encoding="utf-8", errors="replace")
    return [parse_log_line(line) for line in text.splitlines() if line.strip()]


# ---- debugger channel -------------------------------------------------------

_WINE_DEBUG_LINE = re.compile(rb'^[0-9a-f]+:warn:seh:OutputDebugStringA "(.*)"(\.\.\.)?$')
_WINE_ESCAPE = re.compile(rb'\\(x[0-9a-fA-F]{2}|.)')
_WINE_ESCAPES = {b"n": b"\n", b"r": b"\r", b"t": b"\t", b'"': b'"', b"\\": b"\\"}


def _wine_unescape(text):
    def one(m):
        code = m.group(1)
        if code[:1] == b"x" and len(code) == 3:
            return bytes([int(code[1:], 16)])
        return _WINE_ESCAPES.get(code, b"\\" + code)
    return _WINE_ESCAPE.sub(one, text)


def wine_debug_writes(stderr):
    """Each OutputDebugString call, as Wine's seh channel shows it: the text
    converted to the ANSI code page and escaped, one line per call."""
    writes = []
    for line in stderr.splitlines():
        m = _WINE_DEBUG_LINE.match(line.rstrip(b"\r"))
        if m:
            writes.append(_wine_unescape(m.group(1)).decode("cp1252", errors="replace"))
    return writes


def split_debug(text):
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


# ---- targets and runs -------------------------------------------------------

def make_target(name):
    """The target, or a reason why it cannot run (str)."""
    var = TARGET_ENV[name]
    build = os.environ.get(var)
    if not build:
        return f"{var} is not set"
    build = Path(build).resolve()
    if name == "linux":
        exe = build / "uacflash"
        library = build / "sim" / "libtusbaudioapi.so"
        sparse = build / "sim-sparse" / "libtusbaudioapi.so"
    else:
        exe = build / "uacflash.exe"
        library = build / "tusbaudioapi.dll"
        sparse = build / "sim-sparse" / "tusbaudioapi.dll"
    return Target(name, name != "linux", build, exe, library, sparse, {})


def mkimage_path():
    build = os.environ.get("UACFLASH_BUILD_NATIVE")
    return Path(build).resolve() / "tools" / "mkimage" if build else None


def make_image(path, size, markers=(), product=DEFAULT_PRODUCT, product_at=None,
               time_stamp=None, time_stamp_at=None, seed=1):
    """Writes an image with the image maker; product=None leaves it out."""
    tool = mkimage_path()
    assert tool and tool.exists(), f"image maker not built: {tool}"
    args = [str(tool), str(path), "--size", str(size), "--seed", str(seed)]
    for offset in markers:
        args += ["--marker", str(offset)]
    if product is not None:
        args += ["--product", product]
        if product_at is not None:
            args += ["--product-at", str(product_at)]
    if time_stamp is not None:
        args += ["--time-stamp", time_stamp]
        if time_stamp_at is not None:
            args += ["--time-stamp-at", str(time_stamp_at)]
    subprocess.run(args, check=True, stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
    return path


def _windows_path(path):
    # Wine maps the Unix root to drive Z:.
    return "Z:" + str(path).replace("/", "\\")


def _write_config(path, entries):
    lines = []
    for key, value in entries.items():
        for one in value if isinstance(value, (list, tuple)) else [value]:
            lines.append(f"{key}={one}")
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def run_process(argv, cwd, env, timeout, name):
    """Runs argv with no standard input, in a session of its own so that a
    hung run is killed with its children; (status, stdout, stderr)."""
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError(f"{name}: no end within {timeout} s; output so far: {out[-400:]!r} {err[-400:]!r}")
    return proc.returncode, out, err


@dataclasses.dataclass
class Prepared:
    """A run made ready: what to start, where, and where the device's log
    and flash dump will be."""
    argv: list
    env: dict
    workdir: Path
    log_path: Path
    flash_path: Path


@functools.lru_cache(maxsize=None)
def _system_library(wine):
    return system_library_uncached(wine)


def system_library(target):
    return _system_library(target.wine)


def system_library_uncached(wine):
    """A driver library the system itself offers (an installed package, a
    vendor's driver), which a test that runs with none would find: its path,
    or None."""
    if wine:
        prefix = Path(os.environ.get("WINEPREFIX", Path.home() / ".wine"))
        found = [p for p in (prefix / "drive_c/windows/system32/tusbaudioapi.dll",
                             prefix / "drive_c/windows/syswow64/tusbaudioapi.dll") if p.exists()]
        return found[0] if found else None
    try:
        cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=False).stdout
    except OSError:
        cache = ""
    for line in cache.splitlines():
        if line.strip().startswith("libtusbaudioapi.so ") and "=>" in line:
            return line.split("=>", 1)[1].strip()
    # The default folders, the multiarch ones below them, and the package's
    # own folder, which the programs search (their RUNPATH).
    for folder in ("/lib", "/usr/lib", "/lib64", "/usr/lib64", "/usr/local/lib"):
        for pattern in ("libtusbaudioapi.so", "*-linux-gnu*/libtusbaudioapi.so", "uacflash/libtusbaudioapi.so",
                        "*-linux-gnu*/uacflash/libtusbaudioapi.so"):
            for p in Path(folder).glob(pattern):
                return str(p)
    return None


def skip_if_system_library(target):
    """A test of what happens without a driver library needs a machine that
    has none: it says so and skips where one is installed."""
    found = system_library(target)
    if found is not None:
        pytest.skip(f"{target.name}: this test needs a machine without a system driver library, "
                    f"and {found} is installed")


def prepare_updater(target, base, sim=None, library="sim"):
    """The updater's run with base/"run" as its current directory, not yet
    started.

    library: "sim" (the full simulated driver), "sparse" or "none"."""
    workdir = base / "run"
    simdir = base / "sim"
    workdir.mkdir(exist_ok=True)
    simdir.mkdir(exist_ok=True)
    log_path = simdir / "requests.log"
    flash_path = simdir / "flash.bin"
    for stale in (log_path, flash_path):
        if stale.exists():
            stale.unlink()

    if library == "none":
        skip_if_system_library(target)
    needed = [target.exe] + {"sim": [target.library], "sparse": [target.sparse_library]}.get(library, [])
    for path in needed:
        assert path.exists(), f"{target.name}: not built: {path}"

    local = _windows_path if target.wine else str
    config = simdir / "device.conf"
    entries = {"log": local(log_path), "flash_out": local(flash_path)}
    entries.update(sim or {})
    _write_config(config, entries)

    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env["UACFLASH_SIM_CONFIG"] = local(config)
    env["UACFLASH_LOCK_SCOPE"] = lock_scope(config)
    exe = target.exe
    if target.wine:
        env.update(target.env)
        # The program loads the driver only from its own folder: give it a
        # folder holding the wanted library, or none.
        if library != "sim":
            bindir = base / "bin"
            bindir.mkdir(exist_ok=True)
            exe = Path(shutil.copy2(target.exe, bindir / target.exe.name))
            if library == "sparse":
                shutil.copy2(target.sparse_library, bindir / target.sparse_library.name)
        argv = ["wine", str(exe)]
    else:
        if library == "sim":
            libdir = target.library.parent
        elif library == "sparse":
            libdir = target.sparse_library.parent
        else:
            libdir = base / "nolib"
            libdir.mkdir(exist_ok=True)
        env["LD_LIBRARY_PATH"] = str(libdir)
        argv = [str(exe)]

    return Prepared(argv, env, workdir, log_path, flash_path)


def lock_scope(config):
    """The device locks' scope for the simulated devices of one configuration
    file: devices of other runs, which have equal identities, are others."""
    return "e2e-" + hashlib.sha1(str(config).encode()).hexdigest()[:16]


def run_updater(target, base, sim=None, library="sim", retry=True):
    """Runs the updater once with base/"run" as its current directory.

    library: "sim" (the full simulated driver), "sparse" or "none"."""
    prepared = prepare_updater(target, base, sim=sim, library=library)
    argv, env, workdir, log_path, flash_path = (prepared.argv, prepared.env, prepared.workdir,
                                                prepared.log_path, prepared.flash_path)
    status, out, err = run_process(argv, workdir, env, RUN_TIMEOUT, target.name)

    log = read_log(log_path)
    # A bad config line leaves the simulated driver refusing everything.
    bad = [e["line"] for e in log if e["kind"] == "CONFIG"]
    assert not bad, f"simulated driver config rejected: {bad}"

    stdout = out.replace(b"\r\n", b"\n")
    prompt = WINE_PROMPT if target.wine else LINUX_PROMPT
    paused = stdout.endswith(prompt)
    if target.wine and not paused and retry:
        # On a loaded machine Wine now and then fails to start the command
        # interpreter that prints the pause prompt; a run that lacks it for
        # the program's own reasons lacks it the second time too.
        return run_updater(target, base, sim=sim, library=library, retry=False)
    if paused:
        stdout = stdout[:-len(prompt)]
    if target.wine:
        writes = wine_debug_writes(err)
        debug_text = "".join(writes)
    else:
        writes = None
        debug_text = err.decode("utf-8", errors="replace")
    return Result(stdout=stdout, paused=paused, status=status,
                  debug=split_debug(debug_text), debug_writes=writes,
                  log=log,
                  flash=flash_path.read_bytes() if flash_path.exists() else None,
                  raw_stdout=out, stderr=err)


# ---- Wine -------------------------------------------------------------------

def wine_base_env(prefix):
    return {
        "WINEPREFIX": str(prefix),
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
        # Only the seh channel's warnings: OutputDebugString shows there.
        "WINEDEBUG": "-all,warn+seh",
    }


def start_wine():
    """A prefix ready for runs and one persistent wineserver for the suite.
    Returns (env, prefix, made): made tells whether the prefix is ours to
    remove. UACFLASH_WINEPREFIX names a prefix to keep between suites."""
    given = os.environ.get("UACFLASH_WINEPREFIX")
    prefix = Path(given) if given else Path(tempfile.mkdtemp(prefix="uacflash-wine-"))
    env = wine_base_env(prefix)
    full = dict(os.environ, **env)
    full["WINEDEBUG"] = "-all"
    full.pop("DISPLAY", None)
    prefix.mkdir(parents=True, exist_ok=True)
    # Persistent first, so that wineboot and every run share this server; it
    # still ends by itself a minute after the last run if the suite dies.
    subprocess.run(["wineserver", "-p60"], env=full, stdin=subprocess.DEVNULL, check=True, timeout=60)
    if not (prefix / "system.reg").exists():
        subprocess.run(["wineboot", "-i"], env=full, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, timeout=300)
    return env, prefix, not given


def stop_wine(env, prefix, made):
    full = dict(os.environ, **env)
    subprocess.run(["wineserver", "-k"], env=full, stdin=subprocess.DEVNULL, timeout=60)
    subprocess.run(["wineserver", "-w"], env=full, stdin=subprocess.DEVNULL, timeout=60)
    if made:
        shutil.rmtree(prefix, ignore_errors=True)
