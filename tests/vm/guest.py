"""In the test VM, as its first process: one scenario against devices that
the device server puts on the kernel's virtual USB bus, then power off.

What it finds goes into the shared folder: result.json (each program's exit
status, output, and the driver of each interface before, during and after),
the device server's request log and final flash per device, and the
kernel's log. The checks are the host's (test_vm.py).
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback
from pathlib import Path

EVENT_TIMEOUT = 120
SEAT_USER = 65534  # nobody, the user logged in at the seat
SEAT_HOME = "/tmp/seat-home"
WRITE_BUFFER = "SETUP 21 02 0400 ff00"
# Vendor requests of an update of the demo image (docs/protocol.md), and one
# of them inside its programming (a write buffer).
DEMO_REQUESTS = 3 * 768 + 68 * 12 + 2 * 3 + 8
PROGRAMMING = 2000
LOAD_PAGE = "SETUP 21 02 0600 ff00"


def wait_for(what, predicate, timeout=EVENT_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = predicate()
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError(f"no {what} within {timeout} s")


class Device:
    """One emulated device on vhci port `port`. gates=[N, ...] holds its Nth
    vendor request (counted over the device's life) until open_gate(N), so
    that a scenario samples or signals a run where it means to, however fast
    or slow the guest runs."""

    def __init__(self, setup, out, port, *faults, gates=()):
        self.out = out
        self.port = port
        self.log = out / f"device{port}.log"
        self.flash = out / f"flash{port}.bin"
        self.gate_file = f"/tmp/gate{port}"
        for n in gates:
            Path(f"{self.gate_file}-{n}").unlink(missing_ok=True)
            faults = (*faults, "--gate-at", str(n))
        if gates:
            faults = (*faults, "--gate-file", self.gate_file)
        argv = [setup["server"], "--log", str(self.log), "--flash-out", str(self.flash), "--port", str(port),
                *faults]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            raise AssertionError(f"device server on port {port}: {line!r} {self.proc.stderr.read()}")
        self.name = wait_for(f"the device on port {port} in sysfs", self._find)

    def _find(self):
        for d in Path("/sys/bus/usb/devices").iterdir():
            try:
                if (d / "idVendor").read_text().strip() == "fffe" and d.name.endswith(f"-{self.port + 1}"):
                    return d.name
            except OSError:
                continue
        return None

    def driver(self, interface):
        link = Path(f"/sys/bus/usb/devices/{self.name}:1.{interface}/driver")
        try:
            return os.path.basename(os.readlink(link))
        except OSError:
            return None

    def drivers(self):
        return [self.driver(0), self.driver(1)]

    def wait_bound(self, timeout=EVENT_TIMEOUT):
        # Both interfaces: the driver claims the streaming one during its probe.
        wait_for(f"snd-usb-audio on {self.name}", lambda: self.drivers() == ["snd-usb-audio"] * 2, timeout)

    def lines(self):
        try:
            return self.log.read_text().splitlines()
        except OSError:
            return []

    def count(self, prefix):
        return sum(line.startswith(prefix) for line in self.lines())

    def vendor_requests(self):
        return sum(" ff00 " in line for line in self.lines() if line.startswith("SETUP"))

    def wait_gate(self, n):
        held = ["GATE", str(n)]
        wait_for(f"request {n} held on port {self.port}", lambda: any(line.split() == held for line in self.lines()))

    def open_gate(self, n):
        Path(f"{self.gate_file}-{n}").write_text("open\n")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def process_state(pid):
    """The state letter of /proc/PID/stat, or None when it is gone."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def as_seat_user():
    os.setgroups([])
    os.setgid(SEAT_USER)
    os.setuid(SEAT_USER)


class Program:
    def __init__(self, setup, argv, cwd, installed=False):
        """installed: the package's programs, found as a user finds them,
        run as the seat's user."""
        env = dict(os.environ, HOME="/root", PATH="/usr/bin:/bin")
        env.pop("XDG_CONFIG_HOME", None)
        if installed:
            env["HOME"] = SEAT_HOME
        else:
            env["LD_LIBRARY_PATH"] = setup["library_dir"]
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=as_seat_user if installed else None)

    def finish(self, timeout=EVENT_TIMEOUT * 2):
        out, err = self.proc.communicate(timeout=timeout)
        return {"status": self.proc.returncode, "stdout": out.decode("latin-1"), "stderr": err.decode("utf-8", "replace")}


