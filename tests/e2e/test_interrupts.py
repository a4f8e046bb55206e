"""What the host does to a running update: interrupts, a reader that goes
away, a killed parent, a device that stops answering. Real signals to real
processes, sent when the device's request log shows the step under test, at
a latency that makes an update last a few seconds.

Each scenario checks what the device was sent (nothing after a stop, the
device closed), the final flash, what was printed, the exit status, and that
no process is left over.
"""

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from harness import LINUX_PROMPT, BUILD_STAMP, EXIT_FAIL, parse_log_line, prepare_updater, read_log
from pty_run import run_on_pty
from tool_harness import EXIT_DONE, EXIT_FAILED, collect_tool, prepare_tool
from update_support import FLASH_BASE, NO_ECHO, as_text, device_sim, success_lines, write_image

# Windows sleeps whole milliseconds: less would be none.
def latency(target):
    return {"latency_us": "1000" if target.wine else "500"}



EXIT_INTERRUPTED = 130
EVENT_TIMEOUT = 60
UPDATE_MODE = 2  # request code of every update command (init, erase, write, ...)


@pytest.fixture
def image(workdir):
    # About 80 KiB of region: some thousands of requests.
    return write_image(workdir / "fw.img", first=0x1010, second=0x11010)


# ---- processes ----------------------------------------------------------------

