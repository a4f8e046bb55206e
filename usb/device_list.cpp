/*
 * Finds, reads and parses lists of USB vendor and product ids, and tests devices against them. The
 * candidate paths come in order of preference; the reader turns a path into bounded text, and the
 * parser turns that text into ids for the lookup. A separate check walks raw USB descriptors for
 * an audio control interface. Reading and parsing both report 0 for success, but otherwise one
 * returns an errno value and the other a line number. No state is kept between calls.
 */
#include "device_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::string_view list_suffix = "/uacflash/devices";
constexpr std::string_view system_list = "/etc/uacflash/devices";
constexpr std::size_t hex_digits_max = 4;

// Null and the empty string both count as unusable.
[[nodiscard]] bool usable_dir(const char* value)
{
    // The base directory rules ignore relative paths.
    return value != nullptr && value[0] == '/';
}

[[nodiscard]] std::string_view trim(std::string_view s)
{
    // The carriage return is included so that files with Windows line ends parse the same.
    constexpr std::string_view blanks = " \t\r";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// 1 to 4 hexadecimal digits, nothing else.
[[nodiscard]] bool parse_hex16(std::string_view s, std::uint16_t& value)
{
    if (s.empty() || s.size() > hex_digits_max)
        return false;
    // Four digits reach at most 0xFFFF, so the narrowing below loses nothing. "1f" gives 1 * 16 +
    // 15 = 31.
    std::uint32_t v = 0;
    for (const char c : s) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return false;
        v = v * 16 + digit;
    }
    value = static_cast<std::uint16_t>(v);
    return true;
}

// True for a blank or comment line (nothing added) and for a good entry.
[[nodiscard]] bool parse_line(std::string_view line, std::vector<usb_id>& ids)
{
    // A comment may also follow an entry: "1234:ab # x" yields 0x1234 and 0x00ab.
    const auto hash = line.find('#');
    if (hash != std::string_view::npos)
        line = line.substr(0, hash);
    line = trim(line);
    if (line.empty())
        return true;
    // Splits at the first colon. A second colon, or a blank beside the colon, ends up in one of
    // the halves and makes parse_hex16 refuse it.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    usb_id id {};
    if (!parse_hex16(line.substr(0, colon), id.vendor_id) || !parse_hex16(line.substr(colon + 1), id.product_id))
        return false;
    ids.push_back(id);
    return true;
}

} // namespace

// Gives one or two paths, the user's before the system's. The home directory counts only when the
// configuration directory is unusable, so the two never appear together.
std::vector<std::string> device_list_candidates(const char* xdg_config_home, const char* home)
{
    std::vector<std::string> files;
    if (usable_dir(xdg_config_home))
        files.push_back(std::string(xdg_config_home) + std::string(list_suffix));
    else if (usable_dir(home))
        files.push_back(std::string(home) + "/.config" + std::string(list_suffix));
    files.emplace_back(system_list);
    return files;
}

// Returns 0, or the number of the first bad line, counted from 1. Parsed ids are appended to those
// already in the list, and duplicates are kept.
int device_list_parse(std::string_view text, std::vector<usb_id>& ids)
{
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (text.substr(0, byte_order_mark.size()) == byte_order_mark)
        text.remove_prefix(byte_order_mark.size());
    // Collected apart, so a bad line leaves the caller's list untouched.
    std::vector<usb_id> parsed;
    int line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const auto end = text.find('\n');
        // Without a newline, end is npos and the line takes the rest of the text. A final newline
        // leaves nothing over and adds no extra line.
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        if (!parse_line(line, parsed))
            return line_number;
    }
    ids.insert(ids.end(), parsed.begin(), parsed.end());
    return 0;
}

bool device_list_parse_id(std::string_view text, std::uint16_t& value)
{
    return parse_hex16(text, value);
}

// Returns 0 or an errno value. The text is empty after a failure, but an empty file also gives
// empty text, so only the return value tells them apart.
int device_list_read_file(const std::string& path, std::string& text)
{
    text.clear();
    // Not blocking: opening a FIFO must not wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno;
    struct stat st {};
    // The type check is needed because a directory can also be opened for reading. Saving errno at
    // once keeps close from overwriting it.
    int failed = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
    if (failed == 0 && static_cast<std::uint64_t>(st.st_size) > device_list_size_max)
        failed = EFBIG;
    std::array<char, 4096> block {};
    // The size is checked again as it is read: the file may grow meanwhile.
    while (failed == 0) {
        const ssize_t n = read(fd, block.data(), block.size());
        // A signal that interrupts the read is no failure, so it is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failed = errno;
        else if (n == 0)
            break;
        else if (text.size() + static_cast<std::size_t>(n) > device_list_size_max)
            failed = EFBIG;
        else
            text.append(block.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    if (failed != 0)
        text.clear();
    return failed;
}

// Expects a value from device_list_read_file, which uses EINVAL and EFBIG for its own checks; the
// system's wording for these would not name the cause.
std::string device_list_error_text(int error)
{
    if (error == EINVAL)
        return "not a regular file";
    if (error == EFBIG)
        return "larger than " + std::to_string(device_list_size_max / 1024) + " KiB, too large for a device list";
    return std::strerror(error);
}

// Steps from one descriptor to the next by the length in its first byte; the second byte is the
// type. In an interface descriptor, bytes 5 and 6 hold class and subclass.
bool usb_descriptors_have_audio_control(std::string_view descriptors)
{
    constexpr std::uint8_t interface_type = 4;
    constexpr std::uint8_t audio_class = 1;
    constexpr std::uint8_t audio_control_subclass = 1;
    constexpr std::size_t interface_length = 9;
    std::size_t at = 0;
    // Length and type must both be present; a single byte left at the end is ignored.
    while (at + 2 <= descriptors.size()) {
        const auto length = static_cast<std::uint8_t>(descriptors[at]);
        // A zero length would never move on; a length past the end is cut.
        if (length < 2 || at + length > descriptors.size())
            return false;
        // The length test comes before bytes 5 and 6 are read, so a short descriptor at the end
        // cannot lead past the data.
        if (static_cast<std::uint8_t>(descriptors[at + 1]) == interface_type && length >= interface_length &&
            static_cast<std::uint8_t>(descriptors[at + 5]) == audio_class &&
            static_cast<std::uint8_t>(descriptors[at + 6]) == audio_control_subclass)
            return true;
        at += length;
    }
    return false;
}

// Both ids must match exactly; an empty list matches nothing.
bool device_list_contains(const std::vector<usb_id>& ids, std::uint16_t vendor_id, std::uint16_t product_id)
{
    return std::any_of(ids.begin(), ids.end(), [&](const usb_id& id) {
        return id.vendor_id == vendor_id && id.product_id == product_id;
    });
}
