// Text as the tool shows it: device bytes and driver texts as UTF-8, the
// layers' messages without their decoration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>


// The bytes up to the first NUL (at most max) as UTF-8; each byte that is not
// part of a valid UTF-8 sequence becomes U+FFFD.
[[nodiscard]] std::string device_text(const std::uint8_t* bytes, std::size_t max);

// A console message as one plain line: the arrow decoration and the line end
// taken off, blanks collapsed.
[[nodiscard]] std::string plain_message(const std::string& message);
