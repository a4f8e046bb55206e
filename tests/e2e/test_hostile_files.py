"""Image files a user might meet by accident or by malice: ones that cannot be
opened, too short, huge and sparse, markers at every offset around block
boundaries, a FIFO. Each run ends with its step's message and exit status;
the image is only ever read."""

import ctypes
import os
import socket
import struct
import threading
import time

import pytest

pytest.register_assert_rewrite("update_support")

from harness import (DEFAULT_PRODUCT, DEFAULT_TIME_STAMP, EXIT_FAIL, EXIT_NO_IMAGE,  # noqa: E402
                     STOP_AFTER_CHECKS, identity_lines, make_image, requests)
from update_support import (MARKER, NO_ECHO, as_text, assert_no_problems, console_text,  # noqa: E402
                            device_sim, flash_region, problem_of, run_many, success_lines, write_image)

BLOCK = 4096
GIB2 = 1 << 31
NO_PRODUCT = "fw didn't match product→_→"
SAME = "fw is the same"
NO_CODE = "find code err→_→"
NO_CODE_END = "find code end err→_→"
OPEN_ERR = "open file err→_→"
NO_FILE = "fw file not exist→_→"
# What an accepted image's run prints after its offsets with STOP_AFTER_CHECKS.
STOPPED = ["start band width test...", NO_ECHO, "init error."]
# An image that ends inside its region is refused before update init.
CUT_SHORT = ["start band width test...", NO_ECHO, "read fw err→_→"]


# ---- the image checks, modelled --------------------------------------------

def model_search(data, start, carry, pattern):
    """File offset of the first occurrence that a block-wise search from
    start finds, or None: 4096-byte blocks, each looked at behind the last
    `carry` bytes of the one before (zeros before the first); a short block
    ends the search unlooked at; a match at window index 0 counts as none."""
    tail = bytes(carry)
    at = start
    while at + BLOCK <= len(data):
        window = tail + data[at:at + BLOCK]
        index = window.find(pattern)
        if index > 0:
            return at - carry + index
        tail = window[len(window) - carry:]
        at += BLOCK
    return None


def model_checks(data, product=DEFAULT_PRODUCT, time_stamp=DEFAULT_TIME_STAMP):
    """(console lines after the identity, accepted) for an image."""
    key = product.encode()[:64]
    if model_search(data, 0, len(key), key) is None:
        return [NO_PRODUCT], False
    stamp = time_stamp.encode().ljust(32, b"\0")
    found = model_search(data, 0, 32, stamp)
    if found is not None and found > 0:
        return [SAME], False
    first = model_search(data, 0, 48, MARKER)
    if first is None or first - 16 <= 0:
        return [NO_CODE], False
    lines = [f"code offset:0x{first - 16:x}"]
    second = model_search(data, first - 16 + 48, 48, MARKER)
    if second is None or second - 16 <= 0:
        return lines + [NO_CODE_END], False
    return lines + [f"code end offset:0x{second - 16 + 0x3FFF:x}"], True


def test_model_follows_the_block_rules():
    # The model's own check, on the cases that the rules spell out.
    block = bytearray(b"\x80" * (3 * BLOCK))
    block[0x40:0x40 + len(DEFAULT_PRODUCT)] = DEFAULT_PRODUCT.encode()
    straddling = 2 * BLOCK - 20
    block[straddling:straddling + 48] = MARKER
    assert model_search(bytes(block), 0, 48, MARKER) == straddling
    assert model_search(bytes(block[:2 * BLOCK + 27]), 0, 48, MARKER) is None
    assert model_search(bytes(block[:BLOCK - 1]), 0, 14, DEFAULT_PRODUCT.encode()) is None
    assert model_search(bytes(block), 0, 14, DEFAULT_PRODUCT.encode()) == 0x40


def assert_device_untouched(r):
    assert [(e["req"], e["sel"]) for e in requests(r)] == [(3, 0), (4, 0)]


def assert_checked_as_modelled(r, data):
    lines, accepted = model_checks(data)
    cut_short = accepted and len(data) < int(lines[-1].split("0x")[1], 16)
    ending = CUT_SHORT if cut_short else STOPPED if accepted else []
    assert console_text(r) == as_text([*identity_lines(), *lines, *ending])
    assert r.status == EXIT_FAIL
    if not accepted:
        assert_device_untouched(r)
    if cut_short:
        assert not [e for e in requests(r) if e["req"] == 2], "an update command was sent"


# ---- files that cannot be opened --------------------------------------------

def make_socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.close()


