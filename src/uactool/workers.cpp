#include "uactool/workers.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "device/request_gate.h"
#include "platform/platform.h"
#include "uactool/worker_wire.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr auto advance_interval = std::chrono::milliseconds(100);
// A worker says it is alive this often while no request hangs.
constexpr auto heartbeat_interval = std::chrono::milliseconds(500);
constexpr auto watch_interval = std::chrono::milliseconds(100);

// The worker's progress thread and its heartbeat share stdout.
std::mutex send_lock;

void send(const std::string& line)
{
    const std::lock_guard<std::mutex> hold(send_lock);
    // A parent that is gone is not the device's business: the update goes on.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Each byte on stdin is an interrupt passed on by the parent; its end means
// the parent is gone, and the device is finished all the same.
void take_interrupts_from_parent()
{
    for (;;) {
        const int c = std::fgetc(stdin);
        if (c == EOF)
            return;
        platform_interrupt_raise();
    }
}

struct worker_state {
    std::uint32_t index = 0;
    platform_process process;
    bool started = false;
    bool reaped = false;
    bool stalled = false;
    clock_type::time_point heard {};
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
    case wire_kind::alive: return;
    case wire_kind::report:
        if (event.report.index != w.index)
            return;
        w.report = event.report;
        w.region = event.region;
        w.reported = true;
        return;
    }
}

void read_worker(worker_state& w, worker_pool& pool, const worker_limits& limits, progress_view& view)
{
    std::string pending;
    std::array<char, 4096> block {};
    for (;;) {
        const std::size_t n = platform_process_read(w.process, block.data(), block.size());
        if (n == 0)
            break;
        pending.append(block.data(), n);
        const std::lock_guard<std::mutex> hold(pool.lock);
        w.heard = clock_type::now();
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            take_line(w, pending.substr(0, end), view);
            pending.erase(0, end + 1);
        }
    }
    // Reaped under the lock, so that a stalled worker is never killed by an
    // id the system may have given to another process.
    std::unique_lock<std::mutex> hold(pool.lock);
    const int status = platform_process_wait(w.process);
    w.reaped = true;
    if (w.stalled) {
        w.report = {};
        w.report.index = w.index;
        w.report.outcome = device_outcome::failed;
        w.report.messages = {"the device did not answer for " + std::to_string(limits.stall_seconds) +
                                 " s; its worker was ended",
                             "the device may be left in update mode: a new run finishes it"};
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

[[nodiscard]] std::vector<std::string> worker_arguments(tool_command command, const std::string& image_path,
                                                        bool reinstall, std::uint32_t index)
{
    const char* verb = command == tool_command::update ? "update" : command == tool_command::check ? "check" : "list";
    std::vector<std::string> arguments = {verb, "--device", std::to_string(index), worker_option};
    if (reinstall)
        arguments.emplace_back("--reinstall");
    // Last, after "--": a file name may begin with a dash.
    if (command != tool_command::list)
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
        std::fputs("uactool: interrupted again: every device stops at its next request\n", stderr);
}

} // namespace

bool worker_environment_set()
{
    const char* value = std::getenv(worker_environment);
    return value != nullptr && std::string(value) == "1";
}

int run_worker(const job_request& request, const std::string& image_path)
{
    std::thread(take_interrupts_from_parent).detach();
    device_report report;
    report.index = request.index;
    image_region region;
    std::string reason;
    std::FILE* image = request.command == tool_command::list ? nullptr : open_image_path(image_path, reason);
    if (request.command != tool_command::list && image == nullptr) {
        report.outcome = device_outcome::rejected;
        report.messages = {"cannot open the image " + image_path + ": " + reason};
    } else if (load_driver(report) != 0) {
        report.outcome = device_outcome::missing;
    } else {
        // Silent only while one request hangs: that is what the parent's
        // stall time-out measures.
        std::atomic<bool> job_done {false};
        std::thread heartbeat([&job_done] {
            std::uint64_t seen = gate_requests_done();
            while (!job_done.load()) {
                std::this_thread::sleep_for(heartbeat_interval);
                const std::uint64_t now = gate_requests_done();
                if (!gate_in_request() || now != seen)
                    send(wire_alive(now));
                seen = now;
            }
        });
        auto last = clock_type::now();
        std::int64_t done = 0;
        job_progress progress;
        progress.begin = [&](const char* pass, std::int64_t total) {
            done = 0;
            send(wire_pass(pass, total));
        };
        progress.advance = [&](std::int64_t bytes) {
            done += bytes;
            const auto now = clock_type::now();
            if (now - last >= advance_interval) {
                last = now;
                send(wire_done(done));
            }
        };
        report = run_device_job(request, image, region, progress);
        job_done.store(true);
        heartbeat.join();
    }
    if (image != nullptr)
        std::fclose(image);
    send(wire_report(report, region));
    return 0;
}

std::vector<device_report> run_workers(tool_command command, const std::string& image_path, bool reinstall,
                                       const std::vector<std::uint32_t>& indices, const worker_limits& limits,
                                       image_region& region, progress_view& view)
{
    std::vector<worker_state> workers(indices.size());
    worker_pool pool;
    platform_set_environment(worker_environment, "1");
    std::vector<std::thread> readers;
    std::size_t next = 0;
    int passed_on = 0;
    const auto stall = std::chrono::seconds(limits.stall_seconds);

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
        }
        // After an interrupt nothing new is begun.
        while (interrupts == 0 && next < workers.size() && pool.running < limits.jobs) {
            worker_state& w = workers[next];
            w.index = indices[next];
            ++next;
            std::string reason;
            if (!platform_spawn_self(worker_arguments(command, image_path, reinstall, w.index), w.process, reason)) {
                w.report.index = w.index;
                w.report.outcome = device_outcome::failed;
                w.report.messages = {"cannot start a worker process: " + reason};
                w.reported = true;
                w.reaped = true;
                continue;
            }
            w.started = true;
            w.heard = clock_type::now();
            ++pool.running;
            readers.emplace_back([&w, &pool, &limits, &view] { read_worker(w, pool, limits, view); });
        }
        const auto now = clock_type::now();
        for (worker_state& w : workers) {
            if (w.started && !w.reaped && !w.stalled && now - w.heard > stall) {
                w.stalled = true;
                platform_process_kill(w.process);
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
            w.report.index = indices[i];
            w.report.outcome = device_outcome::interrupted_before_flash;
            view.finish(w.report.index, w.report.outcome);
        }
        if (!region.known && w.region.known)
            region = w.region;
        reports.push_back(w.report);
    }
    return reports;
}
