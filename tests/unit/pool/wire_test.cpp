// The pool's wire and a worker's arguments both ways, and the expectations
// a job is held to, without a device.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "device/device_lock.h"
#include "platform/hex.h"
#include "pool/pool_wire.h"
#include "pool/pool_worker.h"

namespace {

// Encodes events with the wire writers, decodes them with wire_decode and compares the fields,
// then does the same for a worker's command line, which pool_worker_arguments builds and
// pool_worker_request reads back. A writer ends its line with a newline and the decoder is handed
// the line without it, so each round trip drops the last character first. Another test passes
// device probes through pool_devices_of and pool_request_for to see which digest expectation, rank
// and count a job carries. Malformed input must make both readers return false.
TEST(WorkerWire, EveryEventComesBackAsItWasSent)
{
    // The same event receives the decodes of this whole test, so a field that a decode left alone
    // would still hold what an earlier line put there.
    wire_event event;
    // wire_pass is called twice because substr needs the length of the same text; the one
    // character cut off is the newline.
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

    // Walks the outcomes by number from 0 to in_use, so an enumerator with a higher value is
    // covered only if this bound moves with it.
    for (int outcome = 0; outcome <= static_cast<int>(session_outcome::in_use); ++outcome) {
        SCOPED_TRACE(outcome);
        session_result sent;
        sent.outcome = static_cast<session_outcome>(outcome);
        // The plain numbers set below differ from one another (3, 9, 1234, 4242), so two fields
        // swapped on the way would fail a comparison.
        sent.updater_result = 3;
        sent.identified = true;
        // A 0xff byte never occurs in valid UTF-8, so the name survives only if the wire carries
        // this field as bytes.
        const std::string product = "USB Audio Demo\xff";
        // Writes 15 bytes and leaves the rest of the array as it was; the comparison after the
        // round trip covers the whole array, tail included.
        std::copy(product.begin(), product.end(), sent.identification.product_string.begin());
        sent.identification.time_stamp.fill(0x41);
        // A zero in the middle and bytes above 0x7f: a record cut at a terminator or treated as
        // text would not compare equal.
        sent.record = {0xfe, 0xff, 0x00, 0x01};
        sent.region = {{0x1000, 0x23fff}, true};
        sent.image_length = 0x9000;
        sent.image_stamp = "Dec 18 2026 10:00:00";
        // Too large for 32 bits, and the last three digits would be lost if the time were carried
        // in whole seconds.
        sent.started_unix_ms = 1798761600123;
        sent.reason = session_reason::no_answer;
        sent.reason_detail = "CloseDevice";
        sent.busy = session_busy::reading;
        sent.ended_by = session_ender::stall;
        sent.stall_seconds = 9;
        sent.maybe_in_update_mode = true;
        sent.requests = 4242;
        sent.duration_ms = 1234;
        sent.messages = {"sauac_dev_write_buf err", "fw program error"};
        sent.status_texts = {"simulated driver: injected fault"};
        // The status has its top bit set, so it would not fit a signed 32-bit number. The has_
        // flags travel beside their values, which lets a reader tell an absent status or address
        // from a zero one.
        sent.failure = session_failure {.where = step::busy,
                                        .has_status = true,
                                        .status = 0xE0005103,
                                        .status_text = "simulated driver: injected fault",
                                        .text_told = true,
                                        .has_address = true,
                                        .address = 0x10040};
        line = wire_result(sent);
        line.pop_back();
        ASSERT_TRUE(wire_decode(line, event));
        ASSERT_EQ(event.kind, wire_kind::result);
        const session_result& got = event.result;
        EXPECT_EQ(got.outcome, sent.outcome);
        EXPECT_EQ(got.updater_result, sent.updater_result);
        EXPECT_EQ(got.identification.product_string, sent.identification.product_string) << "bytes, not text";
        EXPECT_EQ(got.identification.time_stamp, sent.identification.time_stamp);
        EXPECT_EQ(got.record, sent.record);
        EXPECT_EQ(got.image_length, sent.image_length);
        EXPECT_EQ(got.image_stamp, sent.image_stamp);
        EXPECT_EQ(got.started_unix_ms, sent.started_unix_ms);
        EXPECT_EQ(got.reason, sent.reason);
        EXPECT_EQ(got.reason_detail, sent.reason_detail);
        EXPECT_EQ(got.busy, sent.busy);
        EXPECT_EQ(got.ended_by, sent.ended_by);
        EXPECT_EQ(got.stall_seconds, sent.stall_seconds);
        EXPECT_TRUE(got.maybe_in_update_mode);
        EXPECT_EQ(got.requests, sent.requests);
        EXPECT_EQ(got.duration_ms, sent.duration_ms);
        EXPECT_EQ(got.messages, sent.messages);
        EXPECT_EQ(got.status_texts, sent.status_texts);
        // Has to stop the test when the failure is absent, because the lines below dereference it.
        ASSERT_TRUE(got.failure);
        EXPECT_EQ(got.failure->where, step::busy);
        EXPECT_TRUE(got.failure->has_status && got.failure->status == sent.failure->status);
        EXPECT_EQ(got.failure->status_text, "simulated driver: injected fault");
        EXPECT_TRUE(got.failure->text_told);
        EXPECT_TRUE(got.failure->has_address && got.failure->address == sent.failure->address);
        EXPECT_TRUE(got.region.known && got.region.code_offset == 0x1000 && got.region.code_end_offset == 0x23fff);
    }
    // Without a failure nothing of one comes back; an alive says whether the
    // device is in the flash, or past a verified update.
    line = wire_result({});
    line.pop_back();
    ASSERT_TRUE(wire_decode(line, event));
    // Before this decode, event still held the failure and the known region of the loop's last
    // round, so these two checks also show that a new result replaces the old one and is not
    // merged into it.
    EXPECT_FALSE(event.result.failure);
    EXPECT_FALSE(event.result.region.known);
    // A notice is a code and its detail, for the front end to say.
    line = wire_notice(session_notice::busy, session_busy::updating, "pid 42");
    line.pop_back();
    ASSERT_TRUE(wire_decode(line, event));
    EXPECT_TRUE(event.kind == wire_kind::notice && event.notice == session_notice::busy &&
                event.busy == session_busy::updating && event.detail == "pid 42");
    // The two flags are sent as true, false here and as false, true next, so a writer or reader
    // that swapped them would fail both times.
    line = wire_alive(true, false, step::program);
    line.pop_back();
    ASSERT_TRUE(wire_decode(line, event));
    EXPECT_TRUE(event.kind == wire_kind::alive && event.in_flash && !event.verified && event.now == step::program);
    line = wire_alive(false, true, step::finish);
    line.pop_back();
    ASSERT_TRUE(wire_decode(line, event));
    EXPECT_TRUE(!event.in_flash && event.verified);
    // Valid JSON with a known event name is not enough: this result has an outcome word outside
    // the set and none of the other fields.
    EXPECT_FALSE(wire_decode("{\"event\":\"result\",\"result\":{\"outcome\":\"bogus\"}}", event));
}

// The worker's arguments are the pool's own: what it writes it reads back,
// and nothing else passes for a worker's.
TEST(WorkerWire, AWorkersArgumentsCarryItsRequest)
{
    pool_settings settings;
    settings.stall_seconds = 7;
    // The path begins with a dash, so it must come back as the image and not be read as an option.
    settings.image_path = "-dash.img";
    session_request sent {.command = session_command::update, .index = 4, .reinstall = true};
    sent.expect_digest = true;
    // Needs more than 32 bits: cut to its lower half it would come back as 0x89abcdef.
    sent.digest = 0x0123456789abcdefULL;
    sent.rank = 2;
    sent.expect_count = 5;
    session_request got;
    std::string image;
    unsigned stall = 0;
    // The image path and the stall time come from the settings, not from the request, so they
    // return through their own output parameters.
    ASSERT_TRUE(pool_worker_request(pool_worker_arguments(sent, settings), got, image, stall));
    EXPECT_EQ(got.command, sent.command);
    EXPECT_EQ(got.index, 4u);
    EXPECT_TRUE(got.reinstall && got.expect_digest);
    EXPECT_EQ(got.digest, sent.digest);
    EXPECT_EQ(got.rank, 2u);
    EXPECT_EQ(got.expect_count, 5u);
    EXPECT_EQ(image, "-dash.img");
    EXPECT_EQ(stall, 7u);
    const session_request list {.command = session_command::list, .index = 1};
    ASSERT_TRUE(pool_worker_request(pool_worker_arguments(list, settings), got, image, stall));
    EXPECT_EQ(got.command, session_command::list);
    // Each list breaks the form in at least one way: no --device, an update without an image, an
    // index that is no number, an unknown option, and a first word that is neither list nor
    // update.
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
    // One row: the probes in bus order, the index a job is for, and the three values
    // pool_request_for must derive from them. Rank and count stay 0 where the digest is unique or
    // there is none to expect.
    struct probe_case {
        const char* name;
        std::vector<device_probe> probes;
        std::uint32_t index;
        bool expect;
        std::uint32_t rank;
        std::uint32_t count;
    };
    const auto probe = [](std::uint64_t digest) {
        device_probe p;
        p.known = true;
        p.digest = digest;
        return p;
    };
    const device_probe a = probe(0xA);
    const device_probe b = probe(0xB);
    const device_probe unknown {};
    // In {a, a, b, a} the digest 0xA sits at indices 0, 1 and 3, so index 3 has rank 2. Its count
    // is 4, the devices on the whole bus, not the three equal ones. In {a, b} the digest is enough
    // and both stay 0. An index past the probes yields a request without expectations.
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
        const session_request request =
            pool_request_for({session_command::update, c.index, false}, pool_devices_of(c.probes));
        EXPECT_EQ(request.expect_digest, c.expect);
        EXPECT_EQ(request.rank, c.rank);
        EXPECT_EQ(request.expect_count, c.count);
    }
    // The lock names: by identity and rank, by index without an identity.
    EXPECT_EQ(device_lock_key(true, 0xABCull, 2, 5), "0000000000000abc-2");
    // Without an identity only the index names the lock. With one, as in the line above, the
    // digest is padded to 16 hex digits and followed by the rank, and the index 5 does not appear.
    EXPECT_EQ(device_lock_key(false, 0, 0, 5), "index-5");
    const std::uint8_t record[] = {1, 2, 3};
    // The same bytes cut to two must digest differently, so that a record and its own beginning do
    // not pass for one identity.
    EXPECT_NE(record_digest(record), record_digest(std::span<const std::uint8_t>(record, 2)));
    EXPECT_EQ(hex_text(record), "010203");
}

TEST(WorkerWire, WhatIsNoEventIsRefused)
{
    // Runs from text that is no JSON, through JSON that is no object, to objects with a field
    // missing or a word where a number belongs. The last two raw strings have no comma between
    // them and join into one entry.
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
        // Made anew for each line, so nothing a refused line may have written reaches the next
        // decode.
        wire_event event;
        // Only the return value is held to; what event contains after a refusal is left open here.
        EXPECT_FALSE(wire_decode(line, event));
    }
}

} // namespace
