#include "uactool/views/columns.h"

#include <array>
#include <cstdint>
#include <utility>

namespace {

// The blocks of wide characters: CJK, kana, hangul, the full-width forms.
constexpr std::array<std::pair<char32_t, char32_t>, 9> wide = {{
    {0x1100, 0x115F},
    {0x2E80, 0x303E},
    {0x3041, 0x33FF},
    {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},
    {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},
    {0xFF00, 0xFF60},
}};

[[nodiscard]] std::size_t width_of(char32_t c)
{
    if ((c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD))
        return 2;
    for (const auto& [low, high] : wide)
        if (c >= low && c <= high)
            return 2;
    return 1;
}

// The character at i and its length in bytes; a stray byte counts as one.
[[nodiscard]] std::pair<char32_t, std::size_t> next_char(const std::string& s, std::size_t i)
{
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + length > s.size() || length == 1)
        return {b, 1};
    char32_t c = b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, length};
}

} // namespace

std::size_t display_width(const std::string& utf8)
{
    std::size_t columns = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto [c, length] = next_char(utf8, i);
        columns += width_of(c);
        i += length;
    }
    return columns;
}

std::string fit_columns(const std::string& utf8, std::size_t columns)
{
    if (columns == 0)
        return utf8;
    std::size_t used = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto [c, length] = next_char(utf8, i);
        used += width_of(c);
        if (used > columns)
            return utf8.substr(0, i);
        i += length;
    }
    return utf8;
}
