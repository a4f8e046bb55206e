/*
 * Runs an unattended update station: it copies the image once, then keeps looking for devices and
 * submits an update for each new one to a session pool. The main loop compares each look's probes
 * with the devices already known, while the pool's callbacks record passes and results in the same
 * station object under its mutex. Each result becomes a JSON line for the log or stdout, and a
 * readable line otherwise, with a live block redrawn below it on a console. An interrupt or a
 * failed log stops new work; the loop ends when the running jobs have, and the counters decide the
 * exit status.
 */
#include "uactool/watch.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/hex.h"
#include "platform/platform.h"
#include "pool/session_pool.h"
#include "uactool/report_json.h"
#include "uactool/result_text.h"
#include "uactool/text.h"
#include "version.h"

namespace {

using json = nlohmann::ordered_json;

// What became of a device, as the station's lines say it.
enum class station_outcome { updated, current, rejected, failed, interrupted, in_use, not_started };
// In the order of station_outcome, whose values index this array and counts_; a new outcome needs
// its place in all three.
constexpr std::array<const char*, 7> outcome_words = {"updated",     "current", "rejected",   "failed",
                                                      "interrupted", "in_use",  "not_started"};

// Narrows a session's outcome to the seven that the station counts. Whatever has no case of its
// own counts as failed, and so makes exit_status return 1, unless the reason is devices_changed.
[[nodiscard]] station_outcome outcome_of(const session_result& r)
{
    switch (r.outcome) {
    case session_outcome::updated: return station_outcome::updated;
    case session_outcome::current: return station_outcome::current;
    case session_outcome::rejected: return station_outcome::rejected;
    case session_outcome::in_use: return station_outcome::in_use;
    case session_outcome::interrupted_in_flash: return station_outcome::interrupted;
    case session_outcome::interrupted_before_flash:
        // Never begun: it waited for a slot when the interrupt came.
        return r.started_unix_ms == 0 ? station_outcome::not_started : station_outcome::interrupted;
    default:
        // Its index named another device when its worker began: nothing
        // was sent, and the device is seen again at the next enumeration.
        return r.reason == session_reason::devices_changed ? station_outcome::not_started : station_outcome::failed;
    }
}

[[nodiscard]] std::int64_t now_unix_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A device as the station tells it apart: its record's digest and its rank
// among the devices with that digest.
using device_key = std::pair<std::uint64_t, std::uint32_t>;

struct known_device {
    // Set to waiting at submission, running at the first pass, then done or in_use by the result.
    // Only the last two may be submitted again or dropped by watch_run: the others still have a
    // job that will report.
    enum class state { waiting, running, done, in_use } now = state::waiting;
    session_result last;
    std::vector<std::uint8_t> record; // as the probe read it
    bool told_in_use = false; // its in_use line was written: the next retries stay silent
};

// The live view's row of a device being updated.
struct live_row {
    std::string name;
    std::string pass;
    std::int64_t total = 0;
    std::int64_t done = 0;
};

// Joins the main loop and the pool's callbacks. The public maps belong to lock, which watch_run
// takes itself for them. The methods finished, pass, progress and stop_line take it on their own
// and must not be called with it held, since a std::mutex cannot be locked twice by one thread.
class station {
public:
    station(const watch_options& options, std::FILE* report) : options_(options), report_(report)
    {
        // With --json the stream carries one object per line, so no escapes or redrawn block may
        // get in between.
        live_ = !options.json && platform_stream_is_console(report) && platform_console_enable_escapes(report);
        const char* no_color = std::getenv("NO_COLOR");
        // NO_COLOR turns colour off only when it is set and not empty; the live block stays either
        // way.
        color_ = live_ && (no_color == nullptr || no_color[0] == '\0');
    }

    [[nodiscard]] bool open_log(std::string& reason)
    {
        // Without a log path nothing is opened and this succeeds.
        return options_.log.empty() || platform_log_open(options_.log, log_, reason);
    }
    ~station() { platform_log_close(log_); }
    station(const station&) = delete;
    station& operator=(const station&) = delete;

