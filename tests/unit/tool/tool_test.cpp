// The tool's tables and the pool's wire, without a device: the outcome
// table against the exit statuses, the wire and a worker's arguments both
// ways, the catalogue's kinds, and device text on a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "device/device_lock.h"
#include "tell/messages.h"
#include "uactool/device_job.h"
#include "uactool/exit_status.h"
#include "uactool/outcomes.h"
#include "uactool/text.h"
#include "pool/pool_wire.h"
#include "pool/session_pool.h"

namespace {

TEST(Outcomes, EachOutcomeHasOneWordOneTextAndTheExitStatusOfItsKind)
{
    for (const outcome_row& row : outcome_table) {
        SCOPED_TRACE(row.result);
        // Erred outcomes are the ones whose status says something failed.
        const bool failing = row.alone == exit_update_failed || row.alone == exit_no_device || row.alone == exit_image;
        EXPECT_EQ(row.erred, failing);
        EXPECT_EQ(row.interrupted != nullptr, row.alone == exit_interrupted);
        EXPECT_EQ(std::string(row.result) == "interrupted", row.interrupted != nullptr);
    }
    bool listed = false;
    for (const exit_status_row& row : exit_status_table)
        listed = listed || row.status == exit_interrupted;
    EXPECT_TRUE(listed) << "--help's table lacks 130";
}

TEST(WorkerWire, EveryEventComesBackAsItWasSent)
{
    wire_event event;
    ASSERT_TRUE(wire_decode(wire_pass("programming", 81920).substr(0, wire_pass("programming", 81920).size() - 1),
                            event));
    EXPECT_EQ(event.kind, wire_kind::pass);
    EXPECT_EQ(event.pass, "programming");
    EXPECT_EQ(event.total, 81920);
    std::string line = wire_done(4096);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    ASSERT_TRUE(wire_decode(line, event));
    EXPECT_EQ(event.kind, wire_kind::done);
    EXPECT_EQ(event.done, 4096);

    for (const outcome_row& row : outcome_table) {
        SCOPED_TRACE(row.result);
        session_result sent;
        sent.outcome = static_cast<session_outcome>(row.outcome);
        sent.status_byte = 3;
        sent.identified = true;
        const std::string product = "USB Audio Demo\xff";
        std::copy(product.begin(), product.end(), sent.identification.product_string.begin());
        sent.identification.time_stamp.fill(0x41);
        sent.identity = {0xfe, 0xff, 0x00, 0x01};
        sent.region = {true, 0x1000, 0x23fff};
        sent.messages = {"sauac_dev_write_buf err", "fw program error"};
        sent.status_texts = {"simulated driver: injected fault"};
        sent.has_step = true;
        sent.where = step::busy;
        sent.has_status = true;
        sent.status = 0xE0005103;
        sent.has_address = true;
        sent.address = 0x10040;
        line = wire_result(sent, "simulated driver: injected fault");
        line.pop_back();
        ASSERT_TRUE(wire_decode(line, event));
        ASSERT_EQ(event.kind, wire_kind::result);
        const session_result& got = event.result;
        EXPECT_EQ(got.outcome, sent.outcome);
        EXPECT_EQ(got.status_byte, sent.status_byte);
        EXPECT_EQ(got.identification.product_string, sent.identification.product_string) << "bytes, not text";
        EXPECT_EQ(got.identification.time_stamp, sent.identification.time_stamp);
        EXPECT_EQ(got.identity, sent.identity);
        EXPECT_EQ(got.messages, sent.messages);
        EXPECT_EQ(got.status_texts, sent.status_texts);
        EXPECT_TRUE(got.has_step && got.where == step::busy);
        EXPECT_TRUE(got.has_status && got.status == sent.status);
        EXPECT_EQ(event.status_text, "simulated driver: injected fault");
        EXPECT_TRUE(got.has_address && got.address == sent.address);
        EXPECT_TRUE(got.region.known && got.region.code_offset == 0x1000 && got.region.code_end_offset == 0x23fff);
    }
    // Without a failure nothing of one comes back; an alive says whether the
    // device is in the flash, or past a verified update.
    line = wire_result({}, "");
    line.pop_back();
    ASSERT_TRUE(wire_decode(line, event));
    EXPECT_FALSE(event.result.has_step || event.result.has_status || event.result.has_address);
    EXPECT_FALSE(event.result.region.known);
    line = wire_alive(7, true, false);
    line.pop_back();
    ASSERT_TRUE(wire_decode(line, event));
    EXPECT_TRUE(event.kind == wire_kind::alive && event.requests == 7 && event.in_flash && !event.verified);
    line = wire_alive(8, false, true);
    line.pop_back();
    ASSERT_TRUE(wire_decode(line, event));
    EXPECT_TRUE(!event.in_flash && event.verified);
    EXPECT_FALSE(wire_decode("{\"event\":\"result\",\"result\":{\"outcome\":\"bogus\"}}", event));
}

// The worker's arguments are the pool's own: what it writes it reads back,
// and nothing else passes for a worker's.
TEST(WorkerWire, AWorkersArgumentsCarryItsRequest)
{
    pool_settings settings;
    settings.stall_seconds = 7;
    settings.image_path = "-dash.img";
    session_request sent {.command = session_command::update, .index = 4, .reinstall = true};
    sent.expect_identity = true;
    sent.identity = 0x0123456789abcdefULL;
    sent.rank = 2;
    sent.expect_count = 5;
    session_request got;
    std::string image;
    unsigned stall = 0;
    ASSERT_TRUE(pool_worker_request(pool_worker_arguments(sent, settings), got, image, stall));
    EXPECT_EQ(got.command, sent.command);
    EXPECT_EQ(got.index, 4u);
    EXPECT_TRUE(got.reinstall && got.expect_identity);
    EXPECT_EQ(got.identity, sent.identity);
    EXPECT_EQ(got.rank, 2u);
    EXPECT_EQ(got.expect_count, 5u);
    EXPECT_EQ(image, "-dash.img");
    EXPECT_EQ(stall, 7u);
    const session_request list {.command = session_command::list, .index = 1};
    ASSERT_TRUE(pool_worker_request(pool_worker_arguments(list, settings), got, image, stall));
    EXPECT_EQ(got.command, session_command::list);
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>> {
             {"list", "--worker"},
             {"update", "--device", "1", "--worker"},
             {"update", "--device", "x", "--worker", "--", "a.img"},
             {"update", "--device", "1", "--worker", "--bogus", "--", "a.img"},
             {"flash", "--device", "1", "--worker"}}) {
        EXPECT_FALSE(pool_worker_request(bad, got, image, stall)) << bad[0];
    }
}

