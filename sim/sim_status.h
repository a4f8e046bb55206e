// Statuses of the simulated driver library. The device's own ones come from
// the model; these are the library's, for calls that never reach the device.
#pragma once

#include <cstdint>

#include "device/driver_abi.h"
#include "device_model.h"

inline constexpr std::uint32_t sim_status_ok = 0;
// A handle that OpenDeviceByIndex did not give out, or one already closed.
inline constexpr std::uint32_t sim_status_invalid_handle = 0xE0005101u;
// OpenDeviceByIndex with an index at or above the configured device count.
inline constexpr std::uint32_t sim_status_no_such_device = 0xE0005102u;
// A request failed on purpose by fail_request, fail_cmd or reject_echo.
inline constexpr std::uint32_t sim_status_injected_fault = 0xE0005103u;
// A required out or in argument was null.
inline constexpr std::uint32_t sim_status_null_argument = 0xE0005104u;
// The configuration could not be read or applied: there is no device.
inline constexpr std::uint32_t sim_status_bad_config = 0xE0005105u;
// RegisterPnpNotification without a window to tell, or a second time.
inline constexpr std::uint32_t sim_status_not_supported = 0xE0005106u;
// The driver's own answer for a missing ini file, for enum_status.
inline constexpr std::uint32_t sim_status_no_ini = 0xE0001006u;
// card_in_use: the device's sound card plays or records (the Linux
// library's status for it).
inline constexpr std::uint32_t sim_status_card_in_use = driver_status_card_in_use;
