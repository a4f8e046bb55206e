// Bytes as lower-case hex and back: properties records, and the pool's wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

[[nodiscard]] inline std::string hex_text(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// Lower-case pairs only, at most into.size() bytes; false for anything else.
[[nodiscard]] inline bool hex_bytes(const std::string& hex, std::span<std::uint8_t> into)
{
    if (hex.size() % 2 != 0 || hex.size() / 2 > into.size())
        return false;
    const auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        into[i / 2] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}
