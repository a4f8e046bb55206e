#include "uactool/station/watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "pool/session_pool.h"
#include "session/request_watch.h"
#include "uactool/commands/report.h"
#include "uactool/exit_status.h"
#include "uactool/station/hooks.h"
#include "uactool/station/line_writer.h"
#include "uactool/station/metrics.h"
#include "uactool/station/port_glob.h"
#include "uactool/station/prober.h"
#include "uactool/station/station_lines.h"
#include "uactool/station/station_view.h"
#include "uactool/station/tracker.h"
#include "uactool/views/device_record.h"
#include "uactool/views/failure_text.h"
#include "uactool/views/interrupt_text.h"
#include "uactool/views/json_view.h"
#include "uactool/views/notice_text.h"
#include "uactool/views/stderr_line.h"
#include "version.h"

namespace {

using json = nlohmann::ordered_json;

[[nodiscard]] std::int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

[[nodiscard]] std::int64_t now_unix_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The station's state: what it knows of the devices, its counts, its log
// and its view. The pool's observer and the main loop share it under lock.
class station {
    const watch_options& options_;
    line_writer out_;

public:
    station(const watch_options& options, std::FILE* report, std::string image_stamp, station_identity identity)
        : options_(options), out_(report), tracker(std::int64_t {options.restart_window_s} * 1000),
          view(report, out_, !options.json, options.bell), image_stamp_(std::move(image_stamp)), identity_(std::move(identity))
    {
        metrics_.station = identity_.station;
        metrics_.version = UACFLASH_VERSION;
        metrics_.image_sha256 = identity_.image_sha256;
        hooks_ = std::make_unique<station_hooks>(options.on_result, options.jobs, options.on_result_timeout_s,
                                                 [this](const station_hooks::ended& e) { hook_ended(e); });
    }
    [[nodiscard]] bool open_log(std::string& reason)
    {
        return options_.log.empty() || platform_log_open(options_.log, log_, reason);
    }
    ~station() { platform_log_close(log_); }
    station(const station&) = delete;
    station& operator=(const station&) = delete;

    std::mutex lock;
    station_tracker tracker;
    station_view view;
    bool look_now = false; // a job found the devices changed

    // A line of the log's: to the log, and with --json to stdout.
    void line(const json& object)
    {
        // One counter for the run, in the order written: a gap shows a lost line.
        const std::uint64_t seq = ++seq_;
        const std::string text = json_text(station_stamped(object, identity_, seq), -1) + "\n";
        bool durable = options_.log.empty();
        if (!options_.log.empty() && !log_failed_) {
            std::string reason;
            durable = platform_log_append(log_, text, reason);
            if (!durable) {
                log_failed_ = true;
                stderr_line("uactool: watch: the log " + options_.log + " cannot be written (" + reason +
                            "): no new device is taken; the devices being updated finish, their lines come here\n");
            }
        }
        if (log_failed_)
            stderr_line(text);
        if (options_.json)
            (void)out_.write(text);
        const std::string event = object.value("event", "");
        write_metrics(object, event);
        // The plant's program, once the line is where it lasts.
        if (durable && (event == "device" || event == "restarted"))
            hooks_->run(seq, text,
                        {{"UACFLASH_OUTCOME", event == "device" ? object.value("outcome", "") : "restarted"},
                         {"UACFLASH_SERIAL", object.value("serial", "")},
                         {"UACFLASH_BUS_PATH", object.value("bus_path", "")}});
    }

    // From a hook's thread.
    void hook_ended(const station_hooks::ended& e)
    {
        const std::lock_guard<std::mutex> hold(lock);
        line(station_hook_line(e.for_seq, e.started, e.exit_status, e.timed_out, e.reason, now_unix_ms()));
    }