    // A line of the log's: to the log, and with --json to stdout.
    void line(const json& object)
    {
        // Compact, so that an object stays on one line. Strings that are not valid UTF-8 get
        // replacement characters; by default dump would throw on them.
        const std::string text = object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        if (!options_.log.empty() && !log_failed_) {
            std::string reason;
            if (!platform_log_append(log_, text, reason)) {
                // Stays set for the rest of the run: the message appears once, nothing more is
                // appended, and watch_run stops looking for devices.
                log_failed_ = true;
                std::fprintf(stderr, "uactool: watch: the log %s cannot be written (%s): no new device is taken; "
                                     "the devices being updated finish, their lines come here\n",
                             options_.log.c_str(), reason.c_str());
            }
        }
        // Tested after the append, so the very line that failed to reach the log is written here
        // too.
        if (!options_.log.empty() && log_failed_)
            std::fputs(text.c_str(), stderr);
        if (options_.json) {
            std::fputs(text.c_str(), report_);
            std::fflush(report_);
        }
    }

    [[nodiscard]] bool log_failed() const { return log_failed_; }

    // watch_run calls this before it submits the first job, so no job's callback can be writing a
    // line and the lock is not taken.
    void start_line(const session_image_facts& facts, std::int64_t size, const std::string& sha256)
    {
        json start = {{"event", "start"},
                      {"time", utc_text(now_unix_ms())},
                      {"tool_version", UACFLASH_VERSION},
                      {"image", options_.image},
                      {"image_size", size},
                      {"image_sha256", sha256},
                      {"region",
                       {{"code_offset", facts.region.code_offset}, {"code_end_offset", facts.region.code_end_offset}}},
                      {"host", platform_host_name()}};
        if (!facts.stamp.empty())
            start["image_stamp"] = facts.stamp;
        line(start);
    }

    // ---- devices (the main thread; the observer's threads) ----------------

    std::mutex lock;
    std::map<device_key, known_device> known;
    // Leads from a callback's job back to its device. The main loop removes the entry once the
    // finished job has been collected.
    std::map<pool_job, device_key> job_keys;
    std::vector<pool_job> finished_jobs; // for the pool to forget
    std::map<pool_job, live_row> rows;

    // Takes a job's final result: updates the device's state, counts it, writes its lines and
    // redraws the block. The state decides what the next look does: done is left alone while
    // plugged in, in_use is submitted again, and an erased device counts as new.
    void finished(pool_job job, const session_result& result)
    {
        const std::lock_guard<std::mutex> hold(lock);
        const auto key = job_keys.find(job);
        if (key == job_keys.end())
            return;
        finished_jobs.push_back(job);
        known_device& device = known[key->second];
        // A job that never began has only its index: the probe named it.
        session_result r = result;
        if (r.record.empty())
            r.record = device.record;
        rows.erase(job);
        const station_outcome outcome = outcome_of(r);
        device.last = r;
        if (outcome == station_outcome::in_use) {
            // Handled again once its stream has closed, without a replug.
            device.now = known_device::state::in_use;
            // A retry that finds the device still in use returns before the counter, so a long
            // wait counts as one in_use and writes one line.
            if (device.told_in_use) {
                draw();
                return;
            }
            device.told_in_use = true;
        } else if (outcome == station_outcome::not_started && r.reason == session_reason::devices_changed) {
            // Ends the life of what device refers to; the lines below use r, which is a copy. With
            // the entry gone, the next look takes the device as new.
            known.erase(key->second);
        } else {
            device.now = known_device::state::done;
        }
        ++counts_[static_cast<std::size_t>(outcome)];
        device_line(r, outcome);
        human_line(r, outcome);
        draw();
    }

    void pass(pool_job job, const std::string& name, std::int64_t total)
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (const auto key = job_keys.find(job); key != job_keys.end())
            known[key->second].now = known_device::state::running;
        live_row& row = rows[job];
        row.pass = name;
        row.total = total;
        // Each pass counts from zero, so the percentage starts again with its name.
        row.done = 0;
        draw();
    }

