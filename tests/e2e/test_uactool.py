"""uactool on every target: its commands, exit statuses and JSON, what each
device is sent, and several devices at once with mixed results."""

import datetime
import hashlib
import re
import struct
import time

import pytest

from harness import DEFAULT_PRODUCT, DEFAULT_TIME_STAMP, requests, calls
from tool_harness import (EXIT_CURRENT, EXIT_DONE, EXIT_FAILED, EXIT_IMAGE, EXIT_NO_DEVICE,
                          EXIT_USAGE)
from update_support import (FLASH_BASE, FLASH_SIZE, INJECTED, expected_requests, name_steps,
                            write_image)

SMALL = {"flash_size": hex(FLASH_SIZE)}
IDENTIFICATION = ["product", "time_stamp"]
# A time stamp that the image below holds, so that the device runs it.
RUNNING = "Nov 30 2026 09:15:00"


@pytest.fixture
def image(workdir):
    return write_image(workdir / "fw.img", time_stamp=RUNNING, time_stamp_at=0x3000)


def steps(log):
    return [step for step, _ in name_steps([e for e in log if e["kind"] == "REQ"])]


def sim_identity(index, serial=None, bus_path=None):
    """The simulated device's properties record as list --json shows it."""
    serial = f"SIM{index + 1:04d}" if serial is None else serial
    bus_path = f"1-{index + 1}" if bus_path is None else bus_path
    record = (struct.pack("<IIII", 0xFFFE, 0x5A01, 0x0100, 0) + serial.encode("utf-16-le").ljust(256, b"\0") +
              bus_path.encode("utf-16-le").ljust(64, b"\0"))
    return record.rstrip(b"\0").hex()


# The tool's identity probe of each device (open, the record, close) comes
# before the device's session.
PROBE = ["OpenDeviceByIndex", "CloseDevice"]


def session(log):
    """Open, then the requests, then close, as the device saw them."""
    return [e["name"] if e["kind"] == "CALL" else "REQ" for e in log
            if e["kind"] == "REQ" or e.get("name") in ("OpenDeviceByIndex", "CloseDevice")]


def region_of(flash, layout):
    return flash[FLASH_BASE:FLASH_BASE + layout.length]


def only_device(result):
    doc = result.json()
    assert len(doc["devices"]) == 1, doc
    return doc, doc["devices"][0]


# ---- list -------------------------------------------------------------------

def names(target, index):
    """What list shows of the simulated device's record: its serial number and
    bus path where the tool reads the record (Linux), nothing on Windows."""
    return {} if target.wine else {"serial": f"SIM{index + 1:04d}", "bus_path": f"1-{index + 1}"}


def test_list_shows_every_device_and_sends_only_identification(tool, target):
    r = tool("list", "--json", devices=[{**SMALL}, {**SMALL, "product": "Second Board", "time_stamp": RUNNING}])
    assert r.status == EXIT_DONE, r.errors
    assert r.json() == {"schema": 1, "devices": [
        {"index": 0, "identity": sim_identity(0), **names(target, 0), "product": DEFAULT_PRODUCT,
         "product_hex": DEFAULT_PRODUCT.encode().hex(), "firmware": DEFAULT_TIME_STAMP},
        {"index": 1, "identity": sim_identity(1), **names(target, 1), "product": "Second Board",
         "product_hex": b"Second Board".hex(), "firmware": RUNNING}]}
    for log in r.device_logs:
        assert session(log) == PROBE + ["OpenDeviceByIndex", "REQ", "REQ", "CloseDevice"]
        assert steps(log) == IDENTIFICATION
    # One process, which loads and enumerates once.
    assert [e["name"] for e in r.log] == ["EnumerateDevices", "GetDeviceCount", "GetApiVersion"]
    human = tool("list", devices=[{**SMALL}])
    assert human.status == EXIT_DONE
    shown = "" if target.wine else ", serial SIM0001, port 1-1"
    assert human.text == f"device 0: {DEFAULT_PRODUCT}, firmware {DEFAULT_TIME_STAMP}{shown}\n"


