#include "device/request_gate.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/platform.h"

namespace {

// Read by a watcher thread too.
std::atomic<bool> in_flash {false};
bool finishing_told = false;
std::atomic<gate_stop> stopped {gate_stop::none};
std::atomic<std::uint64_t> requests_done {0};
std::atomic<bool> in_request {false};
std::atomic<std::uint64_t> calls_done {0};
std::atomic<const char*> call_name {nullptr};
std::atomic<bool> verified {false};

[[nodiscard]] bool stop(tell_line& line, gate_stop where)
{
    // Only the first refusal records where the run stopped and tells the event; later ones just
    // mark their own line.
    if (stopped == gate_stop::none) {
        stopped = where;
        tell_gate(line,
                  where == gate_stop::in_flash ? gate_event::stopped_in_flash : gate_event::stopped_before_flash);
    }
    tell_interrupted(line);
    return false;
}

// Decides from the interrupts so far; false when the run is to stop.
[[nodiscard]] bool may_go_on(tell_line& line)
{
    if (stopped != gate_stop::none)
        return stop(line, stopped);
    const int interrupts = platform_interrupt_count();
    if (interrupts == 0)
        return true;
    if (!in_flash)
        return stop(line, gate_stop::before_flash);
    if (interrupts >= 2)
        return stop(line, gate_stop::in_flash);
    if (!finishing_told) {
        finishing_told = true;
        tell_gate(line, gate_event::finishing);
    }
    return true;
}

} // namespace

bool gate_begin_flash(tell_line& line)
{
    // Checked while in_flash is still false, so a single earlier interrupt is enough to refuse the
    // flash.
    if (!may_go_on(line))
        return false;
    in_flash.store(true);
    return true;
}

void gate_end_flash()
{
    in_flash.store(false);
}

bool gate_request_begin(tell_line& line)
{
    if (!may_go_on(line))
        return false;
    in_request.store(true);
    return true;
}

void gate_request_end(bool sent)
{
    in_request.store(false);
    if (sent)
        requests_done.fetch_add(1);
}

gate_stop gate_stopped()
{
    return stopped;
}

void gate_call_begin(const char* name)
{
    call_name.store(name);
}

void gate_call_end()
{
    call_name.store(nullptr);
    calls_done.fetch_add(1);
}

const char* gate_call_name()
{
    return call_name.load();
}

void gate_update_verified()
{
    verified.store(true);
}

bool gate_verified()
{
    return verified.load();
}

std::uint64_t gate_requests_done()
{
    return requests_done.load();
}

bool gate_in_flash()
{
    return in_flash.load();
}

std::int64_t gate_watch::look()
{
    // Longer than this between two looks, and the process was not running.
    constexpr std::int64_t largest_step_ms = 250;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    const std::int64_t step = last_ms_ < 0 ? 0 : std::min(now - last_ms_, largest_step_ms);
    last_ms_ = now;
    if (!in_request.load() && call_name.load() == nullptr) {
        request_ = ~std::uint64_t {0};
        age_ms_ = 0;
        return 0;
    }
    const std::uint64_t current = requests_done.load() + calls_done.load();
    if (current != request_) {
        request_ = current;
        age_ms_ = 0;
        return 0;
    }
    age_ms_ += step;
    return age_ms_;
}

gate_abandon gate_abandon_now(std::int64_t age_ms)
{
    if (age_ms <= 0)
        return gate_abandon::none;
    const int interrupts = platform_interrupt_count();
    if (in_flash.load() || stopped.load() == gate_stop::in_flash)
        return interrupts >= 3 ? gate_abandon::in_flash : gate_abandon::none;
    if (verified.load())
        return interrupts >= 1 && age_ms >= gate_hung_ms ? gate_abandon::after_update : gate_abandon::none;
    return interrupts >= 1 && age_ms >= gate_hung_ms ? gate_abandon::before_flash : gate_abandon::none;
}

void gate_session_begin()
{
    in_flash.store(false);
    finishing_told = false;
    stopped.store(gate_stop::none);
    verified.store(false);
}

void gate_reset()
{
    in_flash.store(false);
    finishing_told = false;
    stopped.store(gate_stop::none);
    requests_done.store(0);
    in_request.store(false);
    calls_done.store(0);
    call_name.store(nullptr);
    verified.store(false);
}
