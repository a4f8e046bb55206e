// The human view of the device commands (list, check, update): the image's
// region, then a line per device; the failures' details on stderr.
#pragma once

#include <cstdio>
#include <string>

#include "uactool/views/device_report.h"

// "file offsets 0x1000 to 0xd000 (end excluded), 49152 bytes; flash
// addresses ...": the region as info, check and update show it.
[[nodiscard]] std::string region_words(const session_region& region);

void print_human(std::FILE* report, const device_report& report_of_run);

// The messages of a device that failed or rejected the image, on stderr.
void print_details(const session_result& result);
