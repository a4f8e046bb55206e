// Text as the tool shows it: device bytes as UTF-8, and safe to print on a
// terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>


// The bytes up to the first NUL (at most max) as UTF-8; each byte that is not
// part of a valid UTF-8 sequence becomes U+FFFD.
[[nodiscard]] std::string device_text(const std::uint8_t* bytes, std::size_t max);

// Device text for a terminal: control characters (C0, DEL, C1) and so every
// escape sequence shown as \xNN or \uNNNN, never sent raw; a backslash as
// \\ so that the form cannot be faked.
[[nodiscard]] std::string shown_safely(const std::string& utf8);
