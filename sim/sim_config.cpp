#include "sim_config.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>
#include <utility>

#include "sim_status.h"

namespace {

constexpr char default_product[] = "USB Audio Demo";
constexpr char default_time_stamp[] = "Dec 18 2026 10:00:00";
constexpr std::uint32_t default_version = 0x00020005;
constexpr std::uint32_t default_device_count = 1;
constexpr std::uint8_t request_max = 0xFF;

[[nodiscard]] std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Decimal, or hexadecimal after 0x; the whole text, at most max.
[[nodiscard]] bool parse_number(std::string_view text, std::uint64_t max, std::uint32_t& value)
{
    text = trimmed(text);
    int base = 10;
    // The size test leaves a bare "0x" to the decimal path, where from_chars stops at the x and
    // the end check refuses it. With "0x1F" the prefix is dropped and 1F is read in base 16,
    // giving 31.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // Parsing in 64 bits lets a value such as 4294967296 arrive whole and fail against max instead
    // of wrapping to 0. The cast below loses nothing as long as callers pass a max that fits 32
    // bits.
    std::uint64_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
    // from_chars stops at the first character it cannot use, so end must reach the end of the
    // text: "12ab" stops after 12 and is refused. A sign is refused too, as the target is
    // unsigned. value is untouched on failure.
    if (text.empty() || error != std::errc {} || end != text.data() + text.size() || parsed > max)
        return false;
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

[[nodiscard]] bool parse_status(std::string_view text, std::uint32_t& value)
{
    return parse_number(text, 0xFFFFFFFFu, value);
}

// A count: 1 or more.
[[nodiscard]] bool parse_count(std::string_view text, std::uint32_t& value)
{
    return parse_number(text, 0xFFFFFFFFu, value) && value > 0;
}

[[nodiscard]] bool parse_flag(std::string_view text, bool& value)
{
    std::uint32_t flag = 0;
    if (!parse_number(text, 1, flag))
        return false;
    value = flag != 0;
    return true;
}

[[nodiscard]] int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Pairs of hex digits; blanks between pairs are allowed.
[[nodiscard]] bool parse_hex_bytes(std::string_view text, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t' || text[i] == '\r') {
            ++i;
            continue;
        }
        // A digit pair must be unbroken: "41 42" gives two bytes, while "4 1" fails because the
        // blank is taken as the low digit, and a lone last digit fails here.
        if (i + 1 >= text.size())
            return false;
        const int high = hex_digit(text[i]);
        const int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
        i += 2;
    }
    return true;
}

// Splits text at ':' into at most fields.size() parts; the count of parts,
// or 0 when there are more.
[[nodiscard]] std::size_t split_fields(std::string_view text, std::span<std::string_view> fields)
{
    std::size_t n = 0;
    while (n < fields.size()) {
        const auto colon = text.find(':');
        // At the last part colon is npos and substr takes the rest, so empty text yields one empty
        // part. With two fields, "3:5" returns 2, while "3:5:7" fills both, still has text left
        // and falls out of the loop to 0.
        fields[n++] = text.substr(0, colon);
        if (colon == std::string_view::npos)
            return n;
        text.remove_prefix(colon + 1);
    }
    return 0;
}

[[nodiscard]] bool parse_request_fault(std::string_view value, sim_request_fault& fault)
{
    std::array<std::string_view, 2> fields {};
    const std::size_t n = split_fields(value, fields);
    // Set first so that it stands when no status is given. "2:0x10" means request 2 and status 16,
    // but "2:" is refused because its second part is empty.
    fault.status = sim_status_injected_fault;
    return n > 0 && parse_count(fields[0], fault.n) && (n < 2 || parse_status(fields[1], fault.status));
}

[[nodiscard]] bool parse_command_fault(std::string_view value, sim_command_fault& fault)
{
    std::array<std::string_view, 4> fields {};
    const std::size_t n = split_fields(value, fields);
    std::uint32_t request = 0;
    std::uint32_t selector = 0;
    fault.status = sim_status_injected_fault;
    // A 0 from split_fields, meaning too many parts, falls under n < 3 as well. The conditions run
    // left to right, so fields[3] is read only when there are four parts.
    if (n < 3 || !parse_number(fields[0], request_max, request) || !parse_number(fields[1], request_max, selector) ||
        !parse_count(fields[2], fault.n) || (n == 4 && !parse_status(fields[3], fault.status)))
        return false;
    fault.request = static_cast<std::uint8_t>(request);
    fault.selector = static_cast<std::uint8_t>(selector);
    return true;
}

