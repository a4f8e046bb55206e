// UTF-16 driver texts as UTF-8, for terminals and JSON.
#pragma once

#include <cstddef>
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
