"""Ordinary host events that must never cost a device its firmware: a tool
stopped or not read, one signal sent to every process of the tool, the
signals that end a process by default, the image changed during the run, two
runs on one device, a device unplugged while others wait, closed standard
streams and a request that never returns. Real processes and real signals,
as in test_interrupts."""

import fcntl
import json
import os
import select
import signal
import subprocess
import time
import types
from pathlib import Path

import pytest

from harness import EXIT_FAIL, LINUX_PROMPT, WINE_PROMPT, prepare_updater, read_log, run_process
from test_interrupts import (EXIT_INTERRUPTED, UPDATE_MODE, Live, echoing, finish_tool, flash_holds, image,
                             ours, programming, reqs, start_tool, start_updater, stdout_of, wait_for)
from tool_harness import EXIT_DONE, EXIT_FAILED, prepare_tool
from update_support import FLASH_BASE, as_text, device_sim, success_lines

assert image  # the fixture, shared with test_interrupts

BUSY = b"the device is being updated by another program"


def linux_only(target, why):
    if target.wine:
        pytest.skip(why)


def holds(flash, image):
    return flash[FLASH_BASE:FLASH_BASE + image.length] == image.data[image.code_offset:image.code_end]


def log_text(path):
    try:
        return path.read_text(errors="replace")
    except OSError:
        return ""


def hung(path):
    return lambda: "HANG" in log_text(path)


def update_requests(log_path):
    return [e for e in reqs(log_path) if e["req"] == UPDATE_MODE]


# ---- the watchdog measures the device ---------------------------------------------

def test_a_stopped_tool_never_takes_its_own_pause_for_a_dead_device(target, tmp_path, image):
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--all", "--stall-timeout", "1", "--json"],
                        [{}, {}])
    wait_for("programming on both", lambda: all(programming(log)() for log in p.logs))
    os.kill(run.program_pid(), signal.SIGSTOP)
    time.sleep(3)   # three times the time-out, while the workers fill their pipes
    os.kill(run.program_pid(), signal.SIGCONT)
    r = finish_tool(p, run)
    assert r.status == EXIT_DONE, r.errors
    assert [d["result"] for d in r.json()["devices"]] == ["updated", "updated"]
    assert all(holds(flash, image) for flash in r.flashes)


def test_the_time_out_is_as_fine_as_its_wording(target, tmp_path, image):
    # Each request takes 0.8 s: under a 1 s time-out the device lives.
    p, run = start_tool(target, tmp_path, ["check", "fw.img", "--all", "--stall-timeout", "1", "--json"],
                        [{"latency_us": "800000"}])
    r = finish_tool(p, run)
    assert r.status == EXIT_DONE, r.errors
    assert r.json()["devices"][0]["result"] == "ready"


def test_a_terminal_that_is_not_read_holds_up_no_device(target, tmp_path, image, workdir):
    linux_only(target, "the Linux terminal")
    p = prepare_tool(target, tmp_path, ["update", str(workdir / "fw.img"), "--all", "--stall-timeout", "1"],
                     devices=[{"latency_us": "500", "flash_size": "0x100000"}] * 4)
    master, slave = os.openpty()
    try:
        proc = subprocess.Popen(p.argv, cwd=p.workdir, env=p.env, stdin=subprocess.DEVNULL, stdout=slave,
                                stderr=slave, start_new_session=True)
        # Nobody reads the terminal for three time-outs: its buffer fills and
        # the tool's writes block.
        wait_for("programming", lambda: all(programming(log)() for log in p.logs))
        time.sleep(3)
        received = b""
        deadline = time.monotonic() + 120
        while proc.poll() is None and time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                received += os.read(master, 65536)
        assert proc.wait(timeout=60) == EXIT_DONE, received[-500:]
    finally:
        os.close(master)
        os.close(slave)
    for flash in p.flashes:
        assert holds(flash.read_bytes(), image)


# ---- one interrupt is one interrupt ---------------------------------------------