[[nodiscard]] bool parse_status_queue(std::string_view value, std::vector<std::uint8_t>& queue)
{
    queue.clear();
    if (trimmed(value).empty())
        return true;
    while (true) {
        const auto comma = value.find(',');
        std::uint32_t byte = 0;
        // Each item between commas must be a number, so "1,,2" fails, and so does "1," since the
        // text left after the last comma is empty.
        if (!parse_number(value.substr(0, comma), 0xFF, byte))
            return false;
        queue.push_back(static_cast<std::uint8_t>(byte));
        if (comma == std::string_view::npos)
            return true;
        value.remove_prefix(comma + 1);
    }
}

// Stored with its NUL: the device answers the name as C text.
[[nodiscard]] bool parse_product_text(std::string_view value, std::vector<std::uint8_t>& product)
{
    if (value.size() + 1 > model_product_max || value.find('\0') != std::string_view::npos)
        return false;
    product.assign(value.begin(), value.end());
    product.push_back(0);
    return true;
}

[[nodiscard]] bool parse_time_stamp_text(std::string_view value, std::array<std::uint8_t, model_time_stamp_size>& stamp)
{
    if (value.size() > stamp.size())
        return false;
    // Clearing first pads a short stamp with zeros and removes what an earlier key or the defaults
    // put there. A stamp of full length has no NUL after it.
    stamp.fill(0);
    std::copy(value.begin(), value.end(), stamp.begin());
    return true;
}

[[nodiscard]] bool parse_flash_size(std::string_view value, std::uint32_t& size)
{
    std::uint32_t parsed = 0;
    // 0 needs its own test because it leaves no remainder. With 64 KiB blocks, 131072 is two
    // blocks and passes, while 100000 leaves a remainder of 34464 and fails.
    if (!parse_number(value, model_flash_size_max, parsed) || parsed == 0 || parsed % model_erase_block_size != 0)
        return false;
    size = parsed;
    return true;
}

constexpr const char* bad_value = "bad value";

// A text of the properties record: the simulator keeps 31 characters and a
// NUL of it, printable ASCII only.
[[nodiscard]] bool record_text(std::string_view value)
{
    return value.size() <= 31 && std::none_of(value.begin(), value.end(), [](char c) { return c < 0x20 || c > 0x7E; });
}

// Keys of the library as a whole, valid only before the first section.
[[nodiscard]] bool global_key(std::string_view key)
{
    return key == "version" || key == "enum_status" || key == "device_count" || key == "print_stdout" ||
           key == "pnp_notify";
}

// Applies one global key: null, or why the line is bad.
[[nodiscard]] const char* apply_global_key(std::string_view key, std::string_view value, sim_config& config)
{
    if (key == "version")
        return parse_status(value, config.version) ? nullptr : bad_value;
    if (key == "enum_status")
        return parse_status(value, config.enum_status) ? nullptr : bad_value;
    if (key == "pnp_notify") {
        if (value != "0" && value != "1")
            return "pnp_notify needs 0 or 1";
        config.pnp_notify = value == "1";
        return nullptr;
    }
    if (key == "print_stdout") {
        if (value.size() > 200)
            return "print_stdout needs at most 200 characters";
        config.print_stdout = std::string(value);
        return nullptr;
    }
    if (!parse_status(value, config.device_count))
        return bad_value;
    config.device_count_given = true;
    return nullptr;
}