// What a worker checks of its index and which lock it takes, from the
// tool's probe: a device's rank among those with its identity, and the
// device count where the identity alone cannot tell the devices apart.
TEST(Identities, RankAndCountFollowFromTheProbe)
{
    struct probe_case {
        const char* name;
        std::vector<device_probe> probes;
        std::uint32_t index;
        bool expect;
        std::uint32_t rank;
        std::uint32_t count;
    };
    const device_probe a {true, 0xA, {}};
    const device_probe b {true, 0xB, {}};
    const device_probe unknown {};
    const probe_case cases[] = {
        {"unique", {a, b}, 1, true, 0, 0},
        {"equal, first", {a, a, b, a}, 0, true, 0, 4},
        {"equal, third of them", {a, a, b, a}, 3, true, 2, 4},
        {"unknown identity", {a, unknown}, 1, false, 0, 0},
        {"an unknown one counts for nobody", {unknown, a}, 1, true, 0, 0},
        {"index past the probes", {a}, 3, false, 0, 0},
    };
    for (const probe_case& c : cases) {
        SCOPED_TRACE(c.name);
        job_request request {tool_command::update, c.index, false};
        session_expect(request, c.probes);
        EXPECT_EQ(request.expect_identity, c.expect);
        EXPECT_EQ(request.rank, c.rank);
        EXPECT_EQ(request.expect_count, c.count);
    }
    // The lock names: by identity and rank, by index without an identity.
    EXPECT_EQ(device_lock_key(true, 0xABCull, 2, 5), "0000000000000abc-2");
    EXPECT_EQ(device_lock_key(false, 0, 0, 5), "index-5");
    const std::uint8_t record[] = {1, 2, 3};
    EXPECT_NE(identity_digest(record), identity_digest(std::span<const std::uint8_t>(record, 2)));
    EXPECT_EQ(identity_hex(record), "010203");
}

TEST(WorkerWire, WhatIsNoEventIsRefused)
{
    const char* lines[] = {
        "",
        "not json",
        "[1,2]",
        R"({"pass":"programming","total":1})",                 // no event name
        R"({"event":"pass","pass":"programming"})",            // no total
        R"({"event":"done","done":"many"})",
        R"({"event":"launch"})",
        R"({"event":"report","report":{"index":0}})",
        R"({"event":"report","report":{"index":0,"identified":false,"product":"","firmware":"",)"
        R"("outcome":"exploded","messages":[],"status_texts":[]}})",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        wire_event event;
        EXPECT_FALSE(wire_decode(line, event));
    }
}

TEST(Catalogue, KindsSayWhatTheToolShows)
{
    // Errors are what a failed step said; everything else stays out of reports.
    EXPECT_EQ(message_of(message::write_buf_err).kind, message_kind::error);
    EXPECT_EQ(message_of(message::program_success).kind, message_kind::information);
    EXPECT_EQ(message_of(message::dump_heading).kind, message_kind::dump);
    EXPECT_EQ(message_of(message::api_version).kind, message_kind::information);
    for (const message_entry& entry : message_catalogue)
        EXPECT_NE(entry.text[0], '\0');
    EXPECT_EQ(message_plain("fw didn't match product" GBK_ARROW "_" GBK_ARROW "\n"), "fw didn't match product");
    EXPECT_EQ(message_plain("program finish err " GBK_ARROW "_" GBK_ARROW "ret:-2\n"), "program finish err ret:-2");
}

TEST(DeviceText, ControlCharactersNeverReachTheTerminalRaw)
{
    const struct {
        std::string in;
        std::string shown;
    } cases[] = {
        {"USB Audio Demo", "USB Audio Demo"},
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"\x1B[2J\x1B]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
        {"line\nbreak\r", "line\\x0abreak\\x0d"},
        {"del\x7F", "del\\x7f"},
        {"c1 \xC2\x9B" "31m", "c1 \\u009b31m"},
        {"back\\slash", "back\\\\slash"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown_safely(c.in), c.shown);
}

} // namespace
