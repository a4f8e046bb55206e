// What a worker process tells its pool, one JSON object a line, each named
// by its "event": both ends of the wire in one place.
//
//   {"event":"pass","pass":"programming","total":81920}
//   {"event":"done","done":4096}          bytes of the pass so far
//   {"event":"alive","requests":1234,"flash":false,"verified":false}
//                                         it lives; whether it is in the flash, or past a verified update
//   {"event":"result","result":{...},"status_text":"..."}
#pragma once

#include <cstdint>
#include <string>

#include "session/session.h"

enum class wire_kind { pass, done, alive, result };

struct wire_event {
    wire_kind kind = wire_kind::alive;
    std::string pass;
    std::int64_t total = 0;
    std::int64_t done = 0;
    std::uint64_t requests = 0;
    bool in_flash = false;
    bool verified = false;
    session_result result;
    // The driver's text for the result's status, asked in the worker, whose
    // driver gave the status.
    std::string status_text;
};

// Each one line, with its line end.
[[nodiscard]] std::string wire_pass(const char* pass, std::int64_t total);
[[nodiscard]] std::string wire_done(std::int64_t done);
[[nodiscard]] std::string wire_alive(std::uint64_t requests, bool in_flash, bool verified);
[[nodiscard]] std::string wire_result(const session_result& result, const std::string& status_text);

// One line (without its line end) back into its event; false for anything
// that is not one.
[[nodiscard]] bool wire_decode(const std::string& line, wire_event& event);
