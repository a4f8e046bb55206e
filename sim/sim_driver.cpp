// The simulated driver library: the twelve entry points of the audio class
// driver's interface, carried to the device model, with the configuration,
// fault injection and call log that tests steer and read.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "device/driver_abi.h"
#include "device_model.h"
#include "platform/process_id.h"
#include "sim_config.h"
#include "sim_control.h"
#include "sim_entry_points.h"

// The static library for in-process tests keeps its log in memory too; the
// shared one only writes the log file, and nothing at all without one.
#ifndef UACFLASH_SIM_IN_PROCESS
#define UACFLASH_SIM_IN_PROCESS 0
#endif
// The sparse build exports OpenDeviceByIndex alone, to show how the updater
// copes with a library that lacks entry points.
#ifndef UACFLASH_SIM_SPARSE
#define UACFLASH_SIM_SPARSE 0
#endif

#if UACFLASH_SIM_SPARSE
#define SIM_ENTRY extern "C"
#else
#define SIM_ENTRY PLATFORM_EXPORT
#endif

namespace {

constexpr const char* config_variable = "UACFLASH_SIM_CONFIG";
constexpr bool keep_memory_log = UACFLASH_SIM_IN_PROCESS != 0;

constexpr std::uint8_t request_update = 2;
constexpr std::uint8_t request_echo = 6;
constexpr std::uint8_t selector_read_buffer = 7;
constexpr std::uint8_t selector_echo_read = 2;
// An overlong transfer reports this much more than was asked for.
constexpr std::uint32_t overlong_excess = 64;
// A log line shows at most this many data bytes.
constexpr std::uint32_t logged_data_max = 8;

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
};

driver_state driver {};

// ---- status texts

constexpr std::size_t text_max = 64;
using wide_text = std::array<wide_char, text_max>;

template <std::size_t N>
constexpr wide_text widen(const char (&text)[N])
{
    static_assert(N <= text_max, "status texts are short");
    wide_text out {};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<wide_char>(text[i]);
    return out;
}

struct status_text {
    std::uint32_t code;
    wide_text text;
};

constexpr std::array status_texts = {
    status_text {sim_status_ok, widen("simulated driver: success")},
    status_text {model_status_rejected, widen("simulated device: request rejected")},
    status_text {model_status_not_in_update, widen("simulated device: not in update mode")},
    status_text {model_status_bad_length, widen("simulated device: bad data length")},
    status_text {model_status_bad_address, widen("simulated device: bad flash address")},
    status_text {model_status_page_buffer_full, widen("simulated device: page buffer full")},
    status_text {model_status_read_past_end, widen("simulated device: read past the loaded page")},
    status_text {model_status_null_buffer, widen("simulated device: no data buffer")},
    status_text {sim_status_invalid_handle, widen("simulated driver: invalid device handle")},
    status_text {sim_status_no_such_device, widen("simulated driver: no such device")},
    status_text {sim_status_injected_fault, widen("simulated driver: injected fault")},
    status_text {sim_status_null_argument, widen("simulated driver: null argument")},
    status_text {sim_status_bad_config, widen("simulated driver: bad configuration")},
    status_text {sim_status_no_ini, widen("simulated driver: ini file not found")},
};

// Filled per call; the driver's texts live until the next call.
wide_text unknown_status_text {};

[[nodiscard]] const wide_char* text_of(std::uint32_t code)
{
    for (const status_text& entry : status_texts)
        if (entry.code == code)
            return entry.text.data();
    constexpr char prefix[] = "simulated driver: unknown status 0x";
    constexpr char digits[] = "0123456789ABCDEF";
    std::size_t n = 0;
    for (; prefix[n] != '\0'; ++n)
        unknown_status_text[n] = static_cast<wide_char>(prefix[n]);
    for (int shift = 28; shift >= 0; shift -= 4)
        unknown_status_text[n++] = static_cast<wide_char>(digits[(code >> shift) & 0xF]);
    unknown_status_text[n] = 0;
    return unknown_status_text.data();
}

