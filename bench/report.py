#!/usr/bin/python3
"""`uactool report` over a station log of a million lines: lines per
second, and peak memory at a quarter of the lines and at all of them (it
streams: memory grows with the units, not the lines).

    report.py --build DIR [--lines N] [--out FILE] [--record RESULTS.md]

Not a test: it never fails on a missed goal. Standard library only.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

GOAL_LINES_PER_SECOND = 500_000
UNITS = 5000
MARKER = "## uactool report (scripts/bench --report)"


def write_log(path, lines):
    """A station's log as it writes it: a start line, then device lines for
    UNITS units over eight ports, one in ten failing, one in ten current."""
    run = "5d0c" * 8
    common = {"station": "bench", "run": run, "tool_version": "1.0.0", "image_sha256": "ab" * 32}
    with open(path, "w", encoding="utf-8") as f:
        f.write(json.dumps({"event": "start", "time": "2027-01-04T08:00:00.000Z", **common, "seq": 1,
                            "image": "fw.img", "image_size": 65536,
                            "region": {"code_offset": 4096, "code_end_offset": 53247}, "host": "bench"},
                           separators=(",", ":")) + "\n")
        for i in range(lines - 1):
            outcome = "failed" if i % 10 == 3 else "current" if i % 10 == 7 else "updated"
            ms = i * 360
            line = {"event": "device",
                    "time": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(1798963200 + ms // 1000)) +
                    f".{ms % 1000:03d}Z",
                    **common, "seq": i + 2, "index": i % 8, "identity": "feff0000015a" + "0" * 120,
                    "serial": f"SN{i % UNITS:05d}", "bus_path": f"1-{i % 8 + 1}", "product": "USB Audio Demo",
                    "product_hex": "55534220417564696f2044656d6f", "firmware_before": "Dec 18 2026 10:00:00",
                    "firmware": "Dec 18 2026 10:00:00", "image_stamp": "Nov 30 2026 09:15:00",
                    "outcome": outcome, "result": outcome, "duration_ms": 1400 + i % 300, "requests": 3134}
            if outcome == "failed":
                line.update(reason="no_answer", error="the device did not answer for 60 s", step="program")
            f.write(json.dumps(line, separators=(",", ":")) + "\n")


def measure(tool, log):
    """Seconds and this run's own peak memory (KiB), by wait4 on it."""
    start = time.monotonic()
    child = subprocess.Popen([tool, "report", str(log), "--json"], stdout=subprocess.DEVNULL)
    _, _, usage = os.wait4(child.pid, 0)
    child.returncode = 0
    return time.monotonic() - start, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--out")
    parser.add_argument("--record")
    args = parser.parse_args()
    tool = str(Path(args.build) / "uactool")
    with tempfile.TemporaryDirectory() as folder:
        quarter, whole = Path(folder) / "quarter.log", Path(folder) / "whole.log"
        write_log(quarter, args.lines // 4)
        write_log(whole, args.lines)
        _, quarter_kib = measure(tool, quarter)
        runs = [measure(tool, whole) for _ in range(3)]
        seconds = min(r[0] for r in runs)
        whole_kib = max(r[1] for r in runs)
        size = whole.stat().st_size
    rate = args.lines / seconds
    report = [
        MARKER,
        "",
        f"A log of {args.lines:,} lines ({size / 1e6:.0f} MB, {UNITS} units), `report --json`, best of 3.",
        "",
        "| what | measured | goal |",
        "|---|---|---|",
        f"| lines per second | {rate:,.0f} | at least {GOAL_LINES_PER_SECOND:,} |",
        f"| peak memory at {args.lines // 4:,} lines, at {args.lines:,} | {quarter_kib / 1024:.1f} MiB, "
        f"{whole_kib / 1024:.1f} MiB | flat in lines |",
        "",
    ]
    text = "\n".join(report)
    print(text)
    if args.out:
        Path(args.out).write_text(text + "\n")
    if args.record:
        # Its own section, before the station's (whose --record keeps
        # nothing after its own heading).
        path = Path(args.record)
        old = path.read_text() if path.exists() else ""
        if MARKER in old:
            head, rest = old.split(MARKER, 1)
            after = rest.find("\n## ")
            old = head.rstrip("\n") + ("\n" + rest[after:] if after >= 0 else "\n")
        station = old.find("## uactool watch (scripts/bench --station)")
        if station >= 0:
            path.write_text(old[:station] + text + "\n\n" + old[station:])
        else:
            path.write_text(old.rstrip("\n") + "\n\n" + text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