def test_one_sigterm_to_every_process_finishes_every_device(target, tmp_path, image):
    linux_only(target, "systemctl stop and pkill are Linux's")
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--all", "--json"], [{}, {}, {}])
    wait_for("programming on all", lambda: all(programming(log)() for log in p.logs))
    for pid, _ in ours(p.env["UACFLASH_SIM_CONFIG"]):
        os.kill(pid, signal.SIGTERM)
    r = finish_tool(p, run)
    assert [d["result"] for d in r.json()["devices"]] == ["updated"] * 3, r.errors
    # One interrupt, finished: the rule of a single one.
    assert r.status == EXIT_DONE, r.errors
    assert b"interrupted again" not in r.errors.encode()
    assert all(holds(flash, image) for flash in r.flashes)


# ---- no other signal ends a run -------------------------------------------------

# 32 and 33 are the kernel's first real-time signals, which the C library
# keeps for itself and leaves out of its SIGRTMIN.
@pytest.mark.parametrize("number", [signal.SIGUSR1, signal.SIGALRM, signal.SIGUSR2, signal.SIGPROF,
                                    signal.SIGRTMIN + 3, 32, 33],
                         ids=["USR1", "ALRM", "USR2", "PROF", "RTMIN3", "32", "33"])
def test_signals_that_would_end_a_process_are_ignored(target, tmp_path, image, number):
    linux_only(target, "Wine uses some of these signals itself")
    p, run = start_updater(target, tmp_path, {})
    wait_for("programming", programming(p.log_path))
    run.signal(number)
    status, out, err = run.finish()
    assert status == 0, err
    assert stdout_of(out) == as_text(success_lines(image)) + LINUX_PROMPT
    assert flash_holds(p.flash_path, image)


FAULTS = [signal.SIGABRT, signal.SIGBUS, signal.SIGSEGV, signal.SIGSYS]


@pytest.mark.parametrize("number", FAULTS, ids=["ABRT", "BUS", "SEGV", "SYS"])
def test_a_fault_signal_sent_to_the_tool_is_an_interrupt(target, tmp_path, image, number):
    linux_only(target, "sent signals are Linux's")
    # In the flash: one interrupt, finished; the updater's own case is in test_interrupts.
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--json"], [{}])
    wait_for("programming", programming(p.logs[0]))
    run.signal(number)
    r = finish_tool(p, run)
    assert r.status == EXIT_DONE and r.json()["devices"][0]["result"] == "updated", r.errors
    assert "the update goes on to its end" in r.errors
    assert holds(r.flashes[0], image)


def workers(p):
    return [pid for pid, argv in ours(p.env["UACFLASH_SIM_CONFIG"]) if "--worker" in argv]


@pytest.mark.parametrize("burst", [(signal.SIGSEGV, 1), (signal.SIGABRT, 1), (32, 1), (signal.SIGTERM, 500)],
                         ids=["SEGV", "ABRT", "32", "500xTERM"])
def test_signals_to_a_worker_whose_tool_lives_change_nothing(target, tmp_path, image, burst):
    linux_only(target, "sent signals are Linux's")
    number, count = burst
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--all", "--json"], [{}, {}])
    wait_for("programming on both", lambda: all(programming(log)() for log in p.logs))
    victim = workers(p)[0]
    for _ in range(count):
        try:
            os.kill(victim, number)
        except ProcessLookupError:
            break
    r = finish_tool(p, run)
    assert r.status == EXIT_DONE, r.errors
    assert [d["result"] for d in r.json()["devices"]] == ["updated", "updated"], r.errors
    assert all(holds(flash, image) for flash in r.flashes)


def test_a_worker_killed_in_the_flash_is_reported_as_maybe_in_update_mode(target, tmp_path, image):
    linux_only(target, "sent signals are Linux's")
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--all", "--json"], [{}, {}])
    wait_for("programming on both", lambda: all(programming(log)() for log in p.logs))
    time.sleep(0.5)  # a word of the worker's that says it is in the flash
    os.kill(workers(p)[0], signal.SIGKILL)
    r = finish_tool(p, run)
    assert r.status == EXIT_FAILED, r.errors
    devices = r.json()["devices"]
    assert sorted(d["result"] for d in devices) == ["failed", "updated"], devices
    killed = next(d for d in devices if d["result"] == "failed")
    assert killed["error"].startswith("the worker process was killed; the device may be left in update mode"), killed
    # What its worker last said it knew: the device, what was sent, how long.
    updated = next(d for d in devices if d["result"] == "updated")
    assert killed["product"] == "USB Audio Demo" and killed.get("image_stamp") == updated.get("image_stamp"), killed
    assert killed["requests"] > 10 and killed["duration_ms"] > 0, killed


