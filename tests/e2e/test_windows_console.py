"""On a Windows console the run switches the output code page to GBK, so the
arrows show as arrows, and gives back the one it found. Needs a console,
which Wine gives a program started on a pseudo-terminal."""

import os
import re

import pytest

from pty_run import run_on_pty


def test_console_code_page_is_set_and_restored(target):
    if not target.wine:
        pytest.skip("a Windows console check")
    check = target.build / "console_code_page_check.exe"
    assert check.exists(), f"not built: {check}"
    env = dict(os.environ, **target.env)
    env["WINEDEBUG"] = "-all"
    env.pop("DISPLAY", None)
    received, status = run_on_pty(["wine", str(check)], env)
    # Wine's console draws through escape sequences, spaces as cursor moves.
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", received).decode("ascii", "replace")
    assert status == 0, text
    assert re.search(r"codepage437->936->437", text), text
