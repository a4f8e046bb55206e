"""The Linux path on the real kernel USB stack: the project's uacflash,
uactool and libtusbaudioapi.so in a VM with a stock Debian kernel, against
the device model put on the kernel's virtual host controller (USB/IP) by the
device server, with snd-usb-audio bound to the device as on a desk.

Every scenario runs in a VM of its own, all at once; then each test reads
what its scenario left (result.json, the device server's request logs and
final flash, the kernel's log) in UACFLASH_VM_OUT (default build/vm).
"""

import json
import os
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import vm

HERE = Path(__file__).resolve().parent
FLASH_BASE = 0x10000
# docs/protocol.md: 3 per chunk, 68 per page, 2 per erase block, 8 more.
DEMO_REQUESTS = 3 * 768 + 68 * 12 + 2 * 3 + 8
AUDIO = ["snd-usb-audio", "snd-usb-audio"]
SCENARIOS = ["update", "interrupts", "killed", "unplug", "hang", "two_devices", "udev", "fwupd_daemon", "fwupd_stream",
             "sound", "station"]
ROOT = HERE.parent.parent
NEW_STAMP = "Dec 19 2026 09:30:00"
NEWER_STAMP = "Dec 21 2026 12:00:00"
NEWEST_STAMP = "Dec 22 2026 08:00:00"


def package():
    """The .deb that scripts/release built (UACFLASH_DIST), or None."""
    dist = os.environ.get("UACFLASH_DIST")
    debs = sorted(Path(dist).glob("uacflash_*_amd64.deb")) if dist else []
    return debs[-1] if debs else None


def fwupd_prefix():
    """fwupd with the plugin, as scripts/fwupd-test installs it, or None."""
    path = os.environ.get("UACFLASH_FWUPD_PREFIX")
    return Path(path).resolve() if path and (Path(path) / "bin" / "fwupdtool").exists() else None


def cabinets(native, folder):
    """The demo image with a newer time stamp, and one for another product."""
    folder.mkdir(parents=True, exist_ok=True)
    mkimage = native / "tools" / "mkimage"
    demo, other = folder / "demo.img", folder / "other.img"
    newer, newest = folder / "newer.img", folder / "newest.img"
    for image, stamp in ((demo, NEW_STAMP), (newer, NEWER_STAMP), (newest, NEWEST_STAMP)):
        subprocess.run([mkimage, image, "--demo", "--time-stamp", stamp], check=True)
    subprocess.run([mkimage, other, "--size", "0x10000", "--marker", "0x1010", "--marker", "0x9010",
                    "--product", "Other Device", "--time-stamp", "Dec 20 2026 09:30:00", "--time-stamp-at", "0x2000"],
                   check=True)
    for image, extra in ((demo, ["--product", "USB Audio Demo"]), (other, []), (newer, []), (newest, [])):
        subprocess.run([ROOT / "scripts" / "cabinet", image, image.with_suffix(".cab"), "--device-id", "fffe:5a01",
                        "--id", "org.uacflash.demo.firmware", "--name", "USB Audio Demo", "--developer",
                        "The uacflash developers", "--homepage", "https://example.org/uacflash",
                        "--release-notes", f"The demo image {image.stem}.", *extra],
                       check=True, stdout=subprocess.DEVNULL)
    return {"cab": str(demo.with_suffix(".cab")), "cab_foreign": str(other.with_suffix(".cab")),
            "cab_newer": str(newer.with_suffix(".cab")), "cab_newest": str(newest.with_suffix(".cab")),
            "cab_stamp": NEW_STAMP, "cab_newer_stamp": NEWER_STAMP, "cab_version": "20261219093000",
            "cab_newer_version": "20261221120000", "cab_newest_version": "20261222080000"}


def build():
    path = os.environ.get("UACFLASH_BUILD_NATIVE")
    if not path:
        pytest.fail("UACFLASH_BUILD_NATIVE names no build folder")
    return Path(path).resolve()


