"""The whole update against the simulated device: the success path and the
end of every step that can fail, through the console, the exit status, the
request log and the final flash."""

import pytest

import harness

pytest.register_assert_rewrite("update_support")

from harness import EXIT_FAIL, assert_one_status_report, assert_stdout, identity_lines, region_lines, requests  # noqa: E402
from update_support import (ERASE_BLOCK, ERASED, FLASH_BASE, FLASH_SIZE, NO_ECHO, PAGE,  # noqa: E402
                            READ_BACK_ERR, REJECTED, STOP_PLAYBACK, UPDATE_ERR, assert_dump_addresses,
                            device_sim, expected_requests, flash_region, lines_through,
                            mismatch_pattern, name_steps, observed_requests, stdout_after,
                            success_lines, write_image)

# Region 0x1000..0x601f: 20512 bytes, five pages and 32 bytes, so the last
# 64-byte chunk runs 32 bytes past the region's end (chunk 321).
FIRST, SECOND = 0x1010, 0x2031
LAST_CHUNK = 321


@pytest.fixture
def image(workdir):
    return write_image(workdir / "fw.img", FIRST, SECOND)


def steps(result):
    return [step for step, _ in name_steps(requests(result))]


def last_step(result):
    return steps(result)[-1]


def assert_nothing_erased(result):
    assert "erase" not in steps(result)
    assert result.flash == bytes([ERASED]) * FLASH_SIZE


def assert_flashed(result, layout, written):
    """flash at 0x10000 holds the image's bytes from the region's start for
    `written` bytes; the rest of the flash is as erased."""
    start = layout.code_offset
    assert flash_region(result, written) == layout.data[start:start + written]
    assert result.flash[:FLASH_BASE] == bytes([ERASED]) * FLASH_BASE, "boot area touched"
    assert set(result.flash[FLASH_BASE + written:]) == {ERASED}


def test_successful_update(updater, image):
    r = updater(sim=device_sim())
    assert_stdout(r, *success_lines(image))
    assert r.status == 0
    # The padding sent past the region's end, up to the page boundary, is
    # the image's own bytes there.
    assert image.length % PAGE and image.pages == 6
    assert_flashed(r, image, image.pages * PAGE)
    assert observed_requests(r) == expected_requests(image)
    assert {(e["entity"], e["timeout"], e["status"]) for e in requests(r)} == {(0xFF, 0, 0)}
    # The closing commands come last, in this order.
    tail = [(e["kind"], e.get("req"), e.get("sel"), e.get("name")) for e in r.log[-3:]]
    assert tail == [("REQ", 2, 8, None), ("REQ", 0, 255, None), ("CALL", None, None, "CloseDevice")]


def test_region_one_byte_into_a_page(updater, workdir):
    # Two markers lie at least 48 bytes apart, so no region is shorter than
    # 16431 bytes: 5 pages + 1 byte stands in for 4 pages + 1 byte.
    layout = write_image(workdir / "fw.img", FIRST, FIRST + 5 * PAGE + 1 - 0x3FFF)
    assert layout.length == 5 * PAGE + 1
    r = updater(sim=device_sim())
    assert r.status == 0
    rows = observed_requests(r)
    writes = [n for step, n, _ in rows if step == "write"]
    commits = [a for step, _, a in rows if step == "commit_address"]
    # 321 chunks cover the region, 63 more reach the page boundary.
    assert writes == [64] * 384
    assert commits == [FLASH_BASE + k * PAGE for k in range(6)]
    assert [n for step, n, _ in rows if step == "read_back"] == [64] * 321
    assert_flashed(r, layout, 6 * PAGE)


def test_image_ending_inside_the_last_page(updater, workdir):
    # The file ends exactly at the region's end, 32 bytes into its sixth page:
    # that page is committed incomplete, without an empty chunk.
    layout = write_image(workdir / "fw.img", FIRST, SECOND, size=0x2021 + 0x3FFF)
    assert len(layout.data) == layout.code_end
    r = updater(sim=device_sim())
    assert_stdout(r, *success_lines(layout))
    assert r.status == 0
    rows = observed_requests(r)
    assert rows == expected_requests(layout)
    assert 0 not in [n for step, n, _ in rows if step == "write"]
    assert [a for step, _, a in rows if step == "commit_address"][-1] == FLASH_BASE + 5 * PAGE
    assert_flashed(r, layout, layout.length)


@pytest.mark.parametrize("length, erases", [(0x10000, 3), (0x10001, 4)])
def test_erase_count(updater, workdir, length, erases):
    layout = write_image(workdir / "fw.img", FIRST, FIRST + length - 0x3FFF)
    assert layout.length == length
    # No echo, and the first chunk fails: the run ends right after the erases.
    r = updater(sim=device_sim(reject_echo=1, fail_cmd="2:4:1"))
    rows = observed_requests(r)
    assert [a for step, _, a in rows if step == "erase_address"] == \
        [FLASH_BASE + i * ERASE_BLOCK for i in range(erases)]
    assert [step for step, _, _ in rows].count("erase") == erases
    assert r.stdout.endswith(b"sauac_dev_write_buf err\nfw program error\n")


def test_echo_rejected_update_goes_on(updater, image):
    r = updater(sim=device_sim(reject_echo=1))
    tail = [NO_ECHO if line == "band width test ok." else line for line in success_lines(image)]
    assert_stdout(r, *tail)
    assert r.status == 0
    assert_flashed(r, image, image.pages * PAGE)
    # The first echo request fails, and the update starts right after it.
    reqs = requests(r)
    assert steps(r)[2:4] == ["echo_write", "init"]
    assert reqs[2]["status"] == REJECTED


