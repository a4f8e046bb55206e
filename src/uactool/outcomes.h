// What became of a device, in one table: the word the JSON view uses, where
// an interrupted device was stopped, the human view's text, and the exit
// status when it is the one device addressed.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "pool/session_pool.h"
#include "uactool/exit_status.h"

struct outcome_row {
    session_outcome outcome;
    const char* result;      // the JSON view's "result"
    const char* interrupted; // the JSON view's "interrupted", or null
    const char* human;       // after the device in the human view ("" for list)
    bool erred;              // its messages are shown, and "error"
    tool_exit alone;         // the exit status when it is the one device
};

inline constexpr std::array<outcome_row, 10> outcome_table = {{
    {session_outcome::listed, "listed", nullptr, "", false, exit_done},
    {session_outcome::ready, "ready", nullptr, "ready: the image fits and is new to it", false, exit_done},
    {session_outcome::current, "current", nullptr, "current: it already runs this image", false, exit_current},
    {session_outcome::rejected, "rejected", nullptr, "rejected", true, exit_image},
    {session_outcome::updated, "updated", nullptr, "updated and verified", false, exit_done},
    {session_outcome::failed, "failed", nullptr, "failed", true, exit_update_failed},
    {session_outcome::missing, "failed", nullptr, "failed", true, exit_no_device},
    {session_outcome::interrupted_before_flash, "interrupted", "before_flash",
     "interrupted before the flash: nothing on it was changed", false, exit_interrupted},
    {session_outcome::interrupted_in_flash, "interrupted", "in_update_mode",
     "interrupted: left in update mode; run the update again to finish it", false, exit_interrupted},
    {session_outcome::in_use, "in_use", nullptr, "in use", false, exit_in_use},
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

// The exit status of a run from its devices' results. One device addressed
// alone gives its outcome's; otherwise 1 goes before 130, 130 before 7, and
// 7 before 4, as the exit table says. list: a device that could not be
// identified is a failure, one another program holds or whose card is in
// use is none.
[[nodiscard]] tool_exit exit_for(session_command command, bool all, const std::vector<session_result>& results);