@pytest.fixture(scope="session")
def results():
    native = build()
    out_root = Path(os.environ.get("UACFLASH_VM_OUT", native / "vm")).resolve()
    cache = Path(os.environ.get("UACFLASH_VM_CACHE", native / "vm-cache")).resolve()
    try:
        kernel, initrd = vm.prepare(cache)
    except vm.VmError as e:
        pytest.fail(f"the VM cannot be prepared: {e}")
    setup = {
        "server": str(native / "tests" / "vm" / "usbip-device"),
        "library_dir": str(native / "usb"),
        "mkimage": str(native / "tools" / "mkimage"),
        "uacflash": str(native / "uacflash"),
        "uactool": str(native / "uactool"),
    }
    deb = package()
    names = SCENARIOS if deb else [n for n in SCENARIOS if n != "udev"]
    if deb:
        setup["deb"] = str(deb)
    for path in setup.values():
        assert Path(path).exists(), f"not built: {path}"
    # UACFLASH_VM_SCENARIOS=a,b: only these (while working on them).
    only = [n for n in os.environ.get("UACFLASH_VM_SCENARIOS", "").split(",") if n]
    if only:
        names = [n for n in names if n in only]
    prefix = fwupd_prefix()
    if prefix:
        setup.update(cabinets(native, out_root / "cabinets"), fwupd_prefix=str(prefix))
    else:
        names = [n for n in names if not n.startswith("fwupd")]

    def one(name):
        out = out_root / name
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir(parents=True)
        (out / "setup.json").write_text(json.dumps(setup))
        vm.boot(kernel, initrd, HERE / "guest.py", name, out)
        result = out / "result.json"
        if not result.exists():
            console = (out / "console.txt").read_text(errors="replace")[-2000:]
            raise vm.VmError(f"{name}: the scenario left no result; console: {console}")
        return name, json.loads(result.read_text()) | {"out": out}

    try:
        # As many VMs at once as this process may use cores (taskset and
        # cgroup limits included): fewer, each slower, would only stretch the
        # waits for events; more starve each other past their time-outs.
        with ThreadPoolExecutor(max(2, min(len(names), len(os.sched_getaffinity(0))))) as pool:
            return dict(pool.map(one, names))
    except vm.VmError as e:
        pytest.fail(str(e))


def scenario(results, name):
    if name not in results:
        pytest.skip(f"UACFLASH_VM_SCENARIOS leaves {name} out")
    r = results[name]
    assert "error" not in r, r["error"]
    return r


def region_written(out, port=0):
    image = (out / "fw.img").read_bytes()
    flash = (out / f"flash{port}.bin").read_bytes()
    # The demo image's region: 0x1000 to 0xcfff.
    return flash[FLASH_BASE:FLASH_BASE + 0xBFFF] == image[0x1000:0xCFFF]


def assert_plays(played):
    """A fresh aplay opened the card's PCM and played: the device took its
    packets (a second of them, less an emulated guest's underruns)."""
    assert played["status"] == 0 and played["packets"] >= 250, played


def vendor_lines(log):
    return [line for line in log.read_text().splitlines() if line.startswith("SETUP") and " ff00 " in line]


def test_a_whole_update_over_the_real_stack(results):
    r = scenario(results, "update")
    assert r["before"] == AUDIO
    # The library holds the control interface for the run; the streaming one
    # is let go of with it, so that the card is made anew afterwards.
    assert r["during"] == ["usbfs", None]
    assert r["uacflash"]["status"] == 0, r["uacflash"]
    assert r["uacflash"]["stdout"].endswith("program verify ok ^_^\nPress any key to continue . . . \n")
    assert r["uacflash_requests"] == DEMO_REQUESTS
    assert r["after_uacflash"] == AUDIO
    assert_plays(r["plays_after_uacflash"])
    assert r["uactool"]["status"] == 0, r["uactool"]
    assert json.loads(r["uactool"]["stdout"])["devices"][0]["result"] == "updated"
    assert r["uactool_requests"] == DEMO_REQUESTS
    assert r["after"] == AUDIO
    assert_plays(r["plays_after"])
    assert region_written(r["out"])


