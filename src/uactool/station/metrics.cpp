#include "uactool/station/metrics.h"

#include <cstdio>

namespace {

// A label's value: backslash, quote and line end escaped.
[[nodiscard]] std::string label(const std::string& value)
{
    std::string out;
    for (const char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

[[nodiscard]] std::string number(double v)
{
    std::array<char, 48> text {};
    (void)std::snprintf(text.data(), text.size(), "%.15g", v);
    return text.data();
}

} // namespace

void station_metrics::observe(std::int64_t duration_ms)
{
    const double seconds = static_cast<double>(duration_ms) / 1000.0;
    for (std::size_t i = 0; i < station_metrics_buckets.size(); ++i)
        buckets[i] += seconds <= station_metrics_buckets[i] ? 1 : 0;
    ++duration_count;
    duration_sum_s += seconds;
}

std::string station_metrics_text(const station_metrics& m)
{
    std::string t;
    t += "# HELP uactool_station_devices_total Device lines of this station run, by outcome.\n";
    t += "# TYPE uactool_station_devices_total counter\n";
    for (std::size_t i = 0; i < station_counted.size(); ++i)
        t += std::string("uactool_station_devices_total{outcome=\"") + outcome_text(station_counted[i]) + "\"} " +
             std::to_string(m.devices[i]) + "\n";
    t += "# HELP uactool_station_restarts_total Units back from their restart after finalize, by whether they run "
         "the image.\n";
    t += "# TYPE uactool_station_restarts_total counter\n";
    t += "uactool_station_restarts_total{running_image=\"true\"} " + std::to_string(m.restarts_running) + "\n";
    t += "uactool_station_restarts_total{running_image=\"false\"} " + std::to_string(m.restarts_not_running) + "\n";
    t += "# HELP uactool_station_in_progress Units taken whose line is not written yet.\n";
    t += "# TYPE uactool_station_in_progress gauge\n";
    t += "uactool_station_in_progress " + std::to_string(m.in_progress) + "\n";
    t += "# HELP uactool_station_device_duration_seconds The time of each device line's session.\n";
    t += "# TYPE uactool_station_device_duration_seconds histogram\n";
    for (std::size_t i = 0; i < station_metrics_buckets.size(); ++i)
        t += "uactool_station_device_duration_seconds_bucket{le=\"" + number(station_metrics_buckets[i]) + "\"} " +
             std::to_string(m.buckets[i]) + "\n";
    t += "uactool_station_device_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(m.duration_count) + "\n";
    t += "uactool_station_device_duration_seconds_sum " + number(m.duration_sum_s) + "\n";
    t += "uactool_station_device_duration_seconds_count " + std::to_string(m.duration_count) + "\n";
    t += "# HELP uactool_station_last_line_timestamp_seconds When the station wrote its last line.\n";
    t += "# TYPE uactool_station_last_line_timestamp_seconds gauge\n";
    t += "uactool_station_last_line_timestamp_seconds " + number(m.last_line_s) + "\n";
    t += "# HELP uactool_station_info The station, the tool's version and the image.\n";
    t += "# TYPE uactool_station_info gauge\n";
    t += "uactool_station_info{station=\"" + label(m.station) + "\",version=\"" + label(m.version) +
         "\",image_sha256=\"" + label(m.image_sha256) + "\"} 1\n";
    return t;
}