# How the file is made, and what Wine says of it (Linux: it cannot be opened).
UNOPENABLE = {
    "directory": (lambda path: path.mkdir(), OPEN_ERR),
    # A socket cannot be opened as a file, not even by root.
    "socket": (make_socket, OPEN_ERR),
    # Wine does not list a link that leads nowhere at all.
    "dangling_link": (lambda path: path.symlink_to("nowhere"), NO_FILE),
    "link_loop": (lambda path: path.symlink_to(path.name), NO_FILE),
}


@pytest.mark.parametrize("make, on_wine", UNOPENABLE.values(), ids=UNOPENABLE.keys())
def test_file_that_cannot_be_opened(updater, target, workdir, make, on_wine):
    make(workdir / "fw.img")
    r = updater()
    assert console_text(r) == as_text([*identity_lines(), on_wine if target.wine else OPEN_ERR])
    assert r.status == EXIT_NO_IMAGE
    assert_device_untouched(r)


# A file held open by another Windows program without sharing would be the
# Windows form of this; Wine needs a second program for it, so only the
# permission bits are tried.
@pytest.mark.skipif(os.geteuid() == 0, reason="root reads a file whatever its permission bits say; "
                    "the socket and link cases cover a file that fails to open")
def test_file_without_read_permission(updater, workdir):
    path = workdir / "fw.img"
    write_image(path)
    path.chmod(0)
    r = updater()
    assert console_text(r) == as_text([*identity_lines(), OPEN_ERR])
    assert r.status == EXIT_NO_IMAGE


# ---- short files --------------------------------------------------------------

SHORT = {
    "empty": dict(size=0, product=None),
    "one_byte": dict(size=1, product=None),
    # Everything an image needs, but all in a partial block.
    "block_minus_one": dict(size=BLOCK - 1, markers=(0x100, 0x200)),
    # One full block: its marker is found, the second search meets a short block.
    "one_block": dict(size=BLOCK, markers=(0x100, 0x200)),
}


@pytest.mark.parametrize("layout", SHORT.values(), ids=SHORT.keys())
def test_short_file(updater, workdir, layout):
    path = workdir / "fw.img"
    if layout["size"]:
        make_image(path, **layout)
    else:
        path.write_bytes(b"")
    r = updater(sim=STOP_AFTER_CHECKS)
    assert_checked_as_modelled(r, path.read_bytes())


# ---- markers around block boundaries -----------------------------------------

BOUNDARY_FILES = {
    # The blocks around the marker are full: every offset is found.
    "full_blocks": (2, 0x8000, 0x5010, lambda offset: True),
    # The file ends 100 bytes into the block after the boundary: a marker
    # reaching into that block is not found.
    "last_block_partial": (3, 3 * BLOCK + 100, 3 * BLOCK + 52, lambda offset: offset + 48 <= 3 * BLOCK),
}


@pytest.mark.parametrize("k, size, second, found", BOUNDARY_FILES.values(), ids=BOUNDARY_FILES.keys())
def test_first_marker_around_a_block_boundary(target, tmp_path, k, size, second, found):
    offsets = range(k * BLOCK - 48, k * BLOCK + 2)
    jobs, datas = [], []
    for offset in offsets:
        path = make_image(tmp_path / f"fw{offset}.img", size, markers=(offset, second))
        jobs.append((path, STOP_AFTER_CHECKS))
        datas.append(path.read_bytes())
        lines, _ = model_checks(datas[-1])
        assert lines[0].startswith("code offset") == found(offset), (offset, lines)

    def check(index, r):
        problem = problem_of(assert_checked_as_modelled, r, datas[index])
        return problem and f"first marker at {offsets[index]}: {problem}"

    assert_no_problems(run_many(target, tmp_path / "runs", jobs, check), len(jobs))


# ---- files beyond 2 GiB ------------------------------------------------------

def grow(path, beyond, size=GIB2 + 0x10000):
    """Grows an image, sparsely, past 2 GiB, and writes (offset, bytes) there."""
    with open(path, "r+b") as f:
        f.truncate(size)
        for offset, data in beyond:
            f.seek(offset)
            f.write(data)
    return path


STAMP = DEFAULT_TIME_STAMP.encode().ljust(32, b"\0")
# The device's time stamp at offset 0 ends that search at once (a match at 0
# does not count), so that only the search under test reads the 2 GiB.
QUICK = dict(time_stamp=DEFAULT_TIME_STAMP, time_stamp_at=0)

# Layout of the first 32 KiB, what lies past 2 GiB, how the run ends.
HUGE = {
    "markers_beyond_2gib": (
        dict(markers=(), **QUICK), [(GIB2 + 0x1010, MARKER), (GIB2 + 0x2010, MARKER)], [NO_CODE]),
    "second_marker_beyond_2gib": (
        dict(markers=(0x1010,), **QUICK), [(GIB2 + 0x1010, MARKER)], ["code offset:0x1000", NO_CODE_END]),
    "product_only_beyond_2gib": (
        dict(markers=(0x1010, 0x2010), product=None, **QUICK),
        [(GIB2 + 0x40, DEFAULT_PRODUCT.encode())], [NO_PRODUCT]),
}


