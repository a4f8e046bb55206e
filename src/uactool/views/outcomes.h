// What became of a device, in one vocabulary: the words the JSON views, the
// station's log, the progress view and the human views use, and the exit
// status of each. Every view reads its words here; none spells them again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pool/session_pool.h"
#include "uactool/exit_status.h"

// The words a script reads ("result" in the commands' JSON, "outcome" in
// the station's lines).
enum class outcome_word : std::uint8_t { listed, ready, current, rejected, updated, failed, interrupted, in_use, not_started };
inline constexpr std::array<const char*, 9> outcome_words = {"listed",  "ready",       "current", "rejected",   "updated",
                                                             "failed",  "interrupted", "in_use",  "not_started"};
static_assert(static_cast<std::size_t>(outcome_word::not_started) + 1 == outcome_words.size(), "a word each");

[[nodiscard]] constexpr const char* outcome_text(outcome_word word)
{
    return outcome_words[static_cast<std::size_t>(word)];
}

// Where a device stands for the person at the screen.
enum class outcome_verdict : std::uint8_t { good, bad, waiting, skipped };

struct outcome_row {
    session_outcome outcome;
    outcome_word word;
    const char* interrupted; // the JSON view's "interrupted", or null
    const char* human;       // after the device in the human view ("" for list)
    bool erred;              // its messages are shown, and "error"
    tool_exit alone;         // the exit status when it is the one device
    outcome_verdict verdict;
};

inline constexpr std::array<outcome_row, 10> outcome_table = {{
    {session_outcome::listed, outcome_word::listed, nullptr, "", false, exit_done, outcome_verdict::good},
    {session_outcome::ready, outcome_word::ready, nullptr, "ready: the image fits and is new to it", false, exit_done,
     outcome_verdict::good},
    {session_outcome::current, outcome_word::current, nullptr, "current: it already runs this image", false,
     exit_current, outcome_verdict::good},
    {session_outcome::rejected, outcome_word::rejected, nullptr, "rejected", true, exit_image, outcome_verdict::bad},
    {session_outcome::updated, outcome_word::updated, nullptr, "updated and verified", false, exit_done,
     outcome_verdict::good},
    {session_outcome::failed, outcome_word::failed, nullptr, "failed", true, exit_update_failed, outcome_verdict::bad},
    {session_outcome::missing, outcome_word::failed, nullptr, "failed", true, exit_no_device, outcome_verdict::bad},
    {session_outcome::interrupted_before_flash, outcome_word::interrupted, "before_flash",
     "interrupted before the flash: nothing on it was changed", false, exit_interrupted, outcome_verdict::bad},
    {session_outcome::interrupted_in_flash, outcome_word::interrupted, "in_update_mode",
     "interrupted: left in update mode; run the update again to finish it", false, exit_interrupted,
     outcome_verdict::bad},
    {session_outcome::in_use, outcome_word::in_use, nullptr, "in use", false, exit_in_use, outcome_verdict::waiting},
}};

[[nodiscard]] constexpr bool outcomes_in_order()
{
    for (std::size_t i = 0; i < outcome_table.size(); ++i)
        if (static_cast<std::size_t>(outcome_table[i].outcome) != i)
            return false;
    return true;
}
static_assert(outcomes_in_order(), "the table lists the outcomes in their order");

[[nodiscard]] constexpr const outcome_row& outcome_of(session_outcome outcome)
{
    return outcome_table[static_cast<std::size_t>(outcome)];
}

[[nodiscard]] constexpr bool outcome_interrupted(session_outcome outcome)
{
    return outcome_of(outcome).interrupted != nullptr;
}

// The station's word for a result: a job that never began (it waited for a
// slot when the interrupt came, or its index named another device when its
// worker began) sent nothing, and is not_started.
[[nodiscard]] outcome_word station_outcome_of(const session_result& result);

// The station's stop line counts these, in this order.
inline constexpr std::array<outcome_word, 7> station_counted = {
    outcome_word::updated,     outcome_word::current, outcome_word::rejected,   outcome_word::failed,
    outcome_word::interrupted, outcome_word::in_use,  outcome_word::not_started};

// Where the station's words stand for the person at the line.
[[nodiscard]] constexpr outcome_verdict station_verdict(outcome_word word)
{
    switch (word) {
    case outcome_word::updated:
    case outcome_word::current: return outcome_verdict::good;
    case outcome_word::rejected:
    case outcome_word::failed:
    case outcome_word::interrupted: return outcome_verdict::bad;
    case outcome_word::in_use: return outcome_verdict::waiting;
    default: return outcome_verdict::skipped;
    }
}

// The exit status of a run from its devices' results. One device addressed
// alone gives its outcome's; otherwise 1 goes before 130, 130 before 7, and
// 7 before 4, as the exit table says. list: a device that could not be
// identified is a failure, one another program holds or whose card is in
// use is none.
[[nodiscard]] tool_exit exit_for(session_command command, bool all, const std::vector<session_result>& results);
