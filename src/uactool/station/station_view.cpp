/*
 * Prints a line for each device result and, on a terminal, keeps a block of slot rows and counters
 * below those lines. Jobs feed rows_, units feed slots_, and record_slots_ leads from a unit's
 * record back to its slot; draw() joins them into text. A result goes above the block in three
 * steps: clear_block() takes the old block away, the line is written, and draw() puts the block
 * back. That works only while block_lines_ matches what is on the screen. clear_block(), draw()
 * and hold_slot() take no lock themselves and count on the caller holding lock_.
 */
#include "uactool/station/station_view.h"

#include <algorithm>
#include <cstdlib>

#include "platform/hex.h"
#include "platform/platform.h"
#include "uactool/views/device_record.h"
#include "uactool/views/device_text.h"
#include "uactool/views/columns.h"
#include "uactool/views/failure_text.h"
#include "uactool/views/stderr_line.h"

station_view::station_view(std::FILE* report, line_writer& out, bool shown, bool bell)
    : report_(report), out_(out), shown_(shown), bell_(bell)
{
    // With live_ false, draw() returns at once and clear_block() gives an empty string, so a
    // report sent to a file or a pipe gets plain lines without escapes.
    live_ = shown && platform_stream_is_console(report) && platform_console_enable_escapes(report);
    // NO_COLOR set to any text turns off only the colours, and the block is still redrawn in
    // place; set but empty, it counts as not set.
    const char* no_color = std::getenv("NO_COLOR");
    color_ = live_ && (no_color == nullptr || no_color[0] == '\0');
    // The sink keeps this pointer, so the destructor must take it back before the view goes, and
    // the view cannot be copied.
    if (live_)
        stderr_line_sink([this](const std::string& text) { say(text); });
}

station_view::~station_view()
{
    if (live_)
        stderr_line_sink(nullptr);
}

void station_view::say(const std::string& text)
{
    // The mutex is recursive so that a line raised on a thread that is already inside the view can
    // come through here without a deadlock.
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    out_.write(clear_block());
    out_.write_error(text);
    draw();
}

void station_view::device(const session_result& r, outcome_word outcome)
{
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!shown_)
        return;
    const outcome_verdict verdict = station_verdict(outcome);
    const char* mark = verdict == outcome_verdict::good      ? "PASS"
                       : verdict == outcome_verdict::bad     ? "FAIL"
                       : verdict == outcome_verdict::waiting ? "WAIT"
                                                             : "SKIP";
    const char* color = verdict == outcome_verdict::good ? "\x1b[32m"
                        : verdict == outcome_verdict::bad ? "\x1b[31m"
                                                          : "\x1b[33m";
    std::string what;
    switch (outcome) {
    case outcome_word::updated: what = "updated and verified"; break;
    case outcome_word::current: what = "current: it already runs this image"; break;
    case outcome_word::rejected: what = "rejected: " + failure_text_of(r).line(); break;
    case outcome_word::interrupted:
        what = r.outcome == session_outcome::interrupted_in_flash
                   ? "interrupted: left in update mode; plug it in again to finish it"
                   : "interrupted before the flash: nothing on it was changed";
        break;
    case outcome_word::in_use:
        what = r.reason == session_reason::busy
                   ? "in use: " + failure_text_of(r).line() + "; it is tried again while it stays plugged in"
                   : "in use: " + result_holder(r) + "; it is updated once its stream has closed";
        break;
    case outcome_word::not_started:
        what = r.reason == session_reason::worker_not_started
                   ? "not started: " + failure_text_of(r).line() + "; it is tried again while it stays plugged in"
                   : "not started: nothing was sent";
        break;
    default: what = "failed: " + failure_text_of(r).line(); break;
    }
    std::string product;
    if (r.identified)
        product = ", " + shown_safely(result_product(r)) + ", firmware " + shown_safely(result_firmware(r));
    // The newline is part of this text, so it ends the device's line: 12345 ms gives " (12.3 s)"
    // and the line break.
    std::array<char, 32> seconds {};
    (void)std::snprintf(seconds.data(), seconds.size(), " (%.1f s)\n", static_cast<double>(r.duration_ms) / 1000.0);
    // clear_block() sets block_lines_ to 0, so the draw() at the end does not move the cursor up
    // again and erase the line just written.
    out_.write(clear_block() + (color_ ? color : "") + mark + (color_ ? "\x1b[0m" : "") + "  " +
               shown_safely(device_record_station_name(device_record_of(r), r.index)) + product + ": " + what +
               seconds.data() + (bell_ && verdict == outcome_verdict::bad ? "\a" : ""));
    const std::string board_mark = outcome == outcome_word::in_use ? "IN USE" : mark;
    // A unit with no record (a playing card never opened) has no slot to hold.
    if (!r.record.empty()) {
        const std::string slot = station_slot(device_record_of(r), r.index);
        // An unplug or a restart is told by record alone; without this entry left() and
        // restarting() would not find the row.
        record_slots_[hex_text(r.record)] = slot;
        hold_slot(slot, board_mark.c_str(), what, color);
    }
    draw();
}

