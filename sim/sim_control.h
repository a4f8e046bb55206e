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

// The record GetDeviceProperties fills. The real driver's layout is its own;
// this one is the simulator's.
struct sim_device_properties {
    std::uint32_t vendor_id;
    std::uint32_t product_id;
    std::uint32_t release_number;
    // NUL-terminated UTF-16.
    std::array<wide_char, 32> serial_number;
};
static_assert(sizeof(sim_device_properties) == 76, "a fixed record for callers of other languages");

inline constexpr std::uint32_t sim_vendor_id = 0xFFFE;
inline constexpr std::uint32_t sim_product_id = 0x5A01;
inline constexpr std::uint32_t sim_release_number = 0x0100;
inline constexpr char sim_serial_number[] = "SIM0001";
static_assert(sizeof sim_serial_number <= sizeof(sim_device_properties::serial_number) / sizeof(wide_char));
inline constexpr std::uint32_t sim_sample_rate = 48000;

// Resets everything (device, counters, log, open handle) and applies
// config_text, with the keys of the configuration file. Null means defaults.
// The environment's configuration file is then no longer read.
void sim_configure(const char* config_text);

// False after a configuration with bad lines (they are in sim_log as CONFIG
// lines, and on standard error); the device then cannot be opened.
[[nodiscard]] bool sim_config_good();

[[nodiscard]] std::span<const std::uint8_t> sim_flash();

// Every log line since the last sim_configure, also without a log file.
[[nodiscard]] const std::string& sim_log();

// Writes the flash to flash_out, when one is configured.
void sim_dump();
