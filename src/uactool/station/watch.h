// uactool watch: the production station. It updates every device that is
// plugged in, once per plug, through the pool's runner (a worker per
// device), and keeps a log of one JSON line per device that loses nothing.
#pragma once

#include <cstdio>

#include "uactool/options.h"

// Runs the station until it is interrupted (or its log fails); its report
// and lines go to report.
[[nodiscard]] int watch_run(const watch_options& options, std::FILE* report);
