// The tool's exit statuses: one table for every command, each row with its
// meaning for the device commands (list, check, update), for info and for
// watch. --help, the man page and the README print it.
#pragma once

#include <array>
#include <string>

// The values 0 to 7 are also the row numbers in exit_status_table, so these can index it.
// exit_interrupted cannot: its value is 130 but its row is 8.
enum tool_exit : int {
    exit_done = 0,
    exit_update_failed = 1,
    exit_usage = 2,
    exit_no_device = 3,
    exit_image = 4,
    exit_current = 5,
    exit_report_lost = 6,
    exit_in_use = 7,
    // The shell's convention of 128 plus the signal number, here SIGINT's 2; SIGTERM and SIGHUP
    // end with it too.
    exit_interrupted = 130,
};

// Which command's help a table is printed for.
enum class exit_table_for { devices, list, info, watch, report };

// One status with its wording per command. A null text leaves the row out of that command's help,
// so a row can be added for one command without showing up in the others.
struct exit_status_row {
    tool_exit status;
    // Must not be null: the device commands' help appends it for every row without a test.
    const char* meaning;       // list, check, update
    // The list command shares the wording above and only filters by this flag, which hides 4, 5
    // and 7 from its help.
    bool list;                 // list can end with it
    const char* info_meaning;  // null: info never ends with it
    const char* watch_meaning; // null: watch never ends with it (a second line after "\n")
    // Has a default so that rows which do not concern report can end after the watch text.
    const char* report_meaning = nullptr; // null: report never ends with it
};

// Rows print in this order. The size is fixed: one row too many does not compile, and one too few
// leaves a zeroed last row, whose status 0 fails the assertion on row 8. A new status therefore
// needs the size, the enumeration and the assertions changed together.
inline constexpr std::array<exit_status_row, 9> exit_status_table = {{
    {exit_done,
     "done: listed; every addressed device accepts the image (check) or was updated and "
     "verified (update); with --all, a device that already runs the image counts as done",
     true, "the image passes every check that needs no device", "no device line of the run says failed or interrupted",
     "every line of every log was read"},
    {exit_update_failed,
     "an update failed on at least one device: a request failed, a status byte was "
     "not good, or the read-back differed; for list, a device could not be identified",
     true, nullptr,
     "a device failed (a unit that failed, then passed on a replug, still counts), or the log could not be\n"
     "written; 1 goes before 130",
     "a line does not parse (each is named: a torn last line, another program's text)"},
    {exit_usage, "usage: unknown command or option, a missing or extra argument, --device with --all", true, "usage",
     "usage, a log that cannot be opened or is held by another station, --port on Windows",
     "usage, or a log file cannot be read (the others are reported)"},
    {exit_no_device,
     "the driver library cannot be loaded, enumeration failed, no device, no device "
     "at the given index, or several devices and none named (check, update)",
     true, nullptr, "the driver library cannot be used"},
    {exit_image,
     "the image cannot be opened, is not the one --expect-sha256 names, or does not fit the device (product key, "
     "code region)",
     false, "the image cannot be read, or a check refuses it",
     "the image cannot be read, is not the one --expect-sha256 names, or a check that needs no device refuses it"},
    {exit_current,
     "the one addressed device already runs this firmware (check, or update without "
     "--reinstall)",
     false, nullptr, nullptr},
    {exit_report_lost,
     "the report could not be written to stdout (a closed pipe, a full disk); 1 and 130 "
     "go before it, as a device's state matters more than the report",
     true, nullptr, nullptr, "the report could not be written to stdout"},
    {exit_in_use,
     "a device was not touched because its sound card is playing or recording (Linux); stop the "
     "stream, or go ahead with --allow-in-use; 1 and 130 go before it",
     false, nullptr, nullptr},
    {exit_interrupted,
     "interrupted (Ctrl-C, SIGTERM, SIGHUP): a device was stopped before the flash or left "
     "in update mode; 1 goes before it",
     true, nullptr, "interrupted, and a session was stopped by it"},
}};

// Indexing by the enumerator holds only while value and row agree; a row inserted or removed ahead
// of this one shifts it and stops the build.
static_assert(exit_status_table[exit_current].status == exit_current, "rows in status order");
// Rows 6 and 7 still equal their values; the last is given by its position, as 130 would lie far
// outside the array.
static_assert(exit_status_table[6].status == exit_report_lost && exit_status_table[7].status == exit_in_use &&
                  exit_status_table[8].status == exit_interrupted,
              "rows in status order");

// The table as a command's help ends with it.
[[nodiscard]] inline std::string exit_table_text(exit_table_for command)
{
    // The heading comes first, then at most one entry per row. Info, for example, prints 0, 2 and
    // 4, and report prints 0, 1, 2 and 6.
    std::string text = "Exit status:\n";
    for (const exit_status_row& row : exit_status_table) {
        const std::string status = std::to_string(static_cast<int>(row.status));
        // There is no default case: an enumerator without a case of its own would print the
        // heading and nothing else.
        switch (command) {
        // Two spaces follow the number whatever its width, so here the text of 130 starts two
        // columns further right than the others.
        case exit_table_for::devices: text += "  " + status + "  " + row.meaning + "\n"; break;
        case exit_table_for::list:
            if (row.list)
                text += "  " + status + "  " + row.meaning + "\n";
            break;
        case exit_table_for::info:
            if (row.info_meaning != nullptr)
                text += "  " + status + "  " + row.info_meaning + "\n";
            break;
        case exit_table_for::report:
            if (row.report_meaning != nullptr)
                text += "  " + status + "  " + row.report_meaning + "\n";
            break;
        case exit_table_for::watch:
            // The test must come before the copy, as a std::string cannot be made from a null
            // pointer. The copy is what gets indented; the table is constant.
            if (row.watch_meaning != nullptr) {
                // 130 is three digits wide: a continuation lines up under the text.
                std::string meaning = row.watch_meaning;
                // Seven spaces go in after each line break, so the search goes on at + 8, the
                // first character of the original text behind them.
                for (std::size_t at = meaning.find('\n'); at != std::string::npos; at = meaning.find('\n', at + 8))
                    meaning.insert(at + 1, "       ");
                // The number is padded to five columns: "0" gets four spaces and "130" two, so
                // with the two in front the text starts at column 7 in both. A number longer than
                // five digits would wrap the unsigned subtraction.
                text += "  " + status + std::string(5 - status.size(), ' ') + meaning + "\n";
            }
            break;
        }
    }
    return text;
}
