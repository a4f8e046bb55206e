// list, check and update: one device or all of them, through the runner,
// shown in the human or the JSON view.
#pragma once

#include "uactool/options.h"

[[nodiscard]] int run_devices(const options& o);