def wait_for(what, predicate, timeout=EVENT_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError(f"no {what} within {timeout} s")


def reqs(log_path):
    """The requests logged so far; a line being written is not one yet."""
    try:
        text = log_path.read_text(encoding="utf-8", errors="replace")
    except OSError:
        return []
    lines = text.split("\n")[:-1]
    return [e for e in map(parse_log_line, lines) if e["kind"] == "REQ"]


def programming(log_path):
    return lambda: any(e["req"] == UPDATE_MODE and e["sel"] == 4 for e in reqs(log_path))


def echoing(log_path):
    return lambda: sum(e["req"] == 6 for e in reqs(log_path)) > 20


def ours(config):
    """Processes started for this test (found by their simulator setting),
    as (pid, command line); under Wine the Windows processes among them."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environ = (entry / "environ").read_bytes().split(b"\0")
            cmdline = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if b"UACFLASH_SIM_CONFIG=" + config.encode() in environ:
            found.append((int(entry.name), [a.decode(errors="replace") for a in cmdline if a]))
    return found


class Live:
    """A program started in a session of its own, to be signalled."""

    def __init__(self, target, argv, env, cwd, stdout=subprocess.PIPE):
        self.target = target
        self.config = env["UACFLASH_SIM_CONFIG"]
        # Under Wine: the program's own name, not the console host's.
        self.exe_name = Path(argv[1]).name.lower() if target.wine else None
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                     stderr=subprocess.PIPE, start_new_session=True)

    def program_pid(self):
        """The program itself: under Wine not the launcher but the Windows
        process, and for the tool not a worker."""
        if not self.target.wine:
            return self.proc.pid
        wait_for("Windows process", lambda: self._windows_pid() is not None)
        return self._windows_pid()

    def _windows_pid(self):
        # Wine names the program by its Windows path (64-bit) or its Unix
        # one (32-bit); the launcher is "wine".
        for pid, cmdline in ours(self.config):
            name = cmdline[0].lower().replace("\\", "/").rsplit("/", 1)[-1] if cmdline else ""
            if name == self.exe_name and "--worker" not in cmdline:
                return pid
        return None

    def signal(self, number):
        os.kill(self.program_pid(), number)

    def finish(self, timeout=120):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            for pid, _ in ours(self.config):
                os.kill(pid, signal.SIGKILL)
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError(f"no end within {timeout} s: {out[-300:]!r} {err[-300:]!r}")
        # Nothing of the run may go on after it (workers included).
        wait_for("end of every process of the run", lambda: not ours(self.config), timeout=20)
        return self.proc.returncode, out or b"", err or b""


def start_updater(target, base, sim, stdout=subprocess.PIPE):
    p = prepare_updater(target, base, sim=device_sim(**latency(target), **sim))
    return p, Live(target, p.argv, p.env, p.workdir, stdout=stdout)


def stdout_of(out):
    text = out.replace(b"\r\n", b"\n")
    stamp = BUILD_STAMP.match(text)
    assert stamp, text[:80]
    return text[stamp.end():]


def flash_holds(path, image):
    flash = path.read_bytes()
    return flash[FLASH_BASE:FLASH_BASE + image.length] == image.data[image.code_offset:image.code_end]


# ---- uacflash -------------------------------------------------------------------

# The fault signals count when another process sends them (kill, systemd's
# watchdog, timeout -s ABRT).
@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGABRT, signal.SIGBUS,
                                    signal.SIGSEGV, signal.SIGSYS],
                         ids=["INT", "TERM", "HUP", "ABRT", "BUS", "SEGV", "SYS"])
def test_updater_finishes_the_device_after_one_interrupt_in_the_flash(target, tmp_path, image, number):
    if target.wine and number != signal.SIGINT:
        pytest.skip("Wine turns only SIGINT into a console event")
    p, run = start_updater(target, tmp_path, {})
    wait_for("programming", programming(p.log_path))
    run.signal(number)
    status, out, err = run.finish()
    assert status == 0, err
    # Every message of a whole update, and no key-press wait.
    assert stdout_of(out) == as_text(success_lines(image))
    assert b"the update goes on to its end" in err
    assert flash_holds(p.flash_path, image)


def test_updater_stops_before_the_flash_and_closes_the_device(target, tmp_path, image):
    p, run = start_updater(target, tmp_path, {})
    wait_for("echo test", echoing(p.log_path))
    run.signal(signal.SIGINT)
    status, out, err = run.finish()
    assert status == EXIT_FAIL
    log = read_log(p.log_path)
    assert not [e for e in log if e["kind"] == "REQ" and e["req"] == UPDATE_MODE]
    assert log[-1].get("name") == "CloseDevice"
    assert stdout_of(out).endswith(b"start band width test...\n"), out[-200:]
    assert b"interrupted before the flash: nothing on the device was changed" in err


def test_updater_stops_at_a_second_interrupt_and_a_rerun_finishes(target, tmp_path, image):
    p, run = start_updater(target, tmp_path, {})
    wait_for("programming", programming(p.log_path))
    run.signal(signal.SIGINT)
    time.sleep(0.05)
    run.signal(signal.SIGINT)
    status, out, err = run.finish()
    assert status == EXIT_FAIL
    log = read_log(p.log_path)
    # Stopped at a request boundary inside programming, then closed.
    assert not [e for e in log if e["kind"] == "REQ" and e["req"] == UPDATE_MODE and e["sel"] in (6, 7, 8)]
    assert log[-1].get("name") == "CloseDevice"
    assert stdout_of(out).endswith(b"start program...\n"), out[-200:]
    assert b"left in update mode; run the update again to finish it" in err
    assert not flash_holds(p.flash_path, image)

    left = tmp_path / "left.bin"
    left.write_bytes(p.flash_path.read_bytes())
    again, rerun = start_updater(target, tmp_path, {"flash_in": str(left) if not target.wine
                                                    else "Z:" + str(left).replace("/", "\\")})
    status, _, err = rerun.finish()
    assert status == 0, err
    assert flash_holds(again.flash_path, image)


def test_updater_output_survives_a_kill_and_a_closed_reader(target, tmp_path, image):
    # Killed mid-run with stdout in a file: every message printed so far is there.
    log_file = tmp_path / "log.txt"
    with log_file.open("wb") as out:
        p, run = start_updater(target, tmp_path, {}, stdout=out)
        wait_for("programming", programming(p.log_path))
        time.sleep(0.1)
        os.kill(run.program_pid(), signal.SIGKILL)
        run.finish()
    assert stdout_of(log_file.read_bytes()).endswith(b"start program...\n")

    # A reader that went away at once: the update is not the worse for it.
    p, run = start_updater(target, tmp_path, {})
    run.proc.stdout.close()
    status, _, err = run.finish()
    assert status == 0, err
    assert flash_holds(p.flash_path, image)


def test_an_interrupt_at_the_key_prompt_gives_the_terminal_back(target, tmp_path, image):
    if target.wine:
        pytest.skip("the Linux terminal")
    import termios
    p = prepare_updater(target, tmp_path, sim=device_sim())
    master, slave = os.openpty()
    try:
        proc = subprocess.Popen(p.argv, cwd=p.workdir, env=p.env, stdin=slave, stdout=slave, stderr=slave,
                                start_new_session=True)
        received = b""
        deadline = time.monotonic() + EVENT_TIMEOUT
        while not received.endswith(LINUX_PROMPT[:-1]) and time.monotonic() < deadline:
            received += os.read(master, 65536)
        assert received.endswith(LINUX_PROMPT[:-1]), received[-200:]
        # The wait has the terminal raw; the interrupt must give it back.
        assert not termios.tcgetattr(slave)[3] & termios.ECHO
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0
        attrs = termios.tcgetattr(slave)
        assert attrs[3] & termios.ECHO and attrs[3] & termios.ICANON
    finally:
        os.close(master)
        os.close(slave)


# ---- an image cut short ---------------------------------------------------------

def test_an_image_cut_short_is_refused_before_anything_is_erased(target, tmp_path, updater, tool, workdir):
    image = write_image(workdir / "fw.img", first=0x1010, second=0x3010)
    cut = image.code_end - 100
    (workdir / "fw.img").write_bytes(image.data[:cut])

    # No echo: the updater used to erase and then fail with the same message.
    r = updater(sim=device_sim(reject_echo=1))
    assert r.status == EXIT_FAIL
    assert r.stdout.endswith(as_text([NO_ECHO, "read fw err→_→"]))
    assert not [e for e in r.log if e["kind"] == "REQ" and e["req"] == UPDATE_MODE]

    for command in ("check", "update"):
        t = tool(command, "fw.img", "--json", devices=[{"flash_size": "0x100000", "reject_echo": "1"}])
        assert t.status == 4, t.errors
        dev = t.json()["devices"][0]
        assert dev["result"] == "rejected"
        assert dev["error"] == (f"the image file ends at 0x{cut:x}, inside its code region "
                                f"0x{image.code_offset:x} to 0x{image.code_end:x}")
        assert not [e for e in t.device_logs[0] if e["kind"] == "REQ" and e["req"] in (UPDATE_MODE, 6)]


# ---- uactool ----------------------------------------------------------------------

def start_tool(target, base, args, devices):
    p = prepare_tool(target, base, list(args), devices=[{**latency(target), "flash_size": "0x100000", **d} for d in devices])
    return p, Live(target, p.argv, p.env, p.workdir)


def finish_tool(p, run):
    status, out, err = run.finish()
    return collect_tool(p, status, out, err)


def test_tool_passes_interrupts_on_and_reports_every_device(target, tmp_path, image):
    # Two devices in the flash, a third not yet begun (--jobs 2).
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--all", "--jobs", "2", "--json"], [{}, {}, {}])
    wait_for("programming on both", lambda: all(programming(log)() for log in p.logs[:2]))
    run.signal(signal.SIGINT)
    r = finish_tool(p, run)
    assert r.status == EXIT_INTERRUPTED, r.errors
    results = [(d["result"], d.get("interrupted")) for d in r.json()["devices"]]
    assert results == [("updated", None), ("updated", None), ("interrupted", "before_flash")]
    # Only the tool's identity probe ever reached the third: no request.
    assert [e.get("name") for e in r.device_logs[2]] == \
        ["OpenDeviceByIndex", "GetDeviceProperties", "GetDeviceProperties", "CloseDevice"]
    for flash in r.flashes[:2]:
        assert flash[FLASH_BASE:FLASH_BASE + image.length] == image.data[image.code_offset:image.code_end]


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM], ids=["INT", "TERM"])
def test_tool_stops_every_device_at_a_second_interrupt(target, tmp_path, image, number):
    if target.wine and number != signal.SIGINT:
        pytest.skip("Wine turns only SIGINT into a console event")
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--all"], [{}, {}])
    wait_for("programming on both", lambda: all(programming(log)() for log in p.logs))
    run.signal(number)
    time.sleep(0.05)
    run.signal(number)
    r = finish_tool(p, run)
    assert r.status == EXIT_INTERRUPTED, r.errors
    assert r.text.count("interrupted: left in update mode; run the update again to finish it") == 2, r.text
    for log in r.device_logs:
        assert log[-1].get("name") == "CloseDevice"
        assert not [e for e in log if e["kind"] == "REQ" and e["req"] == UPDATE_MODE and e["sel"] == 8]


def test_workers_finish_their_devices_when_the_tool_is_killed(target, tmp_path, image):
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--all"], [{}, {}])
    wait_for("programming on both", lambda: all(programming(log)() for log in p.logs))
    os.kill(run.program_pid(), signal.SIGKILL)
    r = finish_tool(p, run)   # waits for the workers too
    for flash in r.flashes:
        assert flash[FLASH_BASE:FLASH_BASE + image.length] == image.data[image.code_offset:image.code_end]


def test_a_reader_that_quits_early_stops_no_device(target, tmp_path, image):
    for args, devices in ((["update", "fw.img"], [{}]), (["update", "fw.img", "--all"], [{}, {}, {}])):
        p, run = start_tool(target, tmp_path, args, devices)
        run.proc.stdout.readline()
        run.proc.stdout.close()
        r = finish_tool(p, run)
        # Every device done; only the report is lost.
        assert r.status == 6, r.errors
        for flash in r.flashes:
            assert flash[FLASH_BASE:FLASH_BASE + image.length] == image.data[image.code_offset:image.code_end]


def test_a_hung_device_is_ended_and_the_others_are_reported(target, tmp_path, image):
    # One hangs in the echo test, one at its first request (the identification).
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--all", "--stall-timeout", "2", "--json"],
                        [{}, {"hang_request": "900"}, {"hang_request": "1"}])
    r = finish_tool(p, run)
    assert r.status == EXIT_FAILED, r.errors
    devices = r.json()["devices"]
    assert [d["result"] for d in devices] == ["updated", "failed", "failed"]
    assert devices[1]["error"].startswith("the device did not answer for 2 s; its worker was ended")
    assert [e.get("name") for e in r.device_logs[1]][-1] == "HANG"
    # Each says the step it was in, and what was known of the device then.
    assert (devices[1]["step"], devices[1]["product"]) == ("echo", "USB Audio Demo"), devices[1]
    # Every request that reached the device (the hung one too), over the time-out.
    sent = [e for e in r.device_logs[1] if e["kind"] == "REQ"]
    assert devices[1]["requests"] in (len(sent), len(sent) + 1) and devices[1]["duration_ms"] >= 2000, devices[1]
    assert devices[2]["step"] == "identify" and "product" not in devices[2], devices[2]
    assert devices[2]["identity"] and devices[2]["identity"] != devices[0]["identity"]


def test_jobs_bounds_the_sessions_at_once(target, tmp_path, image):
    if target.wine:
        pytest.skip("one log shared by several processes tears under Wine")
    shared = tmp_path / "shared.log"
    p = prepare_tool(target, tmp_path, ["check", "fw.img", "--all", "--jobs", "2"],
                     devices=[{"latency_us": "200000", "own_log": False}] * 5, sim={"log": str(shared)})
    status, out, err = Live(target, p.argv, p.env, p.workdir).finish()
    assert status == EXIT_DONE, err
    open_now, most = 0, 0
    for e in read_log(shared):
        if e.get("name") == "OpenDeviceByIndex":
            open_now += 1
        elif e.get("name") == "CloseDevice":
            open_now -= 1
        most = max(most, open_now)
    assert most == 2
