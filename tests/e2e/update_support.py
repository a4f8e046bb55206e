"""Shared pieces of the whole-update tests: image layouts, the expected run,
naming each request of a run's log, and many runs side by side.
"""

import dataclasses
import os
import re
import shutil
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from harness import (BUILD_STAMP, CODE_END_TAIL, encode, identity_lines, make_image, region_lines,
                     requests, run_updater)

FLASH_BASE = 0x10000
CHUNK = 64
PAGE = 4096
ERASE_BLOCK = 0x10000
# Smaller than the simulator's default, so that a run's flash dump stays
# small; still holds every block the tests' regions erase.
FLASH_SIZE = 0x100000
ERASED = 0xFF

INJECTED = 0xE0005103  # the simulator's status for an injected fault
REJECTED = 0xE0005001  # a request the device rejects (no echo function)

MARKER = b"Rockchip".ljust(32, b"\0") + b"RKnano SDK 1.0".ljust(16, b"\0")

SUCCESS_TAIL = ["start band width test...", "band width test ok.", "before program",
                "start program...", "program success. ^_^", "read back to verify...",
                "program verify ok ^_^"]
NO_ECHO = "not support band width test."
STOP_PLAYBACK = "please stop playback before update fw→_→"
UPDATE_ERR = "update err→_→"
READ_BACK_ERR = "sauac_dev_read_fw err" "read back err→_→"  # one console line