    // Without a log, standard output is the record: when it fails, the
    // station takes no new device, as for a log that cannot be written.
    [[nodiscard]] bool log_failed()
    {
        if (options_.json && options_.log.empty() && !log_failed_ && out_.failed()) {
            log_failed_ = true;
            stderr_line("uactool: watch: standard output cannot be written, and there is no log: no new device is "
                        "taken; the devices being updated finish, their lines come here\n");
        }
        return log_failed_;
    }

    // ---- the pool's observer (its threads) ----------------------------------

    void finished(pool_job job, const session_result& result)
    {
        const std::lock_guard<std::mutex> hold(lock);
        const outcome_word outcome = station_outcome_of(result);
        const bool gone = outcome == outcome_word::not_started &&
                          (result.reason == session_reason::devices_changed ||
                           result.reason == session_reason::no_device_at_index);
        const bool retry =
            outcome == outcome_word::in_use || result.reason == session_reason::worker_not_started;
        const station_tracker::finish_result f =
            tracker.finished(job, {.retry = retry,
                                   .gone = gone,
                                   .finalized = result.outcome == session_outcome::updated,
                                   .identified = result.identified,
                                   .now_ms = steady_ms()});
        if (!f.ours)
            return;
        view.finished(job);
        if (f.identified && f.line) {
            restarted(result);
            return;
        }
        look_now = look_now || f.look_again || f.look_soon;
        if (!f.line) {
            show_counts();
            view.redraw();
            return;
        }
        // A job that never began has only its index, and one whose index
        // named another device read that one's record: the probe named the
        // device it was for.
        session_result r = result;
        if (r.record.empty() || gone)
            r.record = f.record;
        tell(r, outcome);
    }

    void pass(pool_job job, const std::string& name, std::int64_t total)
    {
        const std::lock_guard<std::mutex> hold(lock);
        tracker.running(job);
        show_counts();
        view.pass(job, name, total);
    }

    void progress(pool_job job, std::int64_t done)
    {
        const std::lock_guard<std::mutex> hold(lock);
        view.progress(job, done);
    }

    // ---- the main loop, under the lock --------------------------------------

    // A job submitted for a device: it waits for its slot.
    void waiting(pool_job job, const pool_device& device, const std::string& name)
    {
        tracker.submitted(job, device);
        show_counts();
        view.waiting(job, name, device.probe.record);
    }

    // A unit back from its restart: its identification job waits for a slot.
    void identifying(pool_job job, const pool_device& device)
    {
        tracker.identifying(job, device);
        show_counts();
    }

    // A playing card seen by the probe (it was not opened).
    void playing(const pool_device& device)
    {
        session_result r;
        r.index = device.index;
        r.outcome = session_outcome::in_use;
        r.failure = device.probe.refusal;
        tell(r, outcome_word::in_use);
    }

    // A device whose probe did not return: that device's failure alone.
    void hung(std::uint32_t index, const std::string& call)
    {
        session_result r;
        r.index = index;
        r.outcome = session_outcome::failed;
        r.reason = session_reason::no_answer;
        r.reason_detail = call;
        r.failure = session_failure {};
        r.failure->where = step::open;
        tell(r, outcome_word::failed);
    }

    void stop_line()
    {
        // Each hook's line before the stop line (each bounded by its time-out).
        hooks_->finish();
        {
            const std::lock_guard<std::mutex> hold(lock);
            line(station_stop_line(counts_, not_running_, now_unix_ms()));
            view.stop(counts_);
        }
        out_.drain();
        (void)log_failed();
    }

    [[nodiscard]] int exit_status() const
    {
        const bool failed = count(outcome_word::failed) > 0 || not_running_ > 0;
        const bool interrupted = count(outcome_word::interrupted) > 0;
        return failed || log_failed_ ? exit_update_failed : interrupted ? exit_interrupted : exit_done;
    }

private:
    void write_metrics(const json& object, const std::string& event)
    {
        if (options_.metrics.empty())
            return;
        metrics_.devices = counts_;
        if (event == "device" && object.contains("duration_ms"))
            metrics_.observe(object["duration_ms"].get<std::int64_t>());
        if (event == "restarted")
            ++(object.value("running_image", true) ? metrics_.restarts_running : metrics_.restarts_not_running);
        metrics_.in_progress = tracker.in_progress();
        metrics_.last_line_s = static_cast<double>(now_unix_ms()) / 1000.0;
        std::string reason;
        if (!platform_file_replace(options_.metrics, station_metrics_text(metrics_), reason) && !metrics_failed_) {
            metrics_failed_ = true;
            stderr_line("uactool: watch: the metrics file " + options_.metrics + " cannot be written (" + reason +
                        "); the station goes on, and tries again at each line\n");
        }
    }