// Applies one device key: null, or why the line is bad.
[[nodiscard]] const char* apply_device_key(std::string_view key, std::string_view value, sim_device_config& config)
{
    std::vector<std::uint8_t> bytes;
    if (key == "product")
        return parse_product_text(value, config.product) ? nullptr : "product text longer than 254 bytes";
    if (key == "product_hex") {
        if (!parse_hex_bytes(value, bytes) || bytes.size() > model_product_max)
            return "product_hex needs up to 255 bytes as hex pairs";
        config.product = bytes;
        return nullptr;
    }
    if (key == "time_stamp")
        return parse_time_stamp_text(value, config.time_stamp) ? nullptr : "time stamp longer than 32 bytes";
    if (key == "time_stamp_hex") {
        if (!parse_hex_bytes(value, bytes) || bytes.size() != config.time_stamp.size())
            return "time_stamp_hex needs exactly 32 bytes as hex pairs";
        std::copy(bytes.begin(), bytes.end(), config.time_stamp.begin());
        return nullptr;
    }
    if (key == "open_status")
        return parse_status(value, config.open_status) ? nullptr : bad_value;
    if (key == "flash_size")
        return parse_flash_size(value, config.flash_size)
                   ? nullptr
                   : "flash_size must be a whole number of 64 KiB blocks, at most 1 GiB";
    if (key == "flash_in") {
        config.flash_in = value;
        return nullptr;
    }
    if (key == "flash_out") {
        config.flash_out = value;
        return nullptr;
    }
    if (key == "log") {
        config.log = value;
        return nullptr;
    }
    if (key == "status")
        return parse_status_queue(value, config.status_queue) ? nullptr : "status needs bytes 0..255 separated by ','";
    if (key == "fail_request") {
        sim_request_fault fault {};
        if (!parse_request_fault(value, fault))
            return "fail_request needs N[:STATUS] with N >= 1";
        config.fail_request.push_back(fault);
        return nullptr;
    }
    if (key == "fail_cmd") {
        sim_command_fault fault {};
        if (!parse_command_fault(value, fault))
            return "fail_cmd needs REQ:SEL:N[:STATUS] with N >= 1";
        config.fail_cmd.push_back(fault);
        return nullptr;
    }
    if (key == "reject_echo")
        return parse_flag(value, config.reject_echo) ? nullptr : "reject_echo needs 0 or 1";
    if (key == "restart_after_finalize")
        return parse_flag(value, config.restart_after_finalize) ? nullptr : "restart_after_finalize needs 0 or 1";
    if (key == "corrupt_echo")
        return parse_count(value, config.corrupt_echo) ? nullptr : "corrupt_echo needs N >= 1";
    if (key == "corrupt_readback") {
        std::array<std::string_view, 2> fields {};
        const std::size_t n = split_fields(value, fields);
        config.corrupt_readback_offset = 0;
        if (n == 0 || !parse_count(fields[0], config.corrupt_readback) ||
            (n == 2 && !parse_number(fields[1], model_page_size - 1, config.corrupt_readback_offset)))
            return "corrupt_readback needs N[:OFFSET] with N >= 1 and OFFSET < 4096";
        return nullptr;
    }
    if (key == "short_transfer")
        return parse_count(value, config.short_transfer) ? nullptr : "short_transfer needs N >= 1";
    if (key == "overlong_transfer")
        return parse_count(value, config.overlong_transfer) ? nullptr : "overlong_transfer needs N >= 1";
    if (key == "restart_after_finalize_ms")
        return parse_status(value, config.restart_after_finalize_ms) ? nullptr : bad_value;
    if (key == "latency_us")
        return parse_status(value, config.latency_us) ? nullptr : bad_value;
    if (key == "serial") {
        if (!record_text(value))
            return "serial needs at most 31 printable ASCII characters";
        config.serial_given = true;
        config.serial = std::string(value);
        return nullptr;
    }
    if (key == "card_in_use") {
        // Shown to the user inside the driver's text: one printable line.
        if (value.size() > 200 || std::any_of(value.begin(), value.end(), [](char c) { return c >= 0 && c < 0x20; }))
            return "card_in_use needs at most 200 characters of one line";
        config.card_in_use = std::string(value);
        return nullptr;
    }
    if (key == "hang_request")
        return parse_count(value, config.hang_request) ? nullptr : "hang_request needs N >= 1";
    if (key == "bus_path") {
        if (!record_text(value))
            return "bus_path needs at most 31 printable ASCII characters";
        config.bus_path_given = true;
        config.bus_path = std::string(value);
        return nullptr;
    }
    if (key == "hang_call") {
        constexpr std::array<std::string_view, 5> names = {"EnumerateDevices", "GetDeviceCount", "OpenDeviceByIndex",
                                                           "GetDeviceProperties", "CloseDevice"};
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (value == names[i]) {
                config.hang_calls |= 1u << i;
                return nullptr;
            }
        }
        return "hang_call needs EnumerateDevices, GetDeviceCount, OpenDeviceByIndex, GetDeviceProperties or "
               "CloseDevice";
    }
    return "unknown key";
}

void add_error(std::string& errors, std::size_t line_number, std::string_view why, std::string_view line)
{
    errors += "line ";
    errors += std::to_string(line_number);
    errors += ": ";
    errors += why;
    errors += ": ";
    errors += line;
    errors += '\n';
}

// Where the lines go: the defaults before the first section, then the
// section last started; after a bad section line, nowhere (the lines are
// still checked).
struct parse_place {
    bool in_section;
    bool discarding;
    std::uint32_t index;
};