def test_file_larger_than_2gib(target, tmp_path):
    # Offsets are signed 32-bit: nothing past 2 GiB can be found. A region
    # early in such a file updates as usual, and the device's own time stamp
    # past 2 GiB does not make it "the same firmware".
    names, jobs, ends = [], [], []
    for name, (layout, beyond, lines) in HUGE.items():
        path = make_image(tmp_path / f"{name}.img", 0x8000, **layout)
        names.append(name)
        jobs.append((grow(path, beyond), {}))
        ends.append(lines)
    early = tmp_path / "region_early.img"
    layout = write_image(early, 0x1010, 0x2031)
    grow(early, [(GIB2 + 0x100, STAMP), (GIB2 + 0x1000, os.urandom(0x8000))])
    names.append("region_early")
    jobs.append((early, device_sim()))

    def rejected(r, lines):
        assert console_text(r) == as_text([*identity_lines(), *lines])
        assert r.status == EXIT_FAIL
        assert_device_untouched(r)

    def updated(r):
        assert console_text(r) == as_text(success_lines(layout))
        assert r.status == 0
        assert flash_region(r, layout.length) == layout.region

    def check(index, r):
        problem = problem_of(rejected, r, ends[index]) if index < len(ends) else problem_of(updated, r)
        return problem and f"{names[index]}: {problem}"

    assert_no_problems(run_many(target, tmp_path / "runs", jobs, check), len(jobs))


# ---- a FIFO ------------------------------------------------------------------

# Long enough for any run that does not wait on the FIFO.
FIFO_PATIENCE = 10


def release_reader(fifo, thread):
    """Opens the FIFO for writing and closes it, once a reader waits on it:
    the reader then sees an empty stream."""
    while thread.is_alive():
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            return
        except OSError:
            time.sleep(0.05)


def test_fifo_named_img_does_not_stall_the_run(updater, workdir):
    fifo = workdir / "fw.img"
    os.mkfifo(fifo)
    outcome = {}
    thread = threading.Thread(target=lambda: outcome.update(result=updater()))
    thread.start()
    thread.join(FIFO_PATIENCE)
    stalled = thread.is_alive()
    if stalled:
        release_reader(fifo, thread)
    thread.join()
    assert not stalled, ("bug: the updater waits forever opening a FIFO named fw.img "
                         "that nobody writes to (it must not block on a special file)")
    r = outcome["result"]
    # Rejected as unopenable, or read as an empty stream.
    assert (console_text(r), r.status) in [
        (as_text([*identity_lines(), OPEN_ERR]), EXIT_NO_IMAGE),
        (as_text([*identity_lines(), NO_PRODUCT]), EXIT_FAIL)]


# ---- read only ----------------------------------------------------------------

IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE, IN_CLOSE_NOWRITE, IN_OPEN = 0x2, 0x4, 0x8, 0x10, 0x20


def watch(path):
    """An inotify descriptor watching path's opens, closes and changes."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    assert fd >= 0, os.strerror(ctypes.get_errno())
    mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_OPEN
    assert libc.inotify_add_watch(fd, os.fsencode(path), mask) >= 0, os.strerror(ctypes.get_errno())
    return fd


def events(fd):
    masks = []
    while True:
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return masks
        at = 0
        while at < len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, at)
            masks.append(mask)
            at += 16 + length


def test_image_is_only_read(updater, workdir):
    path = workdir / "fw.img"
    layout = write_image(path)
    path.chmod(0o444)
    before = path.stat()
    fd = watch(path)
    try:
        r = updater(sim=device_sim())
        seen = events(fd)
        # Under Wine the server may close its handle a moment after the
        # process has gone.
        deadline = time.monotonic() + 5
        while (sum(m & IN_OPEN != 0 for m in seen) > sum(m & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) != 0 for m in seen)
               and time.monotonic() < deadline):
            time.sleep(0.1)
            seen += events(fd)
    finally:
        os.close(fd)
    assert r.status == 0, "a read-only image must update"
    assert any(m & IN_OPEN for m in seen), "the watch saw no open"
    assert not [m for m in seen if m & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)], "the image was opened for writing"
    after = path.stat()
    assert (after.st_mtime_ns, after.st_ctime_ns, after.st_size) == \
        (before.st_mtime_ns, before.st_ctime_ns, before.st_size)
    assert path.read_bytes() == layout.data
    assert flash_region(r, layout.length) == layout.region
