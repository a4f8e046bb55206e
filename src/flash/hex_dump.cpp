// Hex and character dump of a chunk, for the verification pass's mismatch report.
#include "flash/passes.h"
#include "platform/console.h"

namespace {

constexpr std::int32_t bytes_per_line = 16;

[[nodiscard]] char shown_as(std::uint8_t byte)
{
    return byte >= 0x20 && byte <= 0x7F ? static_cast<char>(byte) : '.';
}

void dump_line(std::uint32_t address, const std::uint8_t* data, std::int32_t count)
{
    console_print("%08X  ", static_cast<unsigned>(address));
    for (std::int32_t i = 0; i < count; ++i)
        console_print("%02X ", static_cast<unsigned>(data[i]));
    for (std::int32_t i = count; i < bytes_per_line; ++i)
        console_print("   ");
    for (std::int32_t i = 0; i < count; ++i)
        console_print("%c", shown_as(data[i]));
    console_print("\n");
}

} // namespace

void hex_dump(std::uint32_t address, const std::uint8_t* data, std::int32_t count)
{
    console_print(" ADDRESS  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 0123456789ABCDEF\n");
    console_print("========= ----------------------------------------------- ----------------\n");
    const std::int32_t full = count / bytes_per_line;
    for (std::int32_t line = 0; line < full; ++line) {
        dump_line(address, data, bytes_per_line);
        data += bytes_per_line;
        address += bytes_per_line;
    }
    const std::int32_t rest = count % bytes_per_line;
    if (rest > 0)
        dump_line(address, data, rest);
    console_print("\n");
}
