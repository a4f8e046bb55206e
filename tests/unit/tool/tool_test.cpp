// The tool's tables and words, without a device: the outcome table against
// the exit statuses, the words for every reason, the catalogue's kinds, and
// device text on a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tell/messages.h"
#include "uactool/exit_status.h"
#include "uactool/station/line_writer.h"
#include "uactool/station/station_lines.h"
#include "uactool/station/station_view.h"
#include "uactool/views/human_view.h"
#include "uactool/views/json_view.h"
#include "uactool/views/device_text.h"
#include "uactool/views/failure_text.h"
#include "uactool/views/outcomes.h"

namespace {

// Each row of the table is checked against itself: its flag and its interruption text must agree
// with the status the outcome gives when it stands alone, so a new row with a mismatched column
// fails here without a new case being written.
TEST(Outcomes, EachOutcomeHasOneWordOneTextAndTheExitStatusOfItsKind)
{
    for (const outcome_row& row : outcome_table) {
        // A failure inside the loop would otherwise not say which row it came from.
        SCOPED_TRACE(outcome_text(row.word));
        // Erred outcomes are the ones whose status says something failed.
        const bool failing = row.alone == exit_update_failed || row.alone == exit_no_device || row.alone == exit_image;
        // Compared as equality, so it fails both ways: a failing status without the flag, and the
        // flag on a status such as exit_current.
        EXPECT_EQ(row.erred, failing);
        EXPECT_EQ(row.interrupted != nullptr, row.alone == exit_interrupted);
        // Together with the check above, this ties three things: the interrupted word, a non-null
        // interruption text and exit_interrupted occur in the same rows or not at all.
        EXPECT_EQ(row.word == outcome_word::interrupted, row.interrupted != nullptr);
    }
    // The help table is a separate list from the outcomes, so the interrupted status has to be
    // looked for in it by a scan of its own.
    bool listed = false;
    for (const exit_status_row& row : exit_status_table)
        listed = listed || row.status == exit_interrupted;
    EXPECT_TRUE(listed) << "--help's table lacks 130";
}

// The run's status from its devices: 1 before 130 before 7 before 4; one
// device alone gives its own; list fails only on a device it could not
// identify.
TEST(Outcomes, TheRunsExitStatusFollowsThePrecedence)
{
    using o = session_outcome;
    // Builds one default session_result per outcome, with only the outcome set. A result made this
    // way has no failure details, which matters for the list cases below.
    const auto results = [](std::initializer_list<o> outcomes) {
        std::vector<session_result> out;
        for (const o outcome : outcomes) {
            out.emplace_back();
            out.back().outcome = outcome;
        }
        return out;
    };
    // Built ahead of the table because this result needs more than an outcome: a failure at step
    // busy. The last two list cases differ in this: a failed device that was busy leaves the
    // status at exit_done, a failed one without that detail gives exit_update_failed.
    std::vector<session_result> held = results({o::failed});
    held[0].failure = session_failure {};
    held[0].failure->where = step::busy;
    // Where several outcomes compete, the one that must win is not put first, so taking the first
    // device's status would fail. For example in_use, interrupted_before_flash, rejected must give
    // exit_interrupted. The all flag matters too: current alone gives exit_current, but current
    // beside updated under all gives exit_done.
    const struct {
        const char* name;
        session_command command;
        bool all;
        std::vector<session_result> results;
        tool_exit status;
    } cases[] = {
        {"alone current", session_command::update, false, results({o::current}), exit_current},
        {"alone missing", session_command::check, false, results({o::missing}), exit_no_device},
        {"all current", session_command::update, true, results({o::current, o::updated}), exit_done},
        {"failed before interrupted", session_command::update, true,
         results({o::interrupted_in_flash, o::failed, o::in_use}), exit_update_failed},
        {"interrupted before in use", session_command::update, true,
         results({o::in_use, o::interrupted_before_flash, o::rejected}), exit_interrupted},
        {"in use before rejected", session_command::check, true, results({o::rejected, o::in_use}), exit_in_use},
        {"rejected", session_command::check, true, results({o::ready, o::rejected}), exit_image},
        {"list: held is no failure", session_command::list, true, held, exit_done},
        {"list: unidentified", session_command::list, true, results({o::listed, o::failed}), exit_update_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exit_for(c.command, c.all, c.results), c.status);
    }
}

// Every reason the session or the runner gives has the tool's words, and
// the error line puts them before the step's messages and the driver's
// texts.
TEST(ResultWords, EveryReasonIsSaidAndComesFirst)
{
    // Starts at 1, so entry 0 is not required to have words. The index is cast straight to
    // session_reason, so the enum's values and the word table must stay in the same order.
    for (std::size_t i = 1; i < session_reason_words.size(); ++i) {
        session_result r;
        r.reason = static_cast<session_reason>(i);
        r.reason_detail = "detail";
        SCOPED_TRACE(session_reason_word(r.reason));
        // An ASSERT, not an EXPECT, because the next line reads words[0] and must not run on an
        // empty list.
        ASSERT_EQ(failure_text_of(r).words.size(), 1u);
        EXPECT_FALSE(failure_text_of(r).words[0].empty());
    }
    // Fills every source of the sentence at once, so that the expected string fixes their order:
    // the reason with its detail and 5 s stall, the note on update mode, the step's message, then
    // the driver's text.
    session_result r;
    r.reason = session_reason::no_answer;
    r.ended_by = session_ender::stall;
    r.stall_seconds = 5;
    r.reason_detail = "OpenDevice";
    r.maybe_in_update_mode = true;
    r.messages = {"fw program error"};
    r.status_texts = {"simulated driver: injected fault"};
    EXPECT_EQ(failure_text_of(r).error(), "the driver's OpenDevice did not return for 5 s; its worker was ended; the device may "
                               "be left in update mode: a new run finishes it; fw program error: simulated driver: "
                               "injected fault");
    // The driver's text once: not in the context when the line told it.
    r.failure = session_failure {.where = step::program,
                                 .has_status = true,
                                 .status = 0xE0005103,
                                 .status_text = "simulated driver: injected fault",
                                 .text_told = true,
                                 .has_address = true,
                                 .address = 0x10040};
    // The context holds only the step, the address and the status, joined by commas. The address
    // is printed in hex without padding, so 0x10040 stays five digits.
    EXPECT_EQ(failure_text_of(r).context(), "step program, flash address 0x10040, driver status 0xE0005103");
    // The human line: every driver text once, after the status.
    EXPECT_EQ(failure_text_of(r).line(), "the driver's OpenDevice did not return for 5 s; its worker was ended; the device may "
                              "be left in update mode: a new run finishes it; fw program error (step program, flash "
                              "address 0x10040, driver status 0xE0005103: simulated driver: injected fault)");
    // Only this flag changes, so the driver's text appearing after the status in the next check
    // can come from nothing else.
    r.failure->text_told = false;
    EXPECT_EQ(failure_text_of(r).context(), "step program, flash address 0x10040, driver status 0xE0005103: simulated driver: "
                                 "injected fault");
}

// What a stream got, as text.
[[nodiscard]] std::string written(std::FILE* f)
{
    // The stream was just written to. C requires a flush or a repositioning before reading from
    // it, and the rewind makes the read start at the first byte.
    std::fflush(f);
    std::rewind(f);
    std::string text;
    // The character is kept as an int so that a byte of 0xFF is not mistaken for EOF.
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f))
        text += static_cast<char>(c);
    // Closes the caller's stream, which for a tmpfile also deletes it, so each stream can be
    // passed here once and not used afterwards.
    std::fclose(f);
    return text;
}

