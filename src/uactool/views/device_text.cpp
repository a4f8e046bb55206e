#include "uactool/views/device_text.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "platform/utf8.h"

namespace {

constexpr char32_t replacement = 0xFFFD;

} // namespace

std::string device_text(const std::uint8_t* bytes, std::size_t max)
{
    std::size_t n = 0;
    while (n < max && bytes[n] != 0)
        ++n;
    std::string out;
    for (std::size_t i = 0; i < n;) {
        const std::size_t length = utf8_sequence_length(bytes + i, n - i);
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
