// uactool report: the line's numbers from station logs (several files,
// stations and runs): units, outcomes, first-pass yield and yield, failures
// by reason, step and port, update times, units per hour; or a CSV row per
// device line. It streams: what it keeps grows with the units, not the
// lines.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct report_options {
    std::vector<std::string> logs;
    bool json = false;
    bool csv = false;
};

// 0, 1 when a line does not parse, 2 when a file cannot be read.
[[nodiscard]] int run_station_report(const report_options& options, std::FILE* out);