# A device's own text: as it is when it is UTF-8, otherwise read as GBK (its
# code page), each byte that is neither replaced; the bytes beside it as hex.
DEVICE_TEXTS = [
    ("gbk", "c9 f9 bf a8 20 55 53 42 00", "\u58f0\u5361 USB", "c9f9bfa8205553 42"),
    ("utf-8", "43 61 66 c3 a9 00 42", "Caf\u00e9", "436166c3a9"),
    # GBK's pair, then 0xff, and a lead byte whose trail is no trail byte
    ("neither", "d6 d0 ff 41 81 20 00", "\u4e2d\ufffdA\ufffd ", "d6d0ff418120"),
]


@pytest.mark.parametrize("case, product_hex, shown, raw", DEVICE_TEXTS, ids=[c[0] for c in DEVICE_TEXTS])
def test_device_texts_are_utf8_or_gbk_with_the_bytes_beside(tool, image, case, product_hex, shown, raw):
    raw = raw.replace(" ", "")
    gbk_stamp = {"time_stamp_hex": "d6d0" + "00" * 30}
    r = tool("list", "--json", devices=[{"product_hex": product_hex, **gbk_stamp}])
    assert r.status == EXIT_DONE, r.errors
    device = r.json()["devices"][0]
    assert (device["product"], device["product_hex"]) == (shown, raw)
    assert (device["firmware"], device["firmware_hex"]) == ("\u4e2d", "d6d0")
    human = tool("list", devices=[{"product_hex": product_hex, **gbk_stamp}])
    assert human.text.startswith(f"device 0: {shown}, firmware \u4e2d"), human.text
    # check and update --all name it alike; the key search still compares
    # bytes, so this image (another product's) is rejected.
    for args in (["check", "fw.img", "--json"], ["update", "fw.img", "--all", "--json"]):
        r = tool(*args, devices=[{**SMALL, "product_hex": product_hex}])
        dev = r.json()["devices"][0]
        assert (dev["product"], dev["product_hex"], dev["result"]) == (shown, raw, "rejected"), args
        assert "firmware_hex" not in dev, "a plain ASCII time stamp has no hex"


@pytest.mark.parametrize("case, sim, devices, library", [
    ("no library", {}, [{}], "none"),
    ("no device", {"device_count": "0"}, [], "sim"),
    ("no ini found", {"enum_status": "0xE0001006"}, [{}], "sim"),
    ("enumeration failed", {"enum_status": "0xE0005105"}, [{}], "sim"),
])
def test_list_without_a_usable_driver_or_device_exits_3(tool, case, sim, devices, library):
    r = tool("list", "--json", devices=devices, sim=sim, library=library)
    assert r.status == EXIT_NO_DEVICE, (case, r.errors)
    # the reason is in the document too, with a code a script keys on
    doc = r.json()
    assert doc["devices"] == [] and set(doc) == {"schema", "error", "devices"}, doc
    assert doc["error"]["code"] == ("no_device" if case == "no device" else "driver_unusable"), doc
    assert r.errors == f"uactool: {doc['error']['message']}\n"
    assert ("status" in doc["error"]) == (case in ("no ini found", "enumeration failed")), doc
    assert all(not log for log in r.device_logs)


# ---- check ------------------------------------------------------------------

@pytest.mark.parametrize("case, device, status, result, error", [
    ("ready", {}, EXIT_DONE, "ready", None),
    ("current", {"time_stamp": RUNNING}, EXIT_CURRENT, "current", None),
    ("foreign", {"product": "Other Board"}, EXIT_FAILED and EXIT_IMAGE, "rejected", "fw didn't match product"),
])
def test_check_tells_whether_the_image_fits(tool, image, case, device, status, result, error):
    r = tool("check", "fw.img", "--json", devices=[{**SMALL, **device}])
    assert r.status == status, (case, r.errors)
    doc, dev = only_device(r)
    assert doc["image"] == "fw.img"
    if result != "rejected":
        assert (doc["code_offset"], doc["code_end_offset"]) == (image.code_offset, image.code_end)
    assert dev["result"] == result
    assert dev.get("error") == error
    # Identification only, in one session.
    assert session(r.device_logs[0]) == PROBE + ["OpenDeviceByIndex", "REQ", "REQ", "CloseDevice"]