def test_interrupts_follow_the_flash_rules_and_give_the_card_back(results):
    r = scenario(results, "interrupts")
    once, twice = r["sigint1"], r["sigint2"]
    assert once["status"] == 0, once
    assert "the update goes on to its end" in once["stderr"]
    assert once["stdout"].endswith("program verify ok ^_^\n")
    assert r["after1"] == AUDIO
    assert_plays(r["plays1"])
    assert twice["status"] == 255, twice
    assert twice["stdout"].endswith("start program...\n")
    assert "left in update mode" in twice["stderr"]
    # Stopped inside programming: not one page loaded for verification.
    assert r["sigint2_load_pages"] == r["sigint1_load_pages"]
    assert r["after2"] == AUDIO
    assert_plays(r["plays2"])


def test_a_killed_run_leaves_no_driver_and_any_next_command_gives_it_back(results):
    r = scenario(results, "killed")
    assert r["killed"]["status"] == -9
    assert r["after_kill"] == [None, None]
    assert r["list"]["status"] == 0, r["list"]
    assert r["after_list"] == AUDIO
    assert_plays(r["plays_after_list"])


def test_an_unplug_fails_clearly_with_the_drivers_reason(results):
    r = scenario(results, "unplug")
    for where in ("program", "verify"):
        tool_run, updater_run = r[f"{where}_detach"], r[f"{where}_close"]
        assert f"UNPLUG by detach" in r[f"{where}_detach_log"]
        assert f"UNPLUG by close" in r[f"{where}_close_log"]
        assert tool_run["status"] == 1, tool_run
        device = json.loads(tool_run["stdout"])["devices"][0]
        assert device["result"] == "failed" and device["step"] == where, device
        assert "gone" in device["status_text"], device
        assert updater_run["status"] == 255, updater_run
    # The updater shows the driver's text where it always has: for the read-back.
    assert "gone" in r["verify_close"]["stderr"]
    assert r["verify_close"]["stdout"].endswith("read back err\xa1\xfa_\xa1\xfa\nPress any key to continue . . . \n")


def test_a_device_that_stops_answering_fails_with_the_time_out(results):
    r = scenario(results, "hang")
    assert r["uactool"]["status"] == 1, r["uactool"]
    device = json.loads(r["uactool"]["stdout"])["devices"][0]
    assert device["step"] == "program"
    assert "did not answer in time" in device["status_text"]
    stall = r["stall"]
    assert stall["status"] == 1, stall
    hung, good = json.loads(stall["stdout"])["devices"]
    assert hung["result"] == "failed" and hung["error"].startswith("the device did not answer for 3 s"), hung
    assert good["result"] == "updated", good


def test_two_devices_on_two_ports(results):
    r = scenario(results, "two_devices")
    assert r["uactool"]["status"] == 0, r["uactool"]
    assert [d["result"] for d in json.loads(r["uactool"]["stdout"])["devices"]] == ["updated", "updated"]
    assert r["requests"] == [DEMO_REQUESTS, DEMO_REQUESTS]
    # Each device saw what one device alone is sent: uactool's run in "update".
    alone = vendor_lines(results["update"]["out"] / "device0.log")[-DEMO_REQUESTS:]
    for port in (0, 1):
        assert vendor_lines(r["out"] / f"device{port}.log") == alone, port
    assert r["after"] == [AUDIO, AUDIO]
    assert region_written(r["out"], 0) and region_written(r["out"], 1)


def test_udev_grants_a_listed_audio_device_to_the_seat_user(results):
    if "udev" not in results:
        pytest.skip("UACFLASH_DIST names no folder with the package (scripts/release makes it)")
    r = scenario(results, "udev")
    assert r["dpkg"]["status"] == 0, r["dpkg"]
    assert r["listed_granted"] is True
    assert r["unlisted_granted"] is False
    # Updated without root, by the installed programs and library.
    assert r["uacflash"]["status"] == 0, r["uacflash"]
    assert r["uacflash"]["stdout"].endswith("program verify ok ^_^\nPress any key to continue . . . \n")
    # A device in the user's own list only: found, and refused with the rule named.
    own = r["own_list"]
    assert own["status"] != 0, own
    assert "70-uacflash.rules" in own["stderr"], own
    # Unbind and remove come without the device's attributes: the rule stays quiet.
    assert r["add_helper_lines"] > 0
    assert r["unplug_helper_lines"] == [], r["unplug_helper_lines"]


