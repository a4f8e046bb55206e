"""Runs a program on a pseudo-terminal, as on a user's terminal or console."""

import fcntl
import os
import pty
import select
import signal
import struct
import subprocess
import termios
import time


def run_on_pty(argv, env, cwd=None, press_at=None, timeout=60, rows=None, columns=80, interrupt_at=None,
               when=()):
    """Every byte the terminal received and the exit status. When the output
    ends with press_at (the key-press prompt), a key is pressed once. rows
    and columns: the terminal's size. interrupt_at: once the output holds
    it, the process gets SIGINT, as from Ctrl-C. when: (bytes, action)
    pairs, each action called with the output so far once it holds its
    bytes, in order."""
    pending = list(when)
    master, slave = pty.openpty()
    if rows is not None or columns != 80:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows or 24, columns, 0, 0))
    interrupted = False
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True)
    os.close(slave)
    received = b""
    pressed = False
    deadline = time.monotonic() + timeout
    try:
        while True:
            if time.monotonic() > deadline:
                os.killpg(proc.pid, signal.SIGKILL)
                raise AssertionError(f"no end within {timeout} s: {received[-300:]!r}")
            ready, _, _ = select.select([master], [], [], 0.2)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            received += chunk
            while pending and pending[0][0] in received:
                pending.pop(0)[1](received)
            if interrupt_at and not interrupted and interrupt_at in received:
                proc.send_signal(signal.SIGINT)
                interrupted = True
            if press_at and not pressed and received.endswith(press_at):
                os.write(master, b"x")
                pressed = True
        status = proc.wait(timeout=10)
    finally:
        os.close(master)
    return received, status
