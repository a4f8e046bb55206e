"""Start of a run: binding the driver, opening the device, reading its identity."""

import shutil
import subprocess

import pytest

from harness import (DEFAULT_PRODUCT, EXIT_FAIL, EXIT_NO_IMAGE, RUN_TIMEOUT, assert_one_status_report,
                     assert_stdout, calls, identity_lines, prepare_updater, requests, run_process)
from tool_harness import prepare_tool

NO_IMAGE = "fw file not exist→_→"


def test_no_driver_library(updater):
    r = updater(library="none")
    assert_stdout(r, "load lib err", "init err→_→")
    assert r.status == EXIT_FAIL
    assert r.debug == []
    assert r.log == []


def test_library_in_current_directory_is_not_loaded(updater, target, workdir):
    # The current directory holds downloaded files; a driver library planted
    # there must not be picked up.
    shutil.copy2(target.library, workdir / target.library.name)
    r = updater(library="none")
    assert_stdout(r, "load lib err", "init err→_→")
    assert r.log == []


@pytest.mark.parametrize("path, found", [
    (":{sim}", True),
    ("{sim}:", True),
    ("/nowhere::{sim}", True),
    (".:{sim}", True),
    ("plant:{sim}", True),
    (".", False),
    ("plant", False),
    ("", False),
])
def test_library_search_never_looks_in_the_current_folder(target, tmp_path, path, found):
    # Each of these names the current folder, or one relative to it, where a
    # library that lacks every entry point but the open one is planted.
    if target.wine:
        pytest.skip("LD_LIBRARY_PATH is Linux's")
    workdir = tmp_path / "run"
    (workdir / "plant").mkdir(parents=True)
    for folder in (workdir, workdir / "plant"):
        shutil.copy2(target.sparse_library, folder / target.sparse_library.name)
    search = path.format(sim=target.library.parent)
    p = prepare_updater(target, tmp_path, library="none")
    p.env["LD_LIBRARY_PATH"] = search
    _, out, _ = run_process(p.argv, p.workdir, p.env, RUN_TIMEOUT, f"uacflash with {search!r}")
    assert (b"\napi version:2.5\n" in out) == found, out
    assert (b"load lib err\n" in out) == (not found), out
    t = prepare_tool(target, tmp_path, ["list"], library="none")
    t.env["LD_LIBRARY_PATH"] = search
    status, out, err = run_process(t.argv, t.workdir, t.env, RUN_TIMEOUT, f"uactool with {search!r}")
    assert status == (0 if found else 3), (out, err)


def test_missing_ini_fails_the_load(updater):
    r = updater(sim={"enum_status": "0xE0001006"})
    assert_stdout(r, "no ini found", "init err→_→")
    assert r.status == EXIT_FAIL
    assert_one_status_report(r)
    assert calls(r, "StatusCodeStringW")[0]["code"] == 0xE0001006
    assert calls(r, "OpenDeviceByIndex") == []
    assert requests(r) == []


def test_other_enumeration_failure_is_only_reported(updater):
    r = updater(sim={"enum_status": "0xE0000123"})
    assert_stdout(r, *identity_lines(), NO_IMAGE)
    assert r.status == EXIT_NO_IMAGE
    assert_one_status_report(r)
    assert calls(r, "StatusCodeStringW")[0]["code"] == 0xE0000123


@pytest.mark.parametrize("word, shown", [
    ("0x00020005", "2.5"),
    ("0xFFFF0003", "-1.3"),
    ("0x0001FFFF", "1.-1"),
    ("0x80007FFF", "-32768.32767"),
])
def test_version_halves_are_signed(updater, word, shown):
    r = updater(sim={"version": word})
    assert_stdout(r, *identity_lines(version=shown), NO_IMAGE)


def test_sparse_library_opens_but_cannot_request(updater):
    # Only the open entry point exists: no version line, and the first
    # request fails without a call through an empty slot.
    r = updater(library="sparse")
    assert_stdout(r, "get product string err→_→")
    assert r.status == EXIT_FAIL
    assert_one_status_report(r)
    assert [e["name"] for e in calls(r)] == ["OpenDeviceByIndex"]
    assert requests(r) == []


def test_open_failure_sends_nothing_more(updater):
    r = updater(sim={"open_status": "0xE0000042"})
    assert_stdout(r, "api version:2.5", "device open failed.→_→")
    assert r.status == EXIT_FAIL
    assert_one_status_report(r)
    opened = next(i for i, e in enumerate(r.log) if e.get("name") == "OpenDeviceByIndex")
    assert r.log[opened]["index"] == 0
    # Only the status text of the refusal may follow.
    assert [e.get("name") for e in r.log[opened + 1:]] in ([], ["StatusCodeStringW"])
    assert requests(r) == []


@pytest.mark.parametrize("fail, lines", [
    ("3:0:1:0xE0000077", ["get product string err→_→"]),
    ("4:0:1:0xE0000077", ["cur connect product:" + DEFAULT_PRODUCT, "get time stamp err→_→"]),
], ids=["product", "time_stamp"])
def test_identity_request_failure(updater, fail, lines):
    r = updater(sim={"fail_cmd": fail})
    assert_stdout(r, "api version:2.5", *lines)
    assert r.status == EXIT_FAIL
    assert_one_status_report(r)
    assert [e["code"] for e in calls(r, "StatusCodeStringW")] == [0xE0000077]
    # The run ends at the failing request.
    assert requests(r)[-1]["status"] == 0xE0000077


def test_identity_requests_as_sent(updater):
    r = updater()
    product, time_stamp = requests(r)[:2]
    assert (product["dir"], product["entity"], product["req"], product["sel"], product["ch"],
            product["len"], product["timeout"]) == ("Get", 0xFF, 3, 0, 0, 255, 0)
    assert (time_stamp["dir"], time_stamp["entity"], time_stamp["req"], time_stamp["sel"],
            time_stamp["ch"], time_stamp["len"], time_stamp["timeout"]) == ("Get", 0xFF, 4, 0, 0, 32, 0)


def test_unterminated_identity_prints_safely(updater):
    # A full 255-byte product without a NUL and a 32-byte time stamp without
    # one: each line shows exactly the device's bytes, nothing beyond.
    product = bytes(0x21 + i % 0x5E for i in range(255))
    time_stamp = bytes(0xB0 + i for i in range(32))
    r = updater(sim={"product_hex": product.hex(), "time_stamp_hex": time_stamp.hex()})
    assert_stdout(r, *identity_lines(product=product, time_stamp=time_stamp), NO_IMAGE)


def test_the_programs_search_path_has_no_relative_entry(target):
    # An empty RUNPATH entry is the current folder (the image's) to the
    # dynamic linker; the programs' own folder must be absolute.
    if target.wine:
        pytest.skip("RUNPATH is ELF's")
    for exe in (target.exe, target.exe.parent / "uactool"):
        dynamic = subprocess.run(["readelf", "-d", str(exe)], capture_output=True, text=True, check=True).stdout
        for line in dynamic.splitlines():
            if "RUNPATH" in line or "RPATH" in line:
                entries = line.split("[", 1)[1].rstrip("]").split(":")
                assert all(e.startswith("/") for e in entries), (exe, line)
