// The update passes over the image's code region, read from its snapshot.
#pragma once

#include <cstdint>
#include <cstdio>

#include "image/code_region.h"
#include "image/image_snapshot.h"
#include "tell/tell.h"

#include "device/driver_abi.h"

// 0 every chunk echoed unchanged; 1 the device rejected an echo command; -1 failed.
[[nodiscard]] int echo_test(const image_snapshot& image, device_handle handle, const code_region& region,
                        tell_line& line);

// Erases the blocks the region needs, and two more. 0, or -1 at the first failure.
[[nodiscard]] int erase_range(device_handle handle, const code_region& region, tell_line& line);

// Erases, writes and commits the region page by page. 0, or -1.
[[nodiscard]] int program_image(const image_snapshot& image, device_handle handle, const code_region& region,
                                tell_line& line);

// Reads the flash back and compares it with the region. 0, or -1.
[[nodiscard]] int verify_image(const image_snapshot& image, device_handle handle, const code_region& region,
                               tell_line& line);

// Prints count bytes as hex and characters; address labels the first line.
void hex_dump(std::uint32_t address, const std::uint8_t* data, std::int32_t count, tell_line& line);
