// What the libusb driver library promises its callers beyond the twelve
// entry points: its status codes, its version and its properties record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "device/driver_abi.h"

// Major number in the upper 16 bits, minor in the lower.
inline constexpr std::uint32_t usb_api_version = 0x00010000u;

// A request with time-out 0 waits this long: well beyond a flash block erase,
// yet a dead device still ends the run.
inline constexpr std::uint32_t usb_default_timeout_ms = 10000;

// Statuses of the library itself. 0xE0001006 (no device list) is the one it
// shares with the audio class driver, because the updater gives it a meaning.
inline constexpr driver_status usb_status_no_device_list = driver_status_no_ini;
inline constexpr driver_status usb_status_invalid_handle = 0xE0006001u;
// A null pointer where one is needed, or a length above 65535.
inline constexpr driver_status usb_status_invalid_argument = 0xE0006002u;
// An index at or beyond the number of listed devices.
inline constexpr driver_status usb_status_no_such_device = 0xE0006003u;
inline constexpr driver_status usb_status_device_list_unreadable = 0xE0006004u;
inline constexpr driver_status usb_status_device_list_bad_line = 0xE0006005u;
inline constexpr driver_status usb_status_too_many_open = 0xE0006006u;
// Sample rate and plug-and-play notification.
inline constexpr driver_status usb_status_not_supported = 0xE0006007u;
// A stream plays or records on the device's sound card: nothing was taken.
inline constexpr driver_status usb_status_card_in_use = driver_status_card_in_use;

// libusb failures, 0xE0006100 + the negated libusb error code.
inline constexpr driver_status usb_status_io = 0xE0006101u;
inline constexpr driver_status usb_status_invalid_param = 0xE0006102u;
inline constexpr driver_status usb_status_access = 0xE0006103u;
inline constexpr driver_status usb_status_no_device = 0xE0006104u;
inline constexpr driver_status usb_status_not_found = 0xE0006105u;
inline constexpr driver_status usb_status_busy = 0xE0006106u;
inline constexpr driver_status usb_status_timeout = 0xE0006107u;
inline constexpr driver_status usb_status_overflow = 0xE0006108u;
inline constexpr driver_status usb_status_pipe = 0xE0006109u;
inline constexpr driver_status usb_status_interrupted = 0xE000610Au;
inline constexpr driver_status usb_status_no_memory = 0xE000610Bu;
inline constexpr driver_status usb_status_usb_not_supported = 0xE000610Cu;
// Any other libusb error.
inline constexpr driver_status usb_status_usb_other = 0xE00061FFu;

inline constexpr std::size_t usb_serial_max = 128;
inline constexpr std::size_t usb_bus_path_max = 32;

// The record GetDeviceProperties fills. Texts are NUL-terminated UTF-16.
struct usb_device_properties {
    std::uint32_t vendor_id;
    std::uint32_t product_id;
    // bcdDevice of the device descriptor.
    std::uint32_t release_number;
    // Number of the AudioControl interface that requests go to.
    std::uint32_t interface_number;
    // Empty when the device has none.
    std::array<wide_char, usb_serial_max> serial_number;
    // Bus number and port path as the kernel names the device: "1-2.4".
    std::array<wide_char, usb_bus_path_max> bus_path;
};
static_assert(sizeof(usb_device_properties) == 16 + 2 * (usb_serial_max + usb_bus_path_max),
              "a fixed record for callers of other languages");
