// Console messages and the progress line.
//
// Messages are written to standard output as GBK bytes, exactly as given.
// Only on an interactive console does anything else appear: a progress line
// that is redrawn in place and cleared before every message, and, on a UTF-8
// terminal, the arrows of the fixed texts shown in UTF-8.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/abi.h"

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

// From now on nothing more is shown: the run was stopped by an interrupt.
void console_silence();

// Takes the progress line off the screen, before other output shares it.
void console_clear_progress();

// Starts the progress line of a pass over total bytes.
void progress_begin(const char* pass, std::int64_t total);
// Counts bytes done; redraws the line at most about ten times a second.
void progress_advance(std::int64_t bytes);

// Another front end can take the messages, the progress and the driver's
// status texts instead of the console. Unset hooks keep the console's way.
struct console_sink {
    void* context;
    void (*message)(void* context, const char* format, std::va_list args);
    void (*progress_begin)(void* context, const char* pass, std::int64_t total);
    void (*progress_advance)(void* context, std::int64_t bytes);
    // In place of the debugger output: a driver status text, possibly null.
    void (*status_text)(void* context, const wide_char* text);
};
// Null gives the console back.
void console_set_sink(const console_sink* sink);

// Writes a driver status text (null: none) and a separate line end to the
// debugger output, or gives the text to the sink.
void console_status_text(const wide_char* text);
