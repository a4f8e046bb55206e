"""Choosing the image in the current directory and checking it against the device."""

import pytest

from harness import (DEFAULT_TIME_STAMP, EXIT_FAIL, EXIT_NO_IMAGE, STOP_AFTER_CHECKS,
                     assert_stdout, identity_lines, make_image, region_lines, requests)

BLOCK = 4096

NO_IMAGE = "fw file not exist→_→"
NO_PRODUCT = "fw didn't match product→_→"
SAME = "fw is the same"
NO_CODE = "find code err→_→"
NO_CODE_END = "find code end err→_→"


def valid_image(path, **layout):
    """Markers at 0x1010 and 0x2010 (region 0x1000..0x5fff) unless given."""
    layout.setdefault("size", 0x8000)
    layout.setdefault("markers", (0x1010, 0x2010))
    return make_image(path, **layout)


def assert_device_untouched(r):
    # The checks read only the identity; no update command is sent.
    assert [(e["req"], e["sel"]) for e in requests(r)] == [(3, 0), (4, 0)]


@pytest.mark.parametrize("names", [[], ["A.IMG"], ["fw.Img", "image.bin", "im"]],
                         ids=["empty", "upper_case", "no_suffix"])
def test_no_matching_entry(updater, workdir, names):
    for name in names:
        valid_image(workdir / name)
    r = updater()
    assert_stdout(r, *identity_lines(), NO_IMAGE)
    assert r.status == EXIT_NO_IMAGE
    assert_device_untouched(r)


@pytest.mark.parametrize("name", ["fwimg", "img", "x.img"])
def test_name_ending_in_img_is_chosen(updater, workdir, name):
    valid_image(workdir / name)
    (workdir / "notes.txt").write_bytes(b"not an image")
    r = updater(sim=STOP_AFTER_CHECKS)
    assert_stdout(r, *identity_lines(), *region_lines(0x1010, 0x2010), prefix=True)


def test_directory_named_img_fails_to_open(updater, workdir):
    (workdir / "x.img").mkdir()
    r = updater()
    assert_stdout(r, *identity_lines(), "open file err→_→")
    assert r.status == EXIT_NO_IMAGE
    assert_device_untouched(r)


# Image layouts that the checks reject, and the message that ends the run.
REJECTED = {
    "no_product": (dict(product=None), [NO_PRODUCT]),
    "shorter_than_a_block": (dict(size=BLOCK - 1, markers=(), product_at=0x40), [NO_PRODUCT]),
    "product_only_in_partial_block": (
        dict(size=3 * BLOCK + 100, product_at=3 * BLOCK + 10), [NO_PRODUCT]),
    "same_firmware": (dict(time_stamp=DEFAULT_TIME_STAMP, time_stamp_at=0x300), [SAME]),
    "same_firmware_straddling": (
        dict(time_stamp=DEFAULT_TIME_STAMP, time_stamp_at=3 * BLOCK - 10), [SAME]),
    "no_marker": (dict(markers=()), [NO_CODE]),
    "first_marker_at_16": (dict(markers=(16, 0x2010)), [NO_CODE]),
    "single_marker": (dict(markers=(0x1010,)), ["code offset:0x1000", NO_CODE_END]),
    "second_marker_in_partial_block": (
        dict(size=3 * BLOCK + 100, markers=(0x1010, 3 * BLOCK + 20)), ["code offset:0x1000", NO_CODE_END]),
}


@pytest.mark.parametrize("layout, messages", REJECTED.values(), ids=REJECTED.keys())
def test_rejected_image(updater, workdir, layout, messages):
    valid_image(workdir / "fw.img", **layout)
    r = updater()
    assert_stdout(r, *identity_lines(), *messages)
    assert r.status == EXIT_FAIL
    assert_device_untouched(r)


# Accepted layouts and the region printed for them.
ACCEPTED = {
    "product_at_offset_0": (dict(product_at=0), (0x1010, 0x2010)),
    "product_straddling_blocks": (dict(product_at=BLOCK - 5), (0x1010, 0x2010)),
    "time_stamp_at_offset_0": (dict(time_stamp=DEFAULT_TIME_STAMP, time_stamp_at=0), (0x1010, 0x2010)),
    "marker_straddling_blocks": (dict(markers=(2 * BLOCK - 20, 0x3010)), (2 * BLOCK - 20, 0x3010)),
    # Blocks of the second search count from 32 bytes into the first marker.
    "region_past_file_end": (dict(size=0x3000, markers=(0x1010, 0x1800)), (0x1010, 0x1800)),
    "first_marker_at_4112": (dict(markers=(BLOCK + 16, 0x5A50)), (BLOCK + 16, 0x5A50)),
    "adjacent_markers": (dict(markers=(0x1010, 0x1040)), (0x1010, 0x1040)),
}


@pytest.mark.parametrize("layout, markers", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_image(updater, workdir, layout, markers):
    valid_image(workdir / "fw.img", **layout)
    r = updater(sim=STOP_AFTER_CHECKS)
    assert_stdout(r, *identity_lines(), *region_lines(*markers), prefix=True)


def test_product_key_is_its_first_64_bytes(updater, workdir):
    # The device names itself with 100 bytes; the image holds only 64.
    product = "".join(chr(ord("A") + i % 26) for i in range(100))
    valid_image(workdir / "fw.img", product=product[:64])
    r = updater(sim={"product": product, **STOP_AFTER_CHECKS})
    assert_stdout(r, *identity_lines(product=product), *region_lines(0x1010, 0x2010), prefix=True)


def test_time_stamp_is_matched_as_all_32_bytes(updater, workdir):
    # Same text up to the NUL, but the device's field differs after it.
    field = DEFAULT_TIME_STAMP.encode().ljust(31, b"\0") + b"X"
    valid_image(workdir / "fw.img", time_stamp=DEFAULT_TIME_STAMP, time_stamp_at=0x300)
    r = updater(sim={"time_stamp_hex": field.hex(), **STOP_AFTER_CHECKS})
    assert_stdout(r, *identity_lines(), *region_lines(0x1010, 0x2010), prefix=True)
