// Block-boundary rules of the image searches, on small in-memory files.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "image/search.h"

namespace {

// Nobody listens: the searches are read by their results.
tell_line silent;

// Builds a marker of zeros with two texts, at 0 and at 32. The lengths 8 and 14 leave out the
// terminators, and sdk_marker_size must be at least 32 + 14 = 46 for the second copy to fit.
std::vector<std::uint8_t> marker()
{
    std::vector<std::uint8_t> m(sdk_marker_size, 0);
    std::memcpy(m.data(), "Rockchip", 8);
    std::memcpy(m.data() + 32, "RKnano SDK 1.0", 14);
    return m;
}

// A temporary file of size bytes of filler, with pieces placed at offsets.
struct placed {
    // The offset plus the size of bytes must stay within the file size, as file_with copies
    // without checking.
    long offset;
    std::vector<std::uint8_t> bytes;
};

// The filler runs through 'a' to 'w', so it can never match the upper-case letters of a key or
// marker by chance, and the file's first byte is 'a' unless a piece covers it. The caller closes
// the returned file, which also deletes it.
std::FILE* file_with(long size, const std::vector<placed>& pieces)
{
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>('a' + i % 23);
    for (const auto& p : pieces)
        std::memcpy(data.data() + p.offset, p.bytes.data(), p.bytes.size());
    std::FILE* fp = std::tmpfile();
    EXPECT_NE(fp, nullptr);
    if (!data.empty()) {
        EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), fp), data.size());
    }
    // Writing leaves the position at the end. The rewind brings it back to 0, and C requires such
    // a repositioning between writing and reading the same stream.
    std::rewind(fp);
    return fp;
}

std::vector<std::uint8_t> text(const char* s)
{
    return {s, s + std::strlen(s)};
}

} // namespace

TEST(FindPattern, ReturnsFirstIndexOrMinusOne)
{
    const std::array<std::uint8_t, 8> data = {1, 2, 3, 1, 2, 3, 4, 0};
    const std::array<std::uint8_t, 3> p = {2, 3, 4};
    // The 2, 3 at index 1 is followed by 1, so the search must go on after a partial match to
    // reach index 4.
    EXPECT_EQ(find_pattern(data.data(), p.data(), 8, 3), 4);
    // In six bytes the last possible start is 3; the match at 4 would need byte 6, which is
    // outside.
    EXPECT_EQ(find_pattern(data.data(), p.data(), 6, 3), -1); // window too short
    EXPECT_EQ(find_pattern(data.data(), p.data(), 2, 3), -1); // pattern longer than data
    EXPECT_EQ(find_pattern(data.data(), p.data(), 8, 0), 0);  // empty pattern matches at 0
}

struct string_case {
    const char* name;
    long file_size;
    long at; // where "PRODUCT-X" is placed, -1 for nowhere
    std::int32_t expected;
};

class FindStringInFile : public testing::TestWithParam<string_case> {};

TEST_P(FindStringInFile, FollowsBlockRules)
{
    const auto& c = GetParam();
    const auto key = text("PRODUCT-X");
    std::vector<placed> pieces;
    if (c.at >= 0)
        pieces.push_back({c.at, key});
    std::FILE* fp = file_with(c.file_size, pieces);
    EXPECT_EQ(find_string_in_file(fp, key.data(), static_cast<std::int32_t>(key.size()), silent), c.expected);
    EXPECT_EQ(std::ftell(fp), 0) << "the search rewinds the file";
    std::fclose(fp);
}

