// Where a command's report goes (standard output, as the tool's own
// descriptor) and the exit status once it was written.
#pragma once

#include <cstdio>
#include <string>

#include "pool/pool_image.h"
#include "uactool/exit_status.h"
#include "uactool/views/device_report.h"

// Set once at the start: the report's stream, and whether standard output
// was closed when the tool started (it went to the null device then, and no
// report reached anyone).
void report_open(bool stdout_was_closed);
[[nodiscard]] std::FILE* report_stream();

// The devices' state goes before the report: 1 and 130 stand even when the
// report was lost, any other status gives way to 6.
[[nodiscard]] int with_report(int status);

// Why the image cannot be sent: the code a script keys on and the words.
[[nodiscard]] run_error image_refusal(pool_image_status status, const std::string& path, const std::string& reason);
// An image whose hash is not the one --expect-sha256 gave, in words.
[[nodiscard]] std::string image_not_expected(const std::string& path, const std::string& sha256,
                                             const std::string& expected);
