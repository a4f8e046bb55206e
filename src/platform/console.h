// Console messages: formatted, written to standard output as GBK bytes.
#pragma once

// The format is the fixed message text; arguments such as device strings
// are written as they are.
[[gnu::format(printf, 1, 2)]] void console_print(const char* format, ...);

// "→" in code page 936. Messages are spelled with it so that each stays one
// literal, byte for byte.
#define GBK_ARROW "\xA1\xFA"
