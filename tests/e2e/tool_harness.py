"""Runs uactool as a user would, against the simulated driver with one or
several devices, and collects what it and each device left behind."""

import dataclasses
import json
import os
import shutil
from pathlib import Path

from harness import RUN_TIMEOUT, _write_config, lock_scope, read_log, run_process, skip_if_system_library
from json_contract import check_output

# Wine starts a process per device for --all; give those room.
TOOL_TIMEOUT = 3 * RUN_TIMEOUT

EXIT_DONE, EXIT_FAILED, EXIT_USAGE, EXIT_NO_DEVICE, EXIT_IMAGE, EXIT_CURRENT = range(6)


@dataclasses.dataclass
class ToolResult:
    status: int
    stdout: bytes
    stderr: bytes
    log: list            # the process-wide calls (enumeration, count, version) of every process
    device_logs: list    # per device: its calls and requests
    flashes: list        # per device: its flash dump, or None

    @property
    def text(self):
        return self.stdout.replace(b"\r\n", b"\n").decode("utf-8")

    @property
    def errors(self):
        return self.stderr.replace(b"\r\n", b"\n").decode("utf-8", errors="replace")

    def json(self):
        return json.loads(self.stdout)

    def driver_calls(self):
        """Everything that reached the driver, in all logs."""
        return self.log + [e for log in self.device_logs for e in log]


def tool_exe(target):
    return target.build / ("uactool.exe" if target.wine else "uactool")


@dataclasses.dataclass
class PreparedTool:
    """A tool run made ready, not yet started."""
    argv: list
    env: dict
    workdir: Path
    simdir: Path
    logs: list       # per device
    flashes: list    # per device


def prepare_tool(target, base, args, devices=None, sim=None, library="sim"):
    """uactool with args in base/"run", made ready.

    devices: one dict of simulator keys per device (each gets its own log
    and flash dump); sim: process-wide keys. library: "sim" or "none"."""
    if library == "none":
        skip_if_system_library(target)
    workdir = base / "run"
    simdir = base / "sim"
    workdir.mkdir(exist_ok=True)
    simdir.mkdir(exist_ok=True)
    devices = devices if devices is not None else [{}]
    local = (lambda p: "Z:" + str(p).replace("/", "\\")) if target.wine else str

    # Process-wide calls: a log per process (the tool and each worker).
    top_log = simdir / "process-%p.log"
    logs = [simdir / f"device{i}.log" for i in range(len(devices))]
    flashes = [simdir / f"flash{i}.bin" for i in range(len(devices))]
    for stale in [*simdir.glob("process-*.log"), *logs, *flashes]:
        if stale.exists():
            stale.unlink()
    config = simdir / "device.conf"
    entries = {"device_count": str(len(devices)), "log": local(top_log)}
    entries.update(sim or {})
    _write_config(config, entries)
    with config.open("a", encoding="utf-8") as out:
        for i, device in enumerate(devices):
            out.write(f"[device {i}]\nflash_out={local(flashes[i])}\n")
            # own_log=False: the device writes to the process-wide log.
            if device.get("own_log", True):
                out.write(f"log={local(logs[i])}\n")
            for key, value in device.items():
                if key == "own_log":
                    continue
                for one in value if isinstance(value, (list, tuple)) else [value]:
                    out.write(f"{key}={one}\n")

    exe = tool_exe(target)
    assert exe.exists(), f"{target.name}: not built: {exe}"
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env["UACFLASH_SIM_CONFIG"] = local(config)
    env["UACFLASH_LOCK_SCOPE"] = lock_scope(config)
    if target.wine:
        env.update(target.env)
        if library != "sim":
            bindir = base / "bin"
            bindir.mkdir(exist_ok=True)
            exe = Path(shutil.copy2(exe, bindir / exe.name))
        argv = ["wine", str(exe), *args]
    else:
        libdir = target.library.parent if library == "sim" else base / "nolib"
        libdir.mkdir(exist_ok=True)
        env["LD_LIBRARY_PATH"] = str(libdir)
        argv = [str(exe), *args]

    return PreparedTool(argv, env, workdir, simdir, logs, flashes)


def collect_tool(prepared, status, out, err):
    # Every document any test gets is held to the contract.
    if "--json" in prepared.argv:
        check_output(out)
    device_logs = [read_log(p) for p in prepared.logs]
    for log in device_logs:
        bad = [e["line"] for e in log if e["kind"] == "CONFIG"]
        assert not bad, f"simulated driver config rejected: {bad}"
    process_logs = sorted(prepared.simdir.glob("process-*.log"))
    return ToolResult(status=status, stdout=out, stderr=err, log=[e for p in process_logs for e in read_log(p)],
                      device_logs=device_logs,
                      flashes=[p.read_bytes() if p.exists() else None for p in prepared.flashes])


def run_tool(target, base, args, devices=None, sim=None, library="sim"):
    """Runs uactool with args in base/"run" (see prepare_tool)."""
    p = prepare_tool(target, base, args, devices=devices, sim=sim, library=library)
    status, out, err = run_process(p.argv, p.workdir, p.env, TOOL_TIMEOUT, f"{target.name}: uactool {args}")
    return collect_tool(p, status, out, err)
