#include "uactool/workers.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "session/request_watch.h"
#include "platform/platform.h"
#include "uactool/worker_wire.h"

namespace {

using clock_type = std::chrono::steady_clock;

// How often a worker sends what its device did, and that it lives.
constexpr auto send_interval = std::chrono::milliseconds(100);
constexpr auto alive_interval = std::chrono::milliseconds(500);
constexpr auto watch_interval = std::chrono::milliseconds(100);
// After a third interrupt, how long the tool waits for its workers to end
// themselves before it ends them.
constexpr auto abandon_grace = std::chrono::seconds(5);

// ---- the worker's side -------------------------------------------------------

// Every line to the parent, whichever thread writes it, goes whole.
std::mutex send_lock;

void send(const std::string& line)
{
    const std::lock_guard<std::mutex> hold(send_lock);
    // A parent that is gone is not the device's business: the update goes on.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Each byte on stdin is an interrupt passed on by the parent. Its end means
// the parent is gone: the device is finished all the same, and from then on
// interrupts sent to the worker itself count.
void take_interrupts_from_parent()
{
    for (;;) {
        const int c = std::fgetc(stdin);
        if (c == EOF) {
            platform_interrupts_direct();
            return;
        }
        platform_interrupt_raise();
    }
}

// What the device thread leaves for the sender: it never writes to the pipe
// itself, so that a parent that does not read (stopped, or blocked on its
// terminal) never holds the device up. Stale progress is dropped; the passes
// are kept in order.
class progress_sender {
public:
    progress_sender() : thread_([this] { run(); }) {}
    ~progress_sender()
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    progress_sender(const progress_sender&) = delete;
    progress_sender& operator=(const progress_sender&) = delete;

    void pass(const char* name, std::int64_t total)
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            lines_.push_back(wire_pass(name, total));
            done_ = 0;
            done_new_ = false;
        }
        changed_.notify_all();
    }
    void advance(std::int64_t bytes)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        done_ += bytes;
        done_new_ = true;
    }