def test_a_killed_tool_leaves_no_copy_of_its_image_behind(target, tmp_path, image):
    # On Windows the system deletes the copy with its last handle; on POSIX it
    # has no name at all.
    if not target.wine:
        pytest.skip("the copy is a file in the Windows temporary folder")
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--all"], [{}, {}])
    wait_for("programming on both", lambda: all(programming(log)() for log in p.logs))
    temp = list(Path(p.env["WINEPREFIX"], "drive_c", "users").glob("*/*/Temp")) + \
        list(Path(p.env["WINEPREFIX"], "drive_c", "users").glob("*/Temp"))
    copies = lambda: [c for folder in temp for c in folder.glob("uac*.tmp")]
    assert copies(), temp
    for pid, _ in ours(p.env["UACFLASH_SIM_CONFIG"]):
        os.kill(pid, signal.SIGKILL)
    run.proc.wait(timeout=60)
    wait_for("the copy gone", lambda: not copies(), timeout=30)


def test_ctrl_backslash_is_an_interrupt(target, tmp_path, image):
    linux_only(target, "SIGQUIT is a Linux terminal's")
    # Once in the flash: finished, and no key-press wait.
    p, run = start_updater(target, tmp_path, {})
    wait_for("programming", programming(p.log_path))
    run.signal(signal.SIGQUIT)
    status, out, err = run.finish()
    assert status == 0, err
    assert stdout_of(out) == as_text(success_lines(image))
    assert b"the update goes on to its end" in err
    # Twice in the tool's one device: stopped in update mode.
    (tmp_path / "tool" / "run").mkdir(parents=True)
    (tmp_path / "tool" / "run" / "fw.img").write_bytes(image.data)
    p, run = start_tool(target, tmp_path / "tool", ["update", "fw.img", "--json"], [{}])
    wait_for("programming", programming(p.logs[0]))
    run.signal(signal.SIGQUIT)
    time.sleep(0.05)
    run.signal(signal.SIGQUIT)
    r = finish_tool(p, run)
    assert r.status == EXIT_INTERRUPTED, r.errors
    assert r.json()["devices"][0]["interrupted"] == "in_update_mode"


# ---- the image is read once -------------------------------------------------------

def foreign_twin(image, path):
    """Another image of the same size and markers: other code."""
    data = bytearray(image.data)
    for i in range(image.code_offset + 0x100, image.code_offset + 0x1100):
        data[i] ^= 0x5A
    path.write_bytes(bytes(data))


def test_the_image_changed_during_the_run_does_not_reach_the_device(target, tmp_path, image):
    # Overwritten in place during the echo test with another image.
    p, run = start_updater(target, tmp_path, {})
    wait_for("echo test", echoing(p.log_path))
    with (p.workdir / "fw.img").open("r+b") as f:
        twin = tmp_path / "twin.img"
        foreign_twin(image, twin)
        f.write(twin.read_bytes())
    status, out, err = run.finish()
    assert status == 0, err
    assert flash_holds(p.flash_path, image)
    # Cut short and written again during programming.
    (tmp_path / "again" / "run").mkdir(parents=True)
    (tmp_path / "again" / "run" / "fw.img").write_bytes(image.data)
    p, run = start_updater(target, tmp_path / "again", {})
    wait_for("programming", programming(p.log_path))
    with (p.workdir / "fw.img").open("r+b") as f:
        f.truncate(image.code_offset + 100)
        time.sleep(0.2)
        f.seek(0)
        f.write(twin.read_bytes())
    status, out, err = run.finish()
    assert status == 0, err
    assert stdout_of(out).startswith(b"api version")
    assert flash_holds(p.flash_path, image)


def test_the_tool_refuses_an_image_changed_after_it_was_opened(target, tmp_path, image):
    # The identification takes its time: the file changes after the tool
    # opened it, before the region is copied.
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--json"], [{"latency_us": "1500000"}])
    wait_for("identification", lambda: len(reqs(p.logs[0])) >= 1)
    # The same bytes again: the file is not what was opened all the same.
    (p.workdir / "fw.img").write_bytes(image.data)
    r = finish_tool(p, run)
    assert r.status == 4, r.errors
    dev = r.json()["devices"][0]
    assert dev["result"] == "rejected" and dev["step"] == "image"
    assert dev["error"].startswith("the image file changed after it was opened")
    assert not [e for e in reqs(p.logs[0]) if e["req"] in (UPDATE_MODE, 6)]


