// The one UTF-8 codec: UTF-16 driver texts as UTF-8, for terminals and
// JSON, and the check of device bytes that claim to be UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/abi.h"

// The lead byte's high bits give the sequence length and each later byte carries six bits under
// 0x80. U+20AC takes three bytes: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, so E2 82 AC. Surrogates are
// not refused here; the caller replaces them first.
inline void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// At most max units of the NUL-terminated text; a lone surrogate becomes
// U+FFFD.
[[nodiscard]] inline std::string utf8_from_utf16(const wide_char* text, std::size_t max)
{
    std::string out;
    if (text == nullptr)
        return out;
    for (std::size_t i = 0; i < max && text[i] != 0; ++i) {
        char32_t c = static_cast<char16_t>(text[i]);
        const auto next = static_cast<char16_t>(text[i + 1]);
        if (c >= 0xD800 && c < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
            // Each half carries ten bits above the 0x10000 base: D83D DE00 gives 0x10000 + 0xF400
            // + 0x200 = 0x1F600. The extra step of i then skips the low half, which would
            // otherwise be taken for a lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

// The length of the valid UTF-8 sequence at p (at most n bytes), or 0:
// no overlong forms, surrogates or values past U+10FFFF.
[[nodiscard]] inline std::size_t utf8_sequence_length(const std::uint8_t* p, std::size_t n)
{
    const std::uint8_t b = p[0];
    if (b < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0)
            low = 0xA0; // no overlong forms
        if (b == 0xED)
            high = 0x9F; // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0)
            low = 0x90;
        if (b == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (n < length || p[1] < low || p[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return length;
}