    void progress(pool_job job, std::int64_t done)
    {
        const std::lock_guard<std::mutex> hold(lock);
        const auto found = rows.find(job);
        if (found == rows.end())
            return;
        found->second.done = done;
        const auto now = std::chrono::steady_clock::now();
        // The value is stored each time but drawn at most every 100 ms: after a drawing at 0 ms, a
        // report at 40 ms is only stored and one at 120 ms is drawn. Any other drawing restarts
        // the interval too.
        if (now - drawn_ >= std::chrono::milliseconds(100))
            draw();
    }

    // A device whose card plays, seen by the probe (it was not opened): its
    // line once while it plays at this index. Under the lock.
    std::set<std::uint32_t> in_use_at;
    void playing(std::uint32_t index)
    {
        // No job was submitted for this card, so a result with just its index and outcome is made
        // up for the lines. It is counted, but gets no entry in known.
        session_result r;
        r.index = index;
        r.outcome = session_outcome::in_use;
        ++counts_[static_cast<std::size_t>(station_outcome::in_use)];
        device_line(r, station_outcome::in_use);
        human_line(r, station_outcome::in_use);
        draw();
    }

    // Under the lock.
    void waiting(pool_job job, const std::string& name)
    {
        // Until its first pass the row has an empty pass name, which draw shows as "starting" at
        // 0%.
        rows[job].name = name;
        draw();
    }

    void stop_line()
    {
        const std::lock_guard<std::mutex> hold(lock);
        // Words with a count of zero are written as well, so the object has the same keys in each
        // run.
        json counts = json::object();
        for (std::size_t i = 0; i < outcome_words.size(); ++i)
            counts[outcome_words[i]] = counts_[i];
        line({{"event", "stop"}, {"time", utc_text(now_unix_ms())}, {"counts", counts}});
        if (!options_.json) {
            // The summary takes the place of the live block, which is not drawn again.
            clear_block();
            std::string summary = "watch: ";
            for (std::size_t i = 0; i < outcome_words.size(); ++i)
                summary += std::string(i == 0 ? "" : ", ") + std::to_string(counts_[i]) + " " + outcome_words[i];
            std::fprintf(report_, "%s\n", summary.c_str());
            std::fflush(report_);
        }
    }

    [[nodiscard]] int exit_status() const
    {
        const bool failed = counts_[static_cast<std::size_t>(station_outcome::failed)] > 0;
        const bool interrupted = counts_[static_cast<std::size_t>(station_outcome::interrupted)] > 0;
        // A failure outweighs an interrupt: one failed and two interrupted give 1, interrupted
        // ones alone give 130, the shell's usual status for Ctrl-C. Rejected, in-use and unstarted
        // devices leave it at 0.
        return failed || log_failed_ ? 1 : interrupted ? 130 : 0;
    }

    // Under the lock.
    [[nodiscard]] std::size_t waiting_count() const
    {
        std::size_t n = 0;
        for (const auto& [key, device] : known)
            n += device.now == known_device::state::waiting ? 1 : 0;
        return n;
    }

private:
    [[nodiscard]] static std::string name_of(const session_result& r)
    {
        // The port comes first because it tells the person at the station where to reach; the
        // index is the last resort, since a new enumeration can give it to another device. Port
        // 1-4 with serial A7 reads "port 1-4 (A7)".
        const result_names names = result_names_of(r);
        if (!names.bus_path.empty())
            return "port " + names.bus_path + (names.serial.empty() ? "" : " (" + names.serial + ")");
        if (!names.serial.empty())
            return "serial " + names.serial;
        return "device " + std::to_string(r.index);
    }