def test_every_device_of_a_run_gets_the_image_the_tool_read(target, tmp_path, image):
    # Another build moved over the image while the first of two devices is
    # programmed: the second still gets the tool's copy, and the report names
    # the one region both got.
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--all", "--jobs", "1", "--json"], [{}, {}])
    wait_for("programming device 0", programming(p.logs[0]))
    other = bytearray(image.data)
    other[image.code_offset + 0x100:image.code_offset + 0x1100] = bytes(0x1000)
    (p.workdir / "new.img").write_bytes(bytes(other[:image.code_offset + 0x2000]) + bytes(other[image.code_end:]))
    os.replace(p.workdir / "new.img", p.workdir / "fw.img")
    r = finish_tool(p, run)
    assert r.status == EXIT_DONE, r.errors
    document = r.json()
    assert [d["result"] for d in document["devices"]] == ["updated", "updated"]
    assert (document["code_offset"], document["code_end_offset"]) == (image.code_offset, image.code_end)
    assert all(holds(flash, image) for flash in r.flashes)


# ---- one run per device -------------------------------------------------------------

def run_now(prepared, env=None):
    status, out, err = run_process(prepared.argv, prepared.workdir, env or prepared.env, 60, "run")
    return types.SimpleNamespace(returncode=status, stdout=out, stderr=err)


def lock_files(prepared):
    return sorted(Path("/run/lock").glob(f"uacflash-{prepared.env['UACFLASH_LOCK_SCOPE']}-*.lock"))


def plant(kind, path):
    """What another local user may leave at the lock's path in /run/lock (mode 1777)."""
    path.unlink()
    if kind == "symlink":
        path.symlink_to("/tmp/elsewhere.lock")
    elif kind == "folder":
        path.mkdir()
    else:  # another user's file that no one else may open
        path.write_text("1\n")
        path.chmod(0o600)
        os.chown(path, 65534, 65534)


def unplant(path):
    if path.is_dir() and not path.is_symlink():
        path.rmdir()
    else:
        path.unlink()


def in_scope(first, prepared):
    """prepared's environment with the lock scope of the first run: the same locks."""
    return dict(prepared.env, UACFLASH_LOCK_SCOPE=first.env["UACFLASH_LOCK_SCOPE"])


@pytest.mark.parametrize("kind", ["symlink", "folder"])
def test_a_lock_path_another_user_planted_refuses_every_run(target, tmp_path, image, kind):
    linux_only(target, "the lock file is Linux's")
    p = prepare_tool(target, tmp_path, ["list"])
    first = run_now(p)
    assert first.returncode == EXIT_DONE, first.stderr
    (path,) = lock_files(p)
    plant(kind, path)
    try:
        (tmp_path / "updater").mkdir()
        up = prepare_updater(target, tmp_path / "updater", sim=device_sim())
        (up.workdir / "fw.img").write_bytes(image.data)
        for _ in range(2):
            updater_run = run_now(up, in_scope(p, up))
            assert updater_run.returncode == EXIT_FAIL
            assert b"no device lock can be taken (" + str(path).encode() in updater_run.stderr, updater_run.stderr
            assert stdout_of(updater_run.stdout).startswith(as_text(["api version:2.5", "device open failed.→_→"]))
        assert not [e for e in read_log(up.log_path) if e["kind"] == "REQ"]
        (tmp_path / "tool").mkdir()
        tool_p = prepare_tool(target, tmp_path / "tool", ["update", "fw.img"])
        (tool_p.workdir / "fw.img").write_bytes(image.data)
        tool_run = run_now(tool_p, in_scope(p, tool_p))
        assert tool_run.returncode == EXIT_FAILED, tool_run.stderr
        assert b"no device lock can be taken" in tool_run.stderr
        assert not [e for e in read_log(tool_p.logs[0]) if e["kind"] == "REQ"]
    finally:
        unplant(path)