def test_check_prints_the_region_and_what_an_update_costs(tool, image):
    r = tool("check", "fw.img", devices=[SMALL])
    assert r.status == EXIT_DONE, r.errors
    chunks, pages, blocks = -(-image.length // 64), -(-image.length // 4096), -(-image.length // 65536) + 2
    total = 3 * chunks + 68 * pages + 2 * blocks + 8
    assert r.text == (
        "image: fw.img\n"
        f"code region: file offsets 0x{image.code_offset:x} to 0x{image.code_end:x} (end excluded), {image.length} bytes; "
        f"flash addresses 0x10000 to 0x{0x10000 + image.length:x} (end excluded)\n"
        f"image stamp: {RUNNING}\n"
        f"an update takes {total} requests: {total / 1000:.1f} s at 1 ms per request\n"
        f"device 0: {DEFAULT_PRODUCT}, firmware {DEFAULT_TIME_STAMP}: ready: the image fits and is new to it\n")


@pytest.mark.parametrize("command", ["check", "update"])
@pytest.mark.parametrize("name, make", [
    ("missing.img", None),
    ("folder.img", "dir"),
])
def test_an_image_that_cannot_be_opened_reaches_no_device(tool, workdir, command, name, make):
    if make == "dir":
        (workdir / name).mkdir()
    r = tool(command, name, "--json", devices=[SMALL])
    assert r.status == EXIT_IMAGE, r.errors
    doc = r.json()
    assert (doc["image"], doc["devices"], doc["error"]["code"]) == (name, [], "image_unreadable"), doc
    assert "cannot open the image" in r.errors and doc["error"]["message"].startswith("cannot open the image")
    assert r.driver_calls() == []


def test_a_device_index_that_does_not_exist_exits_3(tool, image):
    r = tool("check", "fw.img", "--device", "2", "--json", devices=[SMALL, SMALL])
    assert r.status == EXIT_NO_DEVICE, r.errors
    _, dev = only_device(r)
    assert dev["index"] == 2 and dev["result"] == "failed"
    assert all(not [e for e in log if e["kind"] == "REQ"] for log in r.device_logs)


@pytest.mark.parametrize("command", ["check", "update"])
def test_several_devices_and_none_named_are_refused_with_the_list(tool, image, target, command):
    r = tool(command, "fw.img", "--json", devices=[SMALL, SMALL])
    assert r.status == EXIT_NO_DEVICE, r.errors
    doc = r.json()
    assert (doc["devices"], doc["error"]["code"]) == ([], "device_not_named"), doc
    named = "0 (serial SIM0001, port 1-1), 1 (serial SIM0002, port 1-2)" if not target.wine else \
        "0 (serial none, port none), 1 (serial none, port none)"
    assert doc["error"]["message"].endswith("the devices: " + named), doc
    assert "--device" in r.errors and "--all" in r.errors
    assert all(not [e for e in log if e["kind"] == "REQ"] for log in r.device_logs), "nothing was sent"
    # Named, it goes ahead.
    assert tool(command, "fw.img", "--device", "1", devices=[SMALL, SMALL]).status == EXIT_DONE


# ---- update -----------------------------------------------------------------

def test_update_sends_the_updaters_sequence_and_leaves_the_image_in_flash(tool, image, target):
    r = tool("update", "fw.img", "--json", devices=[SMALL])
    assert r.status == EXIT_DONE, r.errors
    doc, dev = only_device(r)
    # every result names the device as list does
    # what it ran, what was written, when, how long, and every request sent
    started, duration, requests = dev.pop("started"), dev.pop("duration_ms"), dev.pop("requests")
    assert dev == {"index": 0, "identity": sim_identity(0), **names(target, 0), "product": DEFAULT_PRODUCT,
                   "product_hex": DEFAULT_PRODUCT.encode().hex(), "firmware": DEFAULT_TIME_STAMP,
                   "image_stamp": RUNNING, "result": "updated"}
    assert doc["schema"] == 1
    assert abs(datetime.datetime.fromisoformat(started.replace("Z", "+00:00")).timestamp() - time.time()) < 600
    assert 0 <= duration < 120000
    log = r.device_logs[0]
    assert requests == len(requests_of(log)), "identification included"
    assert [(step, e["len"]) for (step, _), e in zip(name_steps(requests_of(log)), requests_of(log))] == \
        [(step, n) for step, n, _ in expected_requests(image)]
    assert session(log)[:2] == PROBE and session(log)[2] == "OpenDeviceByIndex" and session(log)[-1] == "CloseDevice"
    # The probe and the session: one open each.
    assert session(log).count("OpenDeviceByIndex") == 2
    assert region_of(r.flashes[0], image) == image.region


def requests_of(log):
    return [e for e in log if e["kind"] == "REQ"]


def test_update_of_a_device_that_runs_the_image_needs_reinstall(tool, image):
    current = {**SMALL, "time_stamp": RUNNING}
    r = tool("update", "fw.img", "--json", devices=[current])
    assert r.status == EXIT_CURRENT, r.errors
    assert only_device(r)[1]["result"] == "current"
    assert steps(r.device_logs[0]) == IDENTIFICATION
    again = tool("update", "fw.img", "--reinstall", devices=[current])
    assert again.status == EXIT_DONE, again.errors
    assert region_of(again.flashes[0], image) == image.region


@pytest.mark.parametrize("case, device, error, status_text", [
    ("erase", {"fail_cmd": "2:3:2"}, "sauac_dev_erase err", None),
    ("status after init", {"status": "3"}, "update err", None),
    ("read back", {"fail_cmd": f"2:7:5:{INJECTED:#x}"}, "sauac_dev_read_fw err; read back err",
     "simulated driver: injected fault"),
])
def test_a_failed_update_names_its_step_and_the_driver_text(tool, image, case, device, error, status_text):
    r = tool("update", "fw.img", "--json", devices=[{**SMALL, **device}])
    assert r.status == EXIT_FAILED, (case, r.errors)
    _, dev = only_device(r)
    assert dev["result"] == "failed"
    want = error + (": " + status_text if status_text else "")
    assert dev["error"] == want
    assert f"uactool: device 0: {error.split('; ')[-1]}" in r.errors
    if status_text:
        assert f"uactool: device 0: driver: {status_text}" in r.errors
    # The device is given back after the failure.
    assert session(r.device_logs[0])[-1] == "CloseDevice"


# ---- several devices at once ------------------------------------------------

def test_update_all_keeps_each_device_to_its_own_result(tool, image, tmp_path):
    devices = [
        {**SMALL},                                   # good
        {**SMALL, "fail_cmd": "2:4:40"},             # fails while programming
        {**SMALL, "time_stamp": RUNNING},            # already runs the image
        {**SMALL, "product": "Second Board"},       # rejects it
        {**SMALL, "product": DEFAULT_PRODUCT},       # good again
    ]
    r = tool("update", "fw.img", "--all", "--json", devices=devices)
    assert r.status == EXIT_FAILED, r.errors
    doc = r.json()
    assert [d["index"] for d in doc["devices"]] == list(range(len(devices)))
    assert [d["result"] for d in doc["devices"]] == ["updated", "failed", "current", "rejected", "updated"]
    assert doc["devices"][1]["error"] == "sauac_dev_write_buf err; fw program error"
    assert doc["devices"][3]["error"] == "fw didn't match product"
    for i in (0, 4):
        assert region_of(r.flashes[i], image) == image.region

    # Each device saw exactly what the same command for it alone sends.
    for i, device in enumerate(devices):
        alone = tool("update", "fw.img", "--device", "0", devices=[device])
        assert session(r.device_logs[i]) == session(alone.device_logs[0]), i
        assert steps(r.device_logs[i]) == steps(alone.device_logs[0]), i


@pytest.mark.parametrize("devices, status", [
    ([{}, {"time_stamp": RUNNING}], EXIT_DONE),          # current counts as done
    ([{}, {"product": "Other"}], EXIT_IMAGE),            # a rejection, nothing failed
    ([{"open_status": "0xE0005102"}, {"product": "Other"}], EXIT_FAILED),  # vanished beats rejected
])
def test_update_all_exit_status_from_mixed_results(tool, image, devices, status):
    r = tool("update", "fw.img", "--all", devices=[{**SMALL, **d} for d in devices])
    assert r.status == status, r.errors


def test_check_all_identifies_every_device_and_writes_nothing(tool, image):
    r = tool("check", "fw.img", "--all", "--json", devices=[SMALL, {**SMALL, "time_stamp": RUNNING}])
    assert r.status == EXIT_DONE, r.errors
    assert [d["result"] for d in r.json()["devices"]] == ["ready", "current"]
    for log in r.device_logs:
        assert steps(log) == IDENTIFICATION


def test_all_passes_a_dash_led_image_name_to_every_worker(tool, workdir, image):
    (workdir / "-fw.img").write_bytes(image.data)
    r = tool("check", "--all", "--json", "--", "-fw.img", devices=[SMALL, SMALL])
    assert r.status == EXIT_DONE, r.errors
    assert [d["result"] for d in r.json()["devices"]] == ["ready", "ready"]


# ---- usage ------------------------------------------------------------------

@pytest.mark.parametrize("args", [
    [],
    ["flash"],
    ["list", "extra"],
    ["list", "--all"],
    ["check"],
    ["update"],
    ["check", "a.img", "b.img"],
    ["check", "fw.img", "--device", "0", "--all"],
    ["update", "fw.img", "--device", "-1"],
    ["update", "fw.img", "--device", "one"],
    # A script's unset variable must not mean device 0.
    ["update", "fw.img", "--device", ""],
    ["update", "fw.img", "--device", "1x"],
    ["check", "fw.img", "--jobs", "2"],
    ["update", "fw.img", "--all", "--jobs", "0"],
    ["update", "fw.img", "--all", "--stall-timeout", "0"],
    ["check", "fw.img", "--reinstall"],
    ["update", "fw.img", "--bogus"],
])
def test_usage_errors_exit_2_before_the_driver_is_loaded(tool, image, args):
    r = tool(*args, devices=[SMALL])
    assert r.status == EXIT_USAGE, (args, r.text, r.errors)
    assert r.stdout == b""
    assert "uactool" in r.errors
    assert r.driver_calls() == []


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["list", "--help"], ["check", "-h"], ["update", "--help"]])
def test_help_shows_the_exit_table(tool, args):
    r = tool(*args, devices=[SMALL])
    assert r.status == EXIT_DONE, r.errors
    assert "Usage" in r.text and "Exit status:" in r.text
    # list reads no image: its table has no rows about one
    image_rows = {4, 5, 7}
    for status in [*range(8), 130]:
        assert (f"\n  {status}  " in r.text) == (args[0] != "list" or status not in image_rows), (status, r.text)
    assert r.driver_calls() == []


