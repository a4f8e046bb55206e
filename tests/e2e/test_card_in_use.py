"""A device whose sound card plays or records (the simulator's card_in_use):
no program sends it a request, uactool says who holds it and exits 7, and
--allow-in-use goes ahead only after naming the holder."""

import pytest

from harness import EXIT_FAIL, assert_one_status_report, assert_stdout, requests
from tool_harness import EXIT_DONE, EXIT_FAILED, EXIT_IMAGE
from update_support import write_image

EXIT_IN_USE = 7
SMALL = {"flash_size": hex(0x100000)}
PLAYING = {**SMALL, "card_in_use": "pipewire (pid 4242)"}
HOLDER = "simulated driver: the device's sound card is in use by pipewire (pid 4242): stop playback and " \
         "recording to it, then try again"


@pytest.fixture
def image(workdir):
    return write_image(workdir / "fw.img")


def sent(log):
    return [e for e in log if e["kind"] == "REQ"]


def test_the_updater_ends_as_after_a_failed_open_with_the_reason_on_its_debug_channel(updater):
    r = updater(sim=PLAYING)
    assert_stdout(r, "api version:2.5", "device open failed.→_→")
    assert r.status == EXIT_FAIL
    assert_one_status_report(r)
    assert r.debug[0].strip() == HOLDER
    assert requests(r) == []


def test_list_shows_the_device_in_use_with_its_holder_and_exits_0(tool):
    r = tool("list", "--json", devices=[PLAYING, SMALL])
    assert r.status == EXIT_DONE, r.errors
    playing, idle = r.json()["devices"]
    assert playing == {"index": 0, "result": "in_use", "holder": HOLDER}
    assert idle["product"] and "result" not in idle
    assert sent(r.device_logs[0]) == []
    human = tool("list", devices=[PLAYING])
    assert (human.status, human.text) == (EXIT_DONE, f"device 0: in use: {HOLDER}\n")


@pytest.mark.parametrize("command", ["check", "update"])
def test_check_and_update_refuse_it_and_exit_7(tool, image, command):
    r = tool(command, "fw.img", devices=[PLAYING])
    assert r.status == EXIT_IN_USE, r.errors
    assert f"device 0: in use: {HOLDER}\n" in r.text
    assert sent(r.device_logs[0]) == []
    assert r.flashes[0] is None
    doc = tool(command, "fw.img", "--json", devices=[PLAYING])
    assert doc.status == EXIT_IN_USE
    timing = ("started", "duration_ms", "requests")
    assert [{k: v for k, v in d.items() if k not in timing} for d in doc.json()["devices"]] == [
        {"index": 0, "result": "in_use", "holder": HOLDER}]
    assert doc.json()["devices"][0]["requests"] == 0


@pytest.mark.parametrize("others, status", [
    ([SMALL], EXIT_IN_USE),                                     # the others go on
    ([{**SMALL, "product": "Other Board"}], EXIT_IN_USE),       # 7 before 4
    ([{**SMALL, "fail_cmd": "2:4:3"}], EXIT_FAILED),            # 1 before 7
])
def test_update_all_reports_it_and_goes_on_with_the_others(tool, image, others, status):
    r = tool("update", "fw.img", "--all", "--json", devices=[PLAYING, *others])
    assert r.status == status, r.errors
    results = [d["result"] for d in r.json()["devices"]]
    assert results[0] == "in_use"
    assert results[1] in ("updated", "rejected", "failed")
    assert sent(r.device_logs[0]) == []
    assert sent(r.device_logs[1])
    assert EXIT_IMAGE != EXIT_IN_USE


def test_allow_in_use_goes_ahead_after_naming_the_holder(tool, image):
    r = tool("update", "fw.img", "--allow-in-use", devices=[PLAYING])
    assert r.status == EXIT_DONE, r.errors
    assert f"as --allow-in-use asks: its sound stops now. The driver said: {HOLDER}" in r.errors
    assert "updated and verified" in r.text
    assert image.region in r.flashes[0]
    # So do the workers of --all.
    r = tool("update", "fw.img", "--all", "--allow-in-use", "--json", devices=[PLAYING, SMALL])
    assert r.status == EXIT_DONE, r.errors
    assert [d["result"] for d in r.json()["devices"]] == ["updated", "updated"]
    assert HOLDER in r.errors
