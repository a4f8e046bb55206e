/*
 * Holds the one stream that reports are written to and turns its final state into the exit status,
 * so report_open has to run before a command asks for report_stream() or with_report().
 */
#include "uactool/commands/report.h"

namespace {

bool stdout_closed = false;
std::FILE* report = stdout;

} // namespace

void report_open(bool stdout_was_closed)
{
    stdout_closed = stdout_was_closed;
    report = platform_report_stream();
}

std::FILE* report_stream()
{
    return report;
}

int with_report(int status)
{
    const bool written = std::fflush(report) == 0 && std::ferror(report) == 0 && !stdout_closed;
    if (written || status == exit_update_failed || status == exit_interrupted)
        return status;
    return exit_report_lost;
}

std::string image_not_expected(const std::string& path, const std::string& sha256, const std::string& expected)
{
    return "the image " + path + " has SHA-256 " + sha256 + ", not the expected " + expected +
           ": it is refused, and nothing was sent";
}

run_error image_refusal(pool_image_status status, const std::string& path, const std::string& reason)
{
    switch (status) {
    // No refusal here: a ready image leaves the switch and gives an empty error.
    case pool_image_status::ready: break;
    case pool_image_status::unopened:
        return {"image_unreadable", "cannot open the image " + path + ": " + reason};
    case pool_image_status::unreadable:
        return {"image_unreadable", "cannot read the image " + path + ": " + reason};
    case pool_image_status::too_large:
        return {"image_too_large", "the image " + path + " is larger than 2 GiB, more than any device holds"};
    case pool_image_status::changed:
        return {"image_changed", "the image file " + path +
                                     " changed while it was read; nothing was sent to any device: run again"};
    }
    return {};
}
