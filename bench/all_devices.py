#!/usr/bin/python3
"""`uactool update IMAGE --all` on 1, 2, 4 and 8 simulated devices.

Wall time of the whole command, host CPU of the tool and its worker processes
(user + sys, from wait4), CPU per request, beside the updater `uacflash` run
the same way on one device. Every point runs at 1 ms per request and at zero
latency (the host's own cost without the simulator's sleeps), a few times;
the medians are reported. Not a test: it never fails on a missed goal.

    all_devices.py --build DIR [--reps N] [--out FILE] [--command TEXT]
                   [--results RESULTS.md] [--record RESULTS.md]

DIR holds uactool, uacflash, sim/libtusbaudioapi.so and tools/mkimage.
Standard library only.
"""

import argparse
import ctypes
import os
import platform
import shutil
import statistics
import sys
import threading
import time

COUNTS = (1, 2, 4, 8)
LATENCY_US = 1000
# The region: the first marker 16 bytes past a page start, the second where
# the region ends at exactly 64 KiB (length = m2 - m1 + 16383).
REGION = 65536
CODE_OFFSET = 0x1000
FIRST_MARKER = CODE_OFFSET + 16
SECOND_MARKER = FIRST_MARKER + REGION - 16383
PAGE = 4096
# Whole pages past the region and one more, as the updater's benchmark has:
# every chunk the passes read is a full one.
IMAGE_SIZE = CODE_OFFSET + -(-REGION // PAGE) * PAGE + PAGE
PRODUCT = "USB Audio Demo"
# Where the device keeps the region, and room for the erase blocks past it.
FLASH_BASE = 0x10000
FLASH_SIZE = 0x100000
# 3C + 68P + 2E + 8 for a 64 KiB region (src/flash/request_count.h).
REQUESTS = 3 * 1024 + 68 * 16 + 2 * 3 + 8
GOAL_WALL_RATIO = 1.25
PR_SET_TIMERSLACK = 29


def fail(text):
    print("bench: " + text, file=sys.stderr)
    sys.exit(1)


def set_timer_slack():
    """1 ns, inherited by every child: the simulator's sleep then lasts about
    what it is asked, as in the updater's benchmark."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_TIMERSLACK, ctypes.c_ulong(1), ctypes.c_ulong(0), ctypes.c_ulong(0), ctypes.c_ulong(0))


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def write_config(path, count, latency_us, dumps):
    lines = ["flash_size=0x%x" % FLASH_SIZE, "latency_us=%d" % latency_us, "device_count=%d" % count]
    for i, dump in enumerate(dumps):
        lines += ["[device %d]" % i, "flash_out=" + dump]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


class Run:
    def __init__(self, wall, user, sys_, load):
        self.wall = wall  # s
        self.user = user  # s, of the process and its waited-for children
        self.sys = sys_
        self.cpu = user + sys_
        self.load = load  # 1-minute load average just before
        self.ratio = None  # CPU per request / the updater's, in the same repetition


def drain(fd):
    while True:
        try:
            if not os.read(fd, 65536):
                return
        except OSError:
            return


def run_measured(argv, cwd, env, out, err, terminal):
    """Wall time and the rusage of the process with every child it waited for."""
    load = load_average()
    reader = None
    if terminal:
        # The progress view redraws only on a terminal: stdout and stderr on
        # a pseudo-terminal, drained by a thread.
        master, slave = os.openpty()
        actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_DUP2, slave, 1), (os.POSIX_SPAWN_DUP2, slave, 2),
                   (os.POSIX_SPAWN_CLOSE, master)]
        reader = threading.Thread(target=drain, args=(master,))
    else:
        flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
        actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 1, out, flags, 0o644),
                   (os.POSIX_SPAWN_OPEN, 2, err, flags, 0o644)]
    old = os.getcwd()
    os.chdir(cwd)
    try:
        t0 = time.monotonic()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
        if reader is not None:
            os.close(slave)
            reader.start()
        _, status, usage = os.wait4(pid, 0)
        t1 = time.monotonic()
    finally:
        os.chdir(old)
    if reader is not None:
        reader.join()
        os.close(master)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        fail("%s ended with %d in %s (see its output there)" % (" ".join(argv), code, cwd))
    return Run(t1 - t0, usage.ru_utime, usage.ru_stime, load)


def check_flash(dumps, image):
    want = image[CODE_OFFSET:CODE_OFFSET + REGION]
    for dump in dumps:
        with open(dump, "rb") as f:
            flash = f.read()
        if flash[FLASH_BASE:FLASH_BASE + REGION] != want:
            fail("%s does not hold the image's region" % dump)


class Bench:
    def __init__(self, build, work):
        self.uactool = os.path.join(build, "uactool")
        self.uacflash = os.path.join(build, "uacflash")
        self.sim_dir = os.path.join(build, "sim")
        self.mkimage = os.path.join(build, "tools", "mkimage")
        for path in (self.uactool, self.uacflash, self.mkimage, os.path.join(self.sim_dir, "libtusbaudioapi.so")):
            if not os.access(path, os.X_OK if not path.endswith(".so") else os.R_OK):
                fail("missing " + path)
        self.work = work
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        # uacflash takes the one *.img of its folder: it gets a folder of its own.
        self.updater_dir = os.path.join(work, "updater")
        os.makedirs(self.updater_dir)
        self.image_path = os.path.join(self.updater_dir, "firmware.img")
        run_measured([self.mkimage, self.image_path, "--size", str(IMAGE_SIZE), "--marker", str(FIRST_MARKER),
                      "--marker", str(SECOND_MARKER), "--product", PRODUCT],
                     work, dict(os.environ), os.devnull, os.devnull, False)
        with open(self.image_path, "rb") as f:
            self.image = f.read()

    def env(self, config):
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = self.sim_dir
        env["UACFLASH_SIM_CONFIG"] = config
        env.pop("UACFLASH_SIM_LOG", None)
        return env

    def setup(self, name, count, latency_us):
        d = os.path.join(self.work, name)
        os.makedirs(d, exist_ok=True)
        dumps = [os.path.join(d, "flash%d.bin" % i) for i in range(count)]
        config = os.path.join(d, "sim.conf")
        write_config(config, count, latency_us, dumps)
        return d, dumps, config

    def tool(self, count, latency_us, terminal=False):
        d, dumps, config = self.setup("tool-%d-%d%s" % (count, latency_us, "-tty" if terminal else ""),
                                      count, latency_us)
        for dump in dumps:
            if os.path.exists(dump):
                os.remove(dump)
        out, err = os.path.join(d, "stdout"), os.path.join(d, "stderr")
        r = run_measured([self.uactool, "update", self.image_path, "--all"], d, self.env(config), out, err, terminal)
        if not terminal:
            with open(out) as f:
                done = f.read().count("updated and verified")
            if done != count:
                fail("%d of %d devices updated in %s" % (done, count, d))
        check_flash(dumps, self.image)
        return r

    def updater(self, latency_us):
        _, dumps, config = self.setup("updater-conf-%d" % latency_us, 1, latency_us)
        for dump in dumps:
            if os.path.exists(dump):
                os.remove(dump)
        out = os.path.join(self.work, "updater-%d.stdout" % latency_us)
        r = run_measured([self.uacflash], self.updater_dir, self.env(config), out, os.devnull, False)
        with open(out, "rb") as f:
            if b"program verify ok" not in f.read():
                fail("the updater did not verify (see %s)" % out)
        check_flash(dumps, self.image)
        return r


def median_run(runs):
    m = Run(statistics.median(r.wall for r in runs), statistics.median(r.user for r in runs),
            statistics.median(r.sys for r in runs), max(r.load for r in runs))
    m.cpu = statistics.median(r.cpu for r in runs)
    if all(r.ratio is not None for r in runs):
        m.ratio = statistics.median(r.ratio for r in runs)
    return m


def pair(run, devices, updater):
    run.ratio = (run.cpu / devices) / updater.cpu
    return run


def measure(bench, reps):
    """Per latency: {count: [Run]}, the updater's [Run], and the tool on a
    terminal at 8 devices. The points alternate within each repetition, so
    that all meet the machine in the same state."""
    results = {}
    for latency in (LATENCY_US, 0):
        tool = {n: [] for n in COUNTS}
        updater = []
        tty = []
        for rep in range(reps):
            order = list(COUNTS) if rep % 2 == 0 else list(reversed(COUNTS))
            print("bench: latency %d us, repetition %d of %d ..." % (latency, rep + 1, reps), file=sys.stderr)
            u = bench.updater(latency)
            updater.append(u)
            for n in order:
                tool[n].append(pair(bench.tool(n, latency), n, u))
            tty.append(pair(bench.tool(8, latency, terminal=True), 8, u))
        results[latency] = ({n: median_run(v) for n, v in tool.items()}, median_run(updater), median_run(tty))
    return results


def ns_per_request(cpu_s, devices):
    return cpu_s * 1e9 / (devices * REQUESTS)


def report(results, reps, command, load_before, load_after, updater_inprocess_ns):
    slow_tool, slow_updater, slow_tty = results[LATENCY_US]
    fast_tool, fast_updater, fast_tty = results[0]
    base = slow_tool[1].wall
    upd_ns = ns_per_request(slow_updater.cpu, 1)
    out = []
    w = out.append
    w("## Several devices: `uactool update IMAGE --all`")
    w("")
    w("- Date: %s" % time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
    w("- Command: `%s` (Release build; every point %d times, medians shown)" % (command, reps))
    w("- Machine: %d CPUs (nproc), %s, Linux %s" % (os.cpu_count(), cpu_model(), platform.release()))
    w("- Load average (1 min): %.2f before, %.2f after; the highest seen just before a run of each point "
      "is in the table" % (load_before, load_after))
    w("")
    w("Method: one image from `tools/mkimage` (markers 0x%x and 0x%x: a region of exactly %d bytes, %d requests "
      "per device, with the pages past the region that the passes read). The simulator serves N devices "
      "(`device_count=N`, a `[device K]` section each with its own `flash_out`, no log, `flash_size=0x%x`) "
      "at `latency_us=%d`. Each run is the whole command in a fresh process, stdout and stderr to files "
      "(plain lines; the terminal row puts both on a pseudo-terminal, where the progress rows redraw). "
      "Wall is from spawn to exit; CPU is user + sys from `wait4`, which includes every worker the tool "
      "waited for. The updater row is `uacflash` on one device with the same configuration, measured "
      "the same way. Timer slack is 1 ns, as in the updater's benchmark. Every run must exit 0 with "
      "each device's flash equal to the image's region. CPU per request = CPU / (N × %d)."
      % (FIRST_MARKER, SECOND_MARKER, REGION, REQUESTS, FLASH_SIZE, LATENCY_US, REQUESTS))
    w("")
    w("| N | wall s | wall / wall(1) | CPU total ms | of it sys | CPU/request µs | updater CPU/request µs | "
      "tool / updater, paired | load before |")
    w("|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    rows = [(str(n), slow_tool[n], n) for n in COUNTS] + [("8, terminal", slow_tty, 8),
                                                          ("updater (`uacflash`), 1", slow_updater, 1)]
    for label, r, n in rows:
        w("| %s | %.3f | %.3f | %.1f | %.0f %% | %.2f | %.2f | %s | %.1f |" % (
            label, r.wall, r.wall / base, r.cpu * 1e3, 100 * r.sys / r.cpu, ns_per_request(r.cpu, n) / 1e3,
            upd_ns / 1e3, "%.2f" % r.ratio if r.ratio is not None else "1", r.load))
    w("")
    w("*tool / updater, paired*: the tool's CPU per request over the updater's from the same repetition "
      "(the points of a repetition run back to back), median over the repetitions.")
    w("")
    w("At zero latency the same runs show the host's own cost without the simulator's sleeps: the fixed "
      "cost of starting the tool and its workers, and the CPU per request that is not the sleep's.")
    w("")
    fast_upd_ns = ns_per_request(fast_updater.cpu, 1)
    w("| N (latency 0) | wall ms | CPU total ms | CPU/request ns | updater CPU/request ns | "
      "tool / updater, paired |")
    w("|--:|--:|--:|--:|--:|--:|")
    rows = [(str(n), fast_tool[n], n) for n in COUNTS] + [("8, terminal", fast_tty, 8),
                                                          ("updater (`uacflash`), 1", fast_updater, 1)]
    for label, r, n in rows:
        w("| %s | %.1f | %.1f | %.0f | %.0f | %s |" % (label, r.wall * 1e3, r.cpu * 1e3, ns_per_request(r.cpu, n),
                                                      fast_upd_ns, "%.2f" % r.ratio if r.ratio is not None else "1"))
    sleep_us = (slow_updater.cpu - fast_updater.cpu) * 1e6 / REQUESTS
    w("")
    w("The simulator's sleep of 1 ms costs the host CPU itself: the updater's CPU at 1 ms per request less "
      "its CPU at zero latency is %.2f µs per request, the same sleep in every worker." % sleep_us)
    if updater_inprocess_ns is not None:
        w("")
        w("For scale: the updater's benchmark above, which times the run in process after the simulator's "
          "power-on, gives %.1f ns per request at 64 KiB and zero latency." % updater_inprocess_ns)
    w("")
    ratio8 = slow_tool[8].wall / base
    per = [ns_per_request(slow_tool[n].cpu, n) for n in COUNTS]
    w("Goals:")
    w("")
    w("- wall(8) ≤ %.2f × wall(1): %.3f, %s." % (GOAL_WALL_RATIO, ratio8,
                                                 "met" if ratio8 <= GOAL_WALL_RATIO else "**not met**"))
    paired = [slow_tool[n].ratio for n in COUNTS]
    w("- CPU per request of the tool where the updater's is (%.2f µs at 1 ms per request): the tool's is "
      "%s µs for N = %s, paired %.2f to %.2f × the updater's." % (
          upd_ns / 1e3, ", ".join("%.2f" % (p / 1e3) for p in per), ", ".join(str(n) for n in COUNTS),
          min(paired), max(paired)))
    return "\n".join(out) + "\n"


def inprocess_figure(results_md):
    """The updater benchmark's CPU per request at 64 KiB, from RESULTS.md."""
    try:
        with open(results_md) as f:
            for line in f:
                if line.startswith("| 64 KiB | 65536 |"):
                    return float(line.split("|")[7])
    except (OSError, ValueError, IndexError):
        pass
    return None


BEGIN_LINE = "<!-- all-devices: written by scripts/bench --all-devices --record -->"
END_LINE = "<!-- all-devices: end -->"


def record(path, text):
    """Puts the section between its two lines in path, in place of the one
    there before, else at the end: below the hand-written notes line, which
    the updater's benchmark keeps when it records."""
    try:
        with open(path) as f:
            old = f.read()
    except FileNotFoundError:
        old = ""
    block = BEGIN_LINE + "\n\n" + text + "\n" + END_LINE + "\n"
    start, end = old.find(BEGIN_LINE), old.find(END_LINE)
    if start >= 0 and end > start:
        new = old[:start] + block + old[end + len(END_LINE) + 1:]
    else:
        new = old + ("\n" if old and not old.endswith("\n\n") else "") + block
    with open(path + ".new", "w") as f:
        f.write(new)
    os.replace(path + ".new", path)
    print("bench: recorded in " + path, file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--out")
    parser.add_argument("--command", default="scripts/bench --all-devices")
    parser.add_argument("--results", help="bench/RESULTS.md, for the updater's in-process figure")
    parser.add_argument("--record", help="the file whose all-devices section is replaced")
    args = parser.parse_args()
    if args.reps < 1:
        fail("--reps must be at least 1")
    set_timer_slack()
    build = os.path.abspath(args.build)
    bench = Bench(build, os.path.join(build, "all-devices"))
    load_before = load_average()
    results = measure(bench, args.reps)
    load_after = load_average()
    text = report(results, args.reps, args.command, load_before, load_after,
                  inprocess_figure(args.results) if args.results else None)
    sys.stdout.write(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    if args.record:
        record(args.record, text)


if __name__ == "__main__":
    main()