@pytest.mark.parametrize("flag", ["--version", "-V"])
def test_version(tool, flag):
    r = tool(flag, devices=[SMALL])
    assert (r.status, r.text) == (EXIT_DONE, "uactool 1.0.0\n")
    assert r.driver_calls() == []


def test_a_report_that_cannot_be_written_exits_6(target, tmp_path, image):
    import subprocess
    from tool_harness import prepare_tool
    p = prepare_tool(target, tmp_path, ["check", "fw.img", "--json"], devices=[SMALL])
    with open("/dev/full", "wb") as full:
        done = subprocess.run(p.argv, cwd=p.workdir, env=p.env, stdin=subprocess.DEVNULL, stdout=full,
                              stderr=subprocess.PIPE, timeout=120)
    assert done.returncode == 6, done.stderr


# ---- what a failure says ----------------------------------------------------

@pytest.mark.parametrize("case, device, step, address, status", [
    # The long steps now tell the driver's reason too.
    ("write buffer", {"fail_cmd": "2:4:3"}, "program", 0x10080, INJECTED),
    ("program page", {"fail_cmd": "2:5:1"}, "program", 0x10000, INJECTED),
    ("erase", {"fail_cmd": "2:3:2"}, "erase", 0x20000, INJECTED),
    ("load page", {"fail_cmd": "2:6:1"}, "verify", 0x10000, INJECTED),
    ("read back", {"fail_cmd": "2:7:5"}, "verify", 0x10100, INJECTED),
    ("status after init", {"status": "3"}, "init", None, None),
])
def test_a_failure_names_its_step_address_and_driver_status(tool, image, case, device, step, address, status):
    r = tool("update", "fw.img", "--json", devices=[{**SMALL, **device}])
    assert r.status == EXIT_FAILED, (case, r.errors)
    _, dev = only_device(r)
    assert dev["step"] == step
    assert dev.get("address") == address
    assert dev.get("status") == status
    if status is not None:
        assert dev["status_text"] == "simulated driver: injected fault"
        # And stderr says it, once, whichever step it was.
        assert r.errors.count("uactool: device 0: driver: simulated driver: injected fault") == 1, r.errors
    human = tool("update", "fw.img", devices=[{**SMALL, **device}])
    line = human.text.splitlines()[-1]
    assert f"(step {step}" in line, line
    if address is not None:
        assert f"address 0x{address:x}" in line, line
    if status is not None:
        assert "simulated driver: injected fault" in line, line


