// Shape of the mismatch dump.
#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "flash/passes.h"
#include "tell/tell.h"

namespace {

// Renders what the dump tells as the catalogue spells it.
void render(void* context, message id, std::va_list args)
{
    // One telling is cut at 255 characters plus the terminator. Each call appends to the string
    // behind context, so a dump told in many pieces comes out as one text.
    std::array<char, 256> text {};
    (void)std::vsnprintf(text.data(), text.size(), message_of(id).text, args);
    *static_cast<std::string*>(context) += text.data();
}

std::string dump(std::uint32_t address, const std::uint8_t* data, std::int32_t count)
{
    std::string out;
    // The teller points at out and line points at the teller, so both must stay alive until
    // hex_dump returns.
    const teller into_text = {&out, render, nullptr, nullptr, nullptr, nullptr};
    tell_line line;
    line.to = &into_text;
    hex_dump(address, data, count, line);
    return out;
}

const std::string heading = " ADDRESS  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 0123456789ABCDEF\n"
                            "========= ----------------------------------------------- ----------------\n";

} // namespace

TEST(HexDump, PartialLineIsPaddedBeforeItsCharacters)
{
    std::array<std::uint8_t, 20> data {};
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(0x41 + i);
    data[1] = 0x1F; // below printable
    data[2] = 0x7F; // shown as itself
    data[3] = 0x80;
    data[19] = 0xFF;
    // The second line holds 20 - 16 = 4 bytes at 0xABCD + 0x10 = 0xABDD. Its 12 missing bytes
    // leave three blanks each, 36 in all, so the characters start in the same column as above.
    const std::string expected = heading +
                                 "0000ABCD  41 1F 7F 80 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 A.\x7F.EFGHIJKLMNOP\n"
                                 "0000ABDD  51 52 53 FF " +
                                 std::string(36, ' ') + "QRS.\n\n";
    EXPECT_EQ(dump(0xABCD, data.data(), 20), expected);
}

TEST(HexDump, FullChunkAndEmptyDump)
{
    std::array<std::uint8_t, 64> data {};
    data.fill('0');
    const std::string line = "30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 0000000000000000\n";
    // The address is 32 bits wide and wraps: 0xFFFFFFF0 + 0x10 gives 00000000 on the second line.
    EXPECT_EQ(dump(0xFFFFFFF0u, data.data(), 64), heading + "FFFFFFF0  " + line + "00000000  " + line +
                                                         "00000010  " + line + "00000020  " + line + "\n");
    // With no bytes the heading and the closing empty line are still told.
    EXPECT_EQ(dump(0, data.data(), 0), heading + "\n");
}
