// The simulator's configuration: key=value lines, '#' comment lines and blank
// lines. Parsing only; the driver front end reads the file and applies it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "device_model.h"

// The Nth control request overall fails with status.
struct sim_request_fault {
    std::uint32_t n;
    std::uint32_t status;
};

// The Nth request with this request code and selector fails with status.
struct sim_command_fault {
    std::uint8_t request;
    std::uint8_t selector;
    std::uint32_t n;
    std::uint32_t status;
};

// One device's keys. A count of 0 means never; counts are 1-based.
struct sim_device_config {
    std::vector<std::uint8_t> product;
    std::array<std::uint8_t, model_time_stamp_size> time_stamp;
    std::uint32_t open_status;
    std::uint32_t flash_size;
    std::string flash_in;
    std::string flash_out;
    std::string log;
    std::vector<std::uint8_t> status_queue;
    std::vector<sim_request_fault> fail_request;
    std::vector<sim_command_fault> fail_cmd;
    bool reject_echo;
    bool restart_after_finalize;
    std::uint32_t corrupt_echo;
    std::uint32_t corrupt_readback;
    std::uint32_t corrupt_readback_offset;
    std::uint32_t short_transfer;
    std::uint32_t overlong_transfer;
    std::uint32_t latency_us;
    // At finalize the device leaves the bus for this long (ms), then comes
    // back running what it was given, its flash kept in flash_out; 0: never.
    std::uint32_t restart_after_finalize_ms;
    std::uint32_t hang_request;
    // The properties record's serial number; without the key SIM0001 for
    // device 0, SIM0002 for device 1, ...; empty: none.
    bool serial_given;
    std::string serial;
    // Who plays or records on the device's sound card; empty: nobody.
    std::string card_in_use;
    // The record's bus path; without the key "1-<index + 1>"; empty: none.
    bool bus_path_given;
    std::string bus_path;
    // Entry points that never return (sim_call), one bit each.
    std::uint32_t hang_calls;
};

// The entry points hang_call can name.
enum class sim_call : std::uint32_t {
    enumerate_devices,
    get_device_count,
    open_device_by_index,
    get_device_properties,
    close_device,
};
[[nodiscard]] constexpr bool sim_hangs(const sim_device_config& config, sim_call call)
{
    return (config.hang_calls >> static_cast<std::uint32_t>(call) & 1u) != 0;
}

// The device keys before the first section are every device's defaults; a
// "[device N]" section starts from them and holds device N's own.
struct sim_config : sim_device_config {
    std::uint32_t version;
    std::uint32_t enum_status;
    std::uint32_t device_count;
    bool device_count_given;
    // Written to the process's standard output at every entry-point call,
    // as a chatty library does.
    std::string print_stdout;
    // RegisterPnpNotification with a window tells it of plugs; 0: the
    // library offers none, as a driver without it.
    bool pnp_notify;
    std::map<std::uint32_t, sim_device_config> sections;
};

[[nodiscard]] sim_config sim_config_defaults();

// Applies the lines of text over config. Each bad line adds one line to
// errors ("line N: ...") and changes nothing; the result is the number of bad
// lines, 0 when all were good. Without device_count, the count covers the
// highest section.
[[nodiscard]] int sim_config_parse(std::string_view text, sim_config& config, std::string& errors);

// Device index's keys: its section, or the defaults.
[[nodiscard]] const sim_device_config& sim_config_device(const sim_config& config, std::uint32_t index);
