// Vendor commands, carried in audio class control requests to entity 0xFF.
// Every wrapper returns 0 on success and -1 on failure; a failure leaves its
// step, the driver's status and the address where it has one on the line.
#pragma once

#include <cstdint>

#include "device/driver_abi.h"
#include "tell/tell.h"

// The product-string request asks for this many bytes.
inline constexpr std::uint32_t product_string_request_size = 255;
inline constexpr std::uint32_t time_stamp_size = 32;

[[nodiscard]] int sauac_dev_get_product_string(device_handle handle, std::uint8_t* buffer, tell_line& line);
[[nodiscard]] int sauac_dev_get_time_stamp(device_handle handle, std::uint8_t* buffer, tell_line& line);

[[nodiscard]] int sauac_dev_update_init(device_handle handle, tell_line& line);
[[nodiscard]] int sauac_dev_update_exit(device_handle handle, tell_line& line);
[[nodiscard]] int sauac_dev_finalize(device_handle handle, tell_line& line);

[[nodiscard]] int sauac_dev_erase(device_handle handle, std::uint32_t address, tell_line& line);
[[nodiscard]] int sauac_dev_write_nor(device_handle handle, std::uint32_t address, tell_line& line);
[[nodiscard]] int sauac_dev_read_nor(device_handle handle, std::uint32_t address, tell_line& line);

[[nodiscard]] int sauac_dev_write_buf(device_handle handle, const std::uint8_t* data, std::uint32_t n,
                                      tell_line& line);
[[nodiscard]] int sauac_dev_read_fw(device_handle handle, std::uint8_t* buffer, std::uint32_t n, tell_line& line);
// step: where the status is read (after update init, or after programming).
[[nodiscard]] int sauac_dev_read_status(device_handle handle, std::uint8_t* buffer, std::uint32_t n, step status_step,
                                        tell_line& line);

[[nodiscard]] int sauac_dev_bw_write(device_handle handle, const std::uint8_t* data, std::uint32_t n,
                                     tell_line& line);
[[nodiscard]] int sauac_dev_bw_read(device_handle handle, std::uint8_t* buffer, std::uint32_t n, tell_line& line);