    // The live view's counters as they stand, before it draws.
    void show_counts() { view.counts(counts_, tracker.waiting()); }

    [[nodiscard]] std::size_t count(outcome_word word) const
    {
        for (std::size_t i = 0; i < station_counted.size(); ++i)
            if (station_counted[i] == word)
                return counts_[i];
        return 0;
    }

    // What a restarted unit runs: the image's stamp, or it did not take it.
    void restarted(const session_result& r)
    {
        // An image that names no stamp leaves nothing to compare: taken as running.
        const bool running = image_stamp_.empty() || result_firmware(r) == image_stamp_;
        not_running_ += running ? 0 : 1;
        line(station_restarted_line(r, running, now_unix_ms()));
        show_counts();
        view.restarted(r, running);
    }

    void tell(const session_result& r, outcome_word outcome)
    {
        for (std::size_t i = 0; i < station_counted.size(); ++i)
            counts_[i] += station_counted[i] == outcome ? 1 : 0;
        line(station_device_line(r, outcome, now_unix_ms()));
        show_counts();
        view.device(r, outcome);
    }

    platform_log log_;
    // Read by the main loop without the lock.
    std::atomic<bool> log_failed_ {false};
    std::array<std::size_t, station_counted.size()> counts_ {};
    std::size_t not_running_ = 0;
    std::string image_stamp_;
    station_identity identity_;
    std::uint64_t seq_ = 0;
    station_metrics metrics_;
    bool metrics_failed_ = false;
    // Last: its threads are gone before what they call on.
    std::unique_ptr<station_hooks> hooks_;
};

void tell_interrupt(int count)
{
    if (const char* text = interrupt_text(interrupt_scene::station, count); text != nullptr)
        stderr_line(std::string("uactool: ") + text + "\n");
}

} // namespace