def image_folder(setup, out):
    folder = Path("/tmp/run")
    folder.mkdir(exist_ok=True)
    image = folder / "fw.img"
    if not image.exists():
        subprocess.run([setup["mkimage"], str(image), "--demo"], check=True, stdout=subprocess.DEVNULL)
        (out / "fw.img").write_bytes(image.read_bytes())
    return folder


def foreign_folder(setup):
    """A folder whose image is another product's: the updater refuses it after the identification."""
    folder = Path("/tmp/foreign")
    folder.mkdir(exist_ok=True)
    image = folder / "other.img"
    if not image.exists():
        subprocess.run([setup["mkimage"], str(image), "--size", "0x10000", "--marker", "0x1010", "--marker", "0x9010",
                        "--product", "Other Device", "--time-stamp", "Dec 20 2026 09:30:00", "--time-stamp-at",
                        "0x2000"], check=True, stdout=subprocess.DEVNULL)
    return folder


def updater(setup, folder):
    return Program(setup, [setup["uacflash"]], folder)


def tool(setup, folder, *args):
    return Program(setup, [setup["uactool"], *args], folder)


# ---- scenarios -------------------------------------------------------------------

def update(setup, out, result):
    folder = image_folder(setup, out)
    device = Device(setup, out, 0, gates=[PROGRAMMING])
    device.wait_bound()
    result["before"] = device.drivers()
    run = updater(setup, folder)
    device.wait_gate(PROGRAMMING)
    result["during"] = device.drivers()
    device.open_gate(PROGRAMMING)
    result["uacflash"] = run.finish()
    result["uacflash_requests"] = device.vendor_requests()
    device.wait_bound(30)
    result["after_uacflash"] = device.drivers()
    result["plays_after_uacflash"] = plays(device)
    requests_before = device.vendor_requests()
    result["uactool"] = tool(setup, folder, "update", "fw.img", "--json").finish()
    result["uactool_requests"] = device.vendor_requests() - requests_before
    device.wait_bound(30)
    result["after"] = device.drivers()
    result["plays_after"] = plays(device)
    device.stop()


def interrupts(setup, out, result):
    folder = image_folder(setup, out)
    # The first run goes to its end (every request of an update), the
    # second is stopped: each held in its programming.
    gates = {1: PROGRAMMING, 2: DEMO_REQUESTS + PROGRAMMING}
    device = Device(setup, out, 0, gates=gates.values())
    device.wait_bound()
    for count in (1, 2):
        run = updater(setup, folder)
        device.wait_gate(gates[count])
        for _ in range(count):
            run.proc.send_signal(signal.SIGINT)
            time.sleep(0.1)
        device.open_gate(gates[count])
        result[f"sigint{count}"] = run.finish()
        result[f"sigint{count}_load_pages"] = device.count(LOAD_PAGE)
        try:
            device.wait_bound(30)
        except AssertionError:
            pass
        result[f"after{count}"] = device.drivers()
        result[f"plays{count}"] = plays(device)
    device.stop()


def killed(setup, out, result):
    folder = image_folder(setup, out)
    device = Device(setup, out, 0, gates=[PROGRAMMING])
    device.wait_bound()
    run = updater(setup, folder)
    device.wait_gate(PROGRAMMING)
    run.proc.send_signal(signal.SIGKILL)
    # Dying: its exit waits for the held request to be cancelled, which the
    # device takes once the gate opens.
    wait_for("the killed run in its exit", lambda: process_state(run.proc.pid) in ("D", "Z", None))
    device.open_gate(PROGRAMMING)
    result["killed"] = run.finish()
    time.sleep(1)
    result["after_kill"] = device.drivers()
    # Any later command gives the interface back when it closes the device.
    result["list"] = tool(setup, folder, "list").finish()
    try:
        device.wait_bound(30)
    except AssertionError:
        pass
    result["after_list"] = device.drivers()
    result["plays_after_list"] = plays(device)
    device.stop()


def unplug(setup, out, result):
    folder = image_folder(setup, out)
    # Vendor request 2000 of the demo image's update is a write buffer, 2800
    # a read-back; each unplug both ways, each device on a port of its own.
    cases = [("program", "detach", 2000), ("program", "close", 2000), ("verify", "detach", 2800),
             ("verify", "close", 2800)]
    for port, (where, how, at) in enumerate(cases):
        device = Device(setup, out, port, "--unplug-at", str(at), "--unplug-by", how)
        device.wait_bound()
        name = f"{where}_{how}"
        # The tool for its reasons, the updater for its exit status.
        program = tool(setup, folder, "update", "fw.img", "--json") if port % 2 == 0 else updater(setup, folder)
        result[name] = program.finish()
        result[name + "_log"] = device.lines()[-3:]
        device.stop()
        wait_for("the device gone", lambda: device._find() is None, 30)


