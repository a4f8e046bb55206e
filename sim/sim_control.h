// In-process control of the simulated driver, for tests that link
// uacflash_sim_static and call the entry points directly. Not exported from
// the shared library.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/abi.h"
#include "sim_status.h"

// The record GetDeviceProperties fills: the layout of this project's Linux
// library (usb/README.md), so that the tools read both alike. The Windows
// driver's layout is its own.
struct sim_device_properties {
    std::uint32_t vendor_id;
    std::uint32_t product_id;
    std::uint32_t release_number;
    std::uint32_t interface_number; // of the AudioControl interface: 0
    // NUL-terminated UTF-16.
    std::array<wide_char, 128> serial_number;
    // Bus number and port path, NUL-terminated UTF-16: "1-1" for device 0.
    std::array<wide_char, 32> bus_path;
};
static_assert(sizeof(sim_device_properties) == 336, "a fixed record for callers of other languages");

inline constexpr std::uint32_t sim_vendor_id = 0xFFFE;
inline constexpr std::uint32_t sim_product_id = 0x5A01;
inline constexpr std::uint32_t sim_release_number = 0x0100;
// Device 0's; device N's is SIM000(N+1), four digits at least.
inline constexpr char sim_serial_number[] = "SIM0001";
static_assert(sizeof sim_serial_number <= sizeof(sim_device_properties::serial_number) / sizeof(wide_char));
inline constexpr std::uint32_t sim_sample_rate = 48000;

// Resets everything (every device, counters, logs, open handles) and applies
// config_text, with the keys and sections of the configuration file. Null
// means defaults. The environment's configuration file is then no longer read.
void sim_configure(const char* config_text);

// False after a configuration with bad lines (they are in sim_log as CONFIG
// lines, and on standard error); the device then cannot be opened.
[[nodiscard]] bool sim_config_good();

// Device index's flash (any index: one without a section has the defaults).
[[nodiscard]] std::span<const std::uint8_t> sim_flash(std::uint32_t index = 0);

// Every line of the top-level log since the last sim_configure, also without
// a log file: the library's own calls and those of every device that has no
// log of its own (with one device, every line).
[[nodiscard]] const std::string& sim_log();

// Every line about device index since the last sim_configure, wherever its
// log goes: its opens, closes, requests and properties.
[[nodiscard]] const std::string& sim_device_log(std::uint32_t index);

// Writes device index's flash to its flash_out, when one is configured.
void sim_dump(std::uint32_t index = 0);
