// Hex and character dump of a chunk, for the verification pass's mismatch report.
#include "flash/passes.h"
#include "tell/tell.h"

namespace {

constexpr std::int32_t bytes_per_line = 16;

[[nodiscard]] char shown_as(std::uint8_t byte)
{
    // Bytes below 0x20, such as a line feed, and those from 0x80 up are shown as '.', so that they
    // do not break up the dump.
    return byte >= 0x20 && byte <= 0x7F ? static_cast<char>(byte) : '.';
}

void dump_line(std::uint32_t address, const std::uint8_t* data, std::int32_t count, tell_line& line)
{
    tell<message::dump_address>(line, static_cast<unsigned>(address));
    for (std::int32_t i = 0; i < count; ++i)
        tell<message::dump_byte>(line, static_cast<unsigned>(data[i]));
    // Fills the places a short line lacks, so its characters start in the same column as on full
    // lines: 4 bytes are followed by 12 gaps.
    for (std::int32_t i = count; i < bytes_per_line; ++i)
        tell<message::dump_gap>(line);
    for (std::int32_t i = 0; i < count; ++i)
        tell<message::dump_char>(line, shown_as(data[i]));
    tell<message::dump_line_end>(line);
}

} // namespace

void hex_dump(std::uint32_t address, const std::uint8_t* data, std::int32_t count, tell_line& line)
{
    tell<message::dump_heading>(line);
    tell<message::dump_rule>(line);
    // With 20 bytes at 0x10000 there is one full line, then a rest of 4 labelled 0x10010. A count
    // of 0 prints the heading, the rule and the closing line end only.
    const std::int32_t full = count / bytes_per_line;
    for (std::int32_t row = 0; row < full; ++row) {
        dump_line(address, data, bytes_per_line, line);
        data += bytes_per_line;
        address += bytes_per_line;
    }
    const std::int32_t rest = count % bytes_per_line;
    if (rest > 0)
        dump_line(address, data, rest, line);
    tell<message::dump_line_end>(line);
}
