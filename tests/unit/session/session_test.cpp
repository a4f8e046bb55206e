// One device's session in process, against the simulated driver: its
// result says what became of the device and where and why it failed, with
// no console and nothing read off standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "fake_platform.h"
#include "image/image_check.h"
#include "session/session.h"
#include "sim_control.h"

namespace {

// Runs whole update and list sessions in process against the simulated driver, then checks the
// returned session_result and what an observer heard. Each test resets the fake platform, sets the
// simulator up with sim_configure and calls loaded() before session_run; the sessions are told not
// to load, so they depend on that order. The table-driven test takes one simulated fault per row,
// while the others cover the lock policy, a wrong identity, separate observers and an interrupt.
// The constant is the status expected wherever a row says the failure has one.
constexpr std::uint32_t injected = 0xE0005103u;

// Called after every sim_configure, also when a test changes the simulator's setup halfway. The
// details session_load writes on failure are dropped; callers assert on the result.
[[nodiscard]] bool loaded()
{
    session_result failure;
    return session_load(failure);
}

// A small image for the simulator's default product: region 0x1000 to 0x5fff.
std::string small_image()
{
    // One file per test process: the cases run at once.
    const std::string path = testing::TempDir() + "session_test_" + std::to_string(getpid()) + ".img";
    // The command goes through a shell, so the product name is quoted to keep its spaces in one
    // argument.
    const std::string command = std::string(MKIMAGE_EXE) + " " + path +
                                " --size 40000 --marker 0x1010 --marker 0x2010 --product 'USB Audio Demo'";
    // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded
    // here and the path is returned all the same.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
}

// The has_ flags decide what is compared: where counts only with has_step and address only with
// has_address, so the step::load and 0 in the row that succeeds are fillers. A status needs no
// field of its own, because it is always compared with injected.
struct session_case {
    const char* name;
    const char* config;
    session_outcome outcome;
    bool has_step;
    step where;
    bool has_status;
    bool has_address;
    std::uint32_t address;
};

class Session : public testing::TestWithParam<session_case> {
protected:
    void SetUp() override { fake_platform_reset(); }
};

// Runs one update per row. Identification, record and region are expected in the failing rows too,
// so a result must keep what was learnt of the device before the step that failed.
TEST_P(Session, ReturnsWhatBecameOfTheDevice)
{
    const session_case& c = GetParam();
    const std::string path = small_image();
    sim_configure(c.config);
    ASSERT_TRUE(loaded());
    std::FILE* image = open_image(path.c_str());
    ASSERT_NE(image, nullptr);

    // Starts only after small_image has run, because the capture redirects the process's standard
    // output and would also take in what that child program prints.
    testing::internal::CaptureStdout();
    session_request request {.command = session_command::update, .index = 0, .image = image};
    const session_result r =
        session_run(request, {.source = image_source::stream, .load = false, .close_after_failure = true}, {});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a session prints nothing";
    // The stream stays the caller's: the session uses it through request.image, and it is closed
    // here once the run has returned.
    std::fclose(image);

    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_TRUE(r.identified);
    // Reads up to the first zero byte, so what fills the rest of the field is not compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.identification.product_string.data())), "USB Audio Demo");
    EXPECT_FALSE(r.record.empty());
    EXPECT_TRUE(r.region.known && r.region.code_offset == 0x1000 && r.region.code_end_offset == 0x5fff);
    EXPECT_GT(r.requests, 0u);
    // Stops the test when a failure is present but not expected, or the reverse, since the code
    // below dereferences it. The row that succeeds has none and returns.
    ASSERT_EQ(r.failure.has_value(), c.has_step);
    if (!c.has_step)
        return;
    const session_failure& f = *r.failure;
    // Compares the words of the steps, so a mismatch prints two readable names.
    EXPECT_EQ(step_word(f.where), std::string(step_word(c.where)));
    EXPECT_EQ(f.has_status, c.has_status);
    if (c.has_status) {
        EXPECT_EQ(f.status, injected);
        // Asked once, where the driver gave it.
        EXPECT_FALSE(f.status_text.empty());
    }
    EXPECT_EQ(f.has_address, c.has_address);
    if (c.has_address) {
        EXPECT_EQ(f.address, c.address);
    }
}

// The name of a row becomes part of the test's name, where googletest accepts only letters, digits
// and underscores. The row read_back_differs expects an address but no status: a read that returns
// other bytes is not a failed call.
INSTANTIATE_TEST_SUITE_P(
    Cases, Session,
    testing::Values(session_case {"updated", "", session_outcome::updated, false, step::load, false, false, 0},
                    session_case {"write_buffer", "fail_cmd=2:4:3\n", session_outcome::failed, true, step::program,
                                  true, true, 0x10080},
                    session_case {"erase", "fail_cmd=2:3:2\n", session_outcome::failed, true, step::erase, true, true,
                                  0x20000},
                    session_case {"read_back_differs", "corrupt_readback=1\n", session_outcome::failed, true,
                                  step::verify, false, true, 0x10000}),
    [](const testing::TestParamInfo<session_case>& info) { return std::string(info.param.name); });

// Where no device lock can be made at all, the tool touches no device; the
// updater says so and goes on, as it always has.
TEST(SessionLock, NoPlaceForLocksLeavesTheDeviceAloneUnlessThePolicyGoesOn)
{
    for (const bool require : {true, false}) {
        SCOPED_TRACE(require ? "the tool's" : "the updater's");
        fake_platform_reset();
        sim_configure(nullptr);
        ASSERT_TRUE(loaded());
        fake_lock_result = lock_result::unavailable;
        std::vector<std::string> notices;
        session_observer observer;
        // Keeps the notice as its word and detail. The word table is indexed by the enum's value,
        // so its order must follow the enum.
        observer.notice = [&notices](session_notice what, session_busy, const std::string& detail) {
            notices.push_back(std::string(session_notice_words[static_cast<std::size_t>(what)]) + ": " + detail);
        };
        const session_result r = session_run({.command = session_command::list, .index = 0},
                                             {.source = image_source::none, .load = false, .require_lock = require},
                                             observer);
        // The same detail takes one of two ways: with the lock required it becomes the reason in
        // the result and no request goes out; otherwise it arrives as a notice and the listing
        // completes.
        if (require) {
            EXPECT_EQ(r.outcome, session_outcome::failed);
            EXPECT_EQ(r.reason, session_reason::busy);
            EXPECT_EQ(r.busy, session_busy::no_lock);
            EXPECT_EQ(r.reason_detail, "/run/lock: Read-only file system");
            EXPECT_TRUE(notices.empty());
            EXPECT_EQ(sim_log().find("REQ "), std::string::npos) << "no request";
        } else {
            EXPECT_EQ(r.outcome, session_outcome::listed);
            EXPECT_EQ(notices, (std::vector<std::string> {"no_lock: /run/lock: Read-only file system"}));
        }
    }
}

TEST(SessionIdentity, ADeviceThatIsNotTheOneExpectedIsNotTouched)
{
    fake_platform_reset();
    sim_configure(nullptr);
    ASSERT_TRUE(loaded());
    session_request request {.command = session_command::list, .index = 0};
    const std::vector<device_probe> probes = session_probe(1);
    ASSERT_TRUE(probes.at(0).known);
    request.expect_digest = true;
    // Flipping the lowest bit gives a digest that differs from the real one whatever that is; one
    // ending in a would end in b.
    request.digest = probes[0].digest ^ 1;
    const session_result r = session_run(request, {.source = image_source::none, .load = false}, {});
    EXPECT_EQ(r.outcome, session_outcome::failed);
    EXPECT_TRUE(r.failure && r.failure->where == step::changed);
    EXPECT_EQ(r.reason, session_reason::devices_changed);
    EXPECT_EQ(r.requests, 0u);
    EXPECT_EQ(sim_log().find("REQ "), std::string::npos) << "no request";
}

// What one observer heard.
struct heard {
    std::vector<message> messages;
    std::vector<gate_event> gate;
};

// The context is the heard object that update_with puts first in its teller. Only the message's id
// is kept; its arguments are not read.
void on_heard_message(void* context, message id, std::va_list)
{
    static_cast<heard*>(context)->messages.push_back(id);
}

void on_heard_gate(void* context, gate_event event)
{
    static_cast<heard*>(context)->gate.push_back(event);
}

// Expects a loaded driver and an existing image. Fills into while the session runs, and closes the
// image itself before returning the result.
[[nodiscard]] session_result update_with(const std::string& path, heard& into)
{
    std::FILE* image = open_image(path.c_str());
    EXPECT_NE(image, nullptr);
    // The entries follow the order of teller's members, with null for the callbacks not listened
    // to. The observer keeps only a pointer to this local, so it must live until session_run
    // returns.
    const teller listener {&into, on_heard_message, nullptr, nullptr, nullptr, on_heard_gate};
    session_observer observer;
    observer.layers = &listener;
    session_request request {.command = session_command::update, .index = 0, .image = image};
    const session_result r = session_run(request, {.source = image_source::stream, .load = false}, observer);
    std::fclose(image);
    return r;
}

TEST(SessionObserver, EachSessionIsHeardByItsOwnObserverOnly)
{
    fake_platform_reset();
    const std::string path = small_image();
    sim_configure("fail_cmd=2:3:2\n");
    ASSERT_TRUE(loaded());
    heard first;
    heard second;
    const session_result failed = update_with(path, first);
    // Drops the erase fault and loads again, so the second update can succeed in the same process
    // with the same image.
    sim_configure(nullptr);
    ASSERT_TRUE(loaded());
    const session_result updated = update_with(path, second);
    EXPECT_EQ(failed.outcome, session_outcome::failed);
    EXPECT_EQ(updated.outcome, session_outcome::updated);
    const auto has = [](const heard& h, message id) {
        return std::find(h.messages.begin(), h.messages.end(), id) != h.messages.end();
    };
    EXPECT_TRUE(has(first, message::erase_err));
    // Checked after both sessions: had the first observer stayed attached, the second run would
    // have added verify_ok to it.
    EXPECT_FALSE(has(first, message::verify_ok));
    EXPECT_FALSE(has(second, message::erase_err));
    EXPECT_TRUE(has(second, message::verify_ok));
}

// A request the gate refuses is not a failure: the session ends interrupted,
// with no step, and nothing is said after the stop.
TEST(SessionObserver, AnInterruptBeforeTheFlashFailsNothing)
{
    fake_platform_reset();
    const std::string path = small_image();
    sim_configure(nullptr);
    ASSERT_TRUE(loaded());
    // The number decides where the interrupt lands. It has to fall before the flash is touched,
    // and the last message expected below depends on it.
    fake_interrupts_after = {6};
    heard h;
    const session_result r = update_with(path, h);
    EXPECT_EQ(r.outcome, session_outcome::interrupted_before_flash);
    EXPECT_FALSE(r.failure);
    // The result's own list stays empty although the observer did hear messages before the stop.
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(h.gate, std::vector<gate_event> {gate_event::stopped_before_flash});
    // Guards the next line, as back() on an empty vector is undefined.
    ASSERT_FALSE(h.messages.empty());
    EXPECT_EQ(h.messages.back(), message::start_band_width) << "nothing after the stop";
}

} // namespace
