// info IMAGE: what the image says of itself; no driver, no device.
#pragma once

#include "uactool/options.h"

[[nodiscard]] int run_info(const options& o);