void station_view::started(const std::string& image, const std::string& stamp)
{
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!shown_)
        return;
    out_.write("watch: waiting for devices to update with " + shown_safely(image) +
               (stamp.empty() ? std::string() : " (" + shown_safely(stamp) + ")") +
               "; each device is updated once per plug. Ctrl-C stops taking devices\n");
    draw();
}

void station_view::restarted(const session_result& r, bool running_image)
{
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!shown_)
        return;
    const char* mark = running_image ? "PASS" : "FAIL";
    const char* color = running_image ? "\x1b[32m" : "\x1b[31m";
    const std::string what = running_image ? "restarted into this image"
                                           : "restarted into other firmware: " + shown_safely(result_firmware(r));
    out_.write(clear_block() + (color_ ? color : "") + mark + (color_ ? "\x1b[0m" : "") + "  " +
               shown_safely(device_record_station_name(device_record_of(r), r.index)) + ", " +
               shown_safely(result_product(r)) + ": " + what + "\n" + (bell_ && !running_image ? "\a" : ""));
    if (!r.record.empty()) {
        const std::string slot = station_slot(device_record_of(r), r.index);
        record_slots_[hex_text(r.record)] = slot;
        hold_slot(slot, mark, what, color);
    }
    draw();
}

void station_view::waiting(pool_job job, const std::string& slot, const std::vector<std::uint8_t>& record)
{
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    // The row has no pass yet, so draw() shows the WAIT held below until pass() names one.
    rows_[job].name = slot;
    if (!record.empty())
        record_slots_[hex_text(record)] = slot;
    hold_slot(slot, "WAIT", "waiting for its turn", "\x1b[33m");
    // This must follow hold_slot(), which sets running to false; the other way round, the job's
    // passes would not show on the slot.
    slot_row& s = slots_[slot];
    s.running = true;
    s.job = job;
    draw();
}

void station_view::left(const std::vector<std::uint8_t>& record)
{
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    const auto known = record_slots_.find(hex_text(record));
    if (known == record_slots_.end())
        return;
    // A slot with a job under way is not blanked: a unit whose restart window ran out may have
    // been followed in the same port by another one.
    if (const auto found = slots_.find(known->second); found != slots_.end() && !found->second.running) {
        // Only the contents are reset. The slot keeps its entry and its place in slot_order_, so
        // the rows below do not move up.
        found->second = {};
        draw();
    }
    record_slots_.erase(known);
}

void station_view::restarting(const std::vector<std::uint8_t>& record)
{
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    // The record stays in record_slots_, so that left() can still blank the row if the unit does
    // not come back in time.
    if (const auto known = record_slots_.find(hex_text(record)); known != record_slots_.end()) {
        hold_slot(known->second, "RESTARTING", "into its new firmware", "\x1b[33m");
        draw();
    }
}

void station_view::hold_slot(const std::string& slot, const char* mark, std::string words, const char* color)
{
    // Looked up before slots_[slot] below creates the entry; after that a new slot would seem
    // known and never get a row.
    if (slots_.find(slot) == slots_.end())
        slot_order_.push_back(slot);
    slot_row& s = slots_[slot];
    s.mark = mark;
    s.words = std::move(words);
    // Only the pointer is kept, so color must outlive the slot; the callers pass string literals.
    s.color = color;
    s.running = false;
}

void station_view::pass(pool_job job, const std::string& name, std::int64_t total)
{
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    // The job is submitted before waiting() is called, so its first pass may come first. The row
    // is made here if need be, and waiting() then sets only its name.
    row& r = rows_[job];
    r.pass = name;
    r.total = total;
    r.done = 0;
    draw();
}

void station_view::progress(pool_job job, std::int64_t done)
{
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    const auto found = rows_.find(job);
    if (found == rows_.end())
        return;
    // Stored even when the draw is skipped, so the next draw, whatever causes it, shows the latest
    // figure.
    found->second.done = done;
    if (std::chrono::steady_clock::now() - drawn_ >= std::chrono::milliseconds(100))
        draw();
}

void station_view::finished(pool_job job)
{
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    // Nothing is drawn here: the station follows with device(), restarted() or redraw().
    rows_.erase(job);
    for (auto& [slot, s] : slots_)
        if (s.running && s.job == job)
            s.running = false;
}

void station_view::counts(const std::array<std::size_t, station_counted.size()>& counts, std::size_t waiting)
{
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    // Only stored: the station calls this before the call that draws, so that a result and its
    // counters appear together.
    counts_ = counts;
    waiting_ = waiting;
}

void station_view::stop(const std::array<std::size_t, station_counted.size()>& counts)
{
    const std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!shown_)
        return;
    // The block is not drawn again, so the summary takes its place on the screen.
    std::string summary = clear_block() + "watch: ";
    for (std::size_t i = 0; i < station_counted.size(); ++i)
        summary += std::string(i == 0 ? "" : ", ") + std::to_string(counts[i]) + " " + outcome_text(station_counted[i]);
    out_.write(summary + "\n");
}

