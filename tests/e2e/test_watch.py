"""uactool watch, the production station, over the simulated driver: devices
present at start and plugged in later (the simulator reads its configuration
again when it changes), once per plug, the log, --port, --jobs, interrupts."""
import hashlib
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from harness import lock_scope, read_log
from json_contract import check_document, check_station_line
from test_interrupts import Live, ours, wait_for
from tool_harness import tool_exe
from update_support import write_image

RUNNING = "Nov 30 2026 09:15:00"
POLL = "100"


@pytest.fixture
def image(workdir):
    return write_image(workdir / "fw.img", time_stamp=RUNNING, time_stamp_at=0x3000)


class Bench:
    """The simulated devices on the bench: each by its serial number, with a
    log and a flash dump of its own; plugged in and out by rewriting the
    simulator's configuration, whole, at once."""

    def __init__(self, target, base):
        self.target = target
        self.sim = base / "sim"
        self.sim.mkdir(exist_ok=True)
        self.config = self.sim / "devices.conf"
        self.local = (lambda p: "Z:" + str(p).replace("/", "\\")) if target.wine else str
        self.plugged = []

    def log(self, serial):
        return self.sim / f"{serial}.log"

    def plug(self, *devices):
        """Sets the devices that are plugged in: dicts with serial, bus_path
        and any simulator keys."""
        self.plugged = list(devices)
        lines = [f"device_count={len(devices)}", "flash_size=0x100000"]
        for i, d in enumerate(devices):
            lines.append(f"[device {i}]")
            lines.append(f"log={self.local(self.log(d['serial']))}")
            lines.append(f"flash_out={self.local(self.sim / (d['serial'] + '.bin'))}")
            lines += [f"{k}={v}" for k, v in d.items()]
        staged = self.config.with_suffix(".new")
        staged.write_text("\n".join(lines) + "\n", encoding="utf-8")
        # A file seen half written would unplug every device for a moment.
        os.replace(staged, self.config)
        # The simulator compares the file's time: a rewrite in the same tick
        # must still count.
        stamp = time.time_ns() + len(devices) * 1000 + len(lines)
        os.utime(self.config, ns=(stamp, stamp))

    def env(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env["UACFLASH_SIM_CONFIG"] = self.local(self.config)
        env["UACFLASH_LOCK_SCOPE"] = lock_scope(self.config)
        if self.target.wine:
            env.update(self.target.env)
        else:
            env["LD_LIBRARY_PATH"] = str(self.target.library.parent)
        return env

    def argv(self, *args):
        exe = tool_exe(self.target)
        return (["wine", str(exe)] if self.target.wine else [str(exe)]) + ["watch", "fw.img", "--poll-interval",
                                                                          POLL, *args]

    def start(self, workdir, *args, stdout=subprocess.PIPE):
        return Live(self.target, self.argv(*args), self.env(), workdir, stdout=stdout)

    def run_once(self, workdir, *args):
        """A station that is expected to end by itself: (status, stderr)."""
        r = subprocess.run(self.argv(*args), cwd=workdir, env=self.env(), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        return r.returncode, r.stderr


def device(serial, bus_path, **keys):
    return {"serial": serial, "bus_path": bus_path, **keys}


def log_lines(path):
    """The whole lines of the station's log so far."""
    try:
        text = path.read_text(encoding="utf-8")
    except OSError:
        return []
    return [check_station_line(json.loads(line)) for line in text.split("\n")[:-1]]


def devices_in(lines):
    """The device lines, each with its serial number: the line's own, or
    (where the tool cannot read the record: Windows) the simulator's record
    as the identity shows it."""
    found = [dict(line) for line in lines if line["event"] == "device"]
    for line in found:
        if "serial" not in line and "identity" in line:
            record = bytes.fromhex(line["identity"]).ljust(336, b"\0")
            line["serial"] = record[16:16 + 256].decode("utf-16-le").split("\0")[0]
    return found


def wait_lines(path, n, what):
    wait_for(what, lambda: len(devices_in(log_lines(path))) >= n)
    return devices_in(log_lines(path))


def stop(run):
    run.signal(signal.SIGINT)
    return run.finish()


def test_station_updates_each_device_once_per_plug(target, workdir, image, tmp_path):
    bench = Bench(target, tmp_path)
    log = workdir / "station.log"
    bench.plug(device("A1", "1-1"), device("B2", "1-2", product="Other Board"))
    # A replug right after finalize is taken for a plug, not a restart.
    run = bench.start(workdir, "--log", "station.log", "--restart-window", "0")
    lines = wait_lines(log, 2, "the two devices present at start")
    by = {line["serial"]: line for line in lines}
    assert by["A1"]["outcome"] == "updated" and by["A1"]["image_stamp"] == RUNNING
    assert by["A1"]["firmware_before"] != RUNNING
    if not target.wine:
        assert by["A1"]["bus_path"] == "1-1"
    assert by["B2"]["outcome"] == "rejected" and by["B2"]["step"] == "image"
    assert [e for e in read_log(bench.log("B2")) if e["kind"] == "REQ" and e["req"] == 2] == [], "nothing written"

    # Plugged in while it runs; the two left plugged are not touched again.
    bench.plug(device("A1", "1-1"), device("B2", "1-2", product="Other Board"), device("C3", "2-1"))
    lines = wait_lines(log, 3, "the device plugged in")
    assert lines[2]["serial"] == "C3" and lines[2]["outcome"] == "updated"
    sent_before = len(read_log(bench.log("A1")))
    time.sleep(1.0)
    assert len(devices_in(log_lines(log))) == 3, "a device left plugged is handled once"
    assert [e for e in read_log(bench.log("A1"))[sent_before:] if e["kind"] == "REQ"] == []

    # A1 out, then in again, now running the image: handled again, current.
    bench.plug(device("B2", "1-2", product="Other Board"), device("C3", "2-1"))
    time.sleep(0.5)
    bench.plug(device("B2", "1-2", product="Other Board"), device("C3", "2-1"),
               device("A1", "1-1", time_stamp=RUNNING))
    lines = wait_lines(log, 4, "the replugged device")
    assert (lines[3]["serial"], lines[3]["outcome"]) == ("A1", "current")

    status, out, err = stop(run)
    assert status == 0, err
    everything = log_lines(log)
    assert everything[0]["event"] == "start" and everything[-1]["event"] == "stop"
    assert everything[0]["image_sha256"] == hashlib.sha256(image.data).hexdigest()
    assert everything[-1]["counts"] == {"updated": 2, "current": 1, "rejected": 1, "failed": 0, "interrupted": 0,
                                        "in_use": 0, "not_started": 0, "not_running": 0}
    text = out.replace(b"\r\n", b"\n").decode()
    assert text.count("PASS") == 3 and text.count("FAIL") == 1, text
    assert "watch: 2 updated, 1 current, 1 rejected, 0 failed" in text


def test_station_ports_jobs_and_a_failure_then_a_pass_on_replug(target, workdir, image, tmp_path):
    bench = Bench(target, tmp_path)
    slow = {"latency_us": "300"}
    bench.plug(device("A1", "1-1", **slow), device("B2", "1-2", fail_cmd="2:4:3", **slow), device("C3", "3-1"))
    if target.wine:
        # A Windows driver's record is not this project's: --port is refused
        # at once, never a filter that matches nothing.
        code, err = bench.run_once(workdir, "--port", "1-*")
        assert code == 2 and b"--port" in err, err
        return
    # --json: the log's lines on stdout; read when the station ends, so the
    # devices' own logs say how far it got.
    run = bench.start(workdir, "--json", "--jobs", "1", "--port", "1-*")
    wait_for("both devices on the port", lambda: any(e["kind"] == "REQ" for e in read_log(bench.log("B2"))) and
             any(e["kind"] == "REQ" for e in read_log(bench.log("A1"))))
    time.sleep(1.5)
    # B2 failed; replugged without the fault, it passes.
    bench.plug(device("A1", "1-1", **slow), device("C3", "3-1"))
    time.sleep(0.5)
    bench.plug(device("A1", "1-1", **slow), device("C3", "3-1"), device("B2", "1-2", **slow))
    time.sleep(3.0)
    status, out, err = stop(run)
    lines = [check_station_line(json.loads(line)) for line in out.decode().splitlines() if line.strip()]
    devices = devices_in(lines)
    assert lines[0]["event"] == "start" and lines[-1]["event"] == "stop"
    assert [d["serial"] for d in devices].count("C3") == 0, "3-1 is not on the port"
    outcomes = [(d["serial"], d["outcome"]) for d in devices]
    assert ("B2", "failed") in outcomes and outcomes[-1] == ("B2", "updated"), outcomes
    failed = next(d for d in devices if d["outcome"] == "failed")
    assert failed["step"] == "program" and failed["status"] == 0xE0005103 and "address" in failed
    assert status == 1, "a unit that failed counts, whatever came after"
    # --jobs 1: one session at a time, so their requests never overlap.
    assert read_log(bench.log("C3")) == [] or all(e["kind"] != "REQ" for e in read_log(bench.log("C3")))


@pytest.mark.parametrize("interrupts, status, last", [(1, 0, "not_started"), (2, 130, "not_started")])
def test_station_interrupts_finish_or_stop_the_flash_and_start_nothing(target, workdir, image, tmp_path,
                                                                       interrupts, status, last):
    bench = Bench(target, tmp_path)
    slow = {"latency_us": "1500" if target.wine else "800"}
    bench.plug(device("A1", "1-1", **slow), device("B2", "1-2", **slow))
    log = workdir / "station.log"
    run = bench.start(workdir, "--log", "station.log", "--jobs", "1")
    wait_for("programming", lambda: any(e["kind"] == "REQ" and e["req"] == 2 and e["sel"] == 4
                                        for e in read_log(bench.log("A1"))))
    for _ in range(interrupts):
        run.signal(signal.SIGINT)
        time.sleep(0.3)
    code, out, err = run.finish()
    assert code == status, err
    lines = devices_in(log_lines(log))
    # The one waiting is told at once; the one in the flash when it ends.
    assert sorted((d["serial"], d["outcome"]) for d in lines) == [
        ("A1", "updated" if interrupts == 1 else "interrupted"), ("B2", last)]
    assert not [e for e in read_log(bench.log("B2")) if e["kind"] == "REQ"], "a device not started is sent nothing"
    assert log_lines(log)[-1]["event"] == "stop"


def test_station_log_is_locked_checked_and_survives_a_kill(target, workdir, image, tmp_path):
    bench = Bench(target, tmp_path)
    slow = {"latency_us": "3000"}
    bench.plug(device("A1", "1-1"), device("B2", "1-2", **slow))
    log = workdir / "station.log"
    run = bench.start(workdir, "--log", "station.log")
    wait_lines(log, 1, "the first device")
    # A second station on the same log refuses at start, naming the holder.
    code, err = bench.run_once(workdir, "--log", "station.log")
    assert code == 2, err
    assert b"station.log" in err and b"in use by" in err, err
    # Killed mid-update: every finished device's line is whole.
    wait_for("B2 programming", lambda: any(e["kind"] == "REQ" and e["req"] == 2 and e["sel"] == 4
                                           for e in read_log(bench.log("B2"))))
    os.kill(run.program_pid(), signal.SIGKILL)
    run.proc.wait(timeout=30)
    text = log.read_text(encoding="utf-8")
    whole = text.split("\n")[:-1]
    assert [json.loads(line)["event"] for line in whole] == ["start", "device"]
    assert text.endswith("\n")

    # A log that cannot be opened: 2 before any device is touched.
    for bad in (str(workdir), str(workdir / "no" / "such" / "folder" / "log")):
        code, err = bench.run_once(workdir, "--log", bad)
        assert code == 2, err
    # The killed station's worker finishes its device all the same.
    wait_for("the orphaned worker's end", lambda: not ours(bench.local(bench.config)), timeout=60)


def test_station_reads_a_gbk_product_as_itself_in_its_lines_and_log(target, workdir, image, tmp_path):
    bench = Bench(target, tmp_path)
    # GBK for "\u58f0\u5361 USB"; not this image's product.
    bench.plug(device("A1", "1-1", product_hex="c9 f9 bf a8 20 55 53 42 00"))
    run = bench.start(workdir, "--log", "station.log")
    [line] = wait_lines(workdir / "station.log", 1, "the device's line")
    status, out, err = stop(run)
    assert status == 0, err
    assert (line["product"], line["product_hex"], line["outcome"]) == ("\u58f0\u5361 USB", "c9f9bfa8205553" "42",
                                                                      "rejected")
    assert "FAIL" in out.decode("utf-8") and "\u58f0\u5361 USB, firmware" in out.decode("utf-8")


@pytest.mark.parametrize("call", ["OpenDeviceByIndex", "GetDeviceProperties"])
def test_station_a_probe_that_never_returns_costs_only_that_device(target, workdir, image, tmp_path, call):
    bench = Bench(target, tmp_path)
    log = workdir / "station.log"
    bench.plug(device("A1", "1-1", hang_call=call), device("B2", "1-2"))
    run = bench.start(workdir, "--log", "station.log", "--stall-timeout", "1")
    lines = wait_lines(log, 2, "the hung device's line and the other's")
    hung = next(line for line in lines if line.get("reason") == "no_answer")
    assert (hung["outcome"], hung["step"], hung["reason_detail"], hung["index"]) == ("failed", "open", call, 0), hung
    assert [line["outcome"] for line in lines if line is not hung] == ["updated"], lines
    # A device plugged in later is still seen and taken.
    bench.plug(device("A1", "1-1", hang_call=call), device("B2", "1-2"), device("C3", "1-3"))
    lines = wait_lines(log, 3, "the device plugged in after the hang")
    assert lines[2]["outcome"] == "updated", lines[2]
    status, out, err = stop(run)
    assert status == 1, err
    assert f"the driver's {call} does not return after 1 s".encode() in err, err
    assert log_lines(log)[-1]["event"] == "stop"


def test_station_an_interrupt_under_a_hung_probe_ends_with_the_stop_line(target, workdir, image, tmp_path):
    bench = Bench(target, tmp_path)
    log = workdir / "station.log"
    bench.plug(device("A1", "1-1", hang_call="GetDeviceProperties"))
    run = bench.start(workdir, "--log", "station.log")
    wait_for("the hang", lambda: any(e.get("name") == "HANG" for e in read_log(bench.log("A1"))))
    status, out, err = stop(run)
    assert status == 0, err
    assert b"no new device is taken" in err
    assert [line["event"] for line in log_lines(log)] == ["start", "stop"]


def test_station_leaves_no_lock_file_of_a_unit_gone(target, workdir, image, tmp_path):
    if target.wine:
        pytest.skip("the device locks are files on Linux")
    bench = Bench(target, tmp_path)
    log = workdir / "station.log"
    scope = bench.env()["UACFLASH_LOCK_SCOPE"]
    files = lambda: sorted(Path("/run/lock").glob(f"uacflash-{scope}-*.lock"))
    bench.plug(device("A1", "1-1"), device("B2", "1-2"))
    run = bench.start(workdir, "--log", "station.log")
    wait_lines(log, 2, "both units")
    # One unit after another through the same ports: no file piles up.
    for n, serial in enumerate(["C3", "D4", "E5"], start=3):
        bench.plug(device("A1", "1-1"))
        time.sleep(0.3)
        bench.plug(device("A1", "1-1"), device(serial, "1-2"))
        wait_lines(log, n, f"unit {serial}")
    wait_for("the files of the units gone", lambda: len(files()) <= 2, timeout=15)
    status, _, err = stop(run)
    assert status == 0, err
    assert files() == [], "none is held once the station stops"


def test_station_every_line_stands_alone(target, workdir, image, tmp_path):
    bench = Bench(target, tmp_path)
    log = workdir / "station.log"
    bench.plug(device("A1", "1-1", latency_us="2000"), device("B2", "1-2"))
    run = bench.start(workdir, "--log", "station.log", "--station", "line-3", "--tag", "lot=L42",
                      "--tag", "operator=\u5f20\u4e09", "--jobs", "1")
    wait_for("the first unit in its flash", lambda: any(
        e["kind"] == "REQ" and e["req"] == 2 for log_ in (bench.log("A1"), bench.log("B2")) for e in read_log(log_)))
    status, _, err = stop(run)
    assert status == 0, err
    first = log_lines(log)
    # A second run in the same log, the bench empty: its own id, its own count.
    bench.plug()
    run = bench.start(workdir, "--log", "station.log", "--station", "line-3")
    wait_for("the second run's start", lambda: len(log_lines(log)) > len(first))
    status, _, err = stop(run)
    assert status == 0, err
    lines = log_lines(log)
    runs = [line["run"] for line in lines]
    assert len(set(runs)) == 2 and runs[:len(first)] == [first[0]["run"]] * len(first)
    sha = hashlib.sha256(image.data).hexdigest()
    for line in lines:
        assert (line["station"], line["image_sha256"]) == ("line-3", sha), line
        assert line["tool_version"] == lines[0]["tool_version"]
    # 1, 2, 3, ... in the order written, across the interrupt, per run.
    assert [line["seq"] for line in first] == list(range(1, len(first) + 1)), first
    assert [line["seq"] for line in lines[len(first):]] == [1, 2]
    assert all(line["tags"] == {"lot": "L42", "operator": "\u5f20\u4e09"} for line in first)
    assert "tags" not in lines[-1]


@pytest.mark.parametrize("tag, what", [("Lot=1", b"KEY must be"), ("lot", b"KEY must be"),
                                       ("lot=" + "x" * 201, b"longer than 200"), ("lot=a\tb", b"control character")])
def test_station_refuses_a_bad_tag(target, workdir, image, tmp_path, tag, what):
    bench = Bench(target, tmp_path)
    code, err = bench.run_once(workdir, "--tag", tag)
    assert code == 2 and what in err, err


def test_an_image_that_is_not_the_expected_one_is_refused_before_the_driver(target, workdir, image, tmp_path):
    bench = Bench(target, tmp_path)
    bench.plug(device("A1", "1-1"))
    sha = hashlib.sha256(image.data).hexdigest()
    other = "0" * 64
    code, err = bench.run_once(workdir, "--expect-sha256", other)
    assert code == 4, err
    assert sha.encode() in err and other.encode() in err
    exe = bench.argv()[:-4]
    for command in (["check", "fw.img"], ["update", "fw.img", "--json"]):
        r = subprocess.run([*exe, *command, "--expect-sha256", other], cwd=workdir, env=bench.env(),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        assert r.returncode == 4, (command, r.stderr)
        assert sha.encode() in r.stderr
    assert read_log(bench.log("A1")) == [], "the driver was never loaded"
    assert json.loads(r.stdout)["error"]["code"] == "image_not_expected"
    # The right one, in either case: the update runs.
    r = subprocess.run([*exe, "update", "fw.img", "--expect-sha256", sha.upper()], cwd=workdir, env=bench.env(),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr


def report(bench, workdir, *args):
    r = subprocess.run([*bench.argv()[:-4], "report", *args], cwd=workdir, env=bench.env(),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return r.returncode, r.stdout, r.stderr


def test_report_gives_the_lines_numbers_from_several_logs(target, workdir, image, tmp_path):
    bench = Bench(target, tmp_path)
    # Station one: A1 passes, B2 fails, then passes on a replug.
    bench.plug(device("A1", "1-1"), device("B2", "1-2", fail_cmd="2:4:3"))
    run = bench.start(workdir, "--log", "one.log", "--station", "one")
    wait_lines(workdir / "one.log", 2, "both units")
    bench.plug(device("A1", "1-1"))
    time.sleep(0.5)
    bench.plug(device("A1", "1-1"), device("B2", "1-2"))
    wait_lines(workdir / "one.log", 3, "the replugged unit")
    assert stop(run)[0] == 1
    # Station two: C3 passes; its log ends in a torn line and holds a line
    # of another tool's version.
    bench.plug(device("C3", "1-3"))
    run = bench.start(workdir, "--log", "two.log", "--station", "two")
    wait_lines(workdir / "two.log", 1, "C3")
    assert stop(run)[0] == 0
    two = workdir / "two.log"
    older = {"event": "device", "time": "2026-12-01T10:00:00.000Z", "serial": "D4", "outcome": "current",
             "duration_ms": 5, "requests": 2}
    two.write_bytes(two.read_bytes() + json.dumps(older).encode() + b"\n" + b'{"event": "dev')
    lines = len((workdir / "one.log").read_text().splitlines()) + len(two.read_bytes().split(b"\n"))

    status, out, err = report(bench, workdir, "one.log", "two.log", "--json")
    assert status == 1, err
    doc = json.loads(out)
    check_document(doc, "report.schema.json")
    assert (doc["lines"], doc["runs"], doc["stations"]) == (lines, 2, 2), doc
    assert doc["unparsed"] == [{"file": "two.log", "line": lines - len((workdir / "one.log").read_text().splitlines())}]
    assert doc["units"] == 4 and doc["device_lines"] == {"updated": 3, "failed": 1, "current": 1}, doc
    # B2 failed first: three of four passed the first time, all four at last.
    assert (doc["passed"], doc["first_pass_yield"], doc["yield"]) == (4, 0.75, 1.0), doc
    assert doc["failures"]["by_step"] == {"program": 1}, doc
    if not target.wine:
        assert doc["failures"]["by_bus_path"] == {"1-2": 1}, doc
    assert doc["duration_ms"]["max"] >= doc["duration_ms"]["median"] > 0
    assert doc["units_per_hour"] > 0

    status, out, _ = report(bench, workdir, "one.log", "two.log")
    assert status == 1
    text = out.decode().replace("\r\n", "\n")
    assert "first-pass yield 75.0%, yield 100.0%" in text and "two.log:" in text, text
    status, out, _ = report(bench, workdir, "one.log", "--csv")
    assert status == 0
    assert out.startswith(b"\xef\xbb\xbftime,station,run,seq,serial,bus_path,product,")
    rows = out.decode("utf-8-sig").split("\r\n")
    assert len(rows) == 1 + 3 + 1 and rows[-1] == "", rows
    assert rows[1].split(",")[1] == "one"
    assert report(bench, workdir, "one.log", "missing.log")[0] == 2


def metrics_of(path):
    """The metrics file's samples: {name{labels}: value}."""
    samples = {}
    for line in path.read_text().splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            samples[key] = float(value)
    return samples


def test_station_hooks_and_metrics_tell_the_plant(target, workdir, image, tmp_path):
    if target.wine:
        pytest.skip("the hooks here are shell scripts")
    bench = Bench(target, tmp_path)
    log = workdir / "station.log"
    seen = tmp_path / "seen"
    seen.mkdir()
    hooks = {
        "ok": "#!/bin/sh\ncat > \"$0.$UACFLASH_SERIAL.line\"\n"
              "echo \"$UACFLASH_OUTCOME $UACFLASH_SERIAL $UACFLASH_BUS_PATH\" > \"$0.$UACFLASH_SERIAL.env\"\n",
        "fails": "#!/bin/sh\nexit 3\n",
        "hangs": "#!/bin/sh\nexec sleep 30\n",
    }
    for name, text in hooks.items():
        (seen / name).write_text(text)
        (seen / name).chmod(0o755)
    metrics = workdir / "station.prom"
    bench.plug(device("A1", "1-1"), device("B2", "1-2", product="Other Board"))
    run = bench.start(workdir, "--log", "station.log", "--on-result", str(seen / "ok"), "--metrics", str(metrics))
    wait_lines(log, 2, "both units")
    wait_for("both hook lines", lambda: len([x for x in log_lines(log) if x["event"] == "hook"]) >= 2)
    status, _, err = stop(run)
    assert status == 0, err
    lines = log_lines(log)
    by_seq = {line["seq"]: line for line in lines}
    for hook in (x for x in lines if x["event"] == "hook"):
        assert (hook["exit_status"], hook["timed_out"]) == (0, False), hook
        told = by_seq[hook["for_seq"]]
        assert told["event"] == "device" and hook["seq"] > told["seq"]
        # The line as the log has it, on its standard input; the outcome in its environment.
        assert json.loads((seen / f"ok.{told['serial']}.line").read_text()) == told
        assert (seen / f"ok.{told['serial']}.env").read_text().split() == [told["outcome"], told["serial"],
                                                                          told["bus_path"]]
    # What node_exporter's own checker says of it, where test-all fetched it.
    promtool = os.environ.get("UACFLASH_PROMTOOL")
    if promtool:
        checked = subprocess.run([promtool, "check", "metrics"], input=metrics.read_bytes(), capture_output=True)
        assert checked.returncode == 0, checked.stderr
    samples = metrics_of(metrics)
    assert samples['uactool_station_devices_total{outcome="updated"}'] == 1
    assert samples['uactool_station_devices_total{outcome="rejected"}'] == 1
    assert samples["uactool_station_device_duration_seconds_count"] == 2
    assert samples["uactool_station_in_progress"] == 0
    assert samples[f'uactool_station_info{{station="{lines[0]["station"]}",version="{lines[0]["tool_version"]}",'
                   f'image_sha256="{lines[0]["image_sha256"]}"}}'] == 1

    # One that fails, one that runs past its time-out, one that cannot start:
    # each a hook line, none holds up a device or the log.
    for name, expect in (("fails", (3, False)), ("hangs", (None, True)), ("missing", (None, False))):
        fresh = workdir / f"{name}.log"
        bench.plug()
        time.sleep(0.3)
        bench.plug(device("C3", "1-3"))
        run = bench.start(workdir, "--log", fresh.name, "--on-result", str(seen / name), "--on-result-timeout", "1")
        wait_for(f"the {name} hook's line", lambda: any(x["event"] == "hook" for x in log_lines(fresh)), timeout=30)
        status, _, err = stop(run)
        assert status == 0, err
        (hook,) = [x for x in log_lines(fresh) if x["event"] == "hook"]
        assert (hook["exit_status"], hook["timed_out"]) == expect, hook
        assert ("error" in hook) == (name == "missing"), hook
        assert log_lines(fresh)[-1]["event"] == "stop"


def test_station_a_hook_that_cannot_start_is_a_hook_line(target, workdir, image, tmp_path):
    bench = Bench(target, tmp_path)
    log = workdir / "station.log"
    bench.plug(device("A1", "1-1"))
    missing = bench.local(tmp_path / "no-such-hook")
    run = bench.start(workdir, "--log", "station.log", "--on-result", missing)
    wait_for("the hook line", lambda: any(x["event"] == "hook" for x in log_lines(log)))
    status, _, err = stop(run)
    assert status == 0, err
    lines = log_lines(log)
    (hook,) = [x for x in lines if x["event"] == "hook"]
    (unit,) = devices_in(lines)
    assert (hook["for_seq"], hook["exit_status"], hook["timed_out"]) == (unit["seq"], None, False), hook
    assert hook["error"].startswith("cannot start the hook: "), hook
    assert unit["outcome"] == "updated" and lines[-1]["event"] == "stop"


def test_station_refuses_a_bad_image_before_any_device(target, workdir, image, tmp_path):
    bench = Bench(target, tmp_path)
    bench.plug(device("A1", "1-1"))
    (workdir / "fw.img").write_bytes(image.data[:0x4000])
    code, err = bench.run_once(workdir)
    assert code == 4, err
    assert b"inside its code region" in err
    assert read_log(bench.log("A1")) == []


def test_station_full_log_stops_taking_devices_and_exits_1(target, workdir, image, tmp_path):
    if target.wine or not os.path.exists("/dev/full"):
        pytest.skip("a full disk stands in as /dev/full, Linux's")
    bench = Bench(target, tmp_path)
    bench.plug(device("A1", "1-1"))
    code, err = bench.run_once(workdir, "--log", "/dev/full")
    assert code == 1, err
    assert b"cannot be written" in err
    # The lines that the log could not take come on stderr, whole.
    told = [json.loads(line) for line in err.decode().splitlines() if line.startswith("{")]
    assert [t["event"] for t in told][:1] == ["start"]


def test_station_waits_for_a_playing_card_and_takes_several_at_once(target, workdir, image, tmp_path):
    bench = Bench(target, tmp_path)
    log = workdir / "station.log"
    holder = "pipewire (pid 4242)"
    bench.plug(device("A1", "1-1", card_in_use=holder))
    run = bench.start(workdir, "--log", "station.log")
    lines = wait_lines(log, 1, "the playing device's line")
    assert lines[0]["outcome"] == "in_use" and lines[0]["requests"] == 0
    assert holder in lines[0]["reason_detail"], lines[0]
    time.sleep(1.0)
    assert len(devices_in(log_lines(log))) == 1, "one in_use line, however often it is looked at"
    # Its stream closes (no replug); two more come at once.
    bench.plug(device("A1", "1-1"), device("B2", "1-2"), device("C3", "1-3"))
    lines = wait_lines(log, 4, "the devices after the stream closed")
    assert sorted((d["serial"], d["outcome"]) for d in lines[1:]) == [("A1", "updated"), ("B2", "updated"),
                                                                       ("C3", "updated")]
    # A handled device whose card starts playing is still that device: no
    # new line for it when the next plug is looked at.
    bench.plug(device("A1", "1-1", card_in_use=holder), device("B2", "1-2"), device("C3", "1-3"),
               device("D4", "1-4"))
    lines = wait_lines(log, 5, "the fourth device")
    time.sleep(1.0)
    assert [(d["serial"], d["outcome"]) for d in devices_in(log_lines(log))[4:]] == [("D4", "updated")]
    status, _, err = stop(run)
    assert status == 0, err


def test_station_retries_a_unit_whose_lock_another_program_holds(target, workdir, image, tmp_path):
    bench = Bench(target, tmp_path)
    log = workdir / "station.log"
    bench.plug(device("A1", "1-1", latency_us="4000"))
    # Another program's update holds the unit's lock for a while.
    other = subprocess.Popen([*bench.argv()[:-4], "update", "fw.img"], cwd=workdir, env=bench.env(),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_for("the other update's first request",
             lambda: any(e["kind"] == "REQ" for e in read_log(bench.log("A1"))))
    run = bench.start(workdir, "--log", "station.log")
    lines = wait_lines(log, 1, "the held unit's line")
    assert (lines[0]["outcome"], lines[0]["reason"], lines[0]["requests"]) == ("in_use", "busy", 0), lines[0]
    # A lock file names its holder; a Windows mutex does not.
    assert target.wine or "process" in lines[0]["reason_detail"], lines[0]
    assert other.wait(timeout=60) == 0, other.stderr.read()
    # Free again, still plugged in: taken (the simulated unit still reports
    # the time stamp it was configured with, so it is updated again).
    lines = wait_lines(log, 2, "the unit once its lock is free")
    assert lines[1]["outcome"] == "updated", lines[1]
    status, out, err = stop(run)
    assert status == 0, err
    assert out.decode("utf-8").count("in use:") == 1


@pytest.mark.parametrize("args,what", [(["--port=", "--log", "station.log"], b"--port is empty"),
                                      (["--port", "", "--log", "station.log"], b"--port is empty"),
                                      (["--log", ""], b"--log is empty"), (["--log="], b"--log is empty")],
                         ids=["port=", "port", "log", "log="])
def test_station_refuses_an_empty_port_or_log(target, workdir, image, tmp_path, args, what):
    bench = Bench(target, tmp_path)
    bench.plug(device("A1", "1-1"))
    code, err = bench.run_once(workdir, *args)
    assert code == 2 and what in err, err
    assert read_log(bench.log("A1")) == []


def test_station_refuses_an_invalid_lock_scope_at_start(target, workdir, image, tmp_path):
    bench = Bench(target, tmp_path)
    bench.plug(device("A1", "1-1"))
    env = bench.env()
    env["UACFLASH_LOCK_SCOPE"] = "no/scope"
    r = subprocess.run(bench.argv(), cwd=workdir, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert r.returncode == 2 and b"UACFLASH_LOCK_SCOPE" in r.stderr, r.stderr
    assert read_log(bench.log("A1")) == []


def test_station_a_torn_last_line_of_the_log_stays_alone(target, workdir, image, tmp_path):
    bench = Bench(target, tmp_path)
    bench.plug(device("A1", "1-1"))
    # The last run was cut mid-line (a full disk, a kill).
    log = workdir / "station.log"
    log.write_bytes(b'{"event": "start"}\n{"event": "dev')
    run = bench.start(workdir, "--log", "station.log")
    wait_for("the device's line", lambda: log.read_bytes().count(b'"event":"device"') >= 1)
    status, _, err = stop(run)
    assert status == 0, err
    lines = log.read_bytes().split(b"\n")
    assert lines[1] == b'{"event": "dev', "the torn line stays, alone"
    assert [json.loads(line)["event"] for line in lines[2:-1]] == ["start", "device", "stop"]


def test_station_log_is_its_users_alone(target, workdir, image, tmp_path):
    if target.wine:
        pytest.skip("links, owners and modes are POSIX's")
    bench = Bench(target, tmp_path)
    bench.plug(device("A1", "1-1"))
    # A link in a shared folder sends the lines nowhere else.
    elsewhere = tmp_path / "elsewhere.log"
    (workdir / "linked.log").symlink_to(elsewhere)
    code, err = bench.run_once(workdir, "--log", "linked.log")
    assert code == 2 and b"symbolic link" in err, err
    assert not elsewhere.exists()

    run = bench.start(workdir, "--log", "station.log")
    wait_lines(workdir / "station.log", 1, "the device's line")
    status, _, err = stop(run)
    assert status == 0, err
    # The lock is a file only this user can open: no reader can take it.
    assert ((workdir / "station.log.lock").stat().st_mode & 0o777) == 0o600
    fresh = workdir / "fresh.log"
    run = bench.start(workdir, "--log", "fresh.log")
    wait_for("the fresh log's first line", lambda: fresh.exists() and fresh.stat().st_size > 0)
    assert (fresh.stat().st_mode & 0o777) == 0o600
    # Deleted under the station: it takes no new device, and says so.
    fresh.unlink()
    bench.plug(device("A1", "1-1"), device("B2", "1-2"))
    status, _, err = stop(run)
    assert status == 1, err
    assert b"moved or deleted" in err


def test_station_an_unread_stdout_holds_up_no_device(target, workdir, image, tmp_path):
    if target.wine:
        pytest.skip("a pipe's size is set with Linux's F_SETPIPE_SZ")
    import fcntl
    bench = Bench(target, tmp_path)
    units = [device(f"U{i:02d}", f"1-{i + 1}") for i in range(12)]
    bench.plug(*units)
    log = workdir / "station.log"
    r, w = os.pipe()
    fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ: a few lines fill it
    try:
        run = bench.start(workdir, "--json", "--log", "station.log", stdout=w)
        os.close(w)
        # Nobody reads the pipe: every unit is updated and logged all the same.
        lines = wait_lines(log, len(units), "every unit, the pipe full")
        assert sorted(d["outcome"] for d in lines) == ["updated"] * len(units)
    finally:
        os.close(r)
    status, _, err = stop(run)
    assert status == 0, err
    assert log_lines(log)[-1]["event"] == "stop"


def test_station_json_to_a_full_disk_without_a_log_exits_1(target, workdir, image, tmp_path):
    if target.wine or not os.path.exists("/dev/full"):
        pytest.skip("a full disk stands in as /dev/full, Linux's")
    bench = Bench(target, tmp_path)
    bench.plug(device("A1", "1-1"))
    with open("/dev/full", "wb") as full:
        r = subprocess.run(bench.argv("--json"), cwd=workdir, env=bench.env(), stdin=subprocess.DEVNULL,
                           stdout=full, stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 1, r.stderr
    assert b"standard output cannot be written" in r.stderr
    assert b'"event":"stop"' in r.stderr, "the lines come on stderr"


def restart_lines(path):
    return [line for line in log_lines(path) if line["event"] == "restarted"]


@pytest.mark.parametrize("reinstall", [False, True], ids=["once", "reinstall"])
def test_station_a_unit_that_restarts_after_finalize_is_one_plug(target, workdir, image, tmp_path, reinstall):
    bench = Bench(target, tmp_path)
    bench.plug(device("A1", "1-1", restart_after_finalize_ms="1500"))
    log = workdir / "station.log"
    run = bench.start(workdir, "--log", "station.log", *(["--reinstall"] if reinstall else []))
    wait_for("its restarted line", lambda: restart_lines(log), timeout=60)
    time.sleep(2.0)
    lines = devices_in(log_lines(log))
    assert [d["outcome"] for d in lines] == ["updated"], "one device line, never a second install"
    back = restart_lines(log)
    assert len(back) == 1 and back[0]["running_image"] is True and back[0]["firmware_after"] == RUNNING, back
    requests = [e for e in read_log(bench.log("A1")) if e["kind"] == "REQ"]
    assert sum(1 for e in requests if e["req"] == 0) == 1, "finalize once"
    status, out, err = stop(run)
    assert status == 0, err
    assert log_lines(log)[-1]["counts"]["not_running"] == 0


def test_station_a_unit_back_in_other_firmware_fails(target, workdir, image, tmp_path):
    bench = Bench(target, tmp_path)
    bench.plug(device("A1", "1-1", restart_after_finalize_ms="2000"))
    log = workdir / "station.log"
    run = bench.start(workdir, "--log", "station.log")
    wait_lines(log, 1, "the update")
    # Away, it fell back to other firmware: that is what it brings back.
    flash = bytearray(b"\xff" * 0x100000)
    flash[0x10100:0x10120] = b"Jan 01 2027 00:00:00".ljust(32, b"\0")
    (bench.sim / "A1.bin").write_bytes(bytes(flash))
    wait_for("its restarted line", lambda: restart_lines(log), timeout=60)
    back = restart_lines(log)[0]
    assert (back["running_image"], back["firmware_after"]) == (False, "Jan 01 2027 00:00:00"), back
    status, out, err = stop(run)
    assert status == 1, err
    assert log_lines(log)[-1]["counts"]["not_running"] == 1
    assert b"FAIL" in out and b"restarted into other firmware" in out


def test_station_restart_window_0_takes_each_return_as_a_plug(target, workdir, image, tmp_path):
    bench = Bench(target, tmp_path)
    bench.plug(device("A1", "1-1", restart_after_finalize_ms="1000"))
    log = workdir / "station.log"
    run = bench.start(workdir, "--log", "station.log", "--restart-window", "0")
    lines = wait_lines(log, 2, "the second line, as a new plug")
    assert [d["outcome"] for d in lines[:2]] == ["updated", "current"]
    assert restart_lines(log) == []
    status, _, err = stop(run)
    assert status == 0, err
