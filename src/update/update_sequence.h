// The update sequence after the image check, shared by both front ends: echo
// test, update init and its status, programming, verification and the
// closing commands.
#pragma once

#include <cstdint>
#include <cstdio>

#include "device/driver_abi.h"

// The result byte: 0 after a verified update, when the device has been sent
// update exit and finalize; otherwise the failed step's value (-1, or the
// device's status byte after update init). The device stays open either way:
// the caller that opened it closes it.
[[nodiscard]] std::int8_t update_device(std::FILE* fp, device_handle handle, std::int32_t code_offset,
                                        std::int32_t code_end_offset);