    // Builds the device's JSON line. Keys whose value is not known are left out rather than
    // written empty, so a reader must test for them.
    void device_line(const session_result& r, station_outcome outcome)
    {
        const result_names names = result_names_of(r);
        json device = {{"event", "device"}, {"time", utc_text(now_unix_ms())}};
        if (!names.identity.empty())
            device["identity"] = names.identity;
        if (!names.serial.empty())
            device["serial"] = names.serial;
        if (!names.bus_path.empty())
            device["bus_path"] = names.bus_path;
        if (r.identified) {
            device["product"] = result_product(r);
            device["firmware_before"] = result_firmware(r);
        }
        if (!r.image_stamp.empty())
            device["image_stamp"] = r.image_stamp;
        device["outcome"] = outcome_words[static_cast<std::size_t>(outcome)];
        if (r.reason != session_reason::none)
            device["reason"] = session_reason_word(r.reason);
        // An interrupted session may carry a failure too, but step, status and address are written
        // for failed and rejected devices only.
        const bool failing = outcome == station_outcome::failed || outcome == station_outcome::rejected;
        if (failing && r.failure) {
            device["step"] = step_word(r.failure->where);
            if (r.failure->has_status) {
                device["status"] = r.failure->status;
                device["status_text"] = r.failure->status_text;
            }
            if (r.failure->has_address)
                device["address"] = r.failure->address;
        }
        device["duration_ms"] = r.duration_ms;
        device["requests"] = r.requests;
        line(device);
    }

    void human_line(const session_result& r, station_outcome outcome)
    {
        if (options_.json)
            return;
        const bool pass = outcome == station_outcome::updated || outcome == station_outcome::current;
        // Interrupted is marked FAIL here, although exit_status keeps it apart from a failure.
        const bool fail = outcome == station_outcome::failed || outcome == station_outcome::rejected ||
                          outcome == station_outcome::interrupted;
        const char* mark = pass ? "PASS" : fail ? "FAIL" : outcome == station_outcome::in_use ? "WAIT" : "SKIP";
        const char* color = pass ? "\x1b[32m" : fail ? "\x1b[31m" : "\x1b[33m";
        std::string what;
        switch (outcome) {
        case station_outcome::updated: what = "updated and verified"; break;
        case station_outcome::current: what = "current: it already runs this image"; break;
        case station_outcome::rejected: what = "rejected: " + result_line(r); break;
        case station_outcome::failed: what = "failed: " + result_line(r); break;
        case station_outcome::interrupted:
            // station_outcome has one value for both kinds of interrupt, so the session's own
            // outcome tells whether the flash had begun.
            what = r.outcome == session_outcome::interrupted_in_flash
                       ? "interrupted: left in update mode; plug it in again to finish it"
                       : "interrupted before the flash: nothing on it was changed";
            break;
        case station_outcome::in_use:
            what = "in use: " + result_holder(r) + "; it is updated once its stream has closed";
            break;
        case station_outcome::not_started: what = "not started: nothing was sent"; break;
        }
        std::string product;
        if (r.identified)
            product = ", " + shown_safely(result_product(r)) + ", firmware " + shown_safely(result_firmware(r));
        // The line goes where the block stood and stays there; the callers draw the block again
        // below it.
        clear_block();
        std::fprintf(report_, "%s%s%s  %s%s: %s (%.1f s)\n", color_ ? color : "", mark, color_ ? "\x1b[0m" : "",
                     shown_safely(name_of(r)).c_str(), product.c_str(), what.c_str(),
                     static_cast<double>(r.duration_ms) / 1000.0);
        std::fflush(report_);
    }

    // The live block: a row per device being updated, then the counters.
    // Under the lock.
    void clear_block()
    {
        // Moves up over exactly the lines that draw printed and erases from there to the end of
        // the screen. This relies on the cursor being just below the block, so whatever else is
        // written to report_ must come after this call.
        if (live_ && block_lines_ > 0)
            std::fprintf(report_, "\x1b[%zuA\r\x1b[J", block_lines_);
        block_lines_ = 0;
    }

    void draw()
    {
        if (!live_)
            return;
        // Also what progress measures its 100 ms from.
        drawn_ = std::chrono::steady_clock::now();
        clear_block();
        std::string out;
        for (const auto& [job, row] : rows) {
            // The minimum of 1 avoids a division by zero before a total is known, and the clamp
            // keeps the figure within 0 to 100: 300 of 200 shows 100%.
            const std::int64_t total = std::max<std::int64_t>(row.total, 1);
            const int percent = static_cast<int>(std::clamp<std::int64_t>(row.done, 0, total) * 100 / total);
            out += "  " + shown_safely(row.name) + "  " + (row.pass.empty() ? "starting" : row.pass) + " " +
                   std::to_string(row.pass.empty() ? 0 : percent) + "%\n";
            ++block_lines_;
        }
        // The first four counts_ are updated, current, rejected and failed, by their enum values.
        // The waiting figure is counted from known, which is why the caller must hold the lock.
        std::array<char, 200> counters {};
        (void)std::snprintf(counters.data(), counters.size(),
                            "updated %zu, current %zu, rejected %zu, failed %zu, waiting %zu\n",
                            counts_[0], counts_[1], counts_[2], counts_[3], waiting_count());
        out += counters.data();
        ++block_lines_;
        std::fputs(out.c_str(), report_);
        std::fflush(report_);
    }

