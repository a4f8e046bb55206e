// The station's log lines, as docs/station.md lists them: the start of a
// run, one line per device, the stop with the counts. JSON objects only;
// writing them is the log's.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pool/session_pool.h"
#include "uactool/views/outcomes.h"

[[nodiscard]] nlohmann::ordered_json station_start_line(const std::string& image, const session_image_facts& facts,
                                                        std::int64_t now_ms);
[[nodiscard]] nlohmann::ordered_json station_device_line(const session_result& result, outcome_word outcome,
                                                         std::int64_t now_ms);
// A unit back from its restart after finalize: what it runs now, and
// whether that is the image's stamp.
[[nodiscard]] nlohmann::ordered_json station_restarted_line(const session_result& identified, bool running_image,
                                                            std::int64_t now_ms);
// A hook's end: for which line, its exit status (null when a signal or the
// time-out ended it), whether it ran past its time-out, or why it did not
// start.
[[nodiscard]] nlohmann::ordered_json station_hook_line(std::uint64_t for_seq, bool started, int exit_status,
                                                       bool timed_out, const std::string& reason, std::int64_t now_ms);
// counts: per station_counted word.
[[nodiscard]] nlohmann::ordered_json station_stop_line(const std::array<std::size_t, station_counted.size()>& counts,
                                                       std::size_t not_running, std::int64_t now_ms);

// What makes every line of a run stand alone: the station, the run (a
// random 128-bit id), the tool's version, the image's hash and the tags.
struct station_identity {
    std::string station;
    std::string run;
    std::string image_sha256;
    std::vector<std::pair<std::string, std::string>> tags;
};
// A new run's id: 32 hex digits from the system's random source.
[[nodiscard]] std::string station_run_id();
// The line with its identity and its place in the run (seq: 1, 2, 3, ...),
// after its event and time.
[[nodiscard]] nlohmann::ordered_json station_stamped(const nlohmann::ordered_json& line,
                                                     const station_identity& identity, std::uint64_t seq);
