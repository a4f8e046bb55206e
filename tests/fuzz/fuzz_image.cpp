// Arbitrary bytes as an image file, through the searches and the image check.
//
// Input: one byte whose value mod 65 is the product key's length, the key,
// the device's 32 time-stamp bytes, then the file. Missing bytes are zeros.
//
// Each search's answer is checked against a plain scan of the bytes that the
// block rules let it see, and open_and_check_image, run for real through the
// platform double, must reach the verdict and offsets that those answers give.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_platform.h"
#include "image/image_check.h"
#include "image/search.h"

namespace {

// Nobody listens: the searches are read by their results.
tell_line silent;

constexpr const char* target = "fuzz_image";
// The rules as the images in the field were made for them, spelled here
// rather than taken from the updater so that a changed rule shows.
constexpr std::int64_t block_size = 4096;
constexpr std::size_t key_max = 64;
constexpr std::size_t stamp_size = 32;
constexpr std::size_t marker_size = 48;
constexpr std::int32_t marker_lead = 16;
constexpr std::int32_t second_search_skip = 48;
constexpr std::int32_t end_tail = 0x3FFF;

std::array<std::uint8_t, marker_size> marker {};

void require(bool ok, const char* what)
{
    if (!ok)
        fuzz_fail(target, what);
}

// End of the whole blocks counted from start: a shorter, last block is never searched.
[[nodiscard]] std::int64_t searched_end(std::int64_t start, std::int64_t size)
{
    if (start >= size)
        return start;
    return start + (size - start) / block_size * block_size;
}

// First occurrence of pattern in bytes[start, end), or -1.
[[nodiscard]] std::int64_t first_occurrence(std::span<const std::uint8_t> bytes, std::int64_t start,
                                            std::int64_t end, std::span<const std::uint8_t> pattern)
{
    if (pattern.empty() || start >= end)
        return -1;
    const auto from = bytes.begin() + start;
    const auto to = bytes.begin() + end;
    const auto hit = std::search(from, to, pattern.begin(), pattern.end());
    return hit == to ? -1 : hit - bytes.begin();
}

// The first window starts with len cleared bytes, so a key that begins with
// NULs can match across them: the offset is then negative, -k for a key of k
// NULs whose rest is the file's start. The image check reads it as not found.
[[nodiscard]] bool across_cleared_front(std::span<const std::uint8_t> file, std::span<const std::uint8_t> key,
                                        std::int32_t found)
{
    const auto len = static_cast<std::int32_t>(key.size());
    if (found >= -1 || found <= -len || file.size() < static_cast<std::size_t>(block_size))
        return false;
    const auto zeros = static_cast<std::size_t>(-found);
    return std::all_of(key.begin(), key.begin() + zeros, [](std::uint8_t b) { return b == 0; }) &&
           std::equal(key.begin() + zeros, key.end(), file.begin());
}

// A string search on a fresh stream: the answer is -1, a match across the
// cleared front, or a real occurrence inside the searched blocks, the first
// one when the key does not start with a NUL; the file is rewound afterwards.
[[nodiscard]] std::int32_t checked_string_search(std::span<const std::uint8_t> file, std::span<const std::uint8_t> key)
{
    std::FILE* fp = fuzz_stream_open(file);
    require(fp != nullptr, "stream for a string search");
    const auto len = static_cast<std::int32_t>(key.size());
    const std::int32_t found = find_string_in_file(fp, key.data(), len, silent);
    require(std::ftell(fp) == 0, "file rewound after a string search");
    std::fclose(fp);

    const std::int64_t end = searched_end(0, static_cast<std::int64_t>(file.size()));
    require(found == -1 || (found >= 0 && found + len <= end) || across_cleared_front(file, key, found),
            "string offset -1, inside the searched blocks, or across the cleared window front");
    if (found >= 0)
        require(std::equal(key.begin(), key.end(), file.begin() + found), "string found where it is");
    if (!key.empty() && key[0] != 0)
        require(found == first_occurrence(file, 0, end, key), "string search finds the first occurrence");
    return found;
}

// A marker search from start on a fresh stream: -1 or the first marker at or
// after start inside the blocks counted from there.
[[nodiscard]] std::int32_t checked_marker_search(std::span<const std::uint8_t> file, std::int32_t start)
{
    std::FILE* fp = fuzz_stream_open(file);
    require(fp != nullptr, "stream for a marker search");
    const std::int32_t found = find_sdk_header(fp, start);
    std::fclose(fp);
    const std::int64_t end = searched_end(start, static_cast<std::int64_t>(file.size()));
    require(found == first_occurrence(file, start, end, marker), "marker search finds the first marker");
    return found;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::size_t size = 0;
    fuzz_read_build_file(UACFLASH_FUZZ_MARKER_FILE, marker, size);
    require(size == marker.size(), "marker file holds one marker");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> input(data, size);
    auto take = [&input](std::size_t n) {
        std::vector<std::uint8_t> out(n, 0);
        const std::size_t have = std::min(n, input.size());
        std::copy_n(input.begin(), have, out.begin());
        input = input.subspan(have);
        return out;
    };

    // Buffers of exactly their size, so that a read past either shows.
    const std::size_t key_length = take(1)[0] % (key_max + 1);
    std::vector<std::uint8_t> product = take(key_length);
    // Shorter than the search limit: a C string, as the device's answer is.
    if (key_length < key_max)
        product.push_back(0);
    const std::vector<std::uint8_t> time_stamp = take(stamp_size);
    const std::span<const std::uint8_t> file = input;

    const auto key_used = static_cast<std::size_t>(std::find(product.begin(), product.end(), 0) - product.begin());
    const std::int32_t product_at = checked_string_search(file, std::span(product).first(std::min(key_used, key_length)));
    const std::int32_t stamp_at = checked_string_search(file, time_stamp);

    // The offset rules, from the searches' own answers.
    int expected = -1;
    std::int32_t expected_offset = 0;
    std::int32_t expected_end = 0;
    if (product_at >= 0 && stamp_at <= 0) {
        const std::int32_t first = checked_marker_search(file, 0);
        if (first >= 0 && first - marker_lead > 0) {
            expected_offset = first - marker_lead;
            const std::int32_t second = checked_marker_search(file, expected_offset + second_search_skip);
            if (second >= 0 && second - marker_lead > 0) {
                expected = 0;
                expected_end = second - marker_lead + end_tail;
            }
        }
    }

    fuzz_image_set(file);
    std::FILE* fp = nullptr;
    code_region region;
    const int result = open_and_check_image(&fp, product.data(), time_stamp.data(), region, silent);
    const std::int32_t code_offset = region.code_offset;
    const std::int32_t code_end_offset = region.code_end_offset;
    require(fp != nullptr, "the one image was opened");
    std::fclose(fp);
    const fuzz_stream_counts counts = fuzz_stream_counts_get();
    require(counts.opened == 1 && counts.closed == 1, "the image opened once");
    require(result == expected, "verdict follows the searches");
    if (result == 0) {
        require(code_offset == expected_offset && code_end_offset == expected_end, "region from the two markers");
        require(code_offset > 0 && code_end_offset > code_offset, "region starts inside the file and is not empty");
    }
    return 0;
}