// ---- files

[[nodiscard]] bool read_file(const std::string& path, std::vector<std::uint8_t>& contents)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    contents.clear();
    std::array<std::uint8_t, 65536> block {};
    std::size_t n = 0;
    while ((n = std::fread(block.data(), 1, block.size(), file)) > 0)
        contents.insert(contents.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    const bool good = std::ferror(file) == 0;
    std::fclose(file);
    return good;
}

[[nodiscard]] bool write_file(const std::string& path, std::span<const std::uint8_t> contents)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    return std::fclose(file) == 0 && written;
}

// ---- log

// "%p" in a log path becomes the process id, so that processes sharing one
// configuration can keep their own top-level logs.
[[nodiscard]] std::string expanded_log_path(const std::string& path)
{
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 1 < path.size() && path[i + 1] == 'p') {
            out += std::to_string(platform_process_id());
            ++i;
        } else {
            out += path[i];
        }
    }
    return out;
}

[[nodiscard]] bool logging(const device_state* device)
{
    return keep_memory_log || !(device == nullptr ? driver.log_path : device->log_path).empty();
}

// Appended line by line, so that nothing is lost however the process ends.
void append_line(const std::string& path, const std::string& line)
{
    if (path.empty())
        return;
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr)
        return;
    (void)std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
}

// A line about device, or about the library as a whole when it is null.
void log_line(device_state* device, const std::string& line)
{
    if (device != nullptr) {
        if (keep_memory_log)
            device->memory_log += line;
        if (device->own_log) {
            append_line(device->log_path, line);
            return;
        }
    }
    if (keep_memory_log)
        driver.memory_log += line;
    append_line(driver.log_path, line);
}

[[gnu::format(printf, 2, 3)]] void log_call(device_state* device, const char* format, ...)
{
    if (!logging(device))
        return;
    std::array<char, 256> text {};
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    log_line(device, std::string("CALL ") + text.data() + "\n");
}

void log_request(device_state* device, bool get, std::uint8_t entity, std::uint8_t request, std::uint8_t selector,
                 std::uint8_t channel, std::uint32_t length, std::uint32_t timeout, const std::uint8_t* shown,
                 std::uint32_t shown_size, driver_status status)
{
    if (!logging(device))
        return;
    std::array<char, 160> head {};
    (void)std::snprintf(head.data(), head.size(), "REQ %s entity=0x%02X req=%u sel=%u ch=%u len=%u timeout=%u data=",
                        get ? "Get" : "Set", static_cast<unsigned>(entity), static_cast<unsigned>(request),
                        static_cast<unsigned>(selector), static_cast<unsigned>(channel), static_cast<unsigned>(length),
                        static_cast<unsigned>(timeout));
    std::string line = head.data();
    constexpr char digits[] = "0123456789abcdef";
    const std::uint32_t n = shown == nullptr ? 0 : std::min(shown_size, logged_data_max);
    for (std::uint32_t i = 0; i < n; ++i) {
        line += digits[shown[i] >> 4];
        line += digits[shown[i] & 0xF];
    }
    if (n == 0)
        line += '-';
    std::array<char, 32> tail {};
    (void)std::snprintf(tail.data(), tail.size(), " status=0x%08X\n", static_cast<unsigned>(status));
    line += tail.data();
    log_line(device, line);
}

// ---- devices

// Device index's state, made at first use; the caller keeps index below the
// device count (or is a test asking in process).
device_state& device_at(std::uint32_t index)
{
    const auto found = driver.devices.find(index);
    if (found != driver.devices.end())
        return found->second;
    device_state& device = driver.devices[index];
    device.index = index;
    device.config = &sim_config_device(driver.config, index);
    device.log_path = expanded_log_path(device.config->log);
    device.own_log = device.log_path != driver.log_path;
    device.command_fault_seen.assign(device.config->fail_cmd.size(), 0);
    return device;
}

