// What a worker process tells its pool, one JSON object a line, each named
// by its "event": both ends of the wire in one place.
//
//   {"event":"pass","pass":"programming","total":81920}
//   {"event":"done","done":4096}          bytes of the pass so far
//   {"event":"alive","flash":false,"verified":false,"step":"program"}
//                                         it lives; whether it is in the flash, or past a verified
//                                         update, and the step it is in
//   {"event":"notice","notice":"no_lock","busy":"none","detail":"..."}
//                                         what the session says beside its messages, as a code
//   {"event":"known","result":{...}}      what the session knows so far (with each alive): a
//                                         worker killed before its result still tells it
//   {"event":"result","result":{...}}     the session's result, the driver's text asked in the worker
#pragma once

#include <cstdint>
#include <string>

#include "session/session.h"

enum class wire_kind { pass, done, alive, notice, known, result };

struct wire_event {
    wire_kind kind = wire_kind::alive;
    std::string pass;
    std::int64_t total = 0;
    std::int64_t done = 0;
    bool in_flash = false;
    bool verified = false;
    step now = step::load;
    session_notice notice = session_notice::no_lock;
    session_busy busy = session_busy::none;
    std::string detail;
    session_result result;
};

// Each one line, with its line end.
[[nodiscard]] std::string wire_pass(const char* pass, std::int64_t total);
[[nodiscard]] std::string wire_done(std::int64_t done);
[[nodiscard]] std::string wire_alive(bool in_flash, bool verified, step now);
[[nodiscard]] std::string wire_notice(session_notice notice, session_busy busy, const std::string& detail);
[[nodiscard]] std::string wire_result(const session_result& result);
[[nodiscard]] std::string wire_known(const session_result& so_far);

// One line (without its line end) back into its event; false for anything
// that is not one.
[[nodiscard]] bool wire_decode(const std::string& line, wire_event& event);
