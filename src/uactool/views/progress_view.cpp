/*
 * Shows per-device progress on a stream, redrawn in place on a console and as plain lines
 * elsewhere. Callers change rows, queues and flags under one mutex; a single writer thread wakes
 * on them or after 100 ms, builds the text under the mutex and writes it with the mutex released.
 * On a console the view also takes over stderr_line's text: it lifts its rows away, writes the
 * text and draws the rows again. Ending sets a flag, joins the writer after its last drawing and
 * only then removes the sink.
 */
#include "uactool/views/progress_view.h"

#include <algorithm>
#include <array>

#include "platform/platform.h"
#include "uactool/views/columns.h"
#include "uactool/views/stderr_line.h"

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(100);
constexpr int bar_width = 20;

[[nodiscard]] std::string formatted(const char* format, auto... values)
{
    std::array<char, 256> text {};
    const int n = std::snprintf(text.data(), text.size(), format, values...);
    // snprintf returns the length the whole text would have had: with 300, the buffer holds 255
    // characters and the NUL, so 255 are taken. An error gives an empty string.
    return std::string(text.data(), n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), text.size() - 1) : 0);
}

} // namespace

progress_view::progress_view(std::FILE* stream, const std::vector<std::uint32_t>& indices)
    : stream_(stream), live_(platform_stream_is_console(stream) && platform_console_enable_escapes(stream))
{
    for (const std::uint32_t index : indices)
        rows_.push_back({index, "", 0, 0, "", false});
    // Started once the rows are in place; rows_ is not resized afterwards, so the pointers find
    // returns stay valid.
    writer_ = std::thread([this] { write_out(); });
    if (live_)
        stderr_line_sink([this](const std::string& text) {
            {
                const std::lock_guard<std::mutex> hold(lock_);
                if (!ending_) {
                    errors_.push_back(text);
                    want_drawing(true);
                } else {
                    // The writer may have made its last round by now, so a queued line could be
                    // lost.
                    std::fputs(text.c_str(), stderr);
                }
            }
            changed_.notify_all();
        });
}

progress_view::~progress_view()
{
    end();
}

progress_view::row* progress_view::find(std::uint32_t index)
{
    for (row& r : rows_)
        if (r.index == index)
            return &r;
    return nullptr;
}

void progress_view::want_drawing(bool force)
{
    dirty_ = true;
    // Sticks until the next drawing: an unforced change after a forced one must not delay it.
    urgent_ = urgent_ || force;
}

void progress_view::pass(std::uint32_t index, const std::string& name, std::int64_t total)
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        row* r = find(index);
        if (r == nullptr)
            return;
        r->pass = name;
        r->total = total;
        r->done = 0;
        if (live_)
            want_drawing(true);
        else
            lines_.push_back("device " + std::to_string(index) + ": " + name + "\n");
    }
    changed_.notify_all();
}

void progress_view::advance(std::uint32_t index, std::int64_t done)
{
    const std::lock_guard<std::mutex> hold(lock_);
    row* r = find(index);
    if (r == nullptr)
        return;
    r->done = done;
    // No notify here: the writer's timed wait picks the change up, so frequent calls do not each
    // wake it.
    if (live_)
        want_drawing(false);
}

void progress_view::finish(std::uint32_t index, session_outcome outcome)
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        row* r = find(index);
        if (r == nullptr)
            return;
        r->state = outcome_text(outcome_of(outcome).word);
        r->good = outcome_of(outcome).verdict == outcome_verdict::good;
        if (live_)
            want_drawing(true);
        else if (!r->pass.empty())
            // Only devices that showed a pass get a line: the summary tells the rest.
            lines_.push_back("device " + std::to_string(index) + ": " + r->state + "\n");
    }
    changed_.notify_all();
}

void progress_view::end()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // The destructor comes here again after an explicit end; the thread is joined just once.
        if (ending_)
            return;
        ending_ = true;
        if (live_ && drawn_)
            want_drawing(true);
    }
    changed_.notify_all();
    writer_.join();
    if (live_)
        stderr_line_sink(nullptr);
}

