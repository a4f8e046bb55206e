// Whether the host may still send the device a request, after interrupts.
//
// Before the flash (binding, identification, image checks, echo test) an
// interrupt stops the run at once: nothing on the device has changed. During
// the flash (update init to the end of verification, then update exit and
// finalize) a device stopped half-way is left without firmware, so the first
// interrupt lets the update go on to its end; a second one stops it at the
// next request, leaving the device in update mode, which a new run finishes.
//
// One update per process (a worker per device for several), so the state is
// the process's, like the interrupt count it reads.
#pragma once

#include <cstdint>

enum class gate_stop {
    none,
    before_flash, // nothing was written
    in_flash,     // the device is left in update mode
};

enum class gate_event {
    finishing,            // first interrupt during the flash: the update goes on
    stopped_before_flash, // a request or the flash was refused
    stopped_in_flash,
};

// What the user is told of an event, after the program's name.
[[nodiscard]] const char* gate_event_text(gate_event event);

// Told once of each event, at the request boundary where it happens. Null
// for none.
void gate_set_listener(void (*listener)(gate_event event));

// Update init is next. False, and the run stopped, when an interrupt came.
[[nodiscard]] bool gate_begin_flash();
// The closing commands have been sent, or the flash failed.
void gate_end_flash();

// Around every driver request. False: it must not be sent, the run stopped.
[[nodiscard]] bool gate_request_begin();
void gate_request_end();

[[nodiscard]] gate_stop gate_stopped();

// For a watcher in another thread: requests completed so far, and whether
// one is under way now.
[[nodiscard]] std::uint64_t gate_requests_done();
[[nodiscard]] bool gate_in_request();

// Back to the start, for another run in the same process (tests).
void gate_reset();
