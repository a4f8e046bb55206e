// Console messages and the progress line.
//
// Messages are written to standard output as GBK bytes, exactly as given.
// Only on an interactive console does anything else appear: a progress line
// that is redrawn in place and cleared before every message, and, on a UTF-8
// terminal, the arrows of the fixed texts shown in UTF-8.
#pragma once

#include <cstdint>

// "→" in code page 936. Messages are spelled with it so that each stays one
// literal, byte for byte.
#define GBK_ARROW "\xA1\xFA"

// Looks at what standard output is; sets a console up for GBK.
void console_begin();
// Clears the progress line and gives the console back as it was found.
void console_end();

// The format is the fixed message text; arguments such as device strings
// are written as they are.
[[gnu::format(printf, 1, 2)]] void console_print(const char* format, ...);

// Takes the progress line off the screen, before other output shares it.
void console_clear_progress();

// Starts the progress line of a pass over total bytes.
void progress_begin(const char* pass, std::int64_t total);
// Counts bytes done; redraws the line at most about ten times a second.
void progress_advance(std::int64_t bytes);