def test_another_users_0600_lock_file_still_locks(target, tmp_path, image):
    linux_only(target, "the lock file is Linux's")
    if os.geteuid() != 0:
        pytest.skip("making another user's file needs root")
    p = prepare_tool(target, tmp_path, ["list"])
    assert run_now(p).returncode == EXIT_DONE
    (path,) = lock_files(p)
    plant("foreign_0600", path)
    (tmp_path / "tool").mkdir()
    up = prepare_tool(target, tmp_path / "tool", ["update", "fw.img"])
    (up.workdir / "fw.img").write_bytes(image.data)
    try:
        # Held meanwhile: the run is refused, it never goes on without the lock.
        with path.open("r") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            busy = run_now(up, in_scope(p, up))
        assert busy.returncode == EXIT_FAILED, busy.stderr
        assert BUSY in busy.stderr and b"going on without" not in busy.stderr
        assert not [e for e in read_log(up.logs[0]) if e["kind"] == "REQ"]
        # Free: the file is locked as it is, and the update runs.
        assert run_now(up, in_scope(p, up)).returncode == EXIT_DONE
        assert path.stat().st_uid == 65534 and path.stat().st_mode & 0o777 == 0o600
    finally:
        unplant(path)


def test_the_holder_named_is_the_one_the_kernel_knows(target, tmp_path, image):
    linux_only(target, "the lock file is Linux's")
    p = prepare_tool(target, tmp_path, ["list"])
    assert run_now(p).returncode == EXIT_DONE
    (path,) = lock_files(p)
    # A forged process id in a lock nobody holds: taken, and the check runs.
    path.write_text("1\n")
    (tmp_path / "tool").mkdir()
    up = prepare_tool(target, tmp_path / "tool", ["check", "fw.img"])
    (up.workdir / "fw.img").write_bytes(image.data)
    assert run_now(up, in_scope(p, up)).returncode == EXIT_DONE
    # Held by this test with the same forged text: busy, and the holder is this process.
    with path.open("r+") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        held.write("1\n")
        held.flush()
        busy = run_now(up, in_scope(p, up))
    assert busy.returncode == EXIT_FAILED
    assert BUSY + f" (process {os.getpid()} (".encode() in busy.stderr, busy.stderr
    assert b"process 1 " not in busy.stderr


