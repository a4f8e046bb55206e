// Function types of the audio class driver's interface library, as the
// updater calls them. Shared with the simulated driver, which implements them.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/abi.h"

using driver_status = std::uint32_t;
using device_handle = void*;

constexpr driver_status driver_ok = 0;
// The driver answers this from enumeration when its ini file is missing.
constexpr driver_status driver_status_no_ini = 0xE0001006u;
// The Linux library's (and the simulator's): the device's sound card plays or
// records, so the device was not opened, or a request not sent. The audio
// class driver of other systems owns its card and never answers it.
constexpr driver_status driver_status_card_in_use = 0xE0006008u;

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
// Not one of the twelve, and optional: after it, a device whose card is in
// use opens all the same (nonzero), or is refused again (0).
using fn_allow_card_in_use = driver_status(PLATFORM_CALL*)(std::uint32_t allow);
inline constexpr const char allow_card_in_use_name[] = "UACFLASH_AllowCardInUse";

// The twelve entry points, written once: X(exported name, member, function
// type), in the order the binding looks them up. The binding, the tests'
// doubles and both libraries that implement them are made from it.
#define DRIVER_ENTRY_POINTS(X)                                                   \
    X(TUSBAUDIO_EnumerateDevices, enumerate_devices, fn_enumerate_devices)       \
    X(TUSBAUDIO_GetDeviceCount, get_device_count, fn_get_device_count)           \
    X(TUSBAUDIO_StatusCodeStringW, status_code_string, fn_status_code_string)    \
    X(TUSBAUDIO_OpenDeviceByIndex, open_device_by_index, fn_open_device_by_index) \
    X(TUSBAUDIO_CloseDevice, close_device, fn_close_device)                      \
    X(TUSBAUDIO_GetDeviceProperties, get_device_properties, fn_get_device_properties) \
    X(TUSBAUDIO_AudioControlRequestGet, request_get, fn_audio_control_request)   \
    X(TUSBAUDIO_AudioControlRequestSet, request_set, fn_audio_control_request)   \
    X(TUSBAUDIO_GetCurrentSampleRate, get_current_sample_rate, fn_get_current_sample_rate) \
    X(TUSBAUDIO_RegisterPnpNotification, register_pnp_notification, fn_register_pnp_notification) \
    X(TUSBAUDIO_UnregisterPnpNotification, unregister_pnp_notification, fn_unregister_pnp_notification) \
    X(TUSBAUDIO_GetApiVersion, get_api_version, fn_get_api_version)

// One slot per entry point; null where a library lacks it.
struct driver_entries {
#define UACFLASH_DRIVER_SLOT(name, member, type) type member = nullptr;
    DRIVER_ENTRY_POINTS(UACFLASH_DRIVER_SLOT)
#undef UACFLASH_DRIVER_SLOT
};

// Names of the twelve entry points in lookup order.
inline constexpr const char* driver_entry_names[] = {
#define UACFLASH_DRIVER_NAME(name, member, type) #name,
    DRIVER_ENTRY_POINTS(UACFLASH_DRIVER_NAME)
#undef UACFLASH_DRIVER_NAME
};
static_assert(sizeof driver_entry_names / sizeof driver_entry_names[0] == 12, "the driver has twelve entry points");

// Fills every slot, in lookup order, with what symbol(name) finds (a void*).
template <typename Symbol>
void driver_entries_look_up(driver_entries& entries, Symbol&& symbol)
{
#define UACFLASH_DRIVER_LOOK_UP(name, member, type) entries.member = reinterpret_cast<type>(symbol(#name));
    DRIVER_ENTRY_POINTS(UACFLASH_DRIVER_LOOK_UP)
#undef UACFLASH_DRIVER_LOOK_UP
}

// In a library that implements them: each one has the type the binding
// calls it through.
#define DRIVER_ENTRY_POINTS_CHECK()                                                              \
    DRIVER_ENTRY_POINTS(UACFLASH_DRIVER_CHECK_ONE)                                               \
    static_assert(true, "")
#define UACFLASH_DRIVER_CHECK_ONE(name, member, type) \
    static_assert(std::is_same_v<decltype(&name), type>, #name " has the binding's type");