def hang(setup, out, result):
    folder = image_folder(setup, out)
    device = Device(setup, out, 0, "--hang-at", "2000")
    device.wait_bound()
    started = time.monotonic()
    result["uactool"] = tool(setup, folder, "update", "fw.img", "--json").finish()
    result["seconds"] = time.monotonic() - started
    device.stop()
    # With --stall-timeout below the library's own bound, the tool ends the
    # worker first; the device that answers is updated all the same.
    hung = Device(setup, out, 1, "--hang-at", "2000")
    good = Device(setup, out, 2)
    hung.wait_bound()
    good.wait_bound()
    started = time.monotonic()
    result["stall"] = tool(setup, folder, "update", "fw.img", "--all", "--stall-timeout", "3", "--json").finish()
    result["stall_seconds"] = time.monotonic() - started
    hung.stop()
    good.stop()


def two_devices(setup, out, result):
    folder = image_folder(setup, out)
    devices = [Device(setup, out, 0), Device(setup, out, 1)]
    for d in devices:
        d.wait_bound()
    result["uactool"] = tool(setup, folder, "update", "fw.img", "--all", "--json").finish()
    result["requests"] = [d.vendor_requests() for d in devices]
    for d in devices:
        try:
            d.wait_bound(30)
        except AssertionError:
            pass
    result["after"] = [d.drivers() for d in devices]
    for d in devices:
        d.stop()


def station_lines(path):
    try:
        text = path.read_text()
    except OSError:
        return []
    return [json.loads(line) for line in text.split("\n")[:-1]]