// The device whose handle this is, open or closed; null for any other value.
[[nodiscard]] device_state* device_of(device_handle handle)
{
    for (auto& [index, device] : driver.devices)
        if (handle == &device)
            return &device;
    return nullptr;
}

[[nodiscard]] device_state* open_device_of(device_handle handle)
{
    device_state* device = device_of(handle);
    return device != nullptr && device->open ? device : nullptr;
}

model_device& model_of(device_state& device)
{
    if (device.model_ready)
        return device.model;
    const sim_device_config& config = *device.config;
    device_model_reset(device.model, config.flash_size);
    device_model_set_product(device.model, config.product);
    device_model_set_time_stamp(device.model, config.time_stamp);
    device_model_set_status_queue(device.model, config.status_queue);
    // Read and checked against flash_size at configuration.
    const auto contents = driver.flash_in.find(config.flash_in);
    if (!config.flash_in.empty() && contents != driver.flash_in.end())
        (void)device_model_load_flash(device.model, contents->second);
    device.model_ready = true;
    return device.model;
}

// ---- configuration

void dump_flash(device_state& device)
{
    const std::string& path = device.config->flash_out;
    if (path.empty())
        return;
    if (!write_file(path, device_model_flash(model_of(device))))
        std::fprintf(stderr, "uacflash sim: cannot write flash_out %s\n", path.c_str());
}

// Writes flash_out of each device this process sent a request when the
// library is unloaded or the process ends, also when the caller never closed
// it; never one it did not, as another process may own it. Constructed
// at the first configuration, after every namespace-scope object of the
// library, so it is destroyed before the state it reads.
struct exit_dump {
    ~exit_dump()
    {
        for (auto& [index, device] : driver.devices)
            if (device.opened)
                dump_flash(device);
    }
};

void arm_exit_dump()
{
    static exit_dump at_exit;
}

// Reads a flash_in file once and checks it fits the flash it is for.
void check_flash_in(const sim_device_config& config, const char* where, std::string& errors)
{
    if (config.flash_in.empty())
        return;
    auto found = driver.flash_in.find(config.flash_in);
    if (found == driver.flash_in.end()) {
        std::vector<std::uint8_t> contents;
        if (!read_file(config.flash_in, contents)) {
            errors += std::string(where) + "cannot read flash_in " + config.flash_in + "\n";
            return;
        }
        found = driver.flash_in.emplace(config.flash_in, std::move(contents)).first;
    }
    if (found->second.size() > config.flash_size)
        errors += std::string(where) + "flash_in " + config.flash_in + " is larger than flash_size\n";
}

void apply_configuration(std::string_view text, const std::string& read_error)
{
    driver = driver_state {};
    driver.configured = true;
    driver.config = sim_config_defaults();
    std::string errors = read_error;
    (void)sim_config_parse(text, driver.config, errors);
    driver.log_path = expanded_log_path(driver.config.log);

    check_flash_in(driver.config, "", errors);
    for (const auto& [index, section] : driver.config.sections) {
        const std::string where = "device " + std::to_string(index) + ": ";
        check_flash_in(section, where.c_str(), errors);
    }
    driver.config_good = errors.empty();
    // Without sections the one device powers on now, as it always did, so
    // that its flash costs nothing during a caller's run.
    if (driver.config_good && driver.config.sections.empty() && driver.config.device_count > 0)
        (void)model_of(device_at(0));

    // A broken configuration must not pass for a working device: it is
    // reported, and no device can be opened.
    std::string_view rest = errors;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string line(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        std::fprintf(stderr, "uacflash sim: config error: %s\n", line.c_str());
        if (logging(nullptr))
            log_line(nullptr, "CONFIG error " + line + "\n");
    }
    arm_exit_dump();
}

// The configuration file is read once, at the first call into the library.
void ensure_configured()
{
    if (driver.configured)
        return;
    const char* path = std::getenv(config_variable);
    std::vector<std::uint8_t> text;
    std::string read_error;
    if (path != nullptr && path[0] != '\0' && !read_file(path, text))
        read_error = std::string("cannot read ") + config_variable + " file " + path + "\n";
    apply_configuration(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), read_error);
}

