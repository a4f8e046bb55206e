#include "uactool/views/device_text.h"

#include <array>
#include <span>
#include <cstdio>
#include <string_view>

#include "platform/hex.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace {

constexpr char32_t replacement = 0xFFFD;

} // namespace

namespace {

[[nodiscard]] bool valid_utf8(const std::uint8_t* bytes, std::size_t n)
{
    for (std::size_t i = 0; i < n;) {
        const std::size_t length = utf8_sequence_length(bytes + i, n - i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

[[nodiscard]] std::size_t text_length(const std::uint8_t* bytes, std::size_t max)
{
    std::size_t n = 0;
    while (n < max && bytes[n] != 0)
        ++n;
    return n;
}

} // namespace

std::string device_text(const std::uint8_t* bytes, std::size_t max)
{
    const std::size_t n = text_length(bytes, max);
    std::string out;
    if (valid_utf8(bytes, n)) {
        out.assign(reinterpret_cast<const char*>(bytes), n);
        return out;
    }
    // The device's own code page.
    for (std::size_t i = 0; i < n;) {
        char32_t c = 0;
        if (bytes[i] < 0x80) {
            out += static_cast<char>(bytes[i]);
            ++i;
        } else if (bytes[i] >= 0x81 && bytes[i] <= 0xFE && i + 1 < n && bytes[i + 1] >= 0x40 &&
                   bytes[i + 1] <= 0xFE && bytes[i + 1] != 0x7F && platform_gbk_char(bytes[i], bytes[i + 1], c)) {
            append_utf8(out, c);
            i += 2;
        } else {
            append_utf8(out, replacement);
            ++i;
        }
    }
    return out;
}

std::string device_bytes_hex(const std::uint8_t* bytes, std::size_t max)
{
    return hex_text(std::span<const std::uint8_t>(bytes, text_length(bytes, max)));
}

bool device_text_ascii(const std::uint8_t* bytes, std::size_t max)
{
    const std::size_t n = text_length(bytes, max);
    for (std::size_t i = 0; i < n; ++i)
        if (bytes[i] >= 0x80)
            return false;
    return true;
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
