// The tool's command line: its commands and options (CLI11), the usage
// block, and a usage error in the tool's own words.
#pragma once

#include <string>
#include <vector>

#include "uactool/options.h"

// -1 to go on with o filled in; otherwise the exit status, after the help,
// the version, or a usage error on stderr.
[[nodiscard]] int parse_command_line(const std::vector<std::string>& arguments, options& o);