// The status a fault injection gives this request, or 0. Every request
// advances the device's counters, whatever its outcome.
[[nodiscard]] driver_status injected_status(device_state& device, std::uint32_t number, std::uint8_t request,
                                            std::uint8_t selector)
{
    const sim_device_config& config = *device.config;
    driver_status status = sim_status_ok;
    for (const sim_request_fault& fault : config.fail_request)
        if (status == sim_status_ok && fault.n == number)
            status = fault.status;
    for (std::size_t i = 0; i < config.fail_cmd.size(); ++i) {
        const sim_command_fault& fault = config.fail_cmd[i];
        if (fault.request != request || fault.selector != selector)
            continue;
        ++device.command_fault_seen[i];
        if (status == sim_status_ok && device.command_fault_seen[i] == fault.n)
            status = fault.status;
    }
    // A device without the echo function.
    if (status == sim_status_ok && config.reject_echo && request == request_echo)
        status = model_status_rejected;
    return status;
}

[[nodiscard]] driver_status control_request(bool get, device_handle handle, std::uint8_t entity,
                                            std::uint8_t request, std::uint8_t selector, std::uint8_t channel,
                                            void* data, std::uint32_t length, std::uint32_t* transferred,
                                            std::uint32_t timeout)
{
    ensure_configured();
    auto* bytes = static_cast<std::uint8_t*>(data);
    if (transferred != nullptr)
        *transferred = 0;
    // A handle of no device reaches nothing and counts nowhere; a closed
    // device's handle still counts and logs on that device.
    device_state* device = device_of(handle);
    driver_status status = sim_status_invalid_handle;
    std::uint32_t delivered = 0;
    if (device != nullptr) {
        const sim_device_config& config = *device->config;
        const std::uint32_t number = ++device->requests;
        const bool echo_read = get && request == request_echo && selector == selector_echo_read;
        const bool readback = get && request == request_update && selector == selector_read_buffer;
        if (echo_read)
            ++device->echo_reads;
        if (readback)
            ++device->readback_reads;
        const driver_status injected = injected_status(*device, number, request, selector);
        if (device->open) {
            status = injected;
            device->opened = true;
        }
        if (device->open && injected == sim_status_ok) {
            if (number == config.hang_request) {
                // A device that stops answering: the request never returns.
                log_call(device, "HANG request=%u", static_cast<unsigned>(number));
                for (;;)
                    std::this_thread::sleep_for(std::chrono::hours(1));
            }
            if (config.latency_us > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(config.latency_us));
            model_device& model = model_of(*device);
            const bool short_one = number == config.short_transfer;
            std::uint32_t count = 0;
            if (get && short_one && bytes != nullptr) {
                // The device answers, but nothing reaches the caller's buffer.
                std::vector<std::uint8_t> scratch(length);
                status = device_model_control(model, get, entity, request, selector, channel, scratch.data(), length,
                                              &count);
            } else {
                status = device_model_control(model, get, entity, request, selector, channel, bytes, length, &count);
                if (get)
                    delivered = count;
            }
            if (status == sim_status_ok) {
                if (echo_read && device->echo_reads == config.corrupt_echo && delivered > 0)
                    bytes[0] ^= 0x01;
                if (readback && device->readback_reads == config.corrupt_readback &&
                    config.corrupt_readback_offset < delivered)
                    bytes[config.corrupt_readback_offset] ^= 0x01;
                std::uint32_t reported = count;
                if (short_one)
                    reported = 0;
                else if (number == config.overlong_transfer)
                    reported = length > std::numeric_limits<std::uint32_t>::max() - overlong_excess
                                   ? std::numeric_limits<std::uint32_t>::max()
                                   : length + overlong_excess;
                if (transferred != nullptr)
                    *transferred = reported;
            }
        }
    }
    // Set shows what the caller sent, Get what reached the caller's buffer.
    if (get)
        log_request(device, get, entity, request, selector, channel, length, timeout, bytes, delivered, status);
    else
        log_request(device, get, entity, request, selector, channel, length, timeout, bytes, length, status);
    return status;
}

} // namespace

