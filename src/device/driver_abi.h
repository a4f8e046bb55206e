// Function types of the audio class driver's interface library, as the
// updater calls them. Shared with the simulated driver, which implements them.
#pragma once

#include <cstdint>

#include "platform/abi.h"

using driver_status = std::uint32_t;
using device_handle = void*;

constexpr driver_status driver_ok = 0;
// The driver answers this from enumeration when its ini file is missing.
constexpr driver_status driver_status_no_ini = 0xE0001006u;

using fn_enumerate_devices = driver_status(PLATFORM_CALL*)();
using fn_get_device_count = std::uint32_t(PLATFORM_CALL*)();
using fn_status_code_string = const wide_char*(PLATFORM_CALL*)(driver_status status);
using fn_open_device_by_index = driver_status(PLATFORM_CALL*)(std::uint32_t index, device_handle* handle);
using fn_close_device = driver_status(PLATFORM_CALL*)(device_handle handle);
using fn_get_device_properties = driver_status(PLATFORM_CALL*)(device_handle handle, void* properties);
using fn_audio_control_request = driver_status(PLATFORM_CALL*)(
    device_handle handle, std::uint8_t entity, std::uint8_t request, std::uint8_t selector,
    std::uint8_t channel, void* data, std::uint32_t length, std::uint32_t* transferred,
    std::uint32_t timeout);
using fn_get_current_sample_rate = driver_status(PLATFORM_CALL*)(device_handle handle, std::uint32_t* rate);
using fn_register_pnp_notification = driver_status(PLATFORM_CALL*)(
    void* arrival_event, void* removal_event, void* window, std::uint32_t message, std::uint32_t flags);
using fn_unregister_pnp_notification = driver_status(PLATFORM_CALL*)();
using fn_get_api_version = std::uint32_t(PLATFORM_CALL*)();
