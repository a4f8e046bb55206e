// The call logs: one line per entry-point call, to the device's log or the
// library's, as it happens.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/process_id.h"
#include "sim_state.h"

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

namespace {

// A log line shows at most this many data bytes.
constexpr std::uint32_t logged_data_max = 8;

} // namespace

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