def test_fwupdmgr_installs_through_the_daemon_and_recovers_from_an_unplug(results):
    if "fwupd_daemon" not in results:
        pytest.skip("UACFLASH_FWUPD_PREFIX names no fwupd build with the plugin (scripts/fwupd-test makes it)")
    r = scenario(results, "fwupd_daemon")
    out = r["out"]
    cabinets = out.parent / "cabinets"
    before = r["device_before"]
    assert before["Version"] == "20261218100000" and before["VersionFormat"] == "number"
    assert before["Protocols"] == ["org.uacflash.uac"]
    assert before["InstanceIds"] == ["USB\\VID_FFFE&PID_5A01"]
    # the GUID scripts/cabinet wrote is the one fwupd gives the device
    assert before["Guid"] == ["d1920cee-ca99-5612-86e0-8fd7e79fd593"]
    # the daemon's start identified the device and left the card bound
    assert r["enumeration_requests"] == 2
    assert r["after_start"] == AUDIO
    # the identification takes the card for a moment, once; it comes back whole and plays
    assert len(r["start_gaps"]) == 1 and r["start_gaps"][0] is not None, r["start_gaps"]
    assert_plays(r["plays_after_start"])
    assert r["tag"]["status"] == 0, r["tag"]
    assert r["install"]["status"] == 0, r["install"]
    # uactool during the install: refused by the interface claim
    assert r["tool_during"]["status"] != 0, r["tool_during"]
    assert "Another program is using the device" in r["tool_during"]["stderr"], r["tool_during"]
    # identification at the replug, the update, the time stamp read again: not one from uactool
    assert r["install_requests"] == 2 + DEMO_REQUESTS + 1
    assert r["after_install"] == AUDIO
    assert_plays(r["plays_after_install"])
    assert r["device_after"]["Version"] == "20261219093000"
    assert r["save"]["status"] == 0 and (out / "emulation.zip").stat().st_size > 0, r["save"]
    assert r["again"]["status"] != 0 and "already installed" in r["again"]["stderr"], r["again"]
    assert r["again_requests"] == 0
    assert r["foreign"]["status"] != 0 and "not for this product" in r["foreign"]["stderr"], r["foreign"]
    assert [line.split()[2] for line in r["foreign_lines"]] == ["03", "04"]
    assert_plays(r["plays_after_refusals"])
    # unplugged while programming: failed with the reason; a new install finished the device
    assert r["unplugged"]["status"] != 0 and "disconnected" in r["unplugged"]["stderr"], r["unplugged"]
    assert "UNPLUG by detach" in r["unplugged_log"]
    assert_plays(r["plays_after_failed"])
    assert r["finished"]["status"] == 0, r["finished"]
    assert r["device_finished"]["Version"] == "20261221120000"
    # the flash each install left (saved at each replug), the last one's at the end
    for flash, image in (("flash0-2.bin", "demo.img"), ("flash0-4.bin", "newer.img"), ("flash0.bin", "newest.img")):
        written = (out / flash).read_bytes()[FLASH_BASE:FLASH_BASE + 0xBFFF]
        assert written == (cabinets / image).read_bytes()[0x1000:0xCFFF], flash
    # a device without the echo: one echo write refused, updated without the echo, and the log says so
    assert r["no_echo"]["status"] == 0, r["no_echo"]
    assert len(r["echo_lines"]) == 1 and "status=-32" in r["echo_lines"][0], r["echo_lines"]
    assert r["no_echo_requests"] == (DEMO_REQUESTS - 2 * 768 + 1) + 1
    assert "echo test refused by the device" in (out / "fwupd.log").read_text(errors="replace")
    assert r["device_no_echo"]["Version"] == "20261222080000"
    assert r["after"] == AUDIO
    assert_plays(r["plays_after"])
    # the running firmware again, as asked: written in full
    assert r["reinstall"]["status"] == 0, r["reinstall"]
    assert r["reinstall_requests"] == (DEMO_REQUESTS - 2 * 768 + 1) + 1
    assert r["device_reinstalled"]["Version"] == "20261222080000"
    # a plug takes the idle card for one short gap (the identification), as the start does
    assert len(r["plug_gaps"]) == 1 and r["plug_gaps"][0] is not None, r["plug_gaps"]
    # a device that re-enumerates after finalize: installed, its new version read, it plays
    assert r["reenumerated"]["status"] == 0, r["reenumerated"]
    assert r["reenumerated_log"] == ["REENUMERATE", "ATTACHED again"], r["reenumerated_log"]
    assert r["device_reenumerated"]["Version"] == "20261222080000"
    assert_plays(r["plays_after_reenumerate"])
    # an echo write never answered: refused at the time-out with its reason, no update init
    hang = r["echo_hang"]
    assert hang["status"] != 0 and "echo test at region offset 0x0" in hang["stderr"] + hang["stdout"], hang
    assert not [line for line in r["echo_hang_lines"] if line.split()[2] == "02"], r["echo_hang_lines"]


