#include "image/image_check.h"

#include <array>
#include <cstring>
#include <limits>

#include "image/search.h"
#include "tell/results.h"
#include "tell/tell.h"

namespace {

// Where the region starts relative to a marker.
constexpr std::int32_t marker_lead = 16;
// The second search begins this far past code_offset: inside the first marker.
constexpr std::int32_t second_search_skip = 48;

// The stream's buffer: every search and pass reads the image from end to end,
// so one read() per 64 KiB rather than per 4 KiB. One image open at a time
// per process: each front end works on one image, and the runner runs one
// session at a time in a process.
std::array<char, 1 << 16> image_buffer;

[[nodiscard]] bool ends_in_img(const native_char* name)
{
    const std::size_t n = platform_name_length(name);
    return n >= 3 && name[n - 3] == 'i' && name[n - 2] == 'm' && name[n - 1] == 'g';
}

} // namespace

int find_image_file(platform_dir_entry& entry)
{
    void* find = platform_find_first(entry);
    if (find == nullptr)
        return step_failed;
    int result = step_failed;
    do {
        if (ends_in_img(entry.name)) {
            result = step_done;
            break;
        }
    } while (platform_find_next(find, entry) != 0);
    platform_find_close(find);
    return result;
}

namespace {

// The open image (one a process) and what it was when it was opened.
std::FILE* opened = nullptr;
platform_file_stamp opened_stamp {};
bool opened_stamp_known = false;

} // namespace

std::FILE* open_image(const native_char* name)
{
    std::FILE* fp = platform_open_read(name);
    if (fp != nullptr) {
        (void)std::setvbuf(fp, image_buffer.data(), _IOFBF, image_buffer.size());
        opened = fp;
        opened_stamp_known = platform_file_stamp_of(fp, opened_stamp);
    }
    return fp;
}

bool image_unchanged_since_open(std::FILE* fp)
{
    if (fp != opened)
        return false;
    // A stream the system tells nothing about (no descriptor behind it) has
    // no stamp to compare; the copy still keeps the passes from it.
    if (!opened_stamp_known)
        return true;
    platform_file_stamp now {};
    return platform_file_stamp_of(fp, now) && now == opened_stamp;
}

bool image_has_product_key(std::FILE* fp, const std::uint8_t* product_string, tell_line& line)
{
    const auto len = static_cast<std::int32_t>(
        strnlen(reinterpret_cast<const char*>(product_string), product_key_max));
    if (find_string_in_file(fp, product_string, len, line) < 0) {
        tell<message::fw_not_match>(line);
        return false;
    }
    return true;
}

bool image_is_running_firmware(std::FILE* fp, const std::uint8_t* time_stamp, tell_line& line)
{
    // A match at offset 0 does not count.
    if (find_string_in_file(fp, time_stamp, image_time_stamp_size, line) > 0) {
        tell<message::fw_same>(line);
        return true;
    }
    return false;
}

image_verdict find_code_region(std::FILE* fp, code_region& region, tell_line& line)
{
    const std::int32_t first = find_sdk_header(fp, 0);
    const std::int32_t offset = first < 0 ? -1 : first - marker_lead;
    if (offset <= 0) {
        tell<message::find_code_err>(line);
        return image_verdict::no_code;
    }
    tell<message::code_offset>(line, static_cast<unsigned>(offset));

    // Past the 32-bit range a second marker or the region's end cannot be
    // expressed; both count as not found.
    constexpr std::int64_t offset_max = std::numeric_limits<std::int32_t>::max();
    const std::int64_t start = static_cast<std::int64_t>(offset) + second_search_skip;
    const std::int32_t second = start > offset_max ? -1 : find_sdk_header(fp, static_cast<std::int32_t>(start));
    const std::int64_t end = static_cast<std::int64_t>(second) - marker_lead + code_end_tail;
    if (second < 0 || second - marker_lead <= 0 || end > offset_max) {
        tell<message::find_code_end_err>(line);
        return image_verdict::no_code_end;
    }
    tell<message::code_end_offset>(line, static_cast<unsigned>(end));

    region = {offset, static_cast<std::int32_t>(end)};
    return image_verdict::accepted;
}

image_verdict check_image(std::FILE* fp, const std::uint8_t* product_string, const std::uint8_t* time_stamp,
                          code_region& region, tell_line& line)
{
    if (!image_has_product_key(fp, product_string, line))
        return image_verdict::foreign;
    if (time_stamp != nullptr && image_is_running_firmware(fp, time_stamp, line))
        return image_verdict::same_firmware;
    return find_code_region(fp, region, line);
}

bool image_ends_inside_region(std::FILE* fp, const code_region& region, std::int64_t* file_length)
{
    const std::int64_t length = platform_file_size(fp);
    if (file_length != nullptr)
        *file_length = length;
    return length >= 0 && length < region.code_end_offset;
}

int open_and_check_image(std::FILE** fp, const std::uint8_t* product_string, const std::uint8_t* time_stamp,
                         code_region& region, tell_line& line)
{
    platform_dir_entry entry {};
    if (find_image_file(entry) != 0) {
        tell<message::fw_file_not_exist>(line);
        return image_absent;
    }
    *fp = open_image(entry.name);
    if (*fp == nullptr) {
        tell<message::open_file_err>(line);
        return image_absent;
    }
    return check_image(*fp, product_string, time_stamp, region, line) == image_verdict::accepted
               ? step_done
               : step_failed;
}