def station(setup, out, result):
    """uactool watch on the real kernel: two devices plugged in one after the
    other (the library's hot-plug notification, no polling), the second
    unplugged mid-update; the log, and the first card plays afterwards."""
    folder = image_folder(setup, out)
    log = folder / "station.log"
    # As on a real system: libusb hears of plugs from udevd.
    udevd = subprocess.Popen(["/lib/systemd/systemd-udevd"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    wait_for("udevd", lambda: Path("/run/udev/control").exists())
    run = tool(setup, folder, "watch", "fw.img", "--json", "--log", str(log), "--poll-interval", "60000")
    try:
        station_plugs(setup, out, result, log, run)
    finally:
        if run.proc.poll() is None:
            run.proc.send_signal(signal.SIGINT)
        result["station"] = run.finish()
        result["lines"] = station_lines(log)
        udevd.terminate()


def station_plugs(setup, out, result, log, run):
    wait_for("the station's start line", lambda: any(line["event"] == "start" for line in station_lines(log)), 60)
    first = Device(setup, out, 0)
    plugged = time.monotonic()
    wait_for("the first device's line", lambda: len([x for x in station_lines(log) if x["event"] == "device"]) >= 1)
    result["first_seconds"] = time.monotonic() - plugged
    second = Device(setup, out, 1, "--unplug-at", "2000", "--unplug-by", "detach")
    wait_for("the second device's line", lambda: len([x for x in station_lines(log) if x["event"] == "device"]) >= 2)
    try:
        first.wait_bound(30)
    except AssertionError:
        pass
    result["plays_after"] = plays(first)
    # While the first card plays, a unit that boots its new firmware after
    # finalize: it leaves the bus and comes back as a new USB device, one
    # plug to the station; the playing card beside it is left alone.
    card = wait_for("the first card", lambda: playback_card(first), 30)
    player = subprocess.Popen(aplay(card), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        packets = iso_packets(first)
        wait_for("the first card playing", lambda: iso_packets(first) >= packets + 250)
        third = Device(setup, out, 2, "--reenumerate-after-finalize", "1", "--restart-after-finalize", "1")
        wait_for("the restarted unit's line", lambda: any(x["event"] == "restarted" for x in station_lines(log)),
                 120)
        time.sleep(2)  # a second line, were it taken for a new plug, would come now
        result["first_packets_meanwhile"] = iso_packets(first) - packets
        result["player_running"] = player.poll() is None
    finally:
        player.terminate()
        player.wait(timeout=30)
    result["third_log"] = [line for line in third.lines() if line in ("REENUMERATE", "ATTACHED again")]
    run.proc.send_signal(signal.SIGINT)
    result["requests"] = first.vendor_requests()
    result["second_log"] = second.lines()[-3:]
    first.stop()
    second.stop()
    third.stop()


def devnode(device):
    base = Path(f"/sys/bus/usb/devices/{device.name}")
    bus = int((base / "busnum").read_text())
    dev = int((base / "devnum").read_text())
    return f"/dev/bus/usb/{bus:03d}/{dev:03d}"


def seat_user_may_open(node):
    child = os.fork()
    if child == 0:
        try:
            as_seat_user()
            os._exit(0 if os.access(node, os.R_OK | os.W_OK) else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(child, 0)
    return os.WEXITSTATUS(status) == 0


def udev(setup, out, result):
    """The package installed, the real udevd, the seat's user without root."""
    folder = image_folder(setup, out)
    # man-db's trigger would rebuild every manual's index, minutes under
    # emulation; without this file it leaves them be.
    Path("/var/lib/man-db/auto-update").unlink(missing_ok=True)
    started = time.monotonic()
    installed = subprocess.run(["dpkg", "-i", setup["deb"]], capture_output=True, text=True)
    result["dpkg_seconds"] = time.monotonic() - started
    result["dpkg"] = {"status": installed.returncode, "stderr": installed.stderr[-800:]}
    Path("/etc/uacflash/devices").write_text("# the demo card\nfffe:5a01\n")
    # Enough of logind for the uaccess builtin: the seat and its user.
    Path("/run/systemd/seats").mkdir(parents=True, exist_ok=True)
    Path("/run/systemd/seats/seat0").write_text(f"IS_SEAT0=1\nACTIVE_UID={SEAT_USER}\n")
    udevd_log = (out / "udevd.log").open("w")
    udevd = subprocess.Popen(["/lib/systemd/systemd-udevd", "--debug"], stdin=subprocess.DEVNULL, stdout=udevd_log,
                             stderr=subprocess.STDOUT)
    wait_for("udevd", lambda: Path("/run/udev/control").exists())
    listed = Device(setup, out, 0)
    unlisted = Device(setup, out, 1, "--product-id", "5a02")
    subprocess.run(["udevadm", "settle", "--timeout=60"], check=False)
    listed.wait_bound()
    result["listed_granted"] = seat_user_may_open(devnode(listed))
    result["unlisted_granted"] = seat_user_may_open(devnode(unlisted))
    os.chmod(folder, 0o755)
    Path(SEAT_HOME).mkdir(parents=True, exist_ok=True)
    result["uacflash"] = Program(setup, ["/usr/bin/uacflash"], folder, installed=True).finish()
    # Only in the user's own list: found, and refused.
    own = Path(SEAT_HOME) / ".config" / "uacflash"
    own.mkdir(parents=True)
    (own / "devices").write_text("fffe:5a02\n")
    os.system(f"chown -R {SEAT_USER}:{SEAT_USER} {SEAT_HOME}")
    result["own_list"] = Program(setup, ["/usr/bin/uactool", "list"], folder, installed=True).finish()
    # Unplugs: the rule must stay quiet on unbind and remove.
    udevd_log.flush()
    before = (out / "udevd.log").read_text(errors="replace")
    listed.stop()
    unlisted.stop()
    wait_for("both devices gone", lambda: listed._find() is None and unlisted._find() is None, 30)
    subprocess.run(["udevadm", "settle", "--timeout=60"], check=False)
    time.sleep(0.5)
    after = (out / "udevd.log").read_text(errors="replace")[len(before):]
    result["add_helper_lines"] = before.count("device-listed")
    result["unplug_helper_lines"] = [line for line in after.splitlines() if "device-listed" in line]
    udevd.terminate()
    udevd.wait(timeout=20)


SYSTEM_BUS = "/run/dbus/system_bus_socket"
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
""" % SYSTEM_BUS


class Daemon:
    """fwupd's daemon on a private system bus, with polkitd, as a desktop runs it."""

    def __init__(self, setup, out):
        self.prefix = Path(setup["fwupd_prefix"])
        self.env = dict(os.environ, HOME="/root", PATH="/usr/bin:/bin", LANG="C.UTF-8",
                        DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={SYSTEM_BUS}")
        Path(SYSTEM_BUS).parent.mkdir(parents=True, exist_ok=True)
        Path("/tmp/system-bus.conf").write_text(BUS_CONFIG)
        self.procs = [subprocess.Popen(["dbus-daemon", "--config-file=/tmp/system-bus.conf", "--nofork",
                                        "--nopidfile"], stdin=subprocess.DEVNULL)]
        wait_for("the system bus", lambda: Path(SYSTEM_BUS).exists())
        actions = self.prefix / "share" / "polkit-1" / "actions"
        for policy in actions.glob("*.policy"):
            (Path("/usr/share/polkit-1/actions") / policy.name).write_bytes(policy.read_bytes())
        self.procs.append(subprocess.Popen(["/usr/lib/polkit-1/polkitd", "--no-debug"], env=self.env,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        # an unsigned local cabinet, as a vendor tries one before the LVFS signs it
        conf = self.prefix / "etc" / "fwupd" / "fwupd.conf"
        conf.write_text(conf.read_text().replace("[fwupd]\n", "[fwupd]\nOnlyTrusted=false\n", 1))
        self.log = (out / "fwupd.log").open("w")
        self.procs.append(subprocess.Popen([str(self.prefix / "libexec" / "fwupd" / "fwupd"), "--verbose"],
                                           env=self.env, stdin=subprocess.DEVNULL, stdout=self.log,
                                           stderr=subprocess.STDOUT))

    def mgr(self, *args):
        run = subprocess.run([str(self.prefix / "bin" / "fwupdmgr"), *args, "--no-unreported-check",
                              "--no-metadata-check", "--no-reboot-check", "--assume-yes"], env=self.env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=EVENT_TIMEOUT * 2)
        return {"status": run.returncode, "stdout": run.stdout[-6000:], "stderr": run.stderr[-4000:]}

    def device(self):
        listing = self.mgr("get-devices", "--json")
        if listing["status"] != 0:
            return None
        try:
            devices = json.loads(listing["stdout"]).get("Devices", [])
        except ValueError:
            return None
        return next((d for d in devices if d.get("Plugin") == "uacflash"), None)

    def wait_device(self, version=None):
        return wait_for("the device in the daemon", lambda: (lambda d: d if d and (
            version is None or d.get("Version") == version) else None)(self.device()))

    def stop(self):
        for proc in reversed(self.procs):
            proc.terminate()
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
        self.log.close()


def replug(setup, out, old, *faults, stamp=None, gates=()):
    """The device unplugged and plugged in again, its flash as the last run left it."""
    old.stop()
    wait_for("the device gone", lambda: old._find() is None, 30)
    generation = len(list(out.glob("flash0*.bin")))
    saved = out / f"flash0-{generation}.bin"
    saved.write_bytes(old.flash.read_bytes())
    old.log.rename(out / f"device0-{generation}.log")
    args = ["--restart-after-finalize", "1", "--flash-in", str(saved), *faults]
    if stamp:
        args += ["--time-stamp", stamp]
    device = Device(setup, out, 0, *args, gates=gates)
    device.wait_bound()
    return device


def fwupd_daemon(setup, out, result):
    """fwupdmgr through the daemon: record, install, install again, another product, an unplug."""
    udevd = subprocess.Popen(["/lib/systemd/systemd-udevd"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    wait_for("udevd", lambda: Path("/run/udev/control").exists())
    device = Device(setup, out, 0, "--restart-after-finalize", "1")
    device.wait_bound()
    events = CardEvents()
    daemon = Daemon(setup, out)
    try:
        result["device_before"] = daemon.wait_device()
        result["start_gaps"] = events.gaps(0, device)
        result["enumeration_requests"] = device.vendor_requests()
        result["after_start"] = device.drivers()
        result["plays_after_start"] = plays(device)
        # record the install for the replay: tag, replug, install, save
        result["tag"] = daemon.mgr("emulation-tag", result["device_before"]["DeviceId"])
        device = replug(setup, out, device, gates=[PROGRAMMING])
        daemon.wait_device()
        installing = threading.Thread(target=lambda: result.update(install=daemon.mgr("install", setup["cab"])))
        installing.start()
        # the project's tool meanwhile: the claim is taken, it sends nothing
        device.wait_gate(PROGRAMMING)
        result["tool_during"] = tool(setup, image_folder(setup, out), "update", "fw.img", "--json").finish()
        device.open_gate(PROGRAMMING)
        installing.join()
        result["install_requests"] = device.vendor_requests()
        device.wait_bound(30)
        result["after_install"] = device.drivers()
        result["plays_after_install"] = plays(device)
        result["device_after"] = daemon.wait_device(setup["cab_version"])
        result["save"] = daemon.mgr("emulation-save", str(out / "emulation.zip"))
        requests = device.vendor_requests()
        result["again"] = daemon.mgr("install", setup["cab"])
        result["again_requests"] = device.vendor_requests() - requests
        requests = device.vendor_requests()
        result["foreign"] = daemon.mgr("install", setup["cab_foreign"])
        result["foreign_lines"] = [line for line in device.lines()
                                   if line.startswith("SETUP") and " ff00 " in line][requests:]
        result["plays_after_refusals"] = plays(device)
        # unplugged while programming: the install fails; after a replug a new one finishes the device
        device = replug(setup, out, device, "--unplug-at", str(2 + 1600), stamp=setup["cab_stamp"])
        daemon.wait_device(setup["cab_version"])
        result["unplugged"] = daemon.mgr("install", setup["cab_newer"])
        result["unplugged_log"] = device.lines()[-3:]
        device = replug(setup, out, device, stamp=setup["cab_stamp"])
        daemon.wait_device(setup["cab_version"])
        result["plays_after_failed"] = plays(device)
        result["finished"] = daemon.mgr("install", setup["cab_newer"])
        device.wait_bound(30)
        result["device_finished"] = daemon.wait_device(setup["cab_newer_version"])
        # a device without the echo: updated all the same, and the log says the echo was skipped
        device = replug(setup, out, device, "--reject-echo", "1", stamp=setup["cab_newer_stamp"])
        daemon.wait_device(setup["cab_newer_version"])
        requests = device.vendor_requests()
        result["no_echo"] = daemon.mgr("install", setup["cab_newest"])
        result["no_echo_requests"] = device.vendor_requests() - requests
        result["echo_lines"] = [line for line in device.lines() if line.startswith("SETUP 21 06")]
        result["device_no_echo"] = daemon.wait_device(setup["cab_newest_version"])
        device.wait_bound(30)
        result["after"] = device.drivers()
        result["plays_after"] = plays(device)
        # the running firmware again, as asked: written again in full (this device has no echo)
        requests = device.vendor_requests()
        result["reinstall"] = daemon.mgr("install", setup["cab_newest"], "--allow-reinstall")
        result["reinstall_requests"] = device.vendor_requests() - requests
        device.wait_bound(30)
        result["device_reinstalled"] = daemon.wait_device(setup["cab_newest_version"])
        # a device that boots its new firmware as a new USB device: installed, the version
        # read from the device that came back, and the card plays
        mark = events.mark()
        device = replug(setup, out, device, "--reenumerate-after-finalize", "1", stamp=setup["cab_newer_stamp"])
        daemon.wait_device(setup["cab_newer_version"])
        # the first is the unplug's, until the card of the new plug was made
        result["plug_gaps"] = events.gaps(mark, device)[1:]
        result["reenumerated"] = daemon.mgr("install", setup["cab_newest"])
        result["reenumerated_log"] = [line for line in device.lines() if line in ("REENUMERATE", "ATTACHED again")]
        result["device_reenumerated"] = daemon.wait_device(setup["cab_newest_version"])
        device.wait_bound(30)
        result["plays_after_reenumerate"] = plays(device)
        # an echo write never answered: the install stops at its time-out, before update init
        device = replug(setup, out, device, "--hang-at", "5", stamp=setup["cab_newer_stamp"])
        daemon.wait_device(setup["cab_newer_version"])
        seen = len(device.lines())
        result["echo_hang"] = daemon.mgr("install", setup["cab_newest"])
        result["echo_hang_lines"] = [line for line in device.lines()[seen:] if line.startswith("SETUP")]
    finally:
        daemon.stop()
        device.stop()
        udevd.terminate()
        udevd.wait(timeout=20)


def iso_packets(device):
    counts = [int(line.split("=")[1]) for line in device.lines() if line.startswith("ISO packets=")]
    return counts[-1] if counts else 0


def sound_card(device):
    cards = list(Path(f"/sys/bus/usb/devices/{device.name}:1.0/sound").glob("card*"))
    return cards[0].name[4:] if cards else None


def fwupd_stream(setup, out, result):
    """A stream plays to the card while the daemon starts, another device comes, and get-devices runs."""

    udevd = subprocess.Popen(["/lib/systemd/systemd-udevd"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    wait_for("udevd", lambda: Path("/run/udev/control").exists())
    device = Device(setup, out, 0)
    device.wait_bound()
    card = wait_for("the sound card", lambda: sound_card(device))
    player = subprocess.Popen(["aplay", "-q", "-D", f"hw:{card},0", "-t", "raw", "-f", "S16_LE", "-c", "2", "-r",
                               "48000", "/dev/zero"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
    wait_for("the stream playing", lambda: iso_packets(device) >= 500)
    seen = []
    watching = threading.Event()

    def watch():
        while not watching.is_set():
            seen.append(device.drivers())
            time.sleep(0.05)

    watcher = threading.Thread(target=watch)
    watcher.start()
    started = time.monotonic()
    packets = iso_packets(device)
    daemon = Daemon(setup, out)
    other = None
    try:
        result["playing"] = daemon.wait_device()
        # idle, and with a time stamp that is no build date: identified, with no version
        other = Device(setup, out, 1, "--time-stamp", "build 7")
        other.wait_bound()
        playing_id = result["playing"]["DeviceId"]
        result["other"] = wait_for("the other device identified", lambda: next(
            (d for d in (json.loads(daemon.mgr("get-devices", "--json")["stdout"] or "{}").get("Devices", []))
             if d.get("Plugin") == "uacflash" and d.get("DeviceId") != playing_id and d.get("UpdateError")), None))
        result["other_requests"] = other.vendor_requests()
        result["get_devices"] = daemon.mgr("get-devices", "--json")
        result["other_plays"] = plays(other)
        time.sleep(1)
        result["played_ms"] = iso_packets(device) - packets
        result["elapsed_ms"] = int((time.monotonic() - started) * 1000)
        result["requests_while_playing"] = device.vendor_requests()
        result["player_running"] = player.poll() is None
        watching.set()
        watcher.join()
        result["drivers_seen"] = sorted({tuple(d) for d in seen})
        # the stream closed: the device is identified at the next poll
        player.terminate()
        player.wait(timeout=20)
        result["identified"] = daemon.wait_device("20261218100000")
        result["requests_after"] = device.vendor_requests()
        device.wait_bound(30)
        result["after"] = device.drivers()
        result["plays_after"] = plays(device)
    finally:
        watching.set()
        if player.poll() is None:
            player.kill()
        daemon.stop()
        device.stop()
        if other is not None:
            other.stop()
        udevd.terminate()
        udevd.wait(timeout=20)


# ---- the sound card -----------------------------------------------------------

class CardEvents:
    """The kernel's uevents of sound cards, as they come, with their times:
    when a card went away and when one was made again."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 15)  # NETLINK_KOBJECT_UEVENT
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.bind((0, 1))
        self.events = []
        threading.Thread(target=self._listen, daemon=True).start()

    def _listen(self):
        while True:
            data = self.sock.recv(1 << 16)
            fields = dict(f.split(b"=", 1) for f in data.split(b"\0")[1:] if b"=" in f)
            path = fields.get(b"DEVPATH", b"").decode(errors="replace")
            if fields.get(b"SUBSYSTEM") == b"sound" and re.search(r"/sound/card\d+$", path):
                self.events.append((time.monotonic(), fields.get(b"ACTION", b"").decode(), path))

    def mark(self):
        return len(self.events)

    def gaps(self, since, device):
        """Each time the device's card went away after `since`: the
        milliseconds until a card was made again (None: none was)."""
        mine = [e for e in self.events[since:] if f"/{device.name}:" in e[2]]
        gaps = []
        for i, (when, action, _) in enumerate(mine):
            if action == "remove":
                back = next((t for t, a, _ in mine[i + 1:] if a == "add"), None)
                gaps.append(None if back is None else round((back - when) * 1000))
        return gaps


def playback_card(device):
    """The device's card number once it has its playback PCM, else None."""
    card = sound_card(device)
    return card if card is not None and Path(f"/dev/snd/pcmC{card}D0p").exists() else None


def aplay(card, *extra):
    return ["aplay", "-q", "-D", f"hw:{card},0", "-t", "raw", "-f", "S16_LE", "-c", "2", "-r", "48000", *extra,
            "/dev/zero"]


def plays(device, seconds=1):
    """A fresh aplay to the device's card: its status, and the packets the device took meanwhile."""
    try:
        card = wait_for("the card with its playback PCM", lambda: playback_card(device), 30)
    except AssertionError as e:
        nodes = sorted(os.listdir("/dev/snd")) if os.path.isdir("/dev/snd") else []
        return {"status": None, "error": str(e), "dev_snd": nodes, "drivers": device.drivers()}
    before = iso_packets(device)
    run = subprocess.run(aplay(card, "-d", str(seconds)), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=EVENT_TIMEOUT)
    time.sleep(0.3)  # the device server's last count
    return {"status": run.returncode, "stderr": run.stderr[-400:], "packets": iso_packets(device) - before}


def sound(setup, out, result):
    """What each command leaves of the card: a fresh aplay after each and how
    often the card went away; then a playing card that none of them cuts,
    and --allow-in-use, which names the holder, cuts the stream and leaves a
    card that plays."""
    folder = image_folder(setup, out)
    foreign = foreign_folder(setup)
    events = CardEvents()
    device = Device(setup, out, 0, "--restart-after-finalize", "1")
    device.wait_bound()
    idle = [
        ("list", lambda: tool(setup, folder, "list")),
        ("list_json", lambda: tool(setup, folder, "list", "--json")),
        ("check", lambda: tool(setup, folder, "check", "fw.img")),
        # restarts into the image's time stamp: the tool then reinstalls it
        ("uacflash", lambda: updater(setup, folder)),
        ("update", lambda: tool(setup, folder, "update", "fw.img", "--reinstall")),
        # another product's image: refused after the identification, the device left open until the exit
        ("failed", lambda: updater(setup, foreign)),
    ]
    for name, start in idle:
        mark, requests = events.mark(), device.vendor_requests()
        result[name] = start().finish()
        result[name + "_requests"] = device.vendor_requests() - requests
        result[name + "_plays"] = plays(device)
        result[name + "_gaps"] = events.gaps(mark, device)

    card = wait_for("the card", lambda: playback_card(device))
    packets = iso_packets(device)
    player = subprocess.Popen(aplay(card), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    try:
        result["player_pid"] = player.pid
        wait_for("the stream playing", lambda: iso_packets(device) >= packets + 500)
        mark, requests, packets, started = events.mark(), device.vendor_requests(), iso_packets(device), time.monotonic()
        playing = [
            ("playing_list", lambda: tool(setup, folder, "list")),
            ("playing_list_json", lambda: tool(setup, folder, "list", "--json")),
            ("playing_check", lambda: tool(setup, folder, "check", "fw.img")),
            ("playing_update", lambda: tool(setup, folder, "update", "fw.img", "--reinstall", "--json")),
            ("playing_uacflash", lambda: updater(setup, folder)),
        ]
        for name, start in playing:
            result[name] = start().finish()
        time.sleep(1)
        result["playing_requests"] = device.vendor_requests() - requests
        result["playing_gaps"] = events.gaps(mark, device)
        result["played_ms"] = iso_packets(device) - packets
        result["elapsed_ms"] = int((time.monotonic() - started) * 1000)
        result["player_running"] = player.poll() is None
        # asked for by name: the holder told, the stream cut, the card whole again after
        requests = device.vendor_requests()
        result["allowed"] = tool(setup, folder, "update", "fw.img", "--reinstall", "--allow-in-use").finish()
        result["allowed_requests"] = device.vendor_requests() - requests
        try:
            player.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        result["player_after_allowed"] = player.poll()
        result["allowed_plays"] = plays(device)
    finally:
        if player.poll() is None:
            player.kill()
        device.stop()


SCENARIOS = {f.__name__: f for f in (update, interrupts, killed, unplug, hang, two_devices, udev, fwupd_daemon,
                                     fwupd_stream, sound, station)}


def power_off():
    os.sync()
    with open("/proc/sysrq-trigger", "w") as trigger:
        trigger.write("o")
    time.sleep(60)


def main():
    scenario, out = sys.argv[1], Path(sys.argv[2])
    result = {"scenario": scenario}
    try:
        setup = json.loads((out / "setup.json").read_text())
        if scenario != "udev":
            Path("/etc/uacflash").mkdir(parents=True, exist_ok=True)
            Path("/etc/uacflash/devices").write_text("fffe:5a01\n")
        SCENARIOS[scenario](setup, out, result)
    except Exception:
        result["error"] = traceback.format_exc()
    (out / "result.json").write_text(json.dumps(result, indent=1))
    try:
        (out / "kernel.log").write_text(subprocess.run(["dmesg"], capture_output=True, text=True).stdout)
    except OSError:
        pass
    power_off()


if __name__ == "__main__":
    main()