constexpr std::string_view section_word = "device";

// "[device N]": null with index set, or why the line is bad.
[[nodiscard]] const char* parse_section(std::string_view content, const sim_config& config, std::uint32_t& index)
{
    constexpr const char* bad_section = "a section line is [device N]";
    if (content.size() < 2 || content.back() != ']')
        return bad_section;
    std::string_view inside = trimmed(content.substr(1, content.size() - 2));
    if (inside.substr(0, section_word.size()) != section_word)
        return bad_section;
    inside.remove_prefix(section_word.size());
    // A blank must follow the word, which rules out "[device1]" and "[devices 1]"; "[device]" has
    // nothing left and fails too.
    if (inside.empty() || (inside.front() != ' ' && inside.front() != '\t'))
        return bad_section;
    // The count must hold the highest index + 1.
    if (!parse_number(inside, 0xFFFFFFFEu, index))
        return "bad device index";
    if (config.device_count_given && index >= config.device_count)
        return "device index at or above device_count";
    if (config.sections.contains(index))
        return "second section for this device";
    return nullptr;
}

// Applies one key=value line where place points: null, or why it is bad.
[[nodiscard]] const char* apply_line(std::string_view key, std::string_view value, const parse_place& place,
                                     sim_config& config)
{
    if (global_key(key)) {
        // discarding is tested as well because the first section line may be the bad one, which
        // leaves in_section false.
        if (place.in_section || place.discarding)
            return "global key inside a [device N] section";
        return apply_global_key(key, value, config);
    }
    if (place.discarding) {
        sim_device_config scratch = config;
        return apply_device_key(key, value, scratch);
    }
    // The entry exists already, made by sim_config_parse before it set place, so the subscript
    // finds it and does not add an empty one.
    if (place.in_section)
        return apply_device_key(key, value, config.sections[place.index]);
    return apply_device_key(key, value, config);
}

} // namespace

const sim_device_config& sim_config_device(const sim_config& config, std::uint32_t index)
{
    // Any index is answered, also one above device_count. The reference points into config, so it
    // lasts only while that config and its section do; device_at keeps its address in the device
    // state.
    const auto found = config.sections.find(index);
    return found == config.sections.end() ? config : found->second;
}

sim_config sim_config_defaults()
{
    sim_config config {};
    config.product.assign(default_product, default_product + sizeof default_product);
    config.time_stamp.fill(0);
    std::memcpy(config.time_stamp.data(), default_time_stamp, std::strlen(default_time_stamp));
    config.version = default_version;
    config.device_count = default_device_count;
    config.pnp_notify = true;
    config.flash_size = model_default_flash_size;
    return config;
}

int sim_config_parse(std::string_view text, sim_config& config, std::string& errors)
{
    int bad = 0;
    std::size_t line_number = 0;
    parse_place place {};
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // At a last line without a newline, end is npos and end + 1 would wrap to 0, leaving the
        // text as it was and the loop without an end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_number;
        // Values are kept as they stand, so the CR of a CRLF file would otherwise end up in
        // product texts and paths.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#')
            continue;
        if (content.front() == '[') {
            std::uint32_t index = 0;
            const char* why = parse_section(content, config, index);
            if (why != nullptr) {
                add_error(errors, line_number, why, line);
                ++bad;
                place.discarding = true;
                continue;
            }
            // A section starts from the defaults, which are complete by now.
            config.sections.emplace(index, static_cast<const sim_device_config&>(config));
            place = parse_place {true, false, index};
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            add_error(errors, line_number, "no '=' in line", line);
            ++bad;
            continue;
        }
        // Values are taken to the line end as they are: product texts and
        // paths may hold blanks. Numbers ignore surrounding blanks.
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = line.substr(equals + 1);
        // A bad line leaves the configuration as it was.
        sim_config updated = config;
        // For example, corrupt_readback=3:5000 has stored the count 3 by the time its offset is
        // refused; dropping the copy undoes that.
        const char* why = apply_line(key, value, place, updated);
        if (why != nullptr) {
            add_error(errors, line_number, why, line);
            ++bad;
            continue;
        }
        config = std::move(updated);
    }
    // The map is ordered, so rbegin is the highest index: a lone [device 2] gives a count of 3,
    // and devices 0 and 1 run on the defaults. The + 1 cannot wrap, as parse_section stops at
    // 0xFFFFFFFE.
    if (!config.device_count_given && !config.sections.empty())
        config.device_count = std::max(default_device_count, config.sections.rbegin()->first + 1);
    return bad;
}
