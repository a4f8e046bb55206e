"""What a person sees on a terminal: a moving progress line during the long
passes that never stays on screen, and arrows shown in the terminal's own
encoding. Linux only: these runs need a pseudo-terminal."""

import os
import re

import pyte
import pytest

from harness import make_image
from pty_run import run_on_pty

TERM_COLUMNS = 100
TERM_LINES = 40

SUCCESS_SCREEN = [
    "api version:2.5",
    "cur connect product:USB Audio Demo",
    "old compile:Dec 18 2026 10:00:00",
    "code offset:0x1000",
    "code end offset:0x5fff",
    "start band width test...",
    "band width test ok.",
    "before program",
    "start program...",
    "program success. ^_^",
    "read back to verify...",
    "program verify ok ^_^",
    "Press any key to continue . . .",
]
STAMP = re.compile(r"\*\*\*\*program compile date:\w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d\*\*\*\*")
# The line's shape: pass, bar, percent, bytes done of total, rate, time left.
PROGRESS = re.compile(rb"\r(echo test|programming|verifying) \[[#-]{12}\] +\d+% [\d.]+ [KM]?i?B / "
                      rb"[\d.]+ [KM]?i?B [\d.]+ [KM]?i?B/s (\d+:\d\d|--:--) left")


@pytest.fixture
def linux_build(target):
    if target.wine:
        pytest.skip("a POSIX terminal check")
    return str(target.build)


def run_on_terminal(build, workdir, tmp_path, locale, sim_lines=()):
    """Runs the updater on a pseudo-terminal, presses a key at the prompt,
    and returns every byte the terminal received and the exit status."""
    config = tmp_path / "device.conf"
    config.write_text("\n".join(["latency_us=2000", *sim_lines]) + "\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
    env.update(LANG=locale, LC_ALL=locale, TERM="xterm", UACFLASH_SIM_CONFIG=str(config),
               LD_LIBRARY_PATH=os.path.join(build, "sim"))
    return run_on_pty([os.path.join(build, "uacflash")], env, cwd=workdir,
                      press_at=b"Press any key to continue . . . ")


def screen_of(received):
    screen = pyte.Screen(TERM_COLUMNS, TERM_LINES)
    stream = pyte.ByteStream(screen)
    stream.feed(received)
    lines = [line.rstrip() for line in screen.display]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def test_progress_moves_and_leaves_only_the_messages(linux_build, tmp_path):
    workdir = tmp_path / "run"
    workdir.mkdir()
    make_image(workdir / "fw.img", size=0x8000, markers=(0x1010, 0x2010))
    received, status = run_on_terminal(linux_build, workdir, tmp_path, "C.UTF-8")
    assert status == 0

    passes = [m.group(1) for m in PROGRESS.finditer(received)]
    for name in (b"echo test", b"programming", b"verifying"):
        assert name in passes, f"no progress line for {name!r}"
    # Redrawn at most about ten times a second over a few seconds of run.
    assert len(passes) < 200

    lines = screen_of(received)
    assert STAMP.fullmatch(lines[0]), lines[0]
    assert lines[1:] == SUCCESS_SCREEN


def test_arrows_follow_the_terminal_encoding(linux_build, tmp_path):
    workdir = tmp_path / "run"
    workdir.mkdir()
    message = "fw file not exist→_→"
    received, status = run_on_terminal(linux_build, workdir, tmp_path, "C.UTF-8")
    assert status == 254
    assert message.encode("utf-8") in received
    assert screen_of(received)[-2] == message

    # A terminal that is not UTF-8 gets the bytes as they are.
    received, status = run_on_terminal(linux_build, workdir, tmp_path, "C")
    assert status == 254
    assert message.encode("gbk") in received


def test_device_text_is_never_converted(linux_build, tmp_path):
    workdir = tmp_path / "run"
    workdir.mkdir()
    # A product name holding the GBK arrow's bytes reaches the terminal unchanged.
    received, _ = run_on_terminal(linux_build, workdir, tmp_path, "C.UTF-8",
                                  ["product_hex=41a1fa4200"])
    assert b"cur connect product:A\xa1\xfaB" in received