// One failure, one sentence: the human line of update, the JSON "error" of
// update and of the station's line, and the station's FAIL line say it alike.
TEST(ResultWords, OneFailureReadsTheSameInEveryView)
{
    // No reason is set here, so the sentence starts with the step's own messages.
    session_result r;
    r.outcome = session_outcome::failed;
    r.messages = {"sauac_dev_write_buf err", "fw program error"};
    r.status_texts = {"simulated driver: injected fault"};
    r.failure = session_failure {.where = step::program,
                                 .has_status = true,
                                 .status = 0xE0005103,
                                 .status_text = "simulated driver: injected fault",
                                 .text_told = true,
                                 .has_address = true,
                                 .address = 0x10040};
    // The two forms differ in where the driver's text goes: the human line puts it inside the
    // parentheses after the status, the error puts it after the last message and leaves out step,
    // address and status. Messages are joined by "; " in both.
    const std::string line = "sauac_dev_write_buf err; fw program error (step program, flash address 0x10040, driver "
                             "status 0xE0005103: simulated driver: injected fault)";
    const std::string error = "sauac_dev_write_buf err; fw program error: simulated driver: injected fault";

    std::FILE* human = std::tmpfile();
    ASSERT_NE(human, nullptr);
    device_report d;
    d.command = session_command::update;
    d.image = "fw.img";
    d.results = {r};
    print_human(human, d);
    EXPECT_EQ(written(human), "image: fw.img\ndevice 0: failed: " + line + "\n");

    EXPECT_EQ(view_of(r, session_command::update, false)["error"], error);
    EXPECT_EQ(station_device_line(r, outcome_word::failed, 0)["error"], error);

    std::FILE* station = std::tmpfile();
    ASSERT_NE(station, nullptr);
    {
        // The inner scope destroys the view and then its writer before written() reads and closes
        // the stream they were given.
        line_writer out(station);
        station_view view(station, out, true, false);
        view.device(r, outcome_word::failed);
    }
    // No duration is set in the result, hence 0.0 s.
    EXPECT_EQ(written(station), "FAIL  device 0: failed: " + line + " (0.0 s)\n");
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
    // The arrow face and the newline are dropped from the end of a message. In the next case the
    // face stands in the middle: it goes, while the text after it, ret:-2, and the single space
    // before it stay.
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
