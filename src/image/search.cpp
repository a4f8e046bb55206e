// Block-wise file searches. Each window carries the last bytes of the
// previous block, so an occurrence straddling two blocks is found. Images in
// the field were made for these exact rules: a match at window index 0 counts
// as none and the last, partial block is not searched.
#include "image/search.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tell/tell.h"

namespace {

constexpr std::int64_t offset_max = std::numeric_limits<std::int32_t>::max();

// Offsets are signed 32-bit: past this no occurrence can be reported, so a
// huge file (a disk image named *.img) stops being read there.
[[nodiscard]] bool beyond_offset_range(std::int64_t window_origin)
{
    return window_origin > offset_max;
}

[[nodiscard]] std::size_t read_block(std::FILE* file, std::uint8_t* into)
{
    return std::fread(into, 1, search_block_size, file);
}

void build_sdk_marker(std::array<std::uint8_t, sdk_marker_size>& marker)
{
    static constexpr char head[] = "Rockchip";
    static constexpr char append[] = "RKnano SDK 1.0";
    marker.fill(0);
    std::memcpy(marker.data(), head, sizeof head);
    std::memcpy(marker.data() + 32, append, sizeof append);
}

} // namespace

std::int32_t find_pattern(const std::uint8_t* data, const std::uint8_t* pattern, std::int32_t size,
                          std::int32_t len)
{
    if (len <= 0)
        return len == 0 && size >= 0 ? 0 : -1;
    const std::int32_t last = size - len;
    for (std::int32_t i = 0; i <= last; ++i) {
        // Only a position holding the pattern's first byte can start a match.
        const void* hit = std::memchr(data + i, pattern[0], static_cast<std::size_t>(last - i + 1));
        if (hit == nullptr)
            return -1;
        i = static_cast<std::int32_t>(static_cast<const std::uint8_t*>(hit) - data);
        if (std::memcmp(data + i + 1, pattern + 1, static_cast<std::size_t>(len - 1)) == 0)
            return i;
    }
    return -1;
}

std::int32_t find_string_in_file(std::FILE* file, const std::uint8_t* string, std::int32_t len, tell_line& line)
{
    if (len < 0)
        return -1;
    const std::size_t window_size = static_cast<std::size_t>(len) + search_block_size;
    auto* window = static_cast<std::uint8_t*>(std::calloc(window_size, 1));
    if (window == nullptr) {
        tell<message::malloc_failed>(line);
        return -1;
    }

    std::int32_t found = -1;
    std::int64_t consumed = 0;
    while (!beyond_offset_range(consumed - len)) {
        if (read_block(file, window + len) < static_cast<std::size_t>(search_block_size))
            break;
        const std::int32_t i = find_pattern(window, string, len + search_block_size, len);
        if (i > 0) {
            const std::int64_t offset = consumed + i - len;
            if (offset <= offset_max)
                found = static_cast<std::int32_t>(offset);
            break;
        }
        std::memmove(window, window + search_block_size, static_cast<std::size_t>(len));
        consumed += search_block_size;
    }
    std::free(window);
    (void)std::fseek(file, 0, SEEK_SET);
    return found;
}

std::int32_t find_sdk_header(std::FILE* file, std::int32_t start)
{
    std::array<std::uint8_t, sdk_marker_size> marker {};
    build_sdk_marker(marker);
    std::array<std::uint8_t, sdk_marker_size + search_block_size> window {};

    std::int64_t base = start;
    if (start != 0 && std::fseek(file, start, SEEK_SET) != 0)
        return -1;
    while (!beyond_offset_range(base - sdk_marker_size)) {
        if (read_block(file, window.data() + sdk_marker_size) < static_cast<std::size_t>(search_block_size))
            return -1;
        const std::int32_t i = find_pattern(window.data(), marker.data(), static_cast<std::int32_t>(window.size()),
                                            sdk_marker_size);
        if (i > 0) {
            const std::int64_t offset = base + i - sdk_marker_size;
            return offset <= offset_max ? static_cast<std::int32_t>(offset) : -1;
        }
        std::memcpy(window.data(), window.data() + search_block_size, sdk_marker_size);
        base += search_block_size;
    }
    return -1;
}
