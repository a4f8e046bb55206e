"""An update cut short, then run again: the second run completes it.

This holds because of what the device does, not because of anything the
updater keeps: nothing is remembered between runs. It relies on the device
  - still answering the updater's commands after a cut-short update: its boot
    code lies below 0x10000, which the updater never erases or writes, so it
    still runs and can enter update mode again;
  - erasing whatever a block holds, so that the next run's erase clears a
    half-written region (a program step alone can only clear bits).
The second run erases again before it writes, so whatever the first left
behind does not matter.
"""

import os

import pytest

pytest.register_assert_rewrite("update_support")

from harness import EXIT_FAIL, assert_stdout, run_updater  # noqa: E402
from update_support import (ERASED, FLASH_BASE, PAGE, device_sim, flash_region, sim_path,  # noqa: E402
                            success_lines, write_image)

FIRST, SECOND = 0x1010, 0x2031

# Where the first run is cut short (the Nth request of that command fails).
INTERRUPTIONS = {
    "after_the_erase": "2:4:1",         # the first chunk
    "inside_a_page": "2:4:100",         # a chunk of the second page
    "at_a_commit": "2:5:3",             # two pages programmed
    "during_verification": "2:7:70",    # all programmed, read back in part
}


@pytest.mark.parametrize("fault", INTERRUPTIONS.values(), ids=INTERRUPTIONS.keys())
def test_second_run_completes_an_interrupted_update(target, tmp_path, fault):
    image = tmp_path / "fw.img"
    layout = write_image(image, FIRST, SECOND)
    # The device as found: boot code, then the old firmware.
    boot = os.urandom(FLASH_BASE)
    initial = tmp_path / "initial.bin"
    initial.write_bytes(boot + os.urandom(0x8000))

    def run(name, sim):
        (tmp_path / name / "run").mkdir(parents=True)
        os.link(image, tmp_path / name / "run" / "fw.img")
        return run_updater(target, tmp_path / name, sim=sim)

    first = run("first", device_sim(flash_in=sim_path(target, initial), fail_cmd=fault))
    assert first.status == EXIT_FAIL
    assert first.flash[:FLASH_BASE] == boot
    assert flash_region(first, layout.length) != layout.region or fault.startswith("2:7:")
    left = tmp_path / "left.bin"
    left.write_bytes(first.flash)

    second = run("second", device_sim(flash_in=sim_path(target, left)))
    assert_stdout(second, *success_lines(layout))
    assert second.status == 0
    written = layout.pages * PAGE
    assert flash_region(second, written) == layout.data[layout.code_offset:layout.code_offset + written]
    assert second.flash[:FLASH_BASE] == boot, "boot code touched"
    # Nothing of the old firmware is left past the new one.
    assert set(second.flash[FLASH_BASE + written:FLASH_BASE + 0x30000]) == {ERASED}