@dataclasses.dataclass
class Layout:
    data: bytes          # the whole image file
    first: int           # marker offsets
    second: int

    @property
    def code_offset(self):
        return self.first - 16

    @property
    def code_end(self):
        return self.second - 16 + CODE_END_TAIL

    @property
    def length(self):
        return self.code_end - self.code_offset

    @property
    def region(self):
        return self.data[self.code_offset:self.code_end]

    @property
    def pages(self):
        return -(-self.length // PAGE)

    def chunk(self, index):
        """The image bytes of the index-th 64-byte chunk (1-based) from the
        region's start; the last one may run past the region's end."""
        start = self.code_offset + (index - 1) * CHUNK
        return self.data[start:start + CHUNK]


def write_image(path, first=0x1010, second=0x2010, size=None, **layout):
    """An image with markers at first and second; by default it holds every
    page the programming pass sends. The region is distance + 16383 bytes."""
    if size is None:
        size = first - 16 + (second - first + CODE_END_TAIL + PAGE - 1) // PAGE * PAGE
    make_image(path, size, markers=(first, second), **layout)
    return Layout(Path(path).read_bytes(), first, second)


def success_lines(layout):
    return [*identity_lines(), *region_lines(layout.first, layout.second), *SUCCESS_TAIL]


def lines_through(layout, last, *messages):
    """The success run's lines up to and including `last`, then messages."""
    lines = success_lines(layout)
    return lines[:lines.index(last) + 1] + list(messages)


def flash_region(result, length):
    return result.flash[FLASH_BASE:FLASH_BASE + length]


def device_sim(**entries):
    """Simulator settings with the small flash, plus the test's own."""
    sim = {"flash_size": hex(FLASH_SIZE)}
    sim.update({key: str(value) for key, value in entries.items()})
    return sim


def sim_path(target, path):
    # Windows programs see the Unix root as drive Z:.
    return "Z:" + str(path).replace("/", "\\") if target.wine else str(path)


# ---- console --------------------------------------------------------------

def console_text(result):
    """The stdout after the build stamp; the run must have paused at its end."""
    assert result.paused, f"no pause prompt at the end: {result.raw_stdout[-200:]!r}"
    stamp = BUILD_STAMP.match(result.stdout)
    assert stamp, f"no build stamp first: {result.stdout[:80]!r}"
    return result.stdout[stamp.end():]


def as_text(lines):
    return b"".join(encode(line) + b"\n" for line in lines)


def stdout_after(result, lines):
    """The stdout bytes that follow the build stamp and these lines, which
    must come first."""
    rest = console_text(result)
    want = as_text(lines)
    assert rest[:len(want)] == want, f"{rest[:len(want)]!r} != {want!r}"
    return rest[len(want):]


# ---- naming a run's requests -------------------------------------------------

_COMMANDS = {
    ("Get", 3, 0): "product", ("Get", 4, 0): "time_stamp",
    ("Set", 6, 1): "echo_write", ("Get", 6, 2): "echo_read",
    ("Set", 2, 1): "init", ("Set", 2, 3): "erase", ("Set", 2, 4): "write",
    ("Set", 2, 5): "commit", ("Set", 2, 6): "load", ("Get", 2, 7): "read_back",
    ("Set", 2, 8): "update_exit", ("Set", 0, 255): "finalize",
}
# The set-address request belongs to the command that follows it.
_ADDRESSED = {3: "erase_address", 5: "commit_address", 6: "load_address"}
# The status reads of a run, in their order.
_STATUS_READS = ["init_status", "feed_back", "finish"]

CHUNK_STEPS = {"echo_write", "echo_read", "write", "read_back"}
# Chunk steps with a page command between every 64 chunks.
PAGED_STEPS = {"write", "read_back"}


def signature(entry):
    return (entry["dir"], entry["req"], entry["sel"], entry["ch"], entry["len"])


def name_steps(reqs):
    """[(step, ordinal)] for a run's requests: what each one is, and how many
    requests of that step came before it, plus one."""
    named = []
    seen = {}
    for i, e in enumerate(reqs):
        key = (e["dir"], e["req"], e["sel"])
        if key == ("Set", 2, 2):
            # A failed one is the last request: its command is not known.
            step = _ADDRESSED[reqs[i + 1]["sel"]] if i + 1 < len(reqs) else "address"
        elif key == ("Get", 2, 9):
            count = seen.get("status", 0)
            step = _STATUS_READS[count] if count < len(_STATUS_READS) else "status"
            seen["status"] = count + 1
        else:
            step = _COMMANDS[key]
        seen[step] = seen.get(step, 0) + 1
        named.append((step, seen[step]))
    return named


def expected_requests(layout):
    """(step, length, address) of every request of a successful run, from the
    protocol: echo pairs over the region, init and its status, the erases,
    the chunks with a commit after each page (an incomplete last page
    committed at the next page address), two status reads, the read-back with
    a page load before chunks 1, 65, 129, ..., update exit and finalize.
    address is the set-address value, None for other requests."""
    data, start, length = layout.data, layout.code_offset, layout.length

    def chunks(limit):
        sizes = []
        pos = start
        while pos < limit and pos < len(data):
            sizes.append(min(CHUNK, len(data) - pos))
            pos += sizes[-1]
        return sizes

    region_chunks = chunks(start + length)
    rows = [("product", 255, None), ("time_stamp", 32, None)]
    for n in region_chunks:
        rows += [("echo_write", n, None), ("echo_read", n, None)]
    rows += [("init", 0, None), ("init_status", 1, None)]
    for i in range(-(-length // ERASE_BLOCK) + 2):
        rows += [("erase_address", 4, FLASH_BASE + i * ERASE_BLOCK), ("erase", 0, None)]
    written = 0
    for n in chunks(start + layout.pages * PAGE):
        rows.append(("write", n, None))
        written += n
        if written % PAGE == 0:
            rows += [("commit_address", 4, FLASH_BASE + written - PAGE), ("commit", 0, None)]
    if written % PAGE:
        rows += [("commit_address", 4, FLASH_BASE + written // PAGE * PAGE), ("commit", 0, None)]
    rows += [("feed_back", 1, None), ("finish", 1, None)]
    for k, n in enumerate(region_chunks):
        if k % (PAGE // CHUNK) == 0:
            rows += [("load_address", 4, FLASH_BASE + k * CHUNK), ("load", 0, None)]
        rows.append(("read_back", n, None))
    rows += [("update_exit", 0, None), ("finalize", 0, None)]
    return rows


def observed_requests(result):
    """The run's requests in the shape of expected_requests."""
    reqs = requests(result)
    rows = []
    for (step, _), e in zip(name_steps(reqs), reqs):
        address = int.from_bytes(e["data"], "little") if step.endswith("_address") else None
        rows.append((step, e["len"], address))
    return rows


# ---- hex dump ---------------------------------------------------------------

DUMP_HEADER = b" ADDRESS  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 0123456789ABCDEF\n"
DUMP_RULE = b"========= ----------------------------------------------- ----------------\n"


def dump_pattern(data):
    """Regex of a dump of data; each line's address is a group, as the
    column shows a buffer's address in memory."""
    parts = [re.escape(DUMP_HEADER + DUMP_RULE)]
    for at in range(0, len(data), 16):
        line = data[at:at + 16]
        hexes = "".join(f"{b:02X} " for b in line) + "   " * (16 - len(line))
        chars = bytes(b if 0x20 <= b <= 0x7F else ord(".") for b in line)
        parts.append(rb"([0-9A-F]{8})  " + re.escape(hexes.encode() + chars + b"\n"))
    parts.append(b"\n")
    return b"".join(parts)


def mismatch_pattern(image_chunk, read_back):
    """Regex of what follows the code-size line: both dumps."""
    return re.compile(dump_pattern(image_chunk) + re.escape(b"\n---------\n")
                      + dump_pattern(read_back) + rb"\Z")


def assert_dump_addresses(match, lines_per_dump):
    """Each dump's addresses step by 16 from its buffer's; two buffers."""
    numbers = [int(g, 16) for g in match.groups()]
    first, second = numbers[:lines_per_dump], numbers[lines_per_dump:]
    for column in (first, second):
        assert column == [column[0] + 16 * i for i in range(len(column))]
    assert first[0] != second[0], "both dumps show the same buffer"


# ---- many runs --------------------------------------------------------------

def workers(target):
    # Wine runs wait on the wineserver more than on the CPU; more than four
    # side by side gain nothing.
    return min(4 if target.wine else 8, os.cpu_count() or 1)


def run_many(target, base, jobs, check):
    """Runs the updater once per (image, sim) job, side by side, each in its
    own folder holding the image as fw.img, and calls check(index, result),
    which returns a problem text or None. A passing run's folder is removed.
    Returns the problems, in the order of the jobs."""
    def one(index):
        image, sim = jobs[index]
        folder = base / f"run{index}"
        (folder / "run").mkdir(parents=True)
        os.link(image, folder / "run" / "fw.img")
        result = run_updater(target, folder, sim=sim)
        problem = check(index, result)
        if problem is None:
            shutil.rmtree(folder)
        return problem

    with ThreadPoolExecutor(workers(target)) as pool:
        found = list(pool.map(one, range(len(jobs))))
    return [p for p in found if p is not None]


def problem_of(check, *args):
    """check(*args)'s assertion text, or None when it passes."""
    try:
        check(*args)
    except AssertionError as e:
        return str(e) or repr(e)
    return None


def assert_no_problems(problems, total):
    shown = "\n".join(problems[:10])
    assert not problems, f"{len(problems)} of {total} runs wrong; the first:\n{shown}"


def sweep_positions(target, names):
    """Request positions to sweep: every one natively. A run under Wine costs
    many times as much, so there, of the chunk requests of each pass, only
    the first two and the last two are kept, and for the flash passes the two
    on each side of every page boundary: the others repeat the one before."""
    if not target.wine:
        return list(range(1, len(names) + 1))
    counts = {}
    for step, _ in names:
        counts[step] = counts.get(step, 0) + 1
    return [n for n, (step, k) in enumerate(names, 1)
            if step not in CHUNK_STEPS or k <= 2 or k >= counts[step] - 1
            or (step in PAGED_STEPS and k % 64 in (0, 1))]