int watch_run(const watch_options& o, std::FILE* report)
{
    std::string reason;
    if (!pool_environment_usable(reason)) {
        std::fprintf(stderr, "uactool: watch: %s: no device could be locked\n", reason.c_str());
        return exit_usage;
    }
    // The image first, its own checks once, and one snapshot: every device
    // gets these bytes, whatever happens to the file; a bad one reaches no
    // device.
    pool_image image;
    if (const pool_image_status status = image.take(o.image, true, reason); status != pool_image_status::ready) {
        std::fprintf(stderr, "uactool: watch: %s\n", image_refusal(status, o.image, reason).message.c_str());
        return exit_image;
    }
    const session_image_facts facts = image.facts("");
    // A line locked to the approved image takes no other.
    if (!o.expect_sha256.empty() && facts.sha256 != o.expect_sha256) {
        std::fprintf(stderr, "uactool: watch: %s\n", image_not_expected(o.image, facts.sha256, o.expect_sha256).c_str());
        return exit_image;
    }
    if (facts.verdict != image_only_verdict::fits) {
        std::fprintf(stderr, "uactool: watch: the image %s is %s\n", o.image.c_str(),
                     image_verdict_words(facts).c_str());
        return exit_image;
    }
    station_identity identity;
    identity.station = o.station.empty() ? platform_host_name() : o.station;
    if (identity.station.empty())
        identity.station = "unknown";
    identity.run = station_run_id();
    identity.image_sha256 = facts.sha256;
    identity.tags = o.tags;
    station s(o, report, facts.stamp, identity);
    if (!s.open_log(reason)) {
        std::fprintf(stderr, "uactool: watch: the log %s cannot be used: %s\n", o.log.c_str(), reason.c_str());
        return exit_usage;
    }

    pool_settings settings;
    settings.placement = pool_placement::workers;
    settings.jobs = o.jobs;
    settings.stall_seconds = o.stall_seconds;
    settings.image_path = image.copy_name();
    settings.environment = worker_environment;
    settings.forget_finished = true;
    pool_observer observer;
    observer.finished = [&s](pool_job job, const session_result& r) { s.finished(job, r); };
    observer.pass = [&s](pool_job job, const std::string& pass, std::int64_t total) { s.pass(job, pass, total); };
    observer.progress = [&s](pool_job job, std::int64_t done) { s.progress(job, done); };
    observer.interrupted = tell_interrupt;
    observer.notice = [](pool_job, std::uint32_t index, session_notice what, session_busy busy,
                         const std::string& detail) {
        stderr_line("uactool: device " + std::to_string(index) + ": " + notice_words(what, busy, detail) + "\n");
    };
    session_pool pool(settings, observer);
    session_result unusable;
    if (std::uint32_t count = 0; !pool.load(unusable, count)) {
        std::fprintf(stderr, "uactool: watch: %s\n", failure_text_of(unusable).unusable().c_str());
        return exit_no_device;
    }
    {
        const std::lock_guard<std::mutex> hold(s.lock);
        s.line(station_start_line(o.image, facts, now_unix_ms()));
        s.view.started(o.image, facts.stamp);
    }
    // Told of plugs where the driver offers it; otherwise it looks.
    platform_notice notice;
    void* window = nullptr;
    std::uint32_t message = 0;
    const bool notified = platform_notice_open(notice, window, message) && pool.notify_to(window, message);
    if (!notified) {
        platform_notice_close(notice);
        stderr_line("uactool: watch: the driver offers no plug notification here: it looks for devices every " +
                    std::to_string(o.poll_ms) + " ms\n");
    }
    const auto poll = std::chrono::milliseconds(o.poll_ms);
    auto next_look = std::chrono::steady_clock::now();
    bool look = true;
    bool said_indistinct = false;
    // What one look found: the new devices are taken, playing cards told.
    const auto take_look = [&](const pool_devices& devices) {
        std::vector<bool> wanted(devices.size(), o.ports.empty());
        for (const pool_device& d : devices) {
            for (const std::string& glob : o.ports)
                wanted[d.index] = wanted[d.index] || watch_port_matches(glob, d.bus_path);
            if (d.probe.known && d.key.second == 1 && !said_indistinct) {
                said_indistinct = true;
                stderr_line("uactool: watch: some devices cannot be told apart (equal properties records): they are "
                            "handled by count\n");
            }
        }
        station_tracker::look_result found;
        {
            const std::lock_guard<std::mutex> hold(s.lock);
            found = s.tracker.look(devices, wanted, steady_ms());
            for (const std::uint32_t index : found.playing)
                s.playing(devices[index]);
            // The board: a slot whose unit left goes blank.
            for (const auto& record : found.gone)
                s.view.left(record);
            for (const auto& record : found.restarting)
                s.view.restarting(record);
        }
        for (const std::uint32_t index : found.take) {
            const pool_device& d = devices[index];
            const pool_job job = pool.submit(pool_request_for(
                {.command = session_command::update, .index = index, .reinstall = o.reinstall}, devices));
            const std::lock_guard<std::mutex> hold(s.lock);
            s.waiting(job, d, station_slot(device_record_of(d.probe), index));
        }
        for (const std::uint32_t index : found.identify) {
            const pool_job job =
                pool.submit(pool_request_for({.command = session_command::list, .index = index}, devices));
            const std::lock_guard<std::mutex> hold(s.lock);
            s.identifying(job, devices[index]);
        }
    };
    // The station's own driver calls from here on, watched as a worker's
    // are, on a thread it can give up; an interrupt is its loop's.
    pool.unwatch_own_calls();
    station_prober prober(pool);
    // The lock files of units gone: at the start, whenever the bus has fewer
    // devices than before (at most every few seconds), and at the stop.
    (void)pool.sweep_device_locks();
    std::size_t devices_before = 0;
    bool gone_since_sweep = false;
    auto swept_at = std::chrono::steady_clock::now();
    bool blind = false; // the enumeration itself hangs: no new device is seen
    const auto watch_look = [&] {
        if (pool_devices devices; prober.running() && prober.wait(std::chrono::milliseconds(50), devices)) {
            take_look(devices);
            gone_since_sweep = gone_since_sweep || devices.size() < devices_before;
            devices_before = devices.size();
            return;
        }
        if (!prober.running() || o.stall_seconds == 0 || prober.running_for() < std::chrono::seconds(o.stall_seconds))
            return;
        const station_prober::hang h = prober.abandon();
        const std::string what = h.call.empty() ? "the driver" : "the driver's " + h.call;
        if (h.device) {
            stderr_line("uactool: watch: device " + std::to_string(h.index) + ": " + what + " does not return after " +
                        std::to_string(o.stall_seconds) + " s: that device is left alone, the others go on\n");
            look = true;
            if (h.again)
                return;
            const std::lock_guard<std::mutex> hold(s.lock);
            s.hung(h.index, h.call);
        } else {
            stderr_line("uactool: watch: " + what + " does not return after " + std::to_string(o.stall_seconds) +
                        " s: no new device can be seen; the devices being updated finish\n");
            blind = true;
        }
    };
    for (;;) {
        const bool stopping = platform_interrupt_count() > 0 || s.log_failed();
        if (!stopping && look && !blind && prober.start()) {
            look = false;
            next_look = std::chrono::steady_clock::now() + poll;
        }
        watch_look();
        if (const auto now = std::chrono::steady_clock::now();
            gone_since_sweep && now - swept_at >= std::chrono::seconds(5)) {
            (void)pool.sweep_device_locks();
            swept_at = now;
            gone_since_sweep = false;
        }
        // The results as they come, and a notice at once; without jobs,
        // only the notice (or the next look) wakes it.
        const bool all = pool.wait_for(std::chrono::milliseconds(20));
        bool retry = false;
        {
            const std::lock_guard<std::mutex> hold(s.lock);
            retry = s.tracker.retrying();
            look = look || s.look_now;
            s.look_now = false;
        }
        // With notification and nothing to retry, only a notice (or an
        // interrupt, which ends the wait on POSIX, and is looked at twice a
        // second) ends the wait.
        const auto now = std::chrono::steady_clock::now();
        const int rest =
            notified && !retry
                ? 500
                : static_cast<int>(std::clamp<std::int64_t>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(next_look - now).count(), 0, 200));
        if (notified && platform_notice_wait(notice, all && !look && !prober.running() ? rest : 0))
            look = true;
        else if (!notified && all && rest > 0 && !look)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(rest, 50)));
        // Polling, and a card in use that may have closed its stream
        // meanwhile (no plug tells that).
        if ((!notified || retry) && std::chrono::steady_clock::now() >= next_look)
            look = true;
        if ((platform_interrupt_count() > 0 || s.log_failed()) && all)
            break;
    }
    // A look still under way is given a moment; one that hangs is left.
    if (pool_devices unused; prober.running() && !prober.wait(std::chrono::seconds(1), unused))
        (void)prober.abandon();
    // With a call left in the driver, the driver is not called again.
    if (notified && !prober.abandoned_any())
        pool.notify_stop();
    platform_notice_close(notice);
    pool.wait();
    (void)pool.sweep_device_locks();
    s.stop_line();
    if (prober.abandoned_any()) {
        // Unloading the library under that call would end the process
        // with a fault; everything is written.
        (void)std::fflush(report);
        end_process_now(s.exit_status());
    }
    return s.exit_status();
}
