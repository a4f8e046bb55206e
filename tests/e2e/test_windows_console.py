"""On a Windows console the run switches the output code page to GBK, so the
arrows show as arrows, and gives back the one it found. Needs a console,
which Wine gives a program started on a pseudo-terminal."""

import os
import pty
import re
import select
import subprocess
import time

import pytest


def run_on_console(argv, env, timeout=60):
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, env=env, stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True)
    os.close(slave)
    received = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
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
        status = proc.wait(timeout=max(1, deadline - time.monotonic()))
    finally:
        os.close(master)
    return received, status


def test_console_code_page_is_set_and_restored(target):
    if not target.wine:
        pytest.skip("a Windows console check")
    check = target.build / "console_code_page_check.exe"
    assert check.exists(), f"not built: {check}"
    env = dict(os.environ, **target.env)
    env["WINEDEBUG"] = "-all"
    env.pop("DISPLAY", None)
    received, status = run_on_console(["wine", str(check)], env)
    # Wine's console draws through escape sequences, spaces as cursor moves.
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", received).decode("ascii", "replace")
    assert status == 0, text
    assert re.search(r"codepage437->936->437", text), text
