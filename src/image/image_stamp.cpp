#include "image/image_stamp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t field_size = 32;
constexpr std::size_t text_size = 20;
constexpr std::size_t block_size = 1 << 16;
constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";

[[nodiscard]] bool digit(std::uint8_t c)
{
    return c >= '0' && c <= '9';
}

[[nodiscard]] bool is_stamp(const std::uint8_t* p)
{
    // "Mmm dd yyyy hh:mm:ss": the form a C compiler's __DATE__ " " __TIME__ has.
    constexpr std::string_view shape = "Mmm dd yyyy hh:mm:ss";
    for (std::size_t i = 3; i < text_size; ++i) {
        const char want = shape[i];
        const bool ok = want == 'd' || want == 'y' || want == 'h' || want == 'm' || want == 's'
                            ? digit(p[i]) || (i == 4 && p[i] == ' ')
                            : p[i] == static_cast<std::uint8_t>(want);
        if (!ok)
            return false;
    }
    bool month = false;
    for (std::size_t m = 0; m + 3 <= months.size() && !month; m += 3)
        month = std::memcmp(p, months.data() + m, 3) == 0;
    if (!month)
        return false;
    for (std::size_t i = text_size; i < field_size; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

} // namespace

std::vector<image_stamp> image_build_stamps(std::FILE* fp, const code_region& region)
{
    const std::int32_t code_offset = region.code_offset;
    const std::int32_t code_end_offset = region.code_end_offset;
    std::vector<image_stamp> found;
    if (fp == nullptr || code_end_offset - code_offset < static_cast<std::int32_t>(field_size) ||
        std::fseek(fp, code_offset, SEEK_SET) != 0) {
        std::rewind(fp);
        return found;
    }
    // A window of one block and the field's length before it, so that a
    // field across two blocks is seen.
    std::array<std::uint8_t, block_size + field_size> window {};
    std::size_t kept = 0;
    std::int64_t base = code_offset; // the file offset of window[0]
    std::int64_t left = code_end_offset - code_offset;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, block_size));
        const std::size_t got = std::fread(window.data() + kept, 1, want, fp);
        if (got == 0)
            break;
        left -= static_cast<std::int64_t>(got);
        const std::size_t have = kept + got;
        std::size_t i = 0;
        for (; i + field_size <= have; ++i) {
            if (is_stamp(window.data() + i))
                found.push_back({base + static_cast<std::int64_t>(i),
                                 std::string(reinterpret_cast<const char*>(window.data() + i), text_size)});
        }
        // What could still begin a field goes to the window's front.
        kept = have - i;
        std::memmove(window.data(), window.data() + i, kept);
        base += static_cast<std::int64_t>(i);
    }
    std::rewind(fp);
    return found;
}

std::string image_build_stamp(const std::vector<image_stamp>& stamps)
{
    if (stamps.empty())
        return {};
    for (const image_stamp& s : stamps)
        if (s.text != stamps.front().text)
            return {};
    return stamps.front().text;
}