def test_a_lock_name_another_program_took_refuses_the_run(target, tmp_path, image):
    if not target.wine:
        pytest.skip("the Global\\ mutex is Windows'")
    q = prepare_tool(target, tmp_path, ["update", "fw.img"])
    (q.workdir / "fw.img").write_bytes(image.data)
    squatter = subprocess.Popen(["wine", str(target.build / "lock_squatter.exe")], cwd=q.workdir, env=q.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert squatter.stdout.readline().startswith(b"held Global\\uacflash-")
        r = run_now(q)
    finally:
        squatter.stdin.close()
        squatter.wait(timeout=60)
    assert r.returncode == EXIT_FAILED, r.stderr
    assert b"no device lock can be taken (Global\\uacflash-" in r.stderr, r.stderr
    assert not [e for e in read_log(q.logs[0]) if e["kind"] == "REQ"]


def test_a_lock_scope_that_is_no_word_is_an_error(target, tmp_path, image):
    p = prepare_tool(target, tmp_path, ["update", "fw.img"])
    (p.workdir / "fw.img").write_bytes(image.data)
    env = dict(p.env, UACFLASH_LOCK_SCOPE="h5.bad")
    r = run_now(p, env)
    assert r.returncode == EXIT_FAILED
    assert b"UACFLASH_LOCK_SCOPE is set to no lock scope" in r.stderr
    assert not [e for e in read_log(p.logs[0]) if e["kind"] == "REQ"]

def test_a_second_run_on_a_device_being_updated_sends_it_nothing(target, tmp_path, image):
    p, run = start_updater(target, tmp_path, {})
    wait_for("programming", programming(p.log_path))
    before = len(reqs(p.log_path))
    # The updater a second time, in the same folder, on the same device.
    second = subprocess.run(p.argv, cwd=p.workdir, env=p.env, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=60)
    assert second.returncode == EXIT_FAIL, second.stderr
    assert BUSY in second.stderr
    prompt = WINE_PROMPT if target.wine else LINUX_PROMPT
    assert stdout_of(second.stdout).endswith(as_text(["device open failed.→_→"]) + prompt), second.stdout
    # And the tool, on the same device.
    exe = Path(p.argv[-1])
    tool_argv = p.argv[:-1] + [str(exe.with_name(exe.name.replace("uacflash", "uactool"))), "update", "fw.img",
                               "--json"]
    third = subprocess.run(tool_argv, cwd=p.workdir, env=p.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
    assert third.returncode == EXIT_FAILED, third.stderr
    assert BUSY in third.stderr
    # list shows it held, and that is no failure of list's.
    listed = subprocess.run(tool_argv[:-3] + ["list"], cwd=p.workdir, env=p.env, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=60)
    assert listed.returncode == EXIT_DONE, listed.stderr
    assert BUSY in listed.stdout, listed.stdout
    status, out, err = run.finish()
    assert status == 0, err
    assert flash_holds(p.flash_path, image)
    # Nothing but the first run's requests: one whole update.
    log = read_log(p.log_path)
    sent = [e for e in log if e["kind"] == "REQ"]
    assert len(sent) > before
    assert stdout_of(out) == as_text(success_lines(image)) + prompt
    assert sum(e["req"] == UPDATE_MODE and e["sel"] == 1 for e in sent) == 1


def test_an_orphaned_worker_keeps_its_device_from_a_rerun(target, tmp_path, image):
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--all"], [{}])
    wait_for("programming", programming(p.logs[0]))
    os.kill(run.program_pid(), signal.SIGKILL)
    again = subprocess.run(p.argv + ["--json"], cwd=p.workdir, env=p.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
    assert again.returncode == EXIT_FAILED, again.stderr
    assert BUSY in again.stderr
    finish_tool(p, run)   # waits for the orphan too
    assert holds(p.flashes[0].read_bytes(), image)
    assert sum(e["req"] == UPDATE_MODE and e["sel"] == 1 for e in reqs(p.logs[0])) == 1


# ---- a device index is not an identity --------------------------------------------------

def test_a_device_unplugged_while_others_wait_moves_no_update_to_another(target, tmp_path, image):
    serials = [{"serial": "UNIT-A"}, {"serial": "UNIT-B"}, {"serial": "UNIT-C"}]
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--all", "--jobs", "1", "--json"], serials)
    wait_for("programming", programming(p.logs[0]))
    # Unit B goes: unit C is device 1 now, and there is no device 2.
    config = p.simdir / "device.conf"
    text = config.read_text()
    head, rest = text.split("[device 0]\n", 1)
    first, rest = rest.split("[device 1]\n", 1)
    _, third = rest.split("[device 2]\n", 1)
    head = head.replace("device_count=3", "device_count=2")
    config.write_text(f"{head}[device 0]\n{first}[device 1]\n{third}")
    r = finish_tool(p, run)
    assert r.status == EXIT_FAILED, r.errors
    devices = r.json()["devices"]
    assert devices[0]["result"] == "updated"
    assert devices[1]["result"] == "failed" and devices[1]["step"] == "changed"
    assert devices[1]["error"] == "not started: the devices changed during the run"
    assert devices[2]["result"] == "failed"
    assert holds(r.flashes[0], image)
    # Unit C (its log and flash moved with it) was never updated in B's place.
    assert not [e for e in reqs(p.logs[2]) if e["req"] == UPDATE_MODE]


# ---- the report is the tool's own ----------------------------------------------------------

@pytest.mark.parametrize("args", [["list", "--json"], ["update", "fw.img", "--device", "0", "--json"],
                                  ["update", "fw.img", "--all", "--json"]], ids=["list", "one", "all"])
def test_a_driver_that_prints_to_stdout_leaves_the_json_whole(target, tmp_path, image, args):
    # The chatter has no newline of its own: in a worker it would glue
    # itself to the line it lands before.
    q = prepare_tool(target, tmp_path, args, devices=[{"flash_size": "0x100000"}] * 2,
                     sim={"print_stdout": "CHATTER"})
    (q.workdir / "fw.img").write_bytes(image.data)
    r = run_now(q)
    assert r.returncode == EXIT_DONE, r.stderr
    assert b"CHATTER" not in r.stdout
    assert b"CHATTER" in r.stderr
    results = [d.get("result", "listed") for d in json.loads(r.stdout)["devices"]]
    assert results == {"list": ["listed"] * 2, "update": ["updated"] * (2 if "--all" in args else 1)}[args[0]]


# ---- closed standard streams --------------------------------------------------------------

@pytest.mark.parametrize("closed", [0, 1, 2], ids=["stdin", "stdout", "stderr"])
def test_a_closed_standard_stream_changes_nothing(target, tmp_path, image, closed):
    p = prepare_updater(target, tmp_path, sim=device_sim())
    proc = subprocess.Popen(p.argv, cwd=p.workdir, env=p.env,
                            stdin=subprocess.DEVNULL if closed else None,
                            stdout=subprocess.PIPE if closed != 1 else None,
                            stderr=subprocess.PIPE if closed != 2 else None,
                            preexec_fn=lambda: os.close(closed))
    out, _ = proc.communicate(timeout=60)
    assert proc.returncode == 0
    if closed != 1:
        assert stdout_of(out.replace(b"\r\n", b"\n")).startswith(b"api version")
    assert flash_holds(p.flash_path, image)


# ---- a request that never returns ---------------------------------------------------------

def test_an_interrupt_ends_a_run_whose_request_hangs_before_the_flash(target, tmp_path, image):
    p, run = start_updater(target, tmp_path, {"hang_request": "40"})
    wait_for("the hang", hung(p.log_path))
    started = time.monotonic()
    run.signal(signal.SIGINT)
    status, out, err = run.finish(timeout=30)
    assert status == EXIT_FAIL
    assert time.monotonic() - started < 20
    assert b"nothing on the device was changed" in err
    assert not update_requests(p.log_path)


def test_a_third_interrupt_ends_a_run_whose_request_hangs_in_the_flash(target, tmp_path, image):
    p, run = start_updater(target, tmp_path, {"hang_request": "3000"})
    wait_for("the hang", hung(p.log_path))
    for _ in range(3):
        run.signal(signal.SIGINT)
        time.sleep(0.3)
    status, out, err = run.finish(timeout=30)
    assert status == EXIT_FAIL
    assert b"left in update mode" in err
    assert not stdout_of(out).endswith(LINUX_PROMPT)


def test_after_an_interrupt_a_hung_device_before_the_flash_is_reported_interrupted(target, tmp_path, image):
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--all", "--json"],
                        [{}, {"hang_request": "40"}])
    wait_for("programming and the hang", lambda: programming(p.logs[0])() and
             hung(p.logs[1])())
    run.signal(signal.SIGINT)
    r = finish_tool(p, run)
    assert r.status == EXIT_INTERRUPTED, r.errors
    results = [(d["result"], d.get("interrupted")) for d in r.json()["devices"]]
    assert results == [("updated", None), ("interrupted", "before_flash")]
    assert holds(r.flashes[0], image)


# ---- a driver call that never returns ------------------------------------------------------
# The simulator's hang_call: CloseDevice hangs once the process sent the
# device a request (a device that restarts at finalize), the others at once.

def again(base, image):
    """A second run's folder, with the image."""
    (base / "run").mkdir(parents=True)
    (base / "run" / "fw.img").write_bytes(image.data)


def test_a_close_that_never_returns_after_a_verified_update(target, tmp_path, image):
    # Updater and one-device tool: an interrupt ends the run, a success.
    p, run = start_updater(target, tmp_path, {"hang_call": "CloseDevice"})
    wait_for("the hang", hung(p.log_path))
    run.signal(signal.SIGINT)
    status, out, err = run.finish(timeout=30)
    assert status == 0, err
    assert b"after a verified update" in err
    assert flash_holds(p.flash_path, image)
    again(tmp_path / "tool", image)
    p, run = start_tool(target, tmp_path / "tool", ["update", "fw.img", "--json"], [{"hang_call": "CloseDevice"}])
    wait_for("the hang", hung(p.logs[0]))
    run.signal(signal.SIGINT)
    r = finish_tool(p, run)
    assert r.status == EXIT_DONE, r.errors
    device = r.json()["devices"][0]
    assert device["result"] == "updated" and device["notice"].startswith("the device did not close"), device
    assert device["product"] and holds(r.flashes[0], image)


def test_a_worker_whose_close_never_returns_is_updated_with_a_notice(target, tmp_path, image):
    # By the time-out, and in the human view.
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--all", "--stall-timeout", "2"],
                        [{"hang_call": "CloseDevice"}, {}])
    r = finish_tool(p, run)
    assert r.status == EXIT_DONE, r.errors
    assert "device 0: USB Audio Demo, firmware " in r.text
    assert ": updated and verified; the device did not close (the driver's CloseDevice did not return for 2 s" in \
        r.text, r.text
    assert all(holds(flash, image) for flash in r.flashes)


def test_a_check_whose_close_never_returns_keeps_its_verdict(target, tmp_path, image):
    # A check writes nothing: its verdict stands, with a notice.
    p, run = start_tool(target, tmp_path, ["check", "fw.img", "--all", "--stall-timeout", "2", "--json"],
                        [{"hang_call": "CloseDevice"}, {}])
    r = finish_tool(p, run)
    assert r.status == EXIT_DONE, r.errors
    hung_one, other = r.json()["devices"]
    assert (hung_one["result"], other["result"]) == ("ready", "ready"), r.json()
    assert hung_one["notice"].startswith("the device did not close"), hung_one
    assert hung_one["requests"] == len(reqs(p.logs[0])) > 0, hung_one


def test_an_open_that_never_returns_is_ended(target, tmp_path, image):
    # In the tool's own probe: by the time-out, and by an interrupt.
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--all", "--stall-timeout", "2", "--json"],
                        [{}, {"hang_call": "OpenDeviceByIndex"}])
    r = finish_tool(p, run)
    assert r.status == EXIT_FAILED, r.errors
    assert "the driver's OpenDeviceByIndex does not return" in r.errors
    doc = r.json()
    assert (doc["image"], doc["devices"], doc["error"]["code"]) == ("fw.img", [], "driver_call"), doc
    assert not reqs(p.logs[0])
    again(tmp_path / "again", image)
    p, run = start_tool(target, tmp_path / "again", ["check", "fw.img"], [{"hang_call": "OpenDeviceByIndex"}])
    wait_for("the hang", hung(p.logs[0]))
    run.signal(signal.SIGINT)
    r = finish_tool(p, run)
    assert r.status == EXIT_INTERRUPTED, r.errors
    assert "nothing on the device was changed" in r.errors