private:
    void run()
    {
        auto alive = clock_type::now();
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            changed_.wait_for(hold, send_interval, [this] { return stop_ || !lines_.empty(); });
            std::deque<std::string> out;
            out.swap(lines_);
            if (done_new_) {
                out.push_back(wire_done(done_));
                done_new_ = false;
            }
            const bool stopping = stop_;
            hold.unlock();
            for (const std::string& line : out)
                send(line);
            if (clock_type::now() - alive >= alive_interval) {
                alive = clock_type::now();
                send(wire_alive(gate_requests_done(), gate_in_flash()));
            }
            hold.lock();
            if (stopping && lines_.empty())
                return;
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::int64_t done_ = 0;
    bool done_new_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// The one report a worker sends, from whichever thread ends it first.
std::atomic<bool> reported {false};

void send_report_once(const device_report& report, const image_region& region)
{
    if (!reported.exchange(true))
        send(wire_report(report, region));
}

struct worker_watch_context {
    std::uint32_t index = 0;
    unsigned stall_seconds = 0;
};

// The device did not answer, or the tool was interrupted while it did not:
// the report says what state the device is in, and the worker ends.
void on_worker_watch_end(watch_verdict verdict, void* context)
{
    const auto& c = *static_cast<const worker_watch_context*>(context);
    device_report report;
    report.index = c.index;
    const bool in_flash = gate_in_flash() || gate_stopped() == gate_stop::in_flash;
    if (verdict == watch_verdict::abandoned_in_flash) {
        report.outcome = device_outcome::interrupted_in_flash;
    } else if (verdict == watch_verdict::abandoned_before_flash ||
               (platform_interrupt_count() > 0 && !in_flash)) {
        // Interrupted before the flash: nothing changed, whatever hangs.
        report.outcome = device_outcome::interrupted_before_flash;
    } else {
        report.outcome = device_outcome::failed;
        report.messages = {"the device did not answer for " + std::to_string(c.stall_seconds) +
                           " s; its worker was ended"};
        if (in_flash)
            report.messages.emplace_back("the device may be left in update mode: a new run finishes it");
    }
    send_report_once(report, {});
    end_process_now(0);
}

// ---- the tool's side ---------------------------------------------------------

struct worker_state {
    std::uint32_t index = 0;
    platform_process process;
    bool started = false;
    bool reaped = false;
    bool in_flash = false; // as its last word said
    bool ended = false;    // by the tool, after a third interrupt
    bool reported = false;
    device_report report;
    image_region region;
};

// What the parent's threads share: the workers and the count still running.
struct worker_pool {
    std::mutex lock;
    std::condition_variable changed;
    unsigned running = 0;
};

// One line from a worker: progress, a heartbeat, or its report.
void take_line(worker_state& w, const std::string& line, progress_view& view)
{
    wire_event event;
    if (!wire_decode(line, event))
        return;
    switch (event.kind) {
    case wire_kind::pass: view.pass(w.index, event.pass, event.total); return;
    case wire_kind::done: view.advance(w.index, event.done); return;
    case wire_kind::alive: w.in_flash = event.in_flash; return;
    case wire_kind::report:
        // The first report stands.
        if (event.report.index != w.index || w.reported)
            return;
        w.report = event.report;
        w.region = event.region;
        w.reported = true;
        return;
    }
}

void read_worker(worker_state& w, worker_pool& pool, progress_view& view)
{
    std::string pending;
    std::array<char, 4096> block {};
    for (;;) {
        const std::size_t n = platform_process_read(w.process, block.data(), block.size());
        if (n == 0)
            break;
        pending.append(block.data(), n);
        const std::lock_guard<std::mutex> hold(pool.lock);
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            take_line(w, pending.substr(0, end), view);
            pending.erase(0, end + 1);
        }
    }
    // Reaped under the lock, so that a worker is never ended by an id the
    // system may have given to another process.
    std::unique_lock<std::mutex> hold(pool.lock);
    const int status = platform_process_wait(w.process);
    w.reaped = true;
    if (!w.reported && w.ended) {
        w.report = {};
        w.report.index = w.index;
        w.report.outcome = w.in_flash ? device_outcome::interrupted_in_flash : device_outcome::interrupted_before_flash;
    } else if (!w.reported) {
        // A worker always reports before it exits 0: without a report, 0 is
        // what Wine gives a process that was killed.
        w.report.index = w.index;
        w.report.outcome = device_outcome::failed;
        w.report.messages = {status <= 0 ? "the worker process was killed"
                                         : "the worker process ended without a result (status " +
                                               std::to_string(status) + ")"};
    }
    --pool.running;
    const device_outcome outcome = w.report.outcome;
    hold.unlock();
    pool.changed.notify_all();
    view.finish(w.index, outcome);
}

[[nodiscard]] std::vector<std::string> worker_arguments(const worker_job& job, const std::string& image_path,
                                                        const worker_limits& limits)
{
    const job_request& r = job.request;
    const char* verb = r.command == tool_command::update ? "update" : r.command == tool_command::check ? "check" : "list";
    std::vector<std::string> arguments = {verb, "--device", std::to_string(r.index), worker_option};
    if (r.command != tool_command::list)
        arguments.insert(arguments.end(), {"--stall-timeout", std::to_string(limits.stall_seconds)});
    if (r.expect_identity) {
        std::array<char, 24> digest {};
        (void)std::snprintf(digest.data(), digest.size(), "%016llx", static_cast<unsigned long long>(r.identity));
        arguments.insert(arguments.end(), {worker_identity_option, digest.data(), worker_rank_option,
                                           std::to_string(r.rank), worker_count_option,
                                           std::to_string(r.expect_count)});
    }
    if (r.reinstall)
        arguments.emplace_back("--reinstall");
    // Last, after "--": a file name may begin with a dash.
    if (r.command != tool_command::list)
        arguments.insert(arguments.end(), {"--", image_path});
    return arguments;
}

void tell_interrupt(int count)
{
    if (count == 1)
        std::fputs("uactool: interrupted: devices in the flash are finished, so that they keep a firmware; the "
                   "others stop now. Interrupt again to stop every device at once and leave it in update mode\n",
                   stderr);
    else if (count == 2)
        std::fputs("uactool: interrupted again: every device stops at its next request; those in the flash are "
                   "left in update mode, and a new run finishes them. A device that does not answer holds its "
                   "worker until a third interrupt\n",
                   stderr);
    else if (count == 3)
        std::fputs("uactool: interrupted a third time: every worker still running is ended now; its device, if "
                   "in the flash, is left in update mode, and a new run finishes it\n",
                   stderr);
}

} // namespace

