// uactool watch: the production station. It updates every device that is
// plugged in, once per plug, through the pool's runner (a worker per
// device), and keeps a log of one JSON line per device that loses nothing.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct watch_options {
    std::string image;
    unsigned jobs = 8;
    std::string log;                // empty: none
    bool json = false;              // the log's lines on stdout instead of the live view
    std::vector<std::string> ports; // bus path globs; empty: every device
    bool reinstall = false;
    unsigned stall_seconds = 60;
    unsigned poll_ms = 500;
    std::string worker_environment;
};

// The exit statuses, as the help and the man page give them.
inline constexpr const char watch_exit_table[] =
    "Exit status:\n"
    "  0    no device line of the run says failed or interrupted\n"
    "  1    a device failed (a unit that failed, then passed on a replug, still counts), or the log could not be\n"
    "       written; 1 goes before 130\n"
    "  2    usage, a log that cannot be opened or is held by another station, --port on Windows\n"
    "  3    the driver library cannot be used\n"
    "  4    the image cannot be read, or a check that needs no device refuses it\n"
    "  130  interrupted, and a session was stopped by it\n";

// Runs the station until it is interrupted (or its log fails); its report
// and lines go to report.
[[nodiscard]] int watch_run(const watch_options& options, std::FILE* report);

// Whether a bus path matches a --port glob: '*' any run of characters, '?'
// one, '[...]' one of a set (a leading '!' or '^' negates), '\' quotes.
[[nodiscard]] bool watch_port_matches(const std::string& glob, const std::string& path);
