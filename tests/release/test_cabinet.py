"""scripts/cabinet, and the demo cabinet scripts/release puts beside the other
artifacts ($UACFLASH_DIST). Images come from the native build's mkimage
($UACFLASH_BUILD_NATIVE)."""

import hashlib
import os
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CABINET = ROOT / "scripts" / "cabinet"
NATIVE = os.environ.get("UACFLASH_BUILD_NATIVE")
DIST = os.environ.get("UACFLASH_DIST")
PREFIX = os.environ.get("UACFLASH_FWUPD_PREFIX")
DEMO_GUID = "d1920cee-ca99-5612-86e0-8fd7e79fd593"
STAMP = "Dec 19 2026 09:30:00"

if not NATIVE:
    pytest.skip("UACFLASH_BUILD_NATIVE names no native build (for mkimage)", allow_module_level=True)


def mkimage(path, *args):
    subprocess.run([Path(NATIVE) / "tools" / "mkimage", path, *args], check=True)
    return path


# What a vendor must give.
VENDOR = ["--id", "com.example.mixer.firmware", "--name", "Example Mixer", "--developer", "Example Audio Ltd",
          "--homepage", "https://example.com/mixer"]
NOTES = ["--release-notes", "Fixes the clock drift at 96 kHz."]


def cabinet(*args, vendor=True):
    argv = [CABINET, *map(os.fsencode, args), *(map(os.fsencode, VENDOR) if vendor else [])]
    return subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL)


def unpack(cab, folder):
    folder.mkdir()
    subprocess.run(["gcab", "--extract", "--directory", folder, cab], check=True)
    return ET.parse(folder / "firmware.metainfo.xml").getroot()


def test_the_cabinet_holds_the_image_unchanged_with_its_version_and_guid(tmp_path):
    image = mkimage(tmp_path / "fw.img", "--demo", "--time-stamp", "Jan  2 2027 08:15:00")
    run = cabinet(image, tmp_path / "fw.cab", "--device-id", "FFFE:5a01", "--product", "USB Audio Demo",
                  "--release-notes", "First line.\n\nSecond <b>paragraph</b> & more.", "--urgency", "high")
    assert run.returncode == 0, run.stderr
    meta = unpack(tmp_path / "fw.cab", tmp_path / "x")
    assert sorted(p.name for p in (tmp_path / "x").iterdir()) == ["firmware.bin", "firmware.metainfo.xml"]
    assert (tmp_path / "x" / "firmware.bin").read_bytes() == image.read_bytes()
    assert meta.find("id").text == "com.example.mixer.firmware"
    assert meta.find("developer_name").text == "Example Audio Ltd"
    assert meta.find("url[@type='homepage']").text == "https://example.com/mixer"
    assert meta.find("requires/id").text == "org.freedesktop.fwupd"
    # The strict checks Debian ships for metainfo files.
    for validate in (["appstream-util", "validate"], ["appstreamcli", "validate", "--no-net"]):
        checked = subprocess.run([*validate, tmp_path / "x" / "firmware.metainfo.xml"], capture_output=True,
                                 text=True, stdin=subprocess.DEVNULL)
        assert checked.returncode == 0, checked.stdout + checked.stderr
    release = meta.find("releases/release")
    assert release.get("version") == "20270102081500" and release.get("date") == "2027-01-02"
    assert release.get("urgency") == "high"
    assert meta.find("provides/firmware").text == DEMO_GUID
    custom = {v.get("key"): v.text for v in meta.iter("value")}
    assert custom["LVFS::VersionFormat"] == "number" and custom["LVFS::UpdateProtocol"] == "org.uacflash.uac"
    assert release.find("checksum").text == hashlib.sha256(image.read_bytes()).hexdigest()
    # notes are text, never markup
    assert [p.text for p in release.findall("description/p")] == ["First line.", "Second <b>paragraph</b> & more."]


def test_refusals(tmp_path):
    plain = mkimage(tmp_path / "plain.img", "--demo")
    stamped = mkimage(tmp_path / "stamped.img", "--demo", "--time-stamp", STAMP)
    two = mkimage(tmp_path / "two.img", "--size", "0x10000", "--marker", "0x1010", "--marker", "0x9010",
                  "--product", "USB Audio Demo", "--time-stamp", STAMP, "--time-stamp-at", "0x2000")
    data = bytearray(two.read_bytes())
    data[0x3000:0x3020] = b"Jan  2 2027 08:15:00".ljust(32, b"\0")
    two.write_bytes(bytes(data))
    short = tmp_path / "short.img"
    short.write_bytes(stamped.read_bytes()[:0xC000])
    cases = [
        ("no time stamp", [plain], 1, "no build time stamp"),
        ("several time stamps", [two], 1, "several build time stamps"),
        ("a named stamp not in the image", [stamped, "--time-stamp", "Jan  2 2027 08:15:00"], 1, "not in the image"),
        ("a named stamp of the wrong form", [stamped, "--time-stamp", "2027-01-02"], 1, "not of the form"),
        ("cut short", [short], 1, "inside its code region"),
        ("another product", [stamped, "--product", "Studio Interface"], 1, "not for 'Studio Interface'"),
        ("no such image", [tmp_path / "none.img"], 1, "cannot read the image"),
    ]
    for name, args, status, text in cases:
        run = cabinet(args[0], tmp_path / "out.cab", "--device-id", "fffe:5a01", *NOTES, *args[1:])
        assert (run.returncode, text in run.stderr) == (status, True), (name, run.stderr)
        assert not (tmp_path / "out.cab").exists(), name
    run = cabinet(stamped, tmp_path / "out.cab", "--device-id", "fffe-5a01", *NOTES)
    assert run.returncode == 2 and "VID:PID" in run.stderr
    # several stamps, one named: taken
    run = cabinet(two, tmp_path / "out.cab", "--device-id", "fffe:5a01", *NOTES, "--time-stamp",
                  "Jan  2 2027 08:15:00")
    assert run.returncode == 0, run.stderr
    assert "version 20270102081500" in run.stdout