def test_the_command_line_says_what_is_wrong(tool, image):
    r = tool("bogus", devices=[SMALL])
    assert r.status == EXIT_USAGE
    assert "'bogus' is no command" in r.errors
    top = tool("--help", devices=[SMALL])
    for synopsis in ("uactool list [--json]", "uactool check IMAGE [--device N | --all [--jobs N]]",
                     "uactool update IMAGE [--device N | --all [--jobs N]] [--stall-timeout S] [--reinstall]"):
        assert synopsis in top.text, top.text
    # The worker mode is the tool's own, never a user's option.
    worker = tool("list", "--worker", devices=[SMALL])
    assert worker.status == EXIT_USAGE, worker.text
    missing = tool("check", "nothing.img", devices=[SMALL])
    assert missing.status == EXIT_IMAGE
    assert "cannot open the image nothing.img: " in missing.errors and "(open file err)" not in missing.errors


def test_list_fails_when_a_device_cannot_be_identified(tool):
    r = tool("list", devices=[SMALL, {**SMALL, "fail_cmd": "3:0:1"}])
    assert r.status == EXIT_FAILED, r.errors
    assert r.text.splitlines()[1].startswith("device 1: error: get product string err")


def test_device_text_is_shown_safely_on_the_human_view(tool):
    # An escape sequence and a bell in the product string.
    r = tool("list", devices=[{**SMALL, "product_hex": "1b 5b 32 4a 42 6f 61 72 64 07 00", "bus_path": ""}])
    assert r.status == EXIT_DONE, r.errors
    assert r.text.startswith(f"device 0: \\x1b[2JBoard\\x07, firmware {DEFAULT_TIME_STAMP}"), r.text
    assert "\x1b" not in r.text and "\x07" not in r.text
    doc = tool("list", "--json", devices=[{**SMALL, "product_hex": "1b 5b 32 4a 42 6f 61 72 64 07 00"}]).json()
    assert doc["devices"][0]["product"] == "\x1b[2JBoard\x07"


