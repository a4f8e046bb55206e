/*
 * Renders the run's messages, status texts and progress to the terminal through callbacks that the
 * layers reach by one table of function pointers. Everything hangs on shared file-level state: the
 * column count of the line on screen lets a later call erase or overwrite exactly what was drawn.
 * Messages and status texts clear that line first, and the next progress report due for drawing
 * puts it back. console_begin has to run before progress is reported, since until then output
 * counts as non-interactive and progress is dropped; console_end erases the line and releases the
 * console.
 */
#include "console/console.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr auto redraw_interval = std::chrono::milliseconds(100);
constexpr std::size_t bar_width = 12;
// Fits an 80-column console without wrapping.
constexpr std::size_t line_max = 79;

bool interactive = false;
bool utf8_arrows = false;
// After an interrupt stopped the run: what the layers say of the requests
// they were refused is not the device's doing.
bool silenced = false;

struct progress_state {
    // Only the pointer is kept, so the text must outlive every progress report of its pass.
    const char* pass;
    std::int64_t total;
    std::int64_t done;
    clock_type::time_point started;
    clock_type::time_point drawn;
    std::size_t shown; // columns of the line now on screen, 0 when none
};

progress_state progress {};

void clear_line()
{
    if (progress.shown == 0)
        return;
    // Holds a return, up to line_max spaces and a second return that leaves the cursor at column
    // 0. With 5 columns shown, 7 bytes go out. Flushing is left to the caller.
    std::array<char, line_max + 3> blank {};
    blank.fill(' ');
    blank[0] = '\r';
    blank[progress.shown + 1] = '\r';
    std::fwrite(blank.data(), 1, progress.shown + 2, stdout);
    progress.shown = 0;
}

void format_size(char* out, std::size_t size, double bytes)
{
    if (bytes >= 1024.0 * 1024.0)
        std::snprintf(out, size, "%.1f MiB", bytes / (1024.0 * 1024.0));
    else if (bytes >= 1024.0)
        std::snprintf(out, size, "%.1f KiB", bytes / 1024.0);
    else
        std::snprintf(out, size, "%.0f B", bytes);
}

void draw_line(clock_type::time_point now)
{
    // A total of at least 1 keeps the divisions below defined, and capping done at it keeps the
    // bar within its width and the percentage at 100 or less.
    const std::int64_t total = std::max<std::int64_t>(progress.total, 1);
    const std::int64_t done = std::min(progress.done, total);
    // Integer division rounds down, so a cell fills only once its whole share is done: 50 of 100
    // gives 6 of 12 cells, 99 of 100 gives 11.
    const auto filled = static_cast<std::size_t>(done * static_cast<std::int64_t>(bar_width) / total);
    std::array<char, bar_width + 1> bar {};
    for (std::size_t i = 0; i < bar_width; ++i)
        bar[i] = i < filled ? '#' : '-';

    const double seconds = std::chrono::duration<double>(now - progress.started).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    std::array<char, 16> done_text {};
    std::array<char, 16> total_text {};
    std::array<char, 16> rate_text {};
    format_size(done_text.data(), done_text.size(), static_cast<double>(done));
    format_size(total_text.data(), total_text.size(), static_cast<double>(total));
    format_size(rate_text.data(), rate_text.size(), rate);
    std::array<char, 48> left_text {};
    if (rate > 0) {
        // Assumes the average rate since the pass began holds: 3 MiB left at 40 KiB/s is 76 whole
        // seconds, shown as 1:16.
        const auto left = static_cast<long>(static_cast<double>(total - done) / rate);
        std::snprintf(left_text.data(), left_text.size(), "%ld:%02ld left", left / 60, left % 60);
    } else {
        std::snprintf(left_text.data(), left_text.size(), "--:-- left");
    }

    std::array<char, 128> line {};
    const int n = std::snprintf(line.data(), line.size(), "%s [%s] %3d%% %s / %s %s/s %s", progress.pass,
                                bar.data(), static_cast<int>(done * 100 / total), done_text.data(),
                                total_text.data(), rate_text.data(), left_text.data());
    // snprintf returns the length the full text would need, or a negative value on error, so the
    // result is bounded to 0 through line_max before it is used as a write count.
    const std::size_t length = std::min(static_cast<std::size_t>(std::max(n, 0)), line_max);
    const std::size_t previous = progress.shown;
    std::fputc('\r', stdout);
    std::fwrite(line.data(), 1, length, stdout);
    // Blank out what a longer previous line left behind.
    for (std::size_t i = length; i < previous; ++i)
        std::fputc(' ', stdout);
    // The padding left the cursor past the text; writing the line again puts it back at the end of
    // the text.
    if (previous > length) {
        std::fputc('\r', stdout);
        std::fwrite(line.data(), 1, length, stdout);
    }
    std::fflush(stdout);
    progress.shown = length;
    progress.drawn = now;
}

