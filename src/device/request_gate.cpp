#include "device/request_gate.h"

#include <atomic>

#include "platform/platform.h"

namespace {

void (*listener)(gate_event) = nullptr;
bool in_flash = false;
bool finishing_told = false;
gate_stop stopped = gate_stop::none;
std::atomic<std::uint64_t> requests_done {0};
std::atomic<bool> in_request {false};

void tell(gate_event event)
{
    if (listener != nullptr)
        listener(event);
}

void stop(gate_stop where)
{
    if (stopped != gate_stop::none)
        return;
    stopped = where;
    tell(where == gate_stop::in_flash ? gate_event::stopped_in_flash : gate_event::stopped_before_flash);
}

// Decides from the interrupts so far; false when the run is to stop.
[[nodiscard]] bool may_go_on()
{
    if (stopped != gate_stop::none)
        return false;
    const int interrupts = platform_interrupt_count();
    if (interrupts == 0)
        return true;
    if (!in_flash) {
        stop(gate_stop::before_flash);
        return false;
    }
    if (interrupts >= 2) {
        stop(gate_stop::in_flash);
        return false;
    }
    if (!finishing_told) {
        finishing_told = true;
        tell(gate_event::finishing);
    }
    return true;
}

} // namespace

const char* gate_event_text(gate_event event)
{
    switch (event) {
    case gate_event::finishing:
        return "interrupted: the update goes on to its end, so that the device keeps a firmware; "
               "interrupt again to stop at once and leave the device in update mode";
    case gate_event::stopped_before_flash: return "interrupted before the flash: nothing on the device was changed";
    case gate_event::stopped_in_flash:
        return "interrupted: the device is left in update mode; run the update again to finish it";
    }
    return "interrupted";
}

void gate_set_listener(void (*next)(gate_event event))
{
    listener = next;
}

bool gate_begin_flash()
{
    if (!may_go_on())
        return false;
    in_flash = true;
    return true;
}

void gate_end_flash()
{
    in_flash = false;
}

bool gate_request_begin()
{
    if (!may_go_on())
        return false;
    in_request.store(true);
    return true;
}

void gate_request_end()
{
    in_request.store(false);
    requests_done.fetch_add(1);
}

gate_stop gate_stopped()
{
    return stopped;
}

std::uint64_t gate_requests_done()
{
    return requests_done.load();
}

bool gate_in_request()
{
    return in_request.load();
}

void gate_reset()
{
    listener = nullptr;
    in_flash = false;
    finishing_told = false;
    stopped = gate_stop::none;
    requests_done.store(0);
    in_request.store(false);
}