def test_a_missing_driver_library_is_named_with_the_reason(tool, target):
    r = tool("list", devices=[SMALL], library="none")
    assert r.status == EXIT_NO_DEVICE
    assert "tusbaudioapi" in r.errors, r.errors


# ---- devices by name -----------------------------------------------------------------

def test_device_named_by_its_record(tool, target, image):
    units = [{**SMALL, "serial": "UNIT-A"}, {**SMALL, "serial": "UNIT-B"}, {**SMALL, "serial": "UNIT-B"}]
    if target.wine:
        # The Windows driver's record is its maker's: only id: names a device.
        r = tool("check", "fw.img", "--device", "serial:UNIT-A", devices=units)
        assert r.status == EXIT_USAGE and "need a properties record the tool can read" in r.errors, r.errors
        r = tool("check", "fw.img", "--device", "id:" + sim_identity(0, "UNIT-A").upper(), "--json", devices=units)
        assert r.status == EXIT_DONE, r.errors
        assert only_device(r)[1]["index"] == 0
        return
    cases = [
        # name, status, the index checked (None: refused before any request)
        ("serial:UNIT-A", EXIT_DONE, 0),
        ("port:1-3", EXIT_DONE, 2),
        ("id:" + sim_identity(1, "UNIT-B"), EXIT_DONE, 1),
        ("serial:UNIT-B", EXIT_NO_DEVICE, None),   # two have it
        ("serial:UNIT-C", EXIT_NO_DEVICE, None),   # none has it
        ("port:", EXIT_USAGE, None),
    ]
    for name, status, index in cases:
        r = tool("check", "fw.img", "--device", name, "--json", devices=units)
        assert r.status == status, (name, r.errors)
        if index is None:
            assert not [e for log in r.device_logs for e in log if e["kind"] == "REQ"], name
            if status == EXIT_NO_DEVICE:
                assert "0 (serial UNIT-A, port 1-1), 1 (serial UNIT-B, port 1-2)" in r.errors, r.errors
            continue
        doc, dev = only_device(r)
        assert (dev["index"], dev["serial"], dev["bus_path"]) == (index, units[index]["serial"], f"1-{index + 1}")
        assert [bool([e for e in log if e["kind"] == "REQ"]) for log in r.device_logs] == \
            [i == index for i in range(3)], name


# ---- info: the image alone -------------------------------------------------