// The fixed text with each GBK arrow as UTF-8; false when it does not fit.
[[nodiscard]] bool translate_arrows(const char* format, std::array<char, 512>& out)
{
    std::size_t n = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        // Leaves room for the longest step, three bytes, plus the terminator. An arrow grows from
        // two bytes to three, so the output can be longer than the input.
        if (n + 4 >= out.size())
            return false;
        if (static_cast<unsigned char>(p[0]) == 0xA1 && static_cast<unsigned char>(p[1]) == 0xFA) {
            out[n++] = '\xE2';
            out[n++] = '\x86';
            out[n++] = '\x92';
            ++p;
        } else {
            out[n++] = *p;
        }
    }
    out[n] = '\0';
    return true;
}

} // namespace

void console_begin()
{
    interactive = platform_stdout_is_console();
    utf8_arrows = interactive && platform_console_wants_utf8();
    if (interactive)
        platform_console_acquire();
}

void console_end()
{
    // Must come before the release, while the console is still set up for this output.
    clear_line();
    std::fflush(stdout);
    if (interactive)
        platform_console_release();
}

void console_clear_progress()
{
    clear_line();
    std::fflush(stdout);
}

void console_silence()
{
    silenced = true;
}

namespace {

void on_message(void*, message id, std::va_list args)
{
    if (silenced)
        return;
    clear_line();
    const char* format = message_of(id).text;
    std::array<char, 512> translated {};
    // The result still serves as the printf format: only arrow bytes change, so the conversions
    // keep matching args. A text that does not fit is printed untranslated.
    const char* shown = utf8_arrows && translate_arrows(format, translated) ? translated.data() : format;
    std::vprintf(shown, args);
    // Through to the file or pipe at once, so that a killed run leaves every
    // message it printed.
    std::fflush(stdout);
}

void on_status_text(void*, const wide_char* text)
{
    if (silenced)
        return;
    // On a terminal the debugger channel shares the screen with the console.
    clear_line();
    // Pushes the erasure out of the stdout buffer before the debugger channel writes, or the two
    // could appear in the wrong order.
    std::fflush(stdout);
    if (text != nullptr)
        platform_debug_output(text);
    static constexpr wide_char line_end[] = {'\n', 0};
    platform_debug_output(line_end);
}

void on_progress_begin(void*, const char* pass, std::int64_t total)
{
    if (!interactive)
        return;
    const auto now = clock_type::now();
    progress.pass = pass;
    progress.total = total;
    progress.done = 0;
    progress.started = now;
    // Backdated by one interval so that the first report of a pass is drawn at once. The shown
    // width is kept, so that drawing also blanks what remains of the previous pass's line.
    progress.drawn = now - redraw_interval;
}

void on_progress_done(void*, std::int64_t done)
{
    if (!interactive || progress.pass == nullptr || silenced)
        return;
    // A running total for the pass, not an increment; it is stored even when the redraw below is
    // skipped.
    progress.done = done;
    const auto now = clock_type::now();
    if (now - progress.drawn >= redraw_interval)
        draw_line(now);
}

// The updater's bytes are its messages: a failure's context adds nothing.
constexpr teller console_channel = {nullptr, on_message, on_status_text, on_progress_begin, on_progress_done,
                                    nullptr};

} // namespace

const teller* console_teller()
{
    return &console_channel;
}