void progress_view::write_out()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait_for(hold, redraw_interval, [this] { return ending_ || urgent_ || !lines_.empty(); });
        std::string out;
        for (const std::string& line : lines_)
            out += line;
        lines_.clear();
        // Standard error's lines: the rows are taken away, the lines
        // written, and the rows drawn anew below them.
        std::vector<std::string> errors;
        errors.swap(errors_);
        if (!errors.empty() && drawn_) {
            // Rows leave the cursor below them, so it goes up first; the summary has no newline
            // yet and is erased on its own line.
            out += summary_ ? std::string("\r\x1b[K")
                            : formatted("\x1b[%uA\r\x1b[J", static_cast<unsigned>(rows_.size()));
            drawn_ = false;
            summary_ = false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (errors.empty() && live_ && dirty_ && (urgent_ || ending_ || now - last_ >= redraw_interval)) {
            out += drawing();
            last_ = now;
            dirty_ = false;
            urgent_ = false;
        }
        // Decided under the lock but acted on after the write, so the final drawing is out before
        // the thread ends.
        const bool last = ending_ && lines_.empty() && !dirty_;
        // Written without the lock: the devices' threads go on meanwhile.
        hold.unlock();
        // The rows' removal is flushed before stderr is written, or the two streams could reach
        // the terminal in the wrong order; the forced drawing then restores the rows.
        if (!errors.empty()) {
            std::fwrite(out.data(), 1, out.size(), stream_);
            std::fflush(stream_);
            out.clear();
            for (const std::string& line : errors)
                std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
            hold.lock();
            want_drawing(true);
            continue;
        }
        if (!out.empty()) {
            std::fwrite(out.data(), 1, out.size(), stream_);
            std::fflush(stream_);
        }
        hold.lock();
        if (last)
            return;
    }
}

std::string progress_view::drawing()
{
    std::string out;
    // More devices than the terminal has rows: one summary line instead,
    // redrawn in place, so that nothing scrolls away.
    const std::size_t rows = platform_console_rows(stream_);
    // The rows need one line more for the cursor below them: on 24 terminal rows, 22 devices get
    // rows and 23 get the summary. A height of 0 keeps the rows.
    if (rows > 0 && rows_.size() + 1 >= rows) {
        std::size_t waiting = 0;
        std::size_t working = 0;
        std::size_t done = 0;
        std::size_t bad = 0;
        for (const row& r : rows_) {
            if (!r.state.empty()) {
                ++done;
                bad += r.good ? 0 : 1;
            } else if (r.pass.empty()) {
                ++waiting;
            } else {
                ++working;
            }
        }
        out = formatted("\r\x1b[K%zu devices: %zu working, %zu waiting, %zu done (%zu not updated)%s", rows_.size(),
                        working, waiting, done, bad, done == rows_.size() ? "\n" : "");
        // Once all are done the line has ended in a newline, so end must not ask for it again.
        drawn_ = done != rows_.size();
        summary_ = true;
        return out;
    }
    // Back to the first row, then every row anew.
    if (drawn_ && rows_.size() > 0 && !summary_)
        out += formatted("\x1b[%uA", static_cast<unsigned>(rows_.size()));
    summary_ = false;
    // Each row within the width: a wrapped one would throw the redraw off.
    const std::size_t columns = platform_console_columns(stream_);
    const std::size_t width = columns > 1 ? columns - 1 : 0;
    for (const row& r : rows_) {
        std::string text = formatted("device %u  ", static_cast<unsigned>(r.index));
        if (!r.state.empty()) {
            text += r.state;
        } else if (r.pass.empty()) {
            text += "waiting";
        } else {
            const std::int64_t total = std::max<std::int64_t>(r.total, 1);
            // With total 200 and done 50 the bar has 50 * 20 / 200 = 5 marks and shows 25%. The
            // minimum of 1 avoids a division by zero; clamping keeps both bar lengths from going
            // negative.
            const std::int64_t done = std::clamp<std::int64_t>(r.done, 0, total);
            const int filled = static_cast<int>(done * bar_width / total);
            text += formatted("[%.*s%.*s] %3d%% ", filled, "####################", bar_width - filled,
                              "--------------------", static_cast<int>(done * 100 / total)) +
                    r.pass;
        }
        out += "\r\x1b[K" + fit_columns(text, width) + "\n";
    }
    drawn_ = true;
    return out;
}
