#include "uactool/text.h"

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

} // namespace

std::string device_text(const std::uint8_t* bytes, std::size_t max)
{
    std::size_t n = 0;
    while (n < max && bytes[n] != 0)
        ++n;
    std::string out;
    for (std::size_t i = 0; i < n;) {
        const std::size_t length = valid_sequence(bytes + i, n - i);
        if (length == 0) {
            append_utf8(out, replacement);
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(bytes + i), length);
        i += length;
    }
    return out;
}

std::string plain_message(const std::string& message)
{
    // "→_→" in GBK, as the messages spell it; it reads as a blank.
    static constexpr std::string_view decoration = "\xA1\xFA_\xA1\xFA";
    const std::string_view text = message;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool decorated = text.substr(i, decoration.size()) == decoration;
        if (decorated)
            i += decoration.size() - 1;
        if (decorated || c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}
