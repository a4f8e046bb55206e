// The run's state and its frame: start, device identification and End.
#pragma once

#include <cstdint>
#include <cstdio>

#include "device/driver_abi.h"
#include "update/identification.h"

struct run_state {
    std::FILE* fp = nullptr;
    std::int8_t ret = -1;
    device_handle handle = nullptr;
    device_identity identity;
    std::int32_t code_offset = 0;
    std::int32_t code_end_offset = 0;
};

// One whole run, from the build stamp to the key-press wait; the exit status.
[[nodiscard]] int uacflash_run();