@pytest.mark.parametrize("chunk", [1, LAST_CHUNK])
def test_echo_corrupted_stops_before_the_update(updater, image, chunk):
    r = updater(sim=device_sim(corrupt_echo=chunk))
    assert_stdout(r, *lines_through(image, "start band width test...", "band width test failed", STOP_PLAYBACK))
    assert r.status == EXIT_FAIL
    assert name_steps(requests(r))[-1] == ("echo_read", chunk)
    assert_nothing_erased(r)


@pytest.mark.parametrize("byte, status", [(3, 3), (0x80, 128)])
def test_status_after_init_not_zero(updater, image, byte, status):
    r = updater(sim=device_sim(status=byte))
    assert_stdout(r, *lines_through(image, "band width test ok.", UPDATE_ERR))
    assert r.status == status
    assert last_step(r) == "init_status"
    assert_nothing_erased(r)


INIT_FAILURES = {
    "init": ("2:1:1", ["init error."]),
    "status_read": ("2:9:1", ["read status err", "init error."]),
}


@pytest.mark.parametrize("echo", ["ok", "rejected"])
@pytest.mark.parametrize("step", INIT_FAILURES)
def test_init_failure_exits_minus_one(updater, image, step, echo):
    # Not the band-width result (0 or 1): that would pass for a success.
    fault, messages = INIT_FAILURES[step]
    sim = device_sim(fail_cmd=fault, **({"reject_echo": 1} if echo == "rejected" else {}))
    r = updater(sim=sim)
    band = "band width test ok." if echo == "ok" else NO_ECHO
    assert_stdout(r, *identity_lines(), *region_lines(FIRST, SECOND), "start band width test...", band, *messages)
    assert r.status == EXIT_FAIL
    assert last_step(r) == {"init": "init", "status_read": "init_status"}[step]
    assert_one_status_report(r)
    assert_nothing_erased(r)


@pytest.mark.parametrize("status_bytes, message, step", [
    ("0,5", UPDATE_ERR, "feed_back"),
    ("0,0,0xFE", "program finish err →_→ret:-2", "finish"),
])
def test_programming_result_bytes(updater, image, status_bytes, message, step):
    r = updater(sim=device_sim(status=status_bytes))
    assert_stdout(r, *lines_through(image, "start program...", message))
    assert r.status == EXIT_FAIL
    assert last_step(r) == step
    # Every page was written; nothing was read back.
    assert steps(r).count("commit") == image.pages
    assert_flashed(r, image, image.pages * PAGE)


@pytest.mark.parametrize("failing", [1, 3])
def test_failing_erase_stops_before_any_write(updater, image, failing):
    r = updater(sim=device_sim(fail_cmd=f"2:3:{failing}"))
    assert_stdout(r, *lines_through(image, "start program...", "sauac_dev_erase err"))
    assert r.status == EXIT_FAIL
    assert name_steps(requests(r))[-1] == ("erase", failing)
    assert r.flash == bytes([ERASED]) * FLASH_SIZE


@pytest.mark.parametrize("chunk, offset, code_size", [
    (1, 0, 20512 - 64),
    # The byte compared here lies past the region's end.
    (LAST_CHUNK, 63, -32),
])
def test_verification_mismatch(updater, image, chunk, offset, code_size):
    r = updater(sim=device_sim(corrupt_readback=f"{chunk}:{offset}"))
    lines = lines_through(image, "read back to verify...", f"verify index:{chunk}",
                          f"verify err→_→ code_size:{code_size}")
    sent = image.chunk(chunk)
    back = bytearray(sent)
    back[offset] ^= 0x01
    match = mismatch_pattern(sent, bytes(back)).match(stdout_after(r, lines))
    assert match, f"dumps differ: {stdout_after(r, lines)!r}"
    assert_dump_addresses(match, 4)
    assert r.status == EXIT_FAIL
    assert name_steps(requests(r))[-1] == ("read_back", chunk)


def test_failing_read_back(updater, image):
    r = updater(sim=device_sim(fail_cmd="2:7:2"))
    assert_stdout(r, *lines_through(image, "read back to verify...", READ_BACK_ERR))
    assert r.status == EXIT_FAIL
    assert name_steps(requests(r))[-1] == ("read_back", 2)
    assert_one_status_report(r)


@pytest.mark.parametrize("argument, text", [("--help", b"Usage: uacflash"), ("-h", b"Usage: uacflash"),
                                            ("/?", b"Usage: uacflash"), ("--version", b"uacflash 1."),
                                            ("-V", b"uacflash 1.")])
def test_asking_for_help_or_the_version_touches_no_device(target, tmp_path, image, argument, text):
    p = harness.prepare_updater(target, tmp_path, sim=device_sim())
    status, out, err = harness.run_process([*p.argv, argument], p.workdir, p.env, 60, f"uacflash {argument}")
    assert status == 0, err
    assert out.replace(b"\r\n", b"\n").startswith(text), out
    if argument in ("--help", "-h", "/?"):
        assert b"uactool" in out
    # The driver was never loaded: the simulator logged nothing, wrote no flash.
    assert not p.log_path.exists() and not p.flash_path.exists()