def test_devices_that_tell_no_serial_number_are_each_updated(target, tmp_path, image):
    # Equal identities (no serial number, no bus path): each device's lock
    # is its rank among them.
    # --jobs 1 all the same: they start at once, so that no replug falls between.
    p, run = start_tool(target, tmp_path, ["update", "fw.img", "--all", "--jobs", "1", "--json"],
                        [{"serial": "", "bus_path": ""}] * 3 + [{}])
    wait_for("programming on the three at once", lambda: all(programming(log)() for log in p.logs[:3]))
    r = finish_tool(p, run)
    assert r.status == EXIT_DONE, r.errors
    devices = r.json()["devices"]
    assert [d["result"] for d in devices] == ["updated"] * 4
    assert all(holds(flash, image) for flash in r.flashes)
    # Said once, and on each result that may be another unit's.
    assert r.errors.count("cannot be told apart") == 1 and "devices 0, 1, 2 cannot" in r.errors, r.errors
    assert [d.get("indistinct", False) for d in devices] == [True, True, True, False]


def test_the_tool_with_its_stdout_closed_still_says_the_report_was_lost(target, tmp_path, image):
    q = prepare_tool(target, tmp_path, ["check", "fw.img"], devices=[{}])
    proc = subprocess.run(q.argv, cwd=q.workdir, env=q.env, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          preexec_fn=lambda: os.close(1), timeout=60)
    assert proc.returncode == 6, proc.stderr


@pytest.mark.parametrize("call", ["OpenDeviceByIndex", "GetDeviceProperties"])
def test_one_device_whose_probe_never_returns_is_that_devices_failure(target, tmp_path, image, call):
    p, run = start_tool(target, tmp_path, ["check", "fw.img", "--stall-timeout", "2", "--json"], [{"hang_call": call}])
    r = finish_tool(p, run)
    assert r.status == EXIT_FAILED, r.errors
    doc = r.json()
    assert "error" not in doc, doc
    (device,) = doc["devices"]
    assert (device["index"], device["result"], device["reason"], device["step"]) == (0, "failed", "no_answer", "open")
    assert f"the driver's {call} does not return" in device["error"], device
    assert not reqs(p.logs[0])
