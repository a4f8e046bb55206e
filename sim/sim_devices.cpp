// The devices: their state, made at first use, their models, the
// configuration that sets them up, the files they read and write.
#include <chrono>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sim_state.h"
#include "sim_status.h"

driver_state driver {};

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
    device_model_set_restart_after_finalize(device.model,
                                            config.restart_after_finalize || config.restart_after_finalize_ms > 0);
    // Read and checked against flash_size at configuration.
    const auto contents = driver.flash_in.find(config.flash_in);
    if (!config.flash_in.empty() && contents != driver.flash_in.end())
        (void)device_model_load_flash(device.model, contents->second);
    // Back from a restart, in any process: what was flashed, and running it.
    std::vector<std::uint8_t> flashed;
    if (config.restart_after_finalize_ms > 0 && std::filesystem::exists(restart_marker(config)) &&
        read_file(config.flash_out, flashed) && device_model_load_flash(device.model, flashed) == 0)
        device_model_restart(device.model);
    device.model_ready = true;
    return device.model;
}

std::string restart_marker(const sim_device_config& config)
{
    return config.flash_out + ".restart";
}

namespace {

[[nodiscard]] std::int64_t unix_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

bool restarting_now(const sim_device_config& config)
{
    if (config.restart_after_finalize_ms == 0 || config.flash_out.empty())
        return false;
    std::vector<std::uint8_t> text;
    if (!read_file(restart_marker(config), text))
        return false;
    const std::string until(text.begin(), text.end());
    return !until.empty() && std::strtoll(until.c_str(), nullptr, 10) > unix_ms();
}

void restart_begin(device_state& device)
{
    const sim_device_config& config = *device.config;
    dump_flash(device);
    const std::string until = std::to_string(unix_ms() + config.restart_after_finalize_ms);
    if (!write_file(restart_marker(config), {reinterpret_cast<const std::uint8_t*>(until.data()), until.size()}))
        std::fprintf(stderr, "uacflash sim: cannot write %s\n", restart_marker(config).c_str());
}

void presence_refresh()
{
    driver.present.clear();
    for (std::uint32_t index = 0; driver.config_good && index < driver.config.device_count; ++index)
        if (!restarting_now(sim_config_device(driver.config, index)))
            driver.present.push_back(index);
}

bool present_section(std::uint32_t index, std::uint32_t& section)
{
    if (index >= driver.present.size())
        return false;
    section = driver.present[index];
    return true;
}

void dump_flash(device_state& device)
{
    const std::string& path = device.config->flash_out;
    if (path.empty())
        return;
    if (!write_file(path, device_model_flash(model_of(device))))
        std::fprintf(stderr, "uacflash sim: cannot write flash_out %s\n", path.c_str());
}

namespace {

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

} // namespace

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
        if (section.restart_after_finalize_ms > 0 && section.flash_out.empty())
            errors += where + "restart_after_finalize_ms needs flash_out, which carries the flash over the restart\n";
    }
    driver.config_good = errors.empty();
    presence_refresh();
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

namespace {

// What the configuration file was when it was read: a change is a plug or
// an unplug, seen at the next enumeration.
struct file_stamp {
    bool known = false;
    std::filesystem::file_time_type time {};
    std::uintmax_t size = 0;
    bool operator==(const file_stamp&) const = default;
};
file_stamp read_stamp;

[[nodiscard]] file_stamp stamp_of(const char* path)
{
    std::error_code error;
    file_stamp stamp;
    if (path == nullptr || path[0] == '\0')
        return stamp;
    stamp.time = std::filesystem::last_write_time(path, error);
    if (error)
        return stamp;
    stamp.size = std::filesystem::file_size(path, error);
    stamp.known = !error;
    return stamp;
}

// A device as the tools tell it apart: its record's serial number and bus
// path, as GetDeviceProperties gives them.
[[nodiscard]] std::string identity_of(const sim_device_config& config, std::uint32_t index)
{
    const std::string number = std::to_string(index + 1);
    return (config.serial_given ? config.serial : "SIM" + std::string(4 - std::min<std::size_t>(4, number.size()), '0') +
                                                      number) +
           "\n" + (config.bus_path_given ? config.bus_path : "1-" + number);
}

} // namespace

std::string config_file_token(const char* path)
{
    const file_stamp stamp = stamp_of(path);
    if (!stamp.known)
        return {};
    return std::to_string(stamp.time.time_since_epoch().count()) + "/" + std::to_string(stamp.size);
}

bool reread_if_changed()
{
    const char* path = std::getenv(config_variable);
    const file_stamp now = stamp_of(path);
    if (!driver.configured || now == read_stamp)
        return false;
    // A device open in this process is not pulled from under its handle.
    for (const auto& [index, device] : driver.devices)
        if (device.open)
            return false;
    // Each device that stays (its identity in a section of the new file)
    // keeps its model, flash included; one whose identity changed is new.
    std::map<std::string, model_device> kept;
    for (auto& [index, device] : driver.devices) {
        if (device.opened)
            dump_flash(device);
        if (device.model_ready)
            kept.emplace(identity_of(*device.config, index), std::move(device.model));
    }
    std::vector<std::uint8_t> text;
    std::string read_error;
    if (!read_file(path, text))
        read_error = std::string("cannot read ") + config_variable + " file " + path + "\n";
    apply_configuration(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), read_error);
    read_stamp = now;
    for (std::uint32_t index = 0; driver.config_good && index < driver.config.device_count; ++index) {
        const auto found = kept.find(identity_of(sim_config_device(driver.config, index), index));
        if (found == kept.end())
            continue;
        device_state& device = device_at(index);
        device.model = std::move(found->second);
        device.model_ready = true;
        kept.erase(found);
    }
    return true;
}

// The configuration file is read once, at the first call into the library,
// and again at an enumeration after it changed (reread_if_changed).
void ensure_configured()
{
    if (driver.configured) {
        // A library that talks on the caller's standard output.
        if (!driver.config.print_stdout.empty()) {
            std::fputs(driver.config.print_stdout.c_str(), stdout);
            std::fflush(stdout);
        }
        return;
    }
    const char* path = std::getenv(config_variable);
    std::vector<std::uint8_t> text;
    std::string read_error;
    read_stamp = stamp_of(path);
    if (path != nullptr && path[0] != '\0' && !read_file(path, text))
        read_error = std::string("cannot read ") + config_variable + " file " + path + "\n";
    apply_configuration(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), read_error);
    if (!driver.config.print_stdout.empty()) {
        std::fputs(driver.config.print_stdout.c_str(), stdout);
        std::fflush(stdout);
    }
}