// ---- entry points

SIM_ENTRY driver_status PLATFORM_CALL TUSBAUDIO_EnumerateDevices()
{
    ensure_configured();
    const driver_status status = driver.config_good ? driver.config.enum_status : sim_status_bad_config;
    log_call(nullptr, "EnumerateDevices status=0x%08X", static_cast<unsigned>(status));
    return status;
}

SIM_ENTRY std::uint32_t PLATFORM_CALL TUSBAUDIO_GetDeviceCount()
{
    ensure_configured();
    const std::uint32_t count = driver.config_good ? driver.config.device_count : 0;
    log_call(nullptr, "GetDeviceCount count=%u", static_cast<unsigned>(count));
    return count;
}

SIM_ENTRY const wide_char* PLATFORM_CALL TUSBAUDIO_StatusCodeStringW(driver_status status)
{
    ensure_configured();
    log_call(nullptr, "StatusCodeStringW code=0x%08X", static_cast<unsigned>(status));
    return text_of(status);
}

// Exported by the sparse build as well.
PLATFORM_EXPORT driver_status PLATFORM_CALL TUSBAUDIO_OpenDeviceByIndex(std::uint32_t index, device_handle* handle)
{
    ensure_configured();
    device_state* device = nullptr;
    driver_status status = sim_status_ok;
    if (driver.config_good && index < driver.config.device_count)
        device = &device_at(index);
    if (handle == nullptr)
        status = sim_status_null_argument;
    else if (!driver.config_good)
        status = sim_status_bad_config;
    else if (device != nullptr)
        status = device->config->open_status;
    // The top-level open_status refuses an index that does not exist too,
    // as it did with one device.
    else if (driver.config.open_status != sim_status_ok)
        status = driver.config.open_status;
    else
        status = sim_status_no_such_device;
    if (handle != nullptr)
        *handle = status == sim_status_ok ? device : nullptr;
    if (status == sim_status_ok) {
        device->open = true;
    }
    log_call(device, "OpenDeviceByIndex index=%u status=0x%08X", static_cast<unsigned>(index),
             static_cast<unsigned>(status));
    return status;
}

SIM_ENTRY driver_status PLATFORM_CALL TUSBAUDIO_CloseDevice(device_handle handle)
{
    ensure_configured();
    driver_status status = sim_status_invalid_handle;
    device_state* device = device_of(handle);
    if (device != nullptr && device->open) {
        device->open = false;
        if (device->opened)
            dump_flash(*device);
        status = sim_status_ok;
    }
    log_call(device, "CloseDevice status=0x%08X", static_cast<unsigned>(status));
    return status;
}

SIM_ENTRY driver_status PLATFORM_CALL TUSBAUDIO_GetDeviceProperties(device_handle handle, void* properties)
{
    ensure_configured();
    device_state* device = device_of(handle);
    driver_status status = sim_status_ok;
    if (open_device_of(handle) == nullptr)
        status = sim_status_invalid_handle;
    else if (properties == nullptr)
        status = sim_status_null_argument;
    if (status == sim_status_ok) {
        sim_device_properties record {};
        record.vendor_id = sim_vendor_id;
        record.product_id = sim_product_id;
        record.release_number = sim_release_number;
        // SIM0001 for device 0, SIM0002 for device 1, ..., unless configured.
        std::array<char, 32> serial {};
        if (device->config->serial_given)
            (void)std::snprintf(serial.data(), serial.size(), "%s", device->config->serial.c_str());
        else
            (void)std::snprintf(serial.data(), serial.size(), "SIM%04lu", static_cast<unsigned long>(device->index) + 1);
        for (std::size_t i = 0; serial[i] != '\0'; ++i)
            record.serial_number[i] = static_cast<wide_char>(serial[i]);
        *static_cast<sim_device_properties*>(properties) = record;
    }
    log_call(device, "GetDeviceProperties status=0x%08X", static_cast<unsigned>(status));
    return status;
}

