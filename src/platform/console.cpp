/*
 * Formats printf-style messages and writes them to standard output through vprintf.
 */
#include "platform/console.h"

#include <cstdarg>
#include <cstdio>

void console_print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}