std::string station_slot(const device_record& record, std::uint32_t index)
{
    if (!record.bus_path.empty())
        return "port " + record.bus_path;
    if (!record.serial.empty())
        return "serial " + record.serial;
    // The last resort, as an index can pass to another device when one leaves the bus.
    return "device " + std::to_string(index);
}

std::string station_view::clear_block()
{
    std::string out;
    // For a block of 4 lines this goes up 4 lines, to the first column, and erases to the end of
    // the screen. It relies on the cursor standing just below the block, so each block line must
    // end with a newline.
    if (live_ && block_lines_ > 0)
        out = "\x1b[" + std::to_string(block_lines_) + "A\r\x1b[J";
    // The count is dropped here, so a caller that does not write the returned text leaves the old
    // block on the screen.
    block_lines_ = 0;
    return out;
}

void station_view::draw()
{
    if (!live_)
        return;
    drawn_ = std::chrono::steady_clock::now();
    // Each row within the width (a wrapped one would leave a stale line),
    // and the board within the height: the rest are counted.
    const std::size_t columns = platform_console_columns(report_);
    const std::size_t width = columns > 1 ? columns - 1 : 0;
    const std::size_t height = platform_console_rows(report_);
    // The 3 lines kept free are the "more" line, the counters and the line the cursor rests on: a
    // height of 24 leaves 21 slots. A taller block would scroll, and clear_block() could not reach
    // its top.
    const std::size_t room = height > 3 ? height - 3 : slot_order_.empty() ? 0 : 1;
    std::size_t name_width = 0;
    // Measured over the hidden slots too, so name_width is never below a shown name's width and
    // the padding's unsigned subtraction cannot wrap.
    for (const std::string& slot : slot_order_)
        name_width = std::max(name_width, display_width(shown_safely(slot)));
    std::string out = clear_block();
    std::size_t shown = 0;
    for (const std::string& slot : slot_order_) {
        if (shown == room && slot_order_.size() > room)
            break;
        const slot_row& s = slots_[slot];
        const std::string name = shown_safely(slot);
        std::string text = "  " + name + std::string(name_width - display_width(name), ' ') + "  ";
        std::string mark;
        if (s.running && rows_.count(s.job) != 0 && !rows_[s.job].pass.empty()) {
            const row& r = rows_[s.job];
            // At least 1, so a pass with a total of 0 does not divide by zero. The result is cut,
            // not rounded: 1199 of 1200 gives 99%, and 100% shows only once done reaches the
            // total.
            const std::int64_t total = std::max<std::int64_t>(r.total, 1);
            const int percent = static_cast<int>(std::clamp<std::int64_t>(r.done, 0, total) * 100 / total);
            text += r.pass + " " + std::to_string(percent) + "%";
        } else if (!s.mark.empty()) {
            mark = s.mark;
            text += s.mark + "  " + s.words;
        }
        // Cut before the colour goes in, so that the cut cannot split an escape; a mark that was
        // cut off is not found below and the row stays plain.
        text = fit_columns(text, width);
        // The mark in its colour, where it fits.
        if (color_ && !mark.empty() && s.color[0] != '\0') {
            const std::size_t at = text.find(mark);
            if (at != std::string::npos && at + mark.size() <= text.size())
                text = text.substr(0, at) + s.color + mark + "\x1b[0m" + text.substr(at + mark.size());
        }
        out += text + "\n";
        // Each line added must be counted, or the next clear_block() goes up too few lines and
        // leaves old rows behind.
        ++block_lines_;
        ++shown;
    }
    if (shown < slot_order_.size()) {
        out += fit_columns("  and " + std::to_string(slot_order_.size() - shown) + " more", width) + "\n";
        ++block_lines_;
    }
    // This run's numbers: units that passed and failed, and the yield.
    const std::size_t passed = counts_[0] + counts_[1];
    const std::size_t failed = counts_[2] + counts_[3] + counts_[4];
    std::array<char, 240> counters {};
    // Before the first counted unit the yield would be zero divided by zero, so it is left out.
    if (passed + failed > 0)
        (void)std::snprintf(counters.data(), counters.size(),
                            "passed %zu, failed %zu, yield %.1f%%; updated %zu, current %zu, rejected %zu, "
                            "failed %zu, waiting %zu",
                            passed, failed, 100.0 * static_cast<double>(passed) / static_cast<double>(passed + failed),
                            counts_[0], counts_[1], counts_[2], counts_[3], waiting_);
    else
        (void)std::snprintf(counters.data(), counters.size(),
                            "updated %zu, current %zu, rejected %zu, failed %zu, waiting %zu", counts_[0], counts_[1],
                            counts_[2], counts_[3], waiting_);
    out += fit_columns(counters.data(), width) + "\n";
    ++block_lines_;
    // The escape that removes the old block and the new block go out in a single write, with no
    // other line between them.
    out_.write(out);
}
