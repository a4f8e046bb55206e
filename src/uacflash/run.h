// The run's state and its frame: start, device identification and End.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "device/commands.h"
#include "device/driver_abi.h"

struct run_state {
    std::FILE* fp = nullptr;
    std::int8_t ret = -1;
    device_handle handle = nullptr;
    // A full 255-byte answer and the NUL that always ends it.
    std::array<std::uint8_t, product_string_request_size + 1> product_string {};
    std::array<std::uint8_t, time_stamp_size> time_stamp {};
    std::int32_t code_offset = 0;
    std::int32_t code_end_offset = 0;
};

// One whole run, from the build stamp to the key-press wait; the exit status.
[[nodiscard]] int uacflash_run();
