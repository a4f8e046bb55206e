// Text as the tool shows it: device bytes as UTF-8, and safe to print on a
// terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>


// The bytes up to the first NUL (at most max) as UTF-8: as they are when
// they are UTF-8, otherwise read as GBK (code page 936, what the devices
// and the updater speak), each byte that is neither becoming U+FFFD.
[[nodiscard]] std::string device_text(const std::uint8_t* bytes, std::size_t max);
// The same bytes as hex, for a script that compares bytes.
[[nodiscard]] std::string device_bytes_hex(const std::uint8_t* bytes, std::size_t max);
// True when they are plain ASCII.
[[nodiscard]] bool device_text_ascii(const std::uint8_t* bytes, std::size_t max);

// Device text for a terminal: control characters (C0, DEL, C1) and so every
// escape sequence shown as \xNN or \uNNNN, never sent raw; a backslash as
// \\ so that the form cannot be faked.
[[nodiscard]] std::string shown_safely(const std::string& utf8);
