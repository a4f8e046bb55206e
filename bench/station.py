#!/usr/bin/python3
"""`uactool watch` on the simulated driver: what a production station costs.

- From a plug to the first request: with the driver's plug notification, and
  with polling (the simulator's pnp_notify=0) at the default 500 ms.
- Idle CPU of the station while it waits, over 10 s, with notification.
- Throughput: 8 devices plugged at once against one, at 1 ms per request.
- A soak of plug and unplug cycles (a few devices at a time, some failing,
  some unplugged as their update fails with the device gone): the station's
  memory and open descriptors at the start and the end, every plug's line in
  the log, none handled twice while plugged.

    station.py --build DIR [--cycles N] [--out FILE] [--record RESULTS.md]

Not a test: it never fails on a missed goal. Standard library only.
"""

import argparse
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

GOAL_PLUG_MS = 100
GOAL_IDLE_CPU = 0.5
GOAL_THROUGHPUT = 1.10
GOAL_STATION_SHARE_MS = 5


class Station:
    def __init__(self, build, folder, extra_global=None, poll="500", jobs="8", args=()):
        self.build = Path(build)
        self.folder = Path(folder)
        self.config = self.folder / "devices.conf"
        self.log = self.folder / "station.log"
        self.extra = extra_global or {}
        self.plugged = []
        self.plug([])
        self.notices = self.folder / "notices.log"
        env = dict(os.environ, UACFLASH_SIM_CONFIG=str(self.config), LD_LIBRARY_PATH=str(self.build / "sim"),
                   UACFLASH_LOCK_SCOPE="bench-" + self.folder.name, UACFLASH_SIM_NOTIFY_LOG=str(self.notices))
        if self.log.exists():
            self.log.unlink()
        self.proc = subprocess.Popen([str(self.build / "uactool"), "watch", str(self.folder / "fw.img"), "--log",
                                      str(self.log), "--json", "--jobs", jobs, "--poll-interval", poll, *args],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.wait(lambda: any(line["event"] == "start" for line in self.lines()), 30)

    def plug(self, devices):
        self.plugged = list(devices)
        lines = [f"device_count={len(devices)}"] + [f"{k}={v}" for k, v in self.extra.items()]
        lines.append("flash_size=0x100000")
        for i, d in enumerate(devices):
            lines.append(f"[device {i}]")
            lines.append(f"log={self.folder / (d['serial'] + '.log')}")
            lines += [f"{k}={v}" for k, v in d.items()]
        staged = self.config.with_suffix(".new")
        staged.write_text("\n".join(lines) + "\n")
        os.replace(staged, self.config)
        stamp = time.time_ns()
        os.utime(self.config, ns=(stamp, stamp))

    def lines(self):
        try:
            text = self.log.read_text()
        except OSError:
            return []
        return [json.loads(line) for line in text.split("\n")[:-1]]

    def devices(self):
        return [line for line in self.lines() if line["event"] == "device"]

    def last_notice(self):
        """The simulator's last notice, in time.monotonic()'s seconds, or None."""
        try:
            lines = self.notices.read_text().split()
        except OSError:
            return None
        return int(lines[-1]) / 1e9 if len(lines) >= 2 else None

    def first_request(self, serial):
        """When the device's log first shows a request, or None."""
        path = self.folder / (serial + ".log")
        try:
            return "REQ " in path.read_text()
        except OSError:
            return False

    @staticmethod
    def wait(predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.001)
        return False

    def cpu_seconds(self):
        fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_kib(self):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def stop(self):
        os.kill(self.proc.pid, signal.SIGINT)
        try:
            self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def plug_latency(build, folder, notify, samples=8, args=(), split=None):
    """Plug to first request, in ms; with split (a list), each sample's
    simulator's notice delay and the station's share after it too."""
    folder.mkdir()
    make_image(build, folder)
    s = Station(build, folder, {"pnp_notify": "1" if notify else "0"}, args=args)
    times = []
    for n in range(samples):
        serial = f"L{n:03d}"
        time.sleep(0.3 + random.random() * 0.2)
        t0 = time.monotonic()
        s.plug([{"serial": serial, "bus_path": f"1-{n + 1}"}])
        if s.wait(lambda: s.first_request(serial), 10):
            t1 = time.monotonic()
            times.append((t1 - t0) * 1000)
            notice = s.last_notice()
            if split is not None and notice is not None and t0 <= notice <= t1:
                split.append(((notice - t0) * 1000, (t1 - notice) * 1000))
        s.wait(lambda: len(s.devices()) > n, 30)
        s.plug([])
    s.stop()
    return times


def idle_cpu(build, folder, seconds=10, args=()):
    folder.mkdir()
    make_image(build, folder)
    s = Station(build, folder, args=args)
    time.sleep(1)
    before = s.cpu_seconds()
    time.sleep(seconds)
    used = s.cpu_seconds() - before
    s.stop()
    return used / seconds * 100


def throughput(build, folder):
    folder.mkdir()
    make_image(build, folder)
    s = Station(build, folder)
    slow = {"latency_us": "1000"}
    t0 = time.monotonic()
    s.plug([{"serial": "T000", "bus_path": "1-1", **slow}])
    s.wait(lambda: len(s.devices()) == 1, 300)
    one = time.monotonic() - t0
    s.plug([])
    time.sleep(0.5)
    t0 = time.monotonic()
    s.plug([{"serial": f"T{n:03d}", "bus_path": f"2-{n + 1}", **slow} for n in range(1, 9)])
    s.wait(lambda: len(s.devices()) == 9, 600)
    eight = time.monotonic() - t0
    s.stop()
    return one, eight


def soak(build, folder, cycles):
    folder.mkdir()
    make_image(build, folder)
    s = Station(build, folder, poll="500")
    rng = random.Random(7)
    expected = 0
    start_rss = start_fds = None
    gone = "0xE0006104"
    for cycle in range(cycles):
        devices = []
        for n in range(rng.randint(1, 3)):
            d = {"serial": f"S{cycle:04d}{n}", "bus_path": f"1-{n + 1}"}
            roll = rng.random()
            if roll < 0.2:
                d["fail_cmd"] = "2:4:2"            # a write that fails
            elif roll < 0.3:
                d["fail_cmd"] = f"2:4:3:{gone}"    # unplugged mid-update, as the device sees it
            devices.append(d)
        s.plug(devices)
        expected += len(devices)
        s.wait(lambda: len(s.devices()) >= expected, 60)
        s.plug([])
        if cycle == 9:
            start_rss, start_fds = s.rss_kib(), s.descriptors()
    end_rss, end_fds = s.rss_kib(), s.descriptors()
    s.stop()
    lines = s.devices()
    serials = [line.get("serial") for line in lines]
    return {"cycles": cycles, "plugs": expected, "lines": len(lines), "twice": len(serials) - len(set(serials)),
            "rss_kib": (start_rss, end_rss), "fds": (start_fds, end_fds),
            "outcomes": {o: sum(1 for line in lines if line["outcome"] == o)
                         for o in sorted({line["outcome"] for line in lines})}}


def make_image(build, folder):
    subprocess.run([str(Path(build) / "tools" / "mkimage"), str(folder / "fw.img"), "--size", "40000", "--marker",
                    "0x1010", "--marker", "0x2010", "--product", "USB Audio Demo"], check=True,
                   stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--out")
    parser.add_argument("--record")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="station-bench-") as tmp:
        base = Path(tmp)
        split = []
        notified = plug_latency(args.build, base / "notify", True, split=split)
        polled = plug_latency(args.build, base / "poll", False)
        cpu = idle_cpu(args.build, base / "idle")
        # The same with a hook for every line and the metrics file.
        (base / "hook").write_text("#!/bin/sh\ncat >/dev/null\n")
        (base / "hook").chmod(0o755)
        plant = ("--on-result", str(base / "hook"), "--metrics", str(base / "station.prom"))
        hooked_split = []
        hooked = plug_latency(args.build, base / "notify-hooked", True, args=plant, split=hooked_split)
        hooked_cpu = idle_cpu(args.build, base / "idle-hooked", args=plant)
        one, eight = throughput(args.build, base / "throughput")
        soaked = soak(args.build, base / "soak", args.cycles)

    def ms(values):
        return f"median {statistics.median(values):.1f} ms, max {max(values):.1f} ms" if values else "none seen"

    report = [
        "## uactool watch (scripts/bench --station)",
        "",
        f"Measured on {os.uname().nodename}, {os.cpu_count()} cores, the simulated driver.",
        "",
        "| measure | result | goal |",
        "|---|---|---|",
        f"| plug to first request, notification | {ms(notified)} | at most {GOAL_PLUG_MS} ms |",
        f"| of which the simulator's notice delay (it looks every 25 ms) | {ms([a for a, _ in split])} | "
        f"(the simulator's) |",
        f"| of which the station's share, notice to first request | {ms([b for _, b in split])} | "
        f"at most {GOAL_STATION_SHARE_MS} ms median |",
        f"| the same with --on-result and --metrics | {ms(hooked)}; the station's share "
        f"{ms([b for _, b in hooked_split])} | unchanged |",
        f"| plug to first request, polling every 500 ms | {ms(polled)} | (said, not a goal) |",
        f"| idle CPU while waiting, notification, 10 s | {cpu:.2f} % of one core | at most {GOAL_IDLE_CPU} % |",
        f"| the same with --on-result and --metrics | {hooked_cpu:.2f} % of one core | unchanged |",
        f"| 8 devices at once against one, 1 ms per request | {eight:.1f} s against {one:.1f} s: "
        f"{eight / one:.2f}x | at most {GOAL_THROUGHPUT}x |",
        f"| soak: {soaked['cycles']} cycles, {soaked['plugs']} plugs | {soaked['lines']} lines, "
        f"{soaked['twice']} handled twice; {soaked['outcomes']} | a line per plug, none twice |",
        f"| soak: memory (VmRSS) after 10 cycles, at the end | {soaked['rss_kib'][0]} KiB, "
        f"{soaked['rss_kib'][1]} KiB | flat |",
        f"| soak: open descriptors after 10 cycles, at the end | {soaked['fds'][0]}, {soaked['fds'][1]} | flat |",
        "",
    ]
    text = "\n".join(report)
    print(text)
    if args.out:
        Path(args.out).write_text(text + "\n")
    if args.record:
        path = Path(args.record)
        old = path.read_text() if path.exists() else ""
        marker = "## uactool watch (scripts/bench --station)"
        head = old.split(marker)[0].rstrip("\n")
        path.write_text(head + "\n\n" + text + "\n")


if __name__ == "__main__":
    sys.exit(main())