def test_the_fresh_recording_replays_on_the_host(results):
    if "fwupd_daemon" not in results:
        pytest.skip("UACFLASH_FWUPD_PREFIX names no fwupd build with the plugin")
    r = scenario(results, "fwupd_daemon")
    tool = fwupd_prefix() / "bin" / "fwupdtool"
    cab = r["out"].parent / "cabinets" / "demo.cab"
    run = subprocess.run([tool, "emulation-load", r["out"] / "emulation.zip", cab], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL)
    assert run.returncode == 0, run.stderr[-2000:]


def test_fwupd_leaves_a_playing_card_alone(results):
    if "fwupd_stream" not in results:
        pytest.skip("UACFLASH_FWUPD_PREFIX names no fwupd build with the plugin")
    r = scenario(results, "fwupd_stream")
    # the daemon's start, another device plugged in, get-devices: the card kept playing, bound throughout
    assert r["playing"]["Problems"] == ["in-use"] and "Version" not in r["playing"], r["playing"]
    assert r["requests_while_playing"] == 0
    assert r["drivers_seen"] == [AUDIO]
    assert r["player_running"]
    # the stream went on at a device's pace (a packet a millisecond); an emulated guest on a loaded
    # machine underruns now and then, a detach would have ended the player
    assert r["played_ms"] >= 0.5 * r["elapsed_ms"], (r["played_ms"], r["elapsed_ms"])
    # the idle device next to it was identified as usual; its time stamp is no build date: no version, and why
    assert r["other_requests"] == 2
    assert "Version" not in r["other"] and "not of the form" in r["other"]["UpdateError"], r["other"]
    # hotplugged, identified and listed by get-devices: its card plays
    assert_plays(r["other_plays"])
    # the stream closed: identified at the next poll, the card given back
    assert r["identified"]["Version"] == "20261218100000" and not r["identified"].get("Problems")
    assert r["requests_after"] == 2
    assert r["after"] == AUDIO
    assert_plays(r["plays_after"])



def test_every_command_leaves_an_idle_card_that_plays_and_takes_it_once(results):
    r = scenario(results, "sound")
    expected = {"list": (0, 2), "list_json": (0, 2), "check": (0, 2), "uacflash": (0, DEMO_REQUESTS),
                "update": (0, DEMO_REQUESTS), "failed": (255, 2)}
    for name, (status, requests) in expected.items():
        assert r[name]["status"] == status, (name, r[name])
        assert r[name + "_requests"] == requests, name
        assert_plays(r[name + "_plays"])
        # the identity probe takes nothing; the session takes the card once, and a card is made again
        assert len(r[name + "_gaps"]) == 1 and r[name + "_gaps"][0] is not None, (name, r[name + "_gaps"])
    assert r["list_json"]["stdout"].count('"product": "USB Audio Demo"') == 1
    assert "fw didn't match product" in r["failed"]["stdout"]


