// --metrics FILE: the station's numbers in Prometheus's text format, for
// node_exporter's textfile collector, the whole file written anew after
// each line (a reader sees one state or the next, never a part).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "uactool/views/outcomes.h"

// The histogram's upper bounds in seconds (and +Inf).
inline constexpr std::array<double, 9> station_metrics_buckets = {1, 2, 5, 10, 20, 30, 60, 120, 300};

struct station_metrics {
    std::string station;
    std::string version;
    std::string image_sha256;
    std::array<std::size_t, station_counted.size()> devices {};
    std::size_t restarts_running = 0;
    std::size_t restarts_not_running = 0;
    std::size_t in_progress = 0;
    std::array<std::int64_t, station_metrics_buckets.size()> buckets {}; // cumulative
    std::int64_t duration_count = 0;
    double duration_sum_s = 0;
    double last_line_s = 0; // unix seconds

    // A device line's time, into the histogram.
    void observe(std::int64_t duration_ms);
};

[[nodiscard]] std::string station_metrics_text(const station_metrics& m);
