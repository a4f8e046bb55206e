"""uactool on a terminal: a progress row per device, redrawn in place, and
the rows' last state above the summary. Linux only: needs a pseudo-terminal."""

import os
import re
import time

import pyte
import pytest

from pty_run import run_on_pty
from update_support import write_image

ROW = re.compile(rb"device [01]  \[[#-]{20}\] +\d+% (echo test|programming|verifying)")


@pytest.fixture
def linux_build(target):
    if target.wine:
        pytest.skip("a POSIX terminal check")
    return target.build


def test_update_all_draws_a_row_per_device_and_leaves_the_summary(linux_build, workdir, tmp_path):
    write_image(workdir / "fw.img")
    config = tmp_path / "device.conf"
    config.write_text("device_count=2\nlatency_us=300\n[device 1]\nproduct=USB Audio Demo\n")
    env = dict(os.environ, TERM="xterm", UACFLASH_SIM_CONFIG=str(config),
               LD_LIBRARY_PATH=str(linux_build / "sim"))
    received, status = run_on_pty([str(linux_build / "uactool"), "update", "fw.img", "--all"], env, cwd=workdir)
    assert status == 0, received[-600:]

    rows = ROW.findall(received)
    assert {"echo test", "programming", "verifying"} <= {m.decode() for m in rows}
    # Redrawn in place: back up over both rows, not one new line per redraw.
    assert received.count(b"\x1b[2A") >= 3

    screen = pyte.Screen(100, 30)
    pyte.ByteStream(screen).feed(received)
    shown = [line.rstrip() for line in screen.display if line.strip()]
    assert shown[:2] == ["device 0  updated", "device 1  updated"]
    assert shown[-2:] == [f"device {i}: USB Audio Demo, firmware Dec 18 2026 10:00:00: updated and verified"
                          for i in (0, 1)]


def test_more_devices_than_rows_shows_one_summary_line(linux_build, workdir, tmp_path):
    write_image(workdir / "fw.img")
    config = tmp_path / "device.conf"
    config.write_text("device_count=6\nlatency_us=100\n" +
                      "".join(f"[device {i}]\nproduct=USB Audio Demo\n" for i in range(6)))
    env = dict(os.environ, TERM="xterm", UACFLASH_SIM_CONFIG=str(config),
               LD_LIBRARY_PATH=str(linux_build / "sim"))
    received, status = run_on_pty([str(linux_build / "uactool"), "update", "fw.img", "--all"], env, cwd=workdir,
                                  rows=5)
    assert status == 0, received[-600:]
    # Nothing that would scroll the rows away: one line, redrawn in place.
    assert b"\x1b[6A" not in received
    assert b"6 devices: 0 working, 0 waiting, 6 done (0 not updated)" in received
    assert received.count(b"device 5: USB Audio Demo") == 1


@pytest.mark.parametrize("command", ["update", "watch"])
def test_the_view_keeps_stderr_above_it_and_fits_a_narrow_terminal(linux_build, workdir, tmp_path, command):
    write_image(workdir / "fw.img")
    config = tmp_path / "device.conf"
    config.write_text("device_count=2\nlatency_us=1500\n" +
                      "".join(f"[device {i}]\nserial=S{i}\nbus_path=1-{i + 1}\n" for i in range(2)))
    env = dict(os.environ, TERM="xterm", UACFLASH_SIM_CONFIG=str(config),
               LD_LIBRARY_PATH=str(linux_build / "sim"), UACFLASH_LOCK_SCOPE=f"pty-{command}-{os.getpid()}")
    argv = [str(linux_build / "uactool"), command, "fw.img"] + (["--all"] if command == "update" else [])
    # 44 columns: the update's rows are cut ("... 19% progr").
    received, status = run_on_pty(argv, env, cwd=workdir, rows=20, columns=44, interrupt_at=b"progr")
    assert status == 0, received[-800:]
    screen = pyte.Screen(44, 20)
    pyte.ByteStream(screen).feed(received)
    # The interrupt's words stand whole above the rows, never drawn over.
    assert "devices in the flash are finished" in "".join(screen.display), screen.display
    shown = [line.rstrip() for line in screen.display if line.strip()]
    # No row was wider than the terminal: none wrapped onto a line of its own.
    assert not any(line.startswith(("amming", "ing", "ying")) for line in shown), shown
    # Nothing left of the progress once it is over.
    assert not any("%" in line for line in shown), shown


def test_the_station_board_holds_each_slots_last_result_until_its_unit_leaves(linux_build, workdir, tmp_path):
    write_image(workdir / "fw.img")
    config = tmp_path / "device.conf"

    def plug(*ports):
        lines = [f"device_count={len(ports)}", "latency_us=300"]
        for i, port in enumerate(ports):
            lines += [f"[device {i}]", f"serial=S{port}", f"bus_path=1-{port}"]
            if port == 2:
                lines.append("fail_cmd=2:4:3")
        staged = config.with_suffix(".new")
        staged.write_text("\n".join(lines) + "\n")
        os.replace(staged, config)

    plug(1, 2)
    env = dict(os.environ, TERM="xterm", UACFLASH_SIM_CONFIG=str(config), NO_COLOR="1",
               LD_LIBRARY_PATH=str(linux_build / "sim"), UACFLASH_LOCK_SCOPE=f"board-{os.getpid()}")
    screens = []

    def unplug_the_failed_one(received):
        time.sleep(0.3)
        screen = pyte.Screen(100, 30)
        pyte.ByteStream(screen).feed(received)
        screens.append([line.rstrip() for line in screen.display if line.strip()])
        plug(1)

    argv = [str(linux_build / "uactool"), "watch", "fw.img", "--bell", "--poll-interval", "100"]
    # Interrupted once the failed unit's row is blank.
    received, status = run_on_pty(argv, env, cwd=workdir, rows=30, columns=100, interrupt_at=b"port 1-2  \r\n",
                                  when=[(b"yield 50.0%", unplug_the_failed_one)])
    assert status == 1, received[-600:]
    board = [line for line in screens[0] if line.startswith("  port ")]
    assert board[0].startswith("  port 1-1  PASS  updated and verified"), screens[0]
    assert board[1].startswith("  port 1-2  FAIL  failed: "), screens[0]
    assert any(line.startswith("passed 1, failed 1, yield 50.0%") for line in screens[0]), screens[0]
    assert b"\a" in received, "the bell on the FAIL"