def test_a_playing_card_is_never_cut_and_allow_in_use_names_its_holder(results):
    r = scenario(results, "sound")
    holder = f"aplay (pid {r['player_pid']})"
    listed = r["playing_list"]
    assert listed["status"] == 0, listed
    assert listed["stdout"].startswith("device 0: in use: ") and holder in listed["stdout"], listed
    device = json.loads(r["playing_list_json"]["stdout"])["devices"][0]
    assert device["result"] == "in_use" and holder in device["holder"], device
    assert "product" not in device
    assert r["playing_check"]["status"] == 7 and holder in r["playing_check"]["stdout"], r["playing_check"]
    update = r["playing_update"]
    assert update["status"] == 7, update
    assert json.loads(update["stdout"])["devices"][0]["result"] == "in_use"
    frozen = r["playing_uacflash"]
    assert frozen["status"] == 255, frozen
    assert frozen["stdout"].endswith("api version:1.0\ndevice open failed.\xa1\xfa_\xa1\xfa\n"
                                     "Press any key to continue . . . \n"), frozen
    assert holder in frozen["stderr"], frozen
    # not one request, the card never gone, the stream at a device's pace throughout
    assert r["playing_requests"] == 0
    assert r["playing_gaps"] == []
    assert r["player_running"]
    assert r["played_ms"] >= 0.5 * r["elapsed_ms"], (r["played_ms"], r["elapsed_ms"])
    # --allow-in-use: told on stderr, the stream cut, the update done, and a card that plays after
    allowed = r["allowed"]
    assert allowed["status"] == 0, allowed
    assert "--allow-in-use" in allowed["stderr"] and holder in allowed["stderr"], allowed
    assert r["allowed_requests"] == DEMO_REQUESTS
    assert r["player_after_allowed"] is not None
    assert_plays(r["allowed_plays"])


def test_the_station_sees_plugs_on_the_real_kernel_and_logs_an_unplug(results):
    r = scenario(results, "station")
    lines = r["lines"]
    assert [line["event"] for line in lines][0] == "start" and lines[-1]["event"] == "stop", lines
    devices = [line for line in lines if line["event"] == "device"]
    assert [d["outcome"] for d in devices] == ["updated", "failed", "updated"], devices
    # The third re-enumerated after finalize: one restarted line, no new session.
    restarted = [line for line in lines if line["event"] == "restarted"]
    assert len(restarted) == 1 and restarted[0]["running_image"] is True, restarted
    assert restarted[0]["bus_path"] == devices[2]["bus_path"], (restarted, devices[2])
    assert r["third_log"] == ["REENUMERATE", "ATTACHED again"], r["third_log"]
    # The first card played on meanwhile, and got no line of its own.
    assert r["player_running"] and r["first_packets_meanwhile"] > 1000, r
    assert not [line for line in devices if line["outcome"] == "in_use"], devices
    assert devices[0]["bus_path"] != devices[1]["bus_path"]
    # Every request it sent, as the device counted them: the identification
    # and the update, and the identity probes sent none.
    assert devices[0]["requests"] == r["requests"], (devices[0], r["requests"])
    assert "gone" in devices[1].get("status_text", ""), devices[1]
    assert "UNPLUG by detach" in " ".join(r["second_log"])
    # Told by the library's hot-plug notification: it never polled (its
    # polling period is a minute), and the first device came at once.
    assert "looks for devices" not in r["station"]["stderr"], r["station"]["stderr"]
    assert r["first_seconds"] < 30, r["first_seconds"]
    assert r["station"]["status"] == 1, r["station"]
    assert lines[-1]["counts"]["not_running"] == 0, lines[-1]
    assert r["plays_after"]["status"] == 0 and r["plays_after"]["packets"] > 0, r["plays_after"]