@pytest.mark.parametrize("case, layout, product, status, verdict", [
    ("fits, key found", {}, DEFAULT_PRODUCT, EXIT_DONE, "fits"),
    ("fits, no key asked", {}, None, EXIT_DONE, "fits"),
    ("another product", {}, "Second Board", EXIT_IMAGE, "foreign"),
    ("no markers", {"first": None}, None, EXIT_IMAGE, "no_code"),
    ("cut short", {"cut": 0x3000}, None, EXIT_IMAGE, "cut_short"),
])
def test_info_reports_the_image_with_no_driver_and_no_device(tool, workdir, case, layout, product, status, verdict):
    path = workdir / "fw.img"
    if layout.get("first", 0x1010) is None:
        write_image(path, first=0x1010, second=0x2010)
        data = path.read_bytes()
        marker = data[0x1010:0x1010 + 48]
        path.write_bytes(data.replace(marker, bytes(48)))
    else:
        write_image(path, time_stamp=RUNNING, time_stamp_at=0x3000)
        if "cut" in layout:
            path.write_bytes(path.read_bytes()[:layout["cut"] + 0x100])
    data = path.read_bytes()
    args = ["info", "fw.img", *(["--product", product] if product else [])]
    human = tool(*args)
    doc = tool(*args, "--json")
    assert (human.status, doc.status) == (status, status), (case, human.errors)
    assert human.log == [] and doc.log == [], "the driver is never loaded"
    d = doc.json()
    assert d["verdict"] == verdict and d["schema"] == 1
    assert d["size"] == len(data) and d["sha256"] == hashlib.sha256(data).hexdigest()
    assert f"sha256: {d['sha256']}\n" in human.text
    assert human.text.splitlines()[-1].startswith("verdict: " + ("it passes" if verdict == "fits" else "rejected"))
    if product:
        assert d["product_found"] == (verdict != "foreign")
    if verdict in ("fits", "foreign"):
        length = d["code_end_offset"] - d["code_offset"]
        assert (d["code_offset"], d["flash_address"], d["flash_end_address"]) == (0x1000, 0x10000, 0x10000 + length)
        assert d["stamps"] == [{"offset": 0x3000, "text": RUNNING}] and d["image_stamp"] == RUNNING
        assert f"code region: file offsets 0x1000 to 0x{d['code_end_offset']:x} (end excluded), {length} bytes; " \
               f"flash addresses 0x10000 to 0x{0x10000 + length:x} (end excluded)\n" in human.text
        assert f"image stamp: {RUNNING} at file offset 0x3000\n" in human.text
        assert ("an update takes" in human.text) == (verdict == "fits")
    else:
        assert d["error"]["code"] == "image_rejected"


def test_check_of_an_image_every_device_rejects_names_no_request_count(tool, workdir):
    layout = write_image(workdir / "fw.img", time_stamp=RUNNING, time_stamp_at=0x3000)
    (workdir / "fw.img").write_bytes(layout.data[:0x4000])
    r = tool("check", "fw.img", devices=[SMALL])
    assert r.status == EXIT_IMAGE, r.errors
    assert "code region: file offsets 0x1000" in r.text
    assert "an update takes" not in r.text
    assert "rejected: the image file ends at 0x4000, inside its code region" in r.text


@pytest.mark.parametrize("args, words", [
    ([], "uactool: a command is needed: list, info, check, update, watch or report\n"),
    (["check"], "uactool: IMAGE is missing: name the firmware image file\n"),
    (["check", "a.img", "b.img", "c.img"], "uactool: 'b.img c.img' was not expected: a command takes one IMAGE at most\n"),
    (["list", "--all"], "uactool: unknown option --all (or one this command does not take)\n"),
    (["check", "a.img", "--device", "1", "--all"], "uactool: --device and --all cannot be given together\n"),
    (["check", "a.img", "--jobs", "3"], "uactool: --jobs needs --all\n"),
    (["update", "a.img", "--all", "--jobs", "0"], "uactool: --jobs: '0' is not a whole number from 1 to 256\n"),
])
def test_usage_errors_read_as_the_tools_own(tool, args, words):
    r = tool(*args)
    assert r.status == 2
    # (Wine may add its own lines about the parser's exceptions.)
    told = [line + "\n" for line in r.errors.splitlines() if not re.match(r"[0-9a-f]+:(warn|fixme|err):", line)]
    assert "".join(told) == words + "Run 'uactool --help' for more information.\n"
    assert r.log == []
