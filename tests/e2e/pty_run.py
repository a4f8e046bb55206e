"""Runs a program on a pseudo-terminal, as on a user's terminal or console."""

import os
import pty
import select
import signal
import subprocess
import time


def run_on_pty(argv, env, cwd=None, press_at=None, timeout=60):
    """Every byte the terminal received and the exit status. When the output
    ends with press_at (the key-press prompt), a key is pressed once."""
    master, slave = pty.openpty()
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
            if press_at and not pressed and received.endswith(press_at):
                os.write(master, b"x")
                pressed = True
        status = proc.wait(timeout=10)
    finally:
        os.close(master)
    return received, status
