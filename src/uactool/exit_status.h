// The tool's exit statuses: one table, printed by --help and in the README.
#pragma once

#include <array>

enum tool_exit : int {
    exit_done = 0,
    exit_update_failed = 1,
    exit_usage = 2,
    exit_no_device = 3,
    exit_image = 4,
    exit_current = 5,
};

struct exit_status_row {
    tool_exit status;
    const char* meaning;
};

inline constexpr std::array<exit_status_row, 6> exit_status_table = {{
    {exit_done, "done: listed; every addressed device accepts the image (check) or was updated and "
                "verified (update); with --all, a device that already runs the image counts as done"},
    {exit_update_failed, "an update failed on at least one device: a request failed, a status byte was "
                         "not good, or the read-back differed"},
    {exit_usage, "usage: unknown command or option, a missing or extra argument, --device with --all"},
    {exit_no_device, "the driver library cannot be loaded, enumeration failed, no device, or no device "
                     "at the given index"},
    {exit_image, "the image cannot be opened or does not fit the device (product key, code region)"},
    {exit_current, "the one addressed device already runs this firmware (check, or update without "
                   "--reinstall)"},
}};

static_assert(exit_status_table[exit_current].status == exit_current, "rows in status order");
