// Identification, as both front ends begin a device's session: the product
// string, then the running firmware's time stamp, each told as it arrives.
#pragma once

#include <array>
#include <cstdint>

#include "device/commands.h"
#include "device/driver_abi.h"

struct product_identification {
    // A full 255-byte answer and the NUL that always ends it.
    std::array<std::uint8_t, product_string_request_size + 1> product_string {};
    std::array<std::uint8_t, time_stamp_size> time_stamp {};
};

// 0 with both read, -1 at the first that failed (its message told).
[[nodiscard]] int identify_device(device_handle handle, product_identification& identity, tell_line& line);
