#include "session/request_watch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "device/request_gate.h"

namespace {

// Fine enough for a time-out given in whole seconds.
constexpr auto look_interval = std::chrono::milliseconds(50);
constexpr auto exit_grace = std::chrono::seconds(3);

} // namespace

void request_watcher::watch(const request_watch_policy& policy)
{
    gate_watch request;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        // Woken at once when the session is over.
        if (stopping_.wait_for(hold, look_interval, [this] { return stop_; }))
            return;
        const std::int64_t age = request.look();
        const gate_abandon abandon = gate_abandon_now(age);
        const bool stalled = policy.stall_ms > 0 && age >= policy.stall_ms;
        if ((abandon == gate_abandon::none && !stalled) || policy.on_end == nullptr)
            continue;
        // It ends the process: the session's thread is held by the driver.
        hold.unlock();
        policy.on_end(abandon == gate_abandon::in_flash       ? watch_verdict::abandoned_in_flash
                      : abandon == gate_abandon::before_flash ? watch_verdict::abandoned_before_flash
                      : abandon == gate_abandon::after_update ? watch_verdict::abandoned_after_update
                      : gate_verified()                       ? watch_verdict::stalled_after_update
                                                              : watch_verdict::stalled,
                      policy.context);
        hold.lock();
    }
}

// The new thread uses the other members at once, so thread_ must stay declared last.
request_watcher::request_watcher(const request_watch_policy& policy)
    : thread_([this, policy] { watch(policy); })
{
}

request_watcher::~request_watcher()
{
    {
        // Without the lock, the watcher could miss the wake-up between its test and its wait.
        const std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    stopping_.notify_all();
    thread_.join();
}

void end_process_now(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // Started before std::exit, which may block; _Exit runs no exit handlers, so they cannot hold
    // it.
    std::thread([status] {
        std::this_thread::sleep_for(exit_grace);
        std::_Exit(status);
    }).detach();
    std::exit(status);
}
