// Binding to the driver's interface library: the process-wide entry-point
// table, opening and closing a device, and status reporting.
#pragma once

#include <cstdint>

#include "device/driver_abi.h"

// Loads the library, looks up its entry points, enumerates and prints the
// interface version. 0 bound, -1 failed (message printed).
[[nodiscard]] int sauac_api_load();
int sauac_api_unload();

// Sends the driver's text for status to the debugger output.
void report_status(driver_status status);

// Null when the device cannot be opened.
[[nodiscard]] device_handle sauac_dev_open(std::uint32_t index);
[[nodiscard]] int sauac_dev_close(device_handle handle);
[[nodiscard]] int sauac_dev_get_properties(device_handle handle, void* properties);
[[nodiscard]] std::uint32_t sauac_dev_refresh_count();
// The count that the load read from the driver, without asking it again.
[[nodiscard]] std::uint32_t sauac_dev_count();
[[nodiscard]] std::uint32_t sauac_dev_get_sample_rate(device_handle handle);
[[nodiscard]] int sauac_pnp_register(void* window, std::uint32_t message);
int sauac_pnp_unregister();

// The two control-request entry points, for the vendor commands. An absent
// entry point yields a nonzero status instead of a call.
[[nodiscard]] driver_status binding_request_set(device_handle handle, std::uint8_t entity,
                                                std::uint8_t request, std::uint8_t selector,
                                                std::uint8_t channel, void* data,
                                                std::uint32_t length, std::uint32_t* transferred);
[[nodiscard]] driver_status binding_request_get(device_handle handle, std::uint8_t entity,
                                                std::uint8_t request, std::uint8_t selector,
                                                std::uint8_t channel, void* data,
                                                std::uint32_t length, std::uint32_t* transferred);

// Names of the twelve entry points in lookup order.
inline constexpr const char* driver_entry_names[12] = {
    "TUSBAUDIO_EnumerateDevices",
    "TUSBAUDIO_GetDeviceCount",
    "TUSBAUDIO_StatusCodeStringW",
    "TUSBAUDIO_OpenDeviceByIndex",
    "TUSBAUDIO_CloseDevice",
    "TUSBAUDIO_GetDeviceProperties",
    "TUSBAUDIO_AudioControlRequestGet",
    "TUSBAUDIO_AudioControlRequestSet",
    "TUSBAUDIO_GetCurrentSampleRate",
    "TUSBAUDIO_RegisterPnpNotification",
    "TUSBAUDIO_UnregisterPnpNotification",
    "TUSBAUDIO_GetApiVersion",
};
