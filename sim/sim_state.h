// The simulated driver's state and the jobs that share it: status texts,
// the call logs, the devices and their configuration, and the control
// request path with its fault injection. Private to the library; each job
// has a file of its own (sim_*.cpp), the entry points are in sim_driver.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/driver_abi.h"
#include "device_model.h"
#include "sim_config.h"

// The static library for in-process tests keeps its log in memory too; the
// shared one only writes the log file, and nothing at all without one.
#ifndef UACFLASH_SIM_IN_PROCESS
#define UACFLASH_SIM_IN_PROCESS 0
#endif

inline constexpr const char* config_variable = "UACFLASH_SIM_CONFIG";
inline constexpr bool keep_memory_log = UACFLASH_SIM_IN_PROCESS != 0;

// One device: its keys, its model (built at first use, as 16 MiB of flash
// per device would add up), its counters and its log.
struct device_state {
    std::uint32_t index;
    const sim_device_config* config;
    std::string log_path;
    // False when the device logs into the top-level log.
    bool own_log;
    bool model_ready;
    model_device model;
    bool open;
    // Sent a control request by this process at least once: its flash is
    // dumped at close and at exit. A process that only opened it (an
    // identity probe, a run that found it busy) never overwrites the dump of
    // the process that updates it.
    bool opened;
    std::uint32_t requests;
    std::vector<std::uint32_t> command_fault_seen;
    std::uint32_t echo_reads;
    std::uint32_t readback_reads;
    std::string memory_log;
};

struct driver_state {
    bool configured;
    bool config_good;
    sim_config config;
    std::string log_path;
    // flash_in files, read at configuration, by path.
    std::map<std::string, std::vector<std::uint8_t>> flash_in;
    // Made at first use. The handle given out is the state's address.
    std::map<std::uint32_t, device_state> devices;
    std::string memory_log;
    // UACFLASH_AllowCardInUse: a device with card_in_use opens all the same.
    bool card_in_use_allowed;
    // The text of the last card_in_use refusal, which names the holder.
    std::basic_string<wide_char> in_use_text;
    // The sections on the bus, in index order: those not restarting after
    // a finalize (restart_after_finalize_ms), as the last enumeration saw them.
    std::vector<std::uint32_t> present;
};

extern driver_state driver;

// ---- status texts (sim_status_texts.cpp)
[[nodiscard]] const wide_char* text_of(std::uint32_t code);
// Keeps the text that names the holder; the status for it.
[[nodiscard]] std::uint32_t refuse_in_use(const std::string& holder);

// ---- files and devices (sim_devices.cpp)
[[nodiscard]] bool read_file(const std::string& path, std::vector<std::uint8_t>& contents);
[[nodiscard]] bool write_file(const std::string& path, std::span<const std::uint8_t> contents);
device_state& device_at(std::uint32_t index);
[[nodiscard]] device_state* device_of(device_handle handle);
[[nodiscard]] device_state* open_device_of(device_handle handle);
model_device& model_of(device_state& device);
// The restart after a finalize: the file beside flash_out that says until
// when the device is off the bus, and whether it is now.
[[nodiscard]] std::string restart_marker(const sim_device_config& config);
[[nodiscard]] bool restarting_now(const sim_device_config& config);
// At finalize: the flash written out, and the device off the bus.
void restart_begin(device_state& device);
// Which sections are on the bus now (driver.present).
void presence_refresh();
// The section of the index-th device on the bus; false when there is none.
[[nodiscard]] bool present_section(std::uint32_t index, std::uint32_t& section);
// At an enumeration: reads the configuration file again when it changed
// since it was read (a plug or an unplug); true when it did.
bool reread_if_changed();
// The configuration file's time and size as a text that changes when it
// does; empty when it cannot be told. Safe from any thread.
[[nodiscard]] std::string config_file_token(const char* path);

// ---- plug notification (sim_notify.cpp)
// Watches the configuration file from a thread of its own and tells the
// registered window of each change: a byte, the message's low one, written
// to the descriptor the window argument carries (POSIX), or the message
// posted to the window (Windows).
[[nodiscard]] bool notify_start(void* window, std::uint32_t message);
void notify_stop();
void dump_flash(device_state& device);
void apply_configuration(std::string_view text, const std::string& read_error);
void ensure_configured();

// ---- the call logs (sim_log.cpp)
[[nodiscard]] std::string expanded_log_path(const std::string& path);
[[nodiscard]] bool logging(const device_state* device);
void log_line(device_state* device, const std::string& line);
[[gnu::format(printf, 2, 3)]] void log_call(device_state* device, const char* format, ...);
// A request's line: Set shows what the caller sent, Get what reached it.
void log_request(device_state* device, bool get, std::uint8_t entity, std::uint8_t request, std::uint8_t selector,
                 std::uint8_t channel, std::uint32_t length, std::uint32_t timeout, const std::uint8_t* shown,
                 std::uint32_t shown_size, driver_status status);

// ---- control requests and fault injection (sim_requests.cpp)
[[nodiscard]] driver_status control_request(bool get, device_handle handle, std::uint8_t entity,
                                            std::uint8_t request, std::uint8_t selector, std::uint8_t channel,
                                            void* data, std::uint32_t length, std::uint32_t* transferred,
                                            std::uint32_t timeout);