    // A reference, so the caller's options must outlive the station.
    const watch_options& options_;
    std::FILE* report_;
    platform_log log_;
    bool log_failed_ = false;
    bool live_ = false;
    bool color_ = false;
    // Lines of the block now on the terminal, 0 when there is none.
    std::size_t block_lines_ = 0;
    std::chrono::steady_clock::time_point drawn_ {};
    std::array<std::size_t, 7> counts_ {};
};

// The station's copy of the image, given up however it ends.
struct station_image {
    platform_image_copy copy;
    std::FILE* file = nullptr;
    station_image() = default;
    station_image(const station_image&) = delete;
    station_image& operator=(const station_image&) = delete;
    ~station_image()
    {
        if (file != nullptr)
            std::fclose(file);
        platform_image_copy_free(copy);
    }
};

void tell_interrupt(int count)
{
    // Each count has its own message because each interrupt stops more than the one before; a
    // fourth and later ones print nothing.
    if (count == 1)
        std::fputs("uactool: watch: interrupted: no new device is taken; devices in the flash are finished, the "
                   "others stop now. Interrupt again to stop every device at once\n",
                   stderr);
    else if (count == 2)
        std::fputs("uactool: watch: interrupted again: every device stops at its next request; those in the flash "
                   "are left in update mode, and a new run finishes them\n",
                   stderr);
    else if (count == 3)
        std::fputs("uactool: watch: interrupted a third time: every worker still running is ended now\n", stderr);
}

} // namespace