// Only whole blocks of 4096 bytes count. A key at 4090 ends at 4098 and is found across two whole
// blocks, and one at 8183 ends on the last byte of the second. In a file of 8292 bytes the last
// 100 form a partial block, so a key at 8190 that needs seven of them is not found. A file of 4000
// bytes has no whole block at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindStringInFile,
    testing::Values(string_case {"at_start", 8192, 0, 0}, string_case {"in_first_block", 8192, 100, 100},
                    string_case {"straddles_boundary", 8192, 4090, 4090},
                    string_case {"last_byte_of_full_block", 8192, 8192 - 9, 8192 - 9},
                    string_case {"in_partial_block", 8192 + 100, 8192 + 10, -1},
                    string_case {"straddles_into_partial_block", 8192 + 100, 8190, -1},
                    string_case {"file_shorter_than_block", 4000, 10, -1},
                    string_case {"empty_file", 0, -1, -1}, string_case {"absent", 3 * 4096, -1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// This differs from find_pattern, where an empty pattern matches at 0. The null key goes with
// length 0, so there is nothing to read from it.
TEST(FindStringInFileEdges, ZeroLengthStringCountsAsNotFound)
{
    std::FILE* fp = file_with(3 * 4096, {});
    EXPECT_EQ(find_string_in_file(fp, nullptr, 0, silent), -1);
    EXPECT_EQ(std::ftell(fp), 0);
    std::fclose(fp);
}

TEST(FindStringInFileEdges, LeadingZerosMatchTheClearedWindowFront)
{
    // The first window starts with len cleared bytes, so a key that begins with
    // NULs can match there and yields a negative offset: never "found above 0".
    std::vector<std::uint8_t> key(32, 0);
    std::memcpy(key.data() + 31, "a", 1); // 31 NULs then the file's first byte
    std::FILE* fp = file_with(8192, {});
    // The window is 32 cleared bytes followed by the file. The match begins at window index 1,
    // using 31 cleared bytes and the filler's 'a', and 1 - 32 gives -31.
    EXPECT_EQ(find_string_in_file(fp, key.data(), 32, silent), -31);
    std::fclose(fp);
}

struct marker_case {
    const char* name;
    long file_size;
    std::vector<long> markers;
    // The search begins at this file offset, yet the expected result is counted from the beginning
    // of the file.
    std::int32_t start;
    std::int32_t expected;
};

class FindSdkHeader : public testing::TestWithParam<marker_case> {};

TEST_P(FindSdkHeader, FollowsBlockRules)
{
    const auto& c = GetParam();
    std::vector<placed> pieces;
    for (long at : c.markers)
        pieces.push_back({at, marker()});
    std::FILE* fp = file_with(c.file_size, pieces);
    EXPECT_EQ(find_sdk_header(fp, c.start), c.expected);
    std::fclose(fp);
}

// With start 4112 + 32 = 4144 the marker at 4112 lies behind the search, so 9000 is the answer.
// With start 4112 in a file of 8192 bytes only 4080 remain, less than one block, so the marker at
// 8100 is missed although it lies whole in the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindSdkHeader,
    testing::Values(marker_case {"at_16", 8192, {16}, 0, 16}, marker_case {"at_0", 8192, {0}, 0, 0},
                    marker_case {"straddles", 8192, {4096 - 20}, 0, 4096 - 20},
                    marker_case {"second_from_start", 4 * 4096, {4112, 9000}, 4112 + 32, 9000},
                    // From a nonzero start the blocks are counted from there.
                    marker_case {"partial_block_from_start", 8192, {8100}, 4112, -1},
                    marker_case {"exact_multiple_searched_to_end", 8192, {8192 - 48}, 0, 8192 - 48},
                    marker_case {"in_partial_block", 8192 + 200, {8192 + 10}, 0, -1},
                    marker_case {"short_file", 1000, {100}, 0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindSdkHeaderEdges, LeavesFileWhereReadingStopped)
{
    std::FILE* fp = file_with(4 * 4096, {{5000, marker()}});
    EXPECT_EQ(find_sdk_header(fp, 0), 5000);
    // The marker at 5000 lies in the second block, so two blocks have been read and the position
    // is 8192. Unlike find_string_in_file this search does not rewind, so a caller that reads on
    // must seek first.
    EXPECT_EQ(std::ftell(fp), 2 * 4096);
    std::fclose(fp);
}
