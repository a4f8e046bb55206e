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
    exit_report_lost = 6,
    exit_in_use = 7,
    exit_interrupted = 130,
};

struct exit_status_row {
    tool_exit status;
    const char* meaning;
};

inline constexpr std::array<exit_status_row, 9> exit_status_table = {{
    {exit_done, "done: listed; every addressed device accepts the image (check) or was updated and "
                "verified (update); with --all, a device that already runs the image counts as done"},
    {exit_update_failed, "an update failed on at least one device: a request failed, a status byte was "
                         "not good, or the read-back differed; for list, a device could not be identified"},
    {exit_usage, "usage: unknown command or option, a missing or extra argument, --device with --all"},
    {exit_no_device, "the driver library cannot be loaded, enumeration failed, no device, or no device "
                     "at the given index"},
    {exit_image, "the image cannot be opened or does not fit the device (product key, code region)"},
    {exit_current, "the one addressed device already runs this firmware (check, or update without "
                   "--reinstall)"},
    {exit_report_lost, "the report could not be written to stdout (a closed pipe, a full disk); 1 and 130 "
                       "go before it, as a device's state matters more than the report"},
    {exit_in_use, "a device was not touched because its sound card is playing or recording (Linux); stop the "
                  "stream, or go ahead with --allow-in-use; 1 and 130 go before it"},
    {exit_interrupted, "interrupted (Ctrl-C, SIGTERM, SIGHUP): a device was stopped before the flash or left "
                       "in update mode; 1 goes before it"},
}};

static_assert(exit_status_table[exit_current].status == exit_current, "rows in status order");
static_assert(exit_status_table[6].status == exit_report_lost && exit_status_table[7].status == exit_in_use &&
                  exit_status_table[8].status == exit_interrupted,
              "rows in status order");
