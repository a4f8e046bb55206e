/*
 * Runs a background thread that looks at the current driver request every 50 ms and reports one
 * that must be given up or has stalled. The verdict goes to the policy's on_end callback, on the
 * watcher's own thread. If the callback returns, watching goes on and the next look may report
 * again.
 */
#include "device/request_watch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "device/request_gate.h"

namespace {

// Fine enough for a time-out given in whole seconds.
constexpr auto look_interval = std::chrono::milliseconds(50);
constexpr auto exit_grace = std::chrono::seconds(3);

void watch(const request_watch_policy policy, const std::atomic<bool>& stop)
{
    gate_watch request;
    while (!stop.load()) {
        std::this_thread::sleep_for(look_interval);
        const std::int64_t age = request.look();
        const gate_abandon abandon = gate_abandon_now(age);
        if (abandon != gate_abandon::none && policy.on_end != nullptr)
            policy.on_end(abandon == gate_abandon::in_flash ? watch_verdict::abandoned_in_flash
                                                            : watch_verdict::abandoned_before_flash,
                          policy.context);
        // A stall_ms of 0 or less turns the stall check off.
        if (policy.stall_ms > 0 && age >= policy.stall_ms && policy.on_end != nullptr)
            policy.on_end(watch_verdict::stalled, policy.context);
    }
}

} // namespace

request_watcher::request_watcher(const request_watch_policy& policy)
    : thread_([this, policy] { watch(policy, stop_); })
{
}

request_watcher::~request_watcher()
{
    // The flag must be set before the join, or the loop would never end.
    stop_.store(true);
    thread_.join();
}

void end_process_now(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // std::exit runs exit handlers and static destructors, which may block; this thread then ends
    // the process after three seconds with the same status. The streams are flushed first because
    // _Exit need not do it.
    std::thread([status] {
        std::this_thread::sleep_for(exit_grace);
        std::_Exit(status);
    }).detach();
    std::exit(status);
}
