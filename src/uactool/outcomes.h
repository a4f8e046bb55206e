// What became of a device, in one table: the word the JSON view uses, where
// an interrupted device was stopped, the human view's text, and the exit
// status when it is the one device addressed.
#pragma once

#include <array>
#include <cstddef>

#include "uactool/exit_status.h"

enum class device_outcome {
    listed,                   // list: identified
    ready,                    // check: the image fits and is new to the device
    current,                  // the device already runs the image
    rejected,                 // the image does not fit the device
    updated,                  // update: programmed and verified
    failed,                   // a request failed, a status byte was not good, the read-back differed
    missing,                  // no device at the index, or it cannot be opened
    interrupted_before_flash, // stopped by an interrupt; nothing on the device changed
    interrupted_in_flash,     // stopped by a second interrupt; left in update mode
    in_use,                   // its sound card plays or records: nothing was sent to it
};

struct outcome_row {
    device_outcome outcome;
    const char* result;      // the JSON view's "result"
    const char* interrupted; // the JSON view's "interrupted", or null
    const char* human;       // after the device in the human view ("" for list)
    bool erred;              // its messages are shown, and "error"
    tool_exit alone;         // the exit status when it is the one device
};

inline constexpr std::array<outcome_row, 10> outcome_table = {{
    {device_outcome::listed, "listed", nullptr, "", false, exit_done},
    {device_outcome::ready, "ready", nullptr, "ready: the image fits and is new to it", false, exit_done},
    {device_outcome::current, "current", nullptr, "current: it already runs this image", false, exit_current},
    {device_outcome::rejected, "rejected", nullptr, "rejected", true, exit_image},
    {device_outcome::updated, "updated", nullptr, "updated and verified", false, exit_done},
    {device_outcome::failed, "failed", nullptr, "failed", true, exit_update_failed},
    {device_outcome::missing, "failed", nullptr, "failed", true, exit_no_device},
    {device_outcome::interrupted_before_flash, "interrupted", "before_flash",
     "interrupted before the flash: nothing on it was changed", false, exit_interrupted},
    {device_outcome::interrupted_in_flash, "interrupted", "in_update_mode",
     "interrupted: left in update mode; run the update again to finish it", false, exit_interrupted},
    {device_outcome::in_use, "in_use", nullptr, "in use", false, exit_in_use},
}};

[[nodiscard]] constexpr bool outcomes_in_order()
{
    for (std::size_t i = 0; i < outcome_table.size(); ++i)
        if (static_cast<std::size_t>(outcome_table[i].outcome) != i)
            return false;
    return true;
}
static_assert(outcomes_in_order(), "the table lists the outcomes in their order");

[[nodiscard]] constexpr const outcome_row& outcome_of(device_outcome outcome)
{
    return outcome_table[static_cast<std::size_t>(outcome)];
}

[[nodiscard]] constexpr bool outcome_interrupted(device_outcome outcome)
{
    return outcome_of(outcome).interrupted != nullptr;
}
