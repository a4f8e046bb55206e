/*
 * Keeps one row per device and shows it either as a block redrawn in place or as plain lines. The
 * worker threads report through pass, advance and finish, which change a row under the lock and
 * then draw while still holding it. Only advance is limited in rate; a new pass, a finished device
 * and the end are drawn at once. The rows are fixed at construction, which the cursor movement in
 * draw relies on.
 */
#include "uactool/output.h"

#include <algorithm>

#include "platform/platform.h"

namespace {

// Holds for byte counts only, which can arrive far more often than a terminal needs redrawing.
constexpr auto redraw_interval = std::chrono::milliseconds(100);
// The two bar strings in draw are this long; a larger width needs longer strings, or the bar comes
// out short.
constexpr int bar_width = 20;

} // namespace

progress_view::progress_view(std::FILE* stream, const std::vector<std::uint32_t>& indices)
    : stream_(stream), live_(platform_stream_is_console(stream) && platform_console_enable_escapes(stream))
{
    for (const std::uint32_t index : indices)
        rows_.push_back({index, "", 0, 0, ""});
}

// Called with lock_ held. The pointer stays valid because rows_ never grows after the constructor;
// null means an index the view was not given, which callers ignore.
progress_view::row* progress_view::find(std::uint32_t index)
{
    for (row& r : rows_)
        if (r.index == index)
            return &r;
    return nullptr;
}

void progress_view::pass(std::uint32_t index, const std::string& name, std::int64_t total)
{
    const std::lock_guard<std::mutex> hold(lock_);
    row* r = find(index);
    if (r == nullptr)
        return;
    r->pass = name;
    r->total = total;
    r->done = 0;
    if (live_) {
        draw(true);
    } else {
        std::fprintf(stream_, "device %u: %s\n", static_cast<unsigned>(index), name.c_str());
        std::fflush(stream_);
    }
}

void progress_view::advance(std::uint32_t index, std::int64_t done)
{
    const std::lock_guard<std::mutex> hold(lock_);
    row* r = find(index);
    if (r == nullptr)
        return;
    // The count replaces the old one, it is not added. Without a live console it is stored and
    // nothing is printed.
    r->done = done;
    if (live_)
        draw(false);
}

void progress_view::finish(std::uint32_t index, device_outcome outcome)
{
    const std::lock_guard<std::mutex> hold(lock_);
    row* r = find(index);
    if (r == nullptr)
        return;
    r->state = outcome_of(outcome).result;
    if (live_) {
        draw(true);
    } else if (!r->pass.empty()) {
        // Only devices that showed a pass get a line: the summary tells the rest.
        std::fprintf(stream_, "device %u: %s\n", static_cast<unsigned>(index), r->state.c_str());
        std::fflush(stream_);
    }
}

void progress_view::end()
{
    const std::lock_guard<std::mutex> hold(lock_);
    // drawn_ is already false when the summary line has ended with its line break, so that line is
    // not printed twice.
    if (live_ && drawn_)
        draw(true);
}

// Expects lock_ to be held by the caller; std::mutex is not recursive, so taking it here would
// deadlock.
void progress_view::draw(bool force)
{
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < redraw_interval)
        return;
    last_ = now;
    // More devices than the terminal has rows: one summary line instead,
    // redrawn in place, so that nothing scrolls away.
    const std::size_t rows = platform_console_rows(stream_);
    // The cursor rests on the line below the rows, which takes one more: a terminal of 24 rows
    // shows 22 devices as rows, and 23 as a summary. A height of 0 keeps the rows.
    if (rows > 0 && rows_.size() + 1 >= rows) {
        std::size_t waiting = 0;
        std::size_t working = 0;
        std::size_t done = 0;
        std::size_t bad = 0;
        for (const row& r : rows_) {
            if (!r.state.empty()) {
                ++done;
                bad += r.state == "updated" || r.state == "ready" || r.state == "current" ? 0 : 1;
            } else if (r.pass.empty()) {
                ++waiting;
            } else {
                ++working;
            }
        }
        std::fprintf(stream_, "\r\x1b[K%zu devices: %zu working, %zu waiting, %zu done (%zu not updated)%s",
                     rows_.size(), working, waiting, done, bad, done == rows_.size() ? "\n" : "");
        std::fflush(stream_);
        // Once all are done the line is closed with a line break and there is nothing left to
        // redraw.
        drawn_ = done != rows_.size();
        summary_ = true;
        return;
    }
    // Back to the first row, then every row anew.
    if (drawn_ && rows_.size() > 0 && !summary_)
        std::fprintf(stream_, "\x1b[%uA", static_cast<unsigned>(rows_.size()));
    summary_ = false;
    for (const row& r : rows_) {
        std::fprintf(stream_, "\r\x1b[Kdevice %u  ", static_cast<unsigned>(r.index));
        if (!r.state.empty()) {
            std::fprintf(stream_, "%s\n", r.state.c_str());
            continue;
        }
        if (r.pass.empty()) {
            std::fprintf(stream_, "waiting\n");
            continue;
        }
        // A total of 0 becomes 1 to avoid dividing by zero, and done is held within it. With 512
        // of 2048 bytes, 5 of the 20 marks are filled and 25% is shown; rounding down keeps 100%
        // for a finished pass.
        const std::int64_t total = std::max<std::int64_t>(r.total, 1);
        const std::int64_t done = std::clamp<std::int64_t>(r.done, 0, total);
        const int filled = static_cast<int>(done * bar_width / total);
        std::fprintf(stream_, "[%.*s%.*s] %3d%% %s\n", filled, "####################", bar_width - filled,
                     "--------------------", static_cast<int>(done * 100 / total), r.pass.c_str());
    }
    std::fflush(stream_);
    drawn_ = true;
}