SIM_ENTRY driver_status PLATFORM_CALL TUSBAUDIO_AudioControlRequestGet(device_handle handle, std::uint8_t entity,
                                                                       std::uint8_t request, std::uint8_t selector,
                                                                       std::uint8_t channel, void* data,
                                                                       std::uint32_t length,
                                                                       std::uint32_t* transferred,
                                                                       std::uint32_t timeout)
{
    return control_request(true, handle, entity, request, selector, channel, data, length, transferred, timeout);
}

SIM_ENTRY driver_status PLATFORM_CALL TUSBAUDIO_AudioControlRequestSet(device_handle handle, std::uint8_t entity,
                                                                       std::uint8_t request, std::uint8_t selector,
                                                                       std::uint8_t channel, void* data,
                                                                       std::uint32_t length,
                                                                       std::uint32_t* transferred,
                                                                       std::uint32_t timeout)
{
    return control_request(false, handle, entity, request, selector, channel, data, length, transferred, timeout);
}

SIM_ENTRY driver_status PLATFORM_CALL TUSBAUDIO_GetCurrentSampleRate(device_handle handle, std::uint32_t* rate)
{
    ensure_configured();
    device_state* device = device_of(handle);
    driver_status status = sim_status_ok;
    if (open_device_of(handle) == nullptr)
        status = sim_status_invalid_handle;
    else if (rate == nullptr)
        status = sim_status_null_argument;
    else
        *rate = sim_sample_rate;
    log_call(device, "GetCurrentSampleRate rate=%u status=0x%08X",
             static_cast<unsigned>(status == 0 ? sim_sample_rate : 0), static_cast<unsigned>(status));
    return status;
}

SIM_ENTRY driver_status PLATFORM_CALL TUSBAUDIO_RegisterPnpNotification(void* arrival_event, void* removal_event,
                                                                        void* window, std::uint32_t message,
                                                                        std::uint32_t flags)
{
    (void)arrival_event;
    (void)removal_event;
    (void)window;
    ensure_configured();
    log_call(nullptr, "RegisterPnpNotification message=%u flags=%u status=0x%08X", static_cast<unsigned>(message),
             static_cast<unsigned>(flags), 0u);
    return sim_status_ok;
}

SIM_ENTRY driver_status PLATFORM_CALL TUSBAUDIO_UnregisterPnpNotification()
{
    ensure_configured();
    log_call(nullptr, "UnregisterPnpNotification status=0x%08X", 0u);
    return sim_status_ok;
}

SIM_ENTRY std::uint32_t PLATFORM_CALL TUSBAUDIO_GetApiVersion()
{
    ensure_configured();
    log_call(nullptr, "GetApiVersion version=0x%08X", static_cast<unsigned>(driver.config.version));
    return driver.config.version;
}

// The entry points have exactly the updater's function types.

// ---- in-process control

void sim_configure(const char* config_text)
{
    apply_configuration(config_text == nullptr ? std::string_view {} : std::string_view(config_text), {});
}

bool sim_config_good()
{
    ensure_configured();
    return driver.config_good;
}

std::span<const std::uint8_t> sim_flash(std::uint32_t index)
{
    ensure_configured();
    return device_model_flash(model_of(device_at(index)));
}

const std::string& sim_log()
{
    return driver.memory_log;
}

const std::string& sim_device_log(std::uint32_t index)
{
    static const std::string none;
    const auto found = driver.devices.find(index);
    return found == driver.devices.end() ? none : found->second.memory_log;
}

void sim_dump(std::uint32_t index)
{
    ensure_configured();
    dump_flash(device_at(index));
}

DRIVER_ENTRY_POINTS_CHECK();