def test_what_no_cabinet_can_carry_is_refused_in_one_line(tmp_path):
    stamped = mkimage(tmp_path / "stamped.img", "--demo", "--time-stamp", STAMP)
    named_like_metainfo = tmp_path / "firmware.metainfo.xml"
    named_like_metainfo.write_bytes(stamped.read_bytes())
    outside = mkimage(tmp_path / "outside.img", "--size", "0x10000", "--marker", "0x1010", "--marker", "0x5010",
                      "--time-stamp", STAMP, "--time-stamp-at", "0xE000")
    latin1 = tmp_path / "notes.txt"
    latin1.write_bytes("Caf\xe9 mode.".encode("latin-1"))
    (tmp_path / "folder.cab").mkdir()
    cases = [
        ("a control character in the name", ["--name", "Mixer\x01"], 2, "U+0001"),
        ("a control character in the summary", ["--summary", "Fixes\x1b[2J"], 2, "U+001B"),
        ("a control character in the notes", ["--release-notes", "Line\x0cfeed"], 2, "U+000C"),
        ("notes not UTF-8", ["--release-notes-file", latin1], 2, "not UTF-8"),
        ("a name not UTF-8", ["--name", b"Mixer \xff"], 2, "not UTF-8"),
        ("a month of 13", ["--release-date", "2026-13-45"], 2, "no date"),
        ("digits that are not ASCII", ["--release-date", "２０２６-０１-０２"], 2, "not YYYY-MM-DD"),
        ("an ID in no one's namespace", ["--id", "firmware"], 2, "reverse-DNS"),
        ("a homepage that is no URL", ["--homepage", "example.com"], 2, "not an http(s) URL"),
        ("an output that is a folder", [], 2, "is a folder"),
        ("an output in no folder", [], 2, "does not exist"),
        ("a stamp outside the region", [], 1, "lies outside the code region"),
    ]
    for name, extra, status, text in cases:
        image = outside if name == "a stamp outside the region" else stamped
        out = {"an output that is a folder": tmp_path / "folder.cab",
               "an output in no folder": tmp_path / "none" / "out.cab"}.get(name, tmp_path / "out.cab")
        notes = [] if any(str(e).startswith("--release-notes") for e in extra) else NOTES
        # later options win: the vendor's defaults are given first here
        run = subprocess.run([CABINET, *map(os.fsencode, [image, out, "--device-id", "fffe:5a01", *VENDOR, *notes,
                                                          *extra])],
                             capture_output=True, text=True, stdin=subprocess.DEVNULL)
        assert (run.returncode, text in run.stderr) == (status, True), (name, run.stderr)
        assert len(run.stderr.strip().splitlines()) == 1 and "Traceback" not in run.stderr, (name, run.stderr)
        assert not list(tmp_path.glob("*.partial")) and not (tmp_path / "out.cab").exists(), name
    # Named like the metainfo: the payload still goes in as itself.
    run = cabinet(named_like_metainfo, tmp_path / "meta.cab", "--device-id", "fffe:5a01", *NOTES)
    assert run.returncode == 0, run.stderr
    meta = unpack(tmp_path / "meta.cab", tmp_path / "m")
    assert meta.tag == "component"
    assert (tmp_path / "m" / "firmware.bin").read_bytes() == stamped.read_bytes()
    # The vendor's own words are required.
    run = cabinet(stamped, tmp_path / "out.cab", "--device-id", "fffe:5a01", *NOTES, vendor=False)
    assert run.returncode == 2 and "--id" in run.stderr


@pytest.mark.skipif(not DIST, reason="UACFLASH_DIST names no release folder")
def test_the_release_carries_the_demo_cabinet(tmp_path):
    cabs = sorted(Path(DIST).glob("uacflash-*-demo-firmware.cab"))
    assert len(cabs) == 1, cabs
    meta = unpack(cabs[0], tmp_path / "x")
    assert meta.find("releases/release").get("version") == "20261219093000"
    payload = tmp_path / "x" / "firmware.bin"
    expected = mkimage(tmp_path / "demo.img", "--demo", "--time-stamp", STAMP)
    assert payload.read_bytes() == expected.read_bytes()
    # the simulated device's own time stamp is not in it: the demo device takes it as new
    assert b"Dec 18 2026 10:00:00" not in payload.read_bytes()
    if PREFIX and (Path(PREFIX) / "bin" / "fwupdtool").exists():
        details = subprocess.run([Path(PREFIX) / "bin" / "fwupdtool", "get-details", cabs[0]],
                                 capture_output=True, text=True, stdin=subprocess.DEVNULL)
        assert "20261219093000" in details.stdout, details.stdout + details.stderr
        assert DEMO_GUID in details.stdout
