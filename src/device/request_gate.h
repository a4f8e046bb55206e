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

#include "tell/tell.h"

enum class gate_stop {
    none,
    before_flash, // nothing was written
    in_flash,     // the device is left in update mode
};

// Each event (gate_event) is told once, on the line of the session whose
// request or flash meets it; a refusal marks that line interrupted.

// Update init is next. False, and the run stopped, when an interrupt came.
[[nodiscard]] bool gate_begin_flash(tell_line& line);
// The closing commands have been sent, or the flash failed.
void gate_end_flash();

// Around every driver request. False: it must not be sent, the run stopped.
[[nodiscard]] bool gate_request_begin(tell_line& line);
// sent: it reached the device (the library may refuse one it never sent).
void gate_request_end(bool sent = true);

[[nodiscard]] gate_stop gate_stopped();

// Around every other driver call (enumeration, the count, open, the
// properties record, close): never refused, but watched as a request is,
// since any of them may never return. name: the entry point's.
void gate_call_begin(const char* name);
void gate_call_end();
// The entry point of the call under way; null for a request or none.
[[nodiscard]] const char* gate_call_name();

// The update was verified: whatever hangs from here on, the device holds its
// new firmware.
void gate_update_verified();
[[nodiscard]] bool gate_verified();

// For a watcher in another thread: requests completed so far.
[[nodiscard]] std::uint64_t gate_requests_done();
[[nodiscard]] bool gate_in_flash();

// A watcher thread's view of the request under way: how long it has been
// waiting for its answer, counting only time this process ran. A jump of the
// clock between two looks (the process stopped, suspended or starved) counts
// as one look's worth, so that a stopped tool never takes its own pause for a
// device that does not answer.
class gate_watch {
public:
    // Called every few tens of milliseconds; the request's age in ms, 0 when
    // none is under way.
    [[nodiscard]] std::int64_t look();

private:
    std::uint64_t request_ = ~std::uint64_t {0};
    std::int64_t age_ms_ = 0;
    std::int64_t last_ms_ = -1;
};

// What a watcher must do now about a request that does not return.
enum class gate_abandon {
    none,
    before_flash, // an interrupt came and the request before the flash hangs
    in_flash,     // a third interrupt in the flash
    after_update, // an interrupt came and a call after a verified update hangs
};
// age_ms: what gate_watch gave. Before the flash, and after a verified
// update, a call that has waited this long after an interrupt is taken as
// hung.
inline constexpr std::int64_t gate_hung_ms = 1000;
[[nodiscard]] gate_abandon gate_abandon_now(std::int64_t age_ms);

// A session begins: what the last one left (in the flash, stopped, verified,
// the finishing notice told) is forgotten; the interrupt counts and the
// request counter are the process's and stay.
void gate_session_begin();
// Back to the start, for another run in the same process (tests).
void gate_reset();
