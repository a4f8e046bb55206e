// What a worker process tells the tool, one JSON object a line, each named
// by its "event": both ends of the wire in one place.
//
//   {"event":"pass","pass":"programming","total":81920}
//   {"event":"done","done":4096}          bytes of the pass so far
//   {"event":"alive","requests":1234,"flash":false}   it lives; whether it is in the flash
//   {"event":"report","report":{...},"region":{...} or null}
#pragma once

#include <cstdint>
#include <string>

#include "uactool/device_job.h"

enum class wire_kind { pass, done, alive, report };

struct wire_event {
    wire_kind kind = wire_kind::alive;
    std::string pass;
    std::int64_t total = 0;
    std::int64_t done = 0;
    std::uint64_t requests = 0;
    bool in_flash = false;
    device_report report;
    image_region region;
};

// Each one line, with its line end.
[[nodiscard]] std::string wire_pass(const char* pass, std::int64_t total);
[[nodiscard]] std::string wire_done(std::int64_t done);
[[nodiscard]] std::string wire_alive(std::uint64_t requests, bool in_flash);
[[nodiscard]] std::string wire_report(const device_report& report, const image_region& region);

// One line (without its line end) back into its event; false for anything
// that is not one.
[[nodiscard]] bool wire_decode(const std::string& line, wire_event& event);