// Matches the whole path against a glob with *, ?, bracket sets and backslash quoting. Only the
// latest star is remembered for going back. With "1-*.2" and "1-2.2.2", the star first takes "2"
// and ".2" fits, but path is left over; the star then grows to "2.2" and the last ".2" ends the
// match.
bool watch_port_matches(const std::string& glob, const std::string& path)
{
    std::size_t g = 0;
    std::size_t p = 0;
    std::size_t star = std::string::npos;
    std::size_t resume = 0;
    while (p < path.size()) {
        bool matched = false;
        std::size_t next = g;
        if (g < glob.size() && glob[g] == '*') {
            // The star takes nothing at first; resume marks where its text ends, and each later
            // mismatch moves that on by one character.
            star = g++;
            resume = p;
            continue;
        }
        if (g < glob.size() && glob[g] == '?') {
            matched = true;
            next = g + 1;
        } else if (g < glob.size() && glob[g] == '[') {
            std::size_t i = g + 1;
            const bool negate = i < glob.size() && (glob[i] == '!' || glob[i] == '^');
            i += negate ? 1 : 0;
            bool in = false;
            bool first = true;
            // A ] in first place is a member of the set, not its end, so "[]a]" matches ] or a.
            for (; i < glob.size() && (first || glob[i] != ']'); ++i, first = false) {
                // A range needs a character after the dash other than the closing bracket: "[1-3]"
                // matches 1 to 3, while "[1-]" matches 1 or a dash.
                if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
                    in = in || (path[p] >= glob[i] && path[p] <= glob[i + 2]);
                    i += 2;
                } else {
                    in = in || path[p] == glob[i];
                }
            }
            if (i < glob.size()) {
                matched = in != negate;
                next = i + 1;
            } else {
                // Without a closing bracket the [ stands for itself, and matching goes on right
                // after it.
                matched = path[p] == '[';
                next = g + 1;
            }
        } else if (g < glob.size()) {
            // A backslash makes the next character literal, so "\*" matches just a star; as the
            // glob's last character it stands for itself.
            const bool quoted = glob[g] == '\\' && g + 1 < glob.size();
            matched = path[p] == glob[quoted ? g + 1 : g];
            next = g + (quoted ? 2 : 1);
        }
        if (matched) {
            g = next;
            ++p;
        } else if (star != std::string::npos) {
            // Goes back to just after the latest star and lets it take one character more. Without
            // a star the mismatch is final, which also covers a glob used up before the path:
            // "1-2" does not match "1-2.3".
            g = star + 1;
            p = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end match nothing, so "1-2*" matches "1-2"; any other remainder means the
    // path was too short.
    while (g < glob.size() && glob[g] == '*')
        ++g;
    return g == glob.size();
}

// Returns 4 for an unusable image, 2 for an unusable log and 3 for an unusable driver, all before
// a device is submitted. After that it runs until an interrupt or a failed log, and returns the
// station's exit status.
int watch_run(const watch_options& o, std::FILE* report)
{
    // The image first, its own checks once: a bad one reaches no device.
    station_image image;
    std::string reason;
    image.file = pool_open_image(o.image, reason);
    if (image.file == nullptr) {
        std::fprintf(stderr, "uactool: cannot open the image %s: %s\n", o.image.c_str(), reason.c_str());
        return 4;
    }
    const session_image_facts facts = pool_image_info(image.file, "");
    if (facts.verdict != image_only_verdict::fits) {
        std::fprintf(stderr, "uactool: watch: the image %s is %s\n", o.image.c_str(),
                     image_verdict_words(facts).c_str());
        return 4;
    }
    // One snapshot: every device gets these bytes, whatever happens to the file.
    if (!platform_image_copy_make(image.file, std::int64_t {1} << 31, image.copy, reason) ||
        !pool_image_unchanged(image.file)) {
        // Also reached when the copy was made but the file changed meanwhile, as the bytes could
        // then be a mixture of two states. Without a reason the colon is left out.
        std::fprintf(stderr, "uactool: watch: cannot take a copy of the image %s%s%s\n", o.image.c_str(),
                     reason.empty() ? "" : ": ", reason.c_str());
        return 4;
    }
    station s(o, report);
    if (!s.open_log(reason)) {
        std::fprintf(stderr, "uactool: watch: the log %s cannot be used: %s\n", o.log.c_str(), reason.c_str());
        return 2;
    }

    pool_settings settings;
    settings.placement = pool_placement::workers;
    settings.jobs = o.jobs;
    settings.stall_seconds = o.stall_seconds;
    // The workers are given the copy's name, not the path the user gave, so a file replaced during
    // the run does not reach them.
    settings.image_path = image.copy.name;
    settings.environment = o.worker_environment;
    settings.program = "uactool";
    pool_observer observer;
    observer.finished = [&s](pool_job job, const session_result& r) { s.finished(job, r); };
    observer.pass = [&s](pool_job job, const std::string& pass, std::int64_t total) { s.pass(job, pass, total); };
    observer.progress = [&s](pool_job job, std::int64_t done) { s.progress(job, done); };
    observer.interrupted = tell_interrupt;
    // The callbacks hold a reference to s, which is declared earlier and therefore outlives the
    // pool.
    session_pool pool(settings, observer);
    session_result unusable;
    if (!pool.load(unusable)) {
        std::string why;
        for (const std::string& m : result_words(unusable))
            why += ": " + m;
        std::fprintf(stderr, "uactool: watch: the driver cannot be used%s\n", why.c_str());
        return 3;
    }
    // Written after the last check that can refuse the run, so a log with a start line belongs to
    // a run that began watching.
    s.start_line(facts, facts.size, facts.sha256);
    // Told of plugs where the driver offers it; otherwise it looks.
    platform_notice notice;
    void* window = nullptr;
    std::uint32_t message = 0;
    // Both steps must succeed. If only the window could be opened, it is closed again and the loop
    // falls back to looking at intervals.
    const bool notified = platform_notice_open(notice, window, message) && pool.notify_to(window, message);
    if (!notified) {
        platform_notice_close(notice);
        std::fprintf(stderr, "uactool: watch: the driver offers no plug notification here: it looks for devices "
                             "every %u ms\n",
                     o.poll_ms);
    }
    const auto poll = std::chrono::milliseconds(o.poll_ms);
    auto next_look = std::chrono::steady_clock::now();
    bool look = true;
    bool said_indistinct = false;
    // The key each index held when it was last read.
    std::map<std::uint32_t, device_key> seen_at;
    for (;;) {
        // Stopping only ends the looking. The loop goes on collecting results until no job is
        // left.
        const bool stopping = platform_interrupt_count() > 0 || s.log_failed();
        if (!stopping && look) {
            look = false;
            next_look = std::chrono::steady_clock::now() + poll;
            // Enumerated again each time, the first too: a plug between the
            // load and the registration of the notification is seen here.
            const std::uint32_t count = pool.enumerate_again();
            const std::vector<device_probe> probes = pool.probe(count);
            // Present devices by key; a device whose record cannot be read
            // this time (held by its worker, say) is neither new nor gone.
            std::map<device_key, std::uint32_t> present;
            std::map<std::uint64_t, std::uint32_t> ranks;
            bool unreadable = false;
            std::set<std::uint32_t> playing;
            std::set<device_key> readable;
            std::map<std::uint32_t, device_key> now_at;
            for (std::uint32_t i = 0; i < probes.size(); ++i) {
                if (probes[i].in_use)
                    playing.insert(i);
                if (!probes[i].known) {
                    unreadable = true;
                    continue;
                }
                // Equal records get ranks in index order: two with digest D become (D, 0) and (D,
                // 1). If either is unplugged, the remaining one is (D, 0) and (D, 1) is missing,
                // so the number of devices is right even if it is not known which one left.
                const device_key key {probes[i].digest, ranks[probes[i].digest]++};
                if (key.second == 1 && !said_indistinct) {
                    said_indistinct = true;
                    std::fputs("uactool: watch: some devices cannot be told apart (equal properties records): "
                               "they are handled by count\n",
                               stderr);
                }
                std::string serial;
                std::string bus_path;
                (void)session_identity_fields(probes[i].record, serial, bus_path);
                // Without port globs each device is wanted; with them, one match is enough.
                bool wanted = o.ports.empty();
                for (const std::string& glob : o.ports)
                    wanted = wanted || watch_port_matches(glob, bus_path);
                if (wanted)
                    present.emplace(key, i);
                // Unlike present, this and now_at also hold devices that the port globs leave out,
                // so that a playing card is compared with everything that could be read.
                readable.insert(key);
                now_at[i] = key;
            }
            // Chosen under the lock but submitted after it is released: the pool's callbacks take
            // the same lock.
            std::vector<std::pair<device_key, std::uint32_t>> take;
            {
                const std::lock_guard<std::mutex> hold(s.lock);
                // A playing card is not opened (that would cut its sound):
                // told once, and handled as a new device once it stops.
                for (auto it = s.in_use_at.begin(); it != s.in_use_at.end();)
                    it = playing.count(*it) == 0 ? s.in_use_at.erase(it) : std::next(it);
                for (const std::uint32_t index : playing) {
                    // A card that plays where a device this station knows
                    // was last read, a device not read anywhere else now,
                    // is that device (handled, or being handled): no line.
                    const auto last = seen_at.find(index);
                    // Say key K was read at index 2 and its worker now holds the device, so index
                    // 2 plays and cannot be read. If K is read nowhere else and is in known, this
                    // is that device. If K is now read at index 5, the card at 2 is another one.
                    const bool known = last != seen_at.end() && readable.count(last->second) == 0 &&
                                       s.known.find(last->second) != s.known.end();
                    // The insert comes before the test of the globs on purpose: with globs a
                    // playing card gets no line, but it is still remembered, and that keeps the
                    // retry looks below going.
                    if (!known && s.in_use_at.insert(index).second && o.ports.empty())
                        s.playing(index);
                }
                // After the check of the playing cards, which needs the keys from earlier looks.
                for (const auto& [index, key] : now_at)
                    seen_at[index] = key;
                // Unplugged: handled again when it comes back.
                for (auto it = s.known.begin(); it != s.known.end();) {
                    const bool idle = it->second.now == known_device::state::done ||
                                      it->second.now == known_device::state::in_use;
                    // One unreadable device could be any of the missing ones, so nothing is
                    // forgotten in such a look. Forgetting a device that is still there would have
                    // it updated again.
                    if (idle && !unreadable && present.find(it->first) == present.end())
                        it = s.known.erase(it);
                    else
                        ++it;
                }
                for (const auto& [key, index] : present) {
                    const auto found = s.known.find(key);
                    // A device that is done stays in known and is not taken again while it is
                    // plugged in; one in use is submitted anew at each look.
                    if (found == s.known.end() || found->second.now == known_device::state::in_use)
                        take.emplace_back(key, index);
                }
            }
            for (const auto& [key, index] : take) {
                session_request request {.command = session_command::update, .index = index, .reinstall = o.reinstall};
                pool_expect(request, probes);
                const pool_job job = pool.submit(request);
                std::string serial;
                std::string bus_path;
                (void)session_identity_fields(probes[index].record, serial, bus_path);
                const std::lock_guard<std::mutex> hold(s.lock);
                s.job_keys[job] = key;
                // A device tried again keeps its entry, and with it told_in_use, which silences
                // the repeated in_use results.
                known_device& device = s.known[key];
                device.now = known_device::state::waiting;
                // Kept for finished, which needs it to name a device whose job ended without
                // reading a record.
                device.record = probes[index].record;
                s.waiting(job, bus_path.empty() ? "device " + std::to_string(index) : "port " + bus_path);
            }
        }
        // The results as they come, and a notice at once; without jobs,
        // only the notice (or the next look) wakes it.
        const bool all = pool.wait_for(std::chrono::milliseconds(20));
        // Nothing of a device long gone is kept.
        std::vector<pool_job> done;
        {
            const std::lock_guard<std::mutex> hold(s.lock);
            // Swapped out so that the pool is called without the lock.
            done.swap(s.finished_jobs);
            for (const pool_job job : done)
                s.job_keys.erase(job);
        }
        std::vector<pool_job> later;
        for (const pool_job job : done)
            if (!pool.forget(job))
                later.push_back(job);
        bool retry = false;
        {
            const std::lock_guard<std::mutex> hold(s.lock);
            // Jobs that the pool would not forget yet are tried again in the next round, after any
            // that finished meanwhile.
            s.finished_jobs.insert(s.finished_jobs.end(), later.begin(), later.end());
            for (const auto& [key, device] : s.known)
                retry = retry || device.now == known_device::state::in_use;
            // Cards that were only seen playing have no entry in known, so they are asked about
            // separately.
            retry = retry || !s.in_use_at.empty();
        }
        // With notification and nothing to retry, only a notice (or an
        // interrupt, which ends the wait on POSIX, and is looked at twice a
        // second) ends the wait.
        const auto now = std::chrono::steady_clock::now();
        // How long this round may sleep, in milliseconds. When polling or retrying it is the time
        // to the next look, cut to 200: with 750 ms left it is 200, with 90 left it is 90, and
        // once the time has passed it is 0.
        const int rest =
            notified && !retry
                ? 500
                : static_cast<int>(std::clamp<std::int64_t>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(next_look - now).count(), 0, 200));
        // While jobs are out the notice is only glanced at, since the pool's wait of up to 20 ms
        // already paces the loop.
        if (notified && platform_notice_wait(notice, all ? rest : 0))
            look = true;
        else if (!notified && all && rest > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(rest, 50)));
        // Polling, and a card in use that may have closed its stream
        // meanwhile (no plug tells that).
        if ((!notified || retry) && std::chrono::steady_clock::now() >= next_look)
            look = true;
        // Jobs still running are waited for, so each device taken gets its result before the loop
        // is left.
        if ((platform_interrupt_count() > 0 || s.log_failed()) && all)
            break;
    }
    // The driver's notifications are stopped before the window they go to is closed.
    if (notified)
        pool.notify_stop();
    platform_notice_close(notice);
    // Must come before the stop line and the exit status: the callbacks change the counters that
    // both are made from.
    pool.wait();
    s.stop_line();
    return s.exit_status();
}