bool worker_environment_set()
{
    const char* value = std::getenv(worker_environment);
    return value != nullptr && std::string(value) == "1";
}

int run_worker(const job_request& request, const std::string& image_path, unsigned stall_seconds)
{
    std::thread(take_interrupts_from_parent).detach();
    device_report report;
    report.index = request.index;
    image_region region;
    std::string reason;
    std::FILE* image = request.command == tool_command::list ? nullptr : session_open_image(image_path, reason);
    if (request.command != tool_command::list && image == nullptr) {
        report.outcome = device_outcome::rejected;
        report.messages = {"cannot open the image " + image_path + ": " + reason};
    } else if (load_driver(report) != 0) {
        report.outcome = device_outcome::missing;
    } else {
        worker_watch_context context {request.index, stall_seconds};
        const request_watcher watcher(
            {.stall_ms = static_cast<std::int64_t>(stall_seconds) * 1000, .on_end = on_worker_watch_end,
             .context = &context});
        progress_sender sender;
        job_progress progress;
        progress.begin = [&sender](const char* pass, std::int64_t total) { sender.pass(pass, total); };
        progress.advance = [&sender](std::int64_t bytes) { sender.advance(bytes); };
        job_request with_image = request;
        with_image.image = image;
        report = run_device_job(with_image, region, progress);
    }
    if (image != nullptr)
        std::fclose(image);
    send_report_once(report, region);
    return 0;
}

std::vector<device_report> run_workers(const std::vector<worker_job>& jobs, const std::string& image_path,
                                       const worker_limits& limits, image_region& region, progress_view& view)
{
    std::vector<worker_state> workers(jobs.size());
    worker_pool pool;
    platform_set_environment(worker_environment, "1");
    std::vector<std::thread> readers;
    std::size_t next = 0;
    int passed_on = 0;
    clock_type::time_point abandon_at {};

    std::unique_lock<std::mutex> hold(pool.lock);
    for (;;) {
        // Interrupts go on to every running worker, which applies the same
        // rules to its own device.
        const int interrupts = platform_interrupt_count();
        for (; passed_on < interrupts; ++passed_on) {
            tell_interrupt(passed_on + 1);
            for (worker_state& w : workers)
                if (w.started && !w.reaped)
                    platform_process_interrupt(w.process);
            if (passed_on + 1 == 3)
                abandon_at = clock_type::now() + abandon_grace;
        }
        // After an interrupt nothing new is begun.
        while (interrupts == 0 && next < workers.size() && pool.running < limits.jobs) {
            worker_state& w = workers[next];
            w.index = jobs[next].request.index;
            std::string reason;
            if (!platform_spawn_self(worker_arguments(jobs[next], image_path, limits), w.process, reason)) {
                w.report.index = w.index;
                w.report.outcome = device_outcome::failed;
                w.report.messages = {"cannot start a worker process: " + reason};
                w.reported = true;
                w.reaped = true;
                ++next;
                continue;
            }
            ++next;
            w.started = true;
            ++pool.running;
            readers.emplace_back([&w, &pool, &view] { read_worker(w, pool, view); });
        }
        // A worker that has not ended itself after the third interrupt is
        // ended: its device is left as it is.
        if (abandon_at != clock_type::time_point {} && clock_type::now() >= abandon_at) {
            for (worker_state& w : workers) {
                if (w.started && !w.reaped && !w.ended) {
                    w.ended = true;
                    platform_process_kill(w.process);
                }
            }
        }
        if (pool.running == 0 && (next == workers.size() || interrupts > 0))
            break;
        pool.changed.wait_for(hold, watch_interval);
    }
    hold.unlock();
    for (std::thread& t : readers)
        t.join();

    std::vector<device_report> reports;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        worker_state& w = workers[i];
        if (!w.started && !w.reported) {
            // Never begun: stopped before anything was sent to it.
            w.report.index = jobs[i].request.index;
            w.report.outcome = device_outcome::interrupted_before_flash;
            view.finish(w.report.index, w.report.outcome);
        }
        if (!region.known && w.region.known)
            region = w.region;
        reports.push_back(w.report);
    }
    return reports;
}
