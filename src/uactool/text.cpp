/*
 * Turns raw device bytes into valid UTF-8, and escapes control characters in UTF-8 text before it
 * is shown. The two public functions do not call each other, but shown_safely finds C1 controls by
 * their two-byte form, so its input has to be valid UTF-8 already, as device_text returns it.
 */
#include "uactool/text.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "platform/utf8.h"

namespace {

constexpr char32_t replacement = 0xFFFD;

// Length of the valid UTF-8 sequence at p (at most n bytes), or 0.
[[nodiscard]] std::size_t valid_sequence(const std::uint8_t* p, std::size_t n)
{
    const std::uint8_t b = p[0];
    if (b < 0x80)
        return 1;
    std::size_t length = 0;
    // These bounds narrow the second byte alone: E0 80 80 is refused because 80 is below A0. Later
    // bytes have the full range 80 to BF.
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
    // The length is tested first, so a sequence cut off by the end of the input gives 0 without a
    // read past it.
    if (n < length || p[1] < low || p[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return length;
}

} // namespace

std::string device_text(const std::uint8_t* bytes, std::size_t max)
{
    std::size_t n = 0;
    // max is tested before the byte is read, since a field filled to its end has no NUL.
    while (n < max && bytes[n] != 0)
        ++n;
    std::string out;
    for (std::size_t i = 0; i < n;) {
        const std::size_t length = valid_sequence(bytes + i, n - i);
        if (length == 0) {
            append_utf8(out, replacement);
            // Just one byte is passed over, so valid text right after a broken sequence survives:
            // 41 E2 82 42 becomes A, two U+FFFD and B.
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(bytes + i), length);
        i += length;
    }
    return out;
}

std::string shown_safely(const std::string& utf8)
{
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        std::array<char, 12> escaped {};
        if (b < 0x20 || b == 0x7F) {
            (void)std::snprintf(escaped.data(), escaped.size(), "\\x%02x", static_cast<unsigned>(b));
            out += escaped.data();
        } else if (b == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            // C1 controls: U+0080 to U+009F, two bytes in UTF-8.
            (void)std::snprintf(escaped.data(), escaped.size(), "\\u%04x",
                                static_cast<unsigned>(static_cast<unsigned char>(utf8[i + 1])));
            out += escaped.data();
            ++i;
        } else if (b == '\\') {
            out += "\\\\";
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}
