// The twelve entry points of the simulated driver library, for in-process
// callers. The shared library exports them under these names.
#pragma once

#include <cstdint>

#include "device/driver_abi.h"

extern "C" {
// Declares the C-linkage calls through which a program finds, opens and talks to simulated
// devices. A handle from OpenDeviceByIndex goes into the per-device calls and stops being valid
// once CloseDevice has taken it. Failures come back as a driver_status, which StatusCodeStringW
// turns into text.
driver_status PLATFORM_CALL TUSBAUDIO_EnumerateDevices();
std::uint32_t PLATFORM_CALL TUSBAUDIO_GetDeviceCount();
// A text from the table stays valid, but an unknown code is written into one shared buffer, so
// copy that text before asking about another unknown code.
const wide_char* PLATFORM_CALL TUSBAUDIO_StatusCodeStringW(driver_status status);
driver_status PLATFORM_CALL TUSBAUDIO_OpenDeviceByIndex(std::uint32_t index, device_handle* handle);
driver_status PLATFORM_CALL TUSBAUDIO_CloseDevice(device_handle handle);
driver_status PLATFORM_CALL TUSBAUDIO_GetDeviceProperties(device_handle handle, void* properties);
// The request path sets transferred to 0 first, and fault injection can report fewer or more bytes
// than length even with a success status, so check both.
driver_status PLATFORM_CALL TUSBAUDIO_AudioControlRequestGet(device_handle handle, std::uint8_t entity,
                                                             std::uint8_t request, std::uint8_t selector,
                                                             std::uint8_t channel, void* data, std::uint32_t length,
                                                             std::uint32_t* transferred, std::uint32_t timeout);
driver_status PLATFORM_CALL TUSBAUDIO_AudioControlRequestSet(device_handle handle, std::uint8_t entity,
                                                             std::uint8_t request, std::uint8_t selector,
                                                             std::uint8_t channel, void* data, std::uint32_t length,
                                                             std::uint32_t* transferred, std::uint32_t timeout);
driver_status PLATFORM_CALL TUSBAUDIO_GetCurrentSampleRate(device_handle handle, std::uint32_t* rate);
driver_status PLATFORM_CALL TUSBAUDIO_RegisterPnpNotification(void* arrival_event, void* removal_event, void* window,
                                                              std::uint32_t message, std::uint32_t flags);
driver_status PLATFORM_CALL TUSBAUDIO_UnregisterPnpNotification();
std::uint32_t PLATFORM_CALL TUSBAUDIO_GetApiVersion();
}
