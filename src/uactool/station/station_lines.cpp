#include "uactool/station/station_lines.h"

#include <cstdio>
#include <random>

#include "platform/platform.h"
#include "uactool/views/device_record.h"
#include "uactool/views/failure_text.h"
#include "uactool/views/json_view.h"
#include "version.h"

using json = nlohmann::ordered_json;

json station_start_line(const std::string& image, const session_image_facts& facts, std::int64_t now_ms)
{
    json start = {{"event", "start"},
                  {"time", utc_text(now_ms)},
                  {"tool_version", UACFLASH_VERSION},
                  {"image", image},
                  {"image_size", facts.size},
                  {"image_sha256", facts.sha256},
                  {"region",
                   {{"code_offset", facts.region.code_offset}, {"code_end_offset", facts.region.code_end_offset}}},
                  {"host", platform_host_name()}};
    if (!facts.stamp.empty())
        start["image_stamp"] = facts.stamp;
    return start;
}

json station_device_line(const session_result& r, outcome_word outcome, std::int64_t now_ms)
{
    json device = {{"event", "device"}, {"time", utc_text(now_ms)}};
    // The driver's index when the line was written: what names a device
    // whose record could not be read.
    device["index"] = r.index;
    device_record_fields(device_record_of(r), device);
    if (r.identified) {
        identification_fields(r, "firmware_before", device);
        // The commands' name for the same fact.
        device["firmware"] = result_firmware(r);
    }
    if (!r.image_stamp.empty())
        device["image_stamp"] = r.image_stamp;
    device["outcome"] = outcome_text(outcome);
    // The commands' name for the same word.
    device["result"] = outcome_text(outcome);
    // Where an interrupted unit was left, as update --all --json says it.
    if (outcome == outcome_word::interrupted && outcome_of(r.outcome).interrupted != nullptr)
        device["interrupted"] = outcome_of(r.outcome).interrupted;
    if (r.reason != session_reason::none)
        device["reason"] = session_reason_word(r.reason);
    // What the human line names beside the reason: the lock's holder, the
    // call that hung, the driver's text for a card that plays.
    if (!r.reason_detail.empty())
        device["reason_detail"] = r.reason_detail;
    else if (outcome == outcome_word::in_use && r.failure && r.failure->has_status && !r.failure->status_text.empty())
        device["reason_detail"] = r.failure->status_text;
    if (station_verdict(outcome) == outcome_verdict::bad && outcome != outcome_word::interrupted) {
        // The words its FAIL line shows.
        const failure_text text = failure_text_of(r);
        if (!text.empty())
            device["error"] = text.error();
        if (r.failure) {
            device["step"] = step_word(r.failure->where);
            if (r.failure->has_status) {
                device["status"] = r.failure->status;
                device["status_text"] = r.failure->status_text;
            }
            if (r.failure->has_address)
                device["address"] = r.failure->address;
        }
    }
    device["duration_ms"] = r.duration_ms;
    device["requests"] = r.requests;
    return device;
}

json station_restarted_line(const session_result& r, bool running_image, std::int64_t now_ms)
{
    json line = {{"event", "restarted"}, {"time", utc_text(now_ms)}};
    device_record_fields(device_record_of(r), line);
    identification_fields(r, "firmware_after", line);
    line["running_image"] = running_image;
    line["duration_ms"] = r.duration_ms;
    line["requests"] = r.requests;
    return line;
}

json station_hook_line(std::uint64_t for_seq, bool started, int exit_status, bool timed_out, const std::string& reason,
                       std::int64_t now_ms)
{
    json line = {{"event", "hook"}, {"time", utc_text(now_ms)}, {"for_seq", for_seq}};
    line["exit_status"] = started && exit_status >= 0 ? json(exit_status) : json(nullptr);
    line["timed_out"] = timed_out;
    if (!started)
        line["error"] = "cannot start the hook: " + reason;
    return line;
}

json station_stop_line(const std::array<std::size_t, station_counted.size()>& counts, std::size_t not_running,
                       std::int64_t now_ms)
{
    json by_word = json::object();
    for (std::size_t i = 0; i < station_counted.size(); ++i)
        by_word[outcome_text(station_counted[i])] = counts[i];
    // Units that restarted into other firmware than the image's.
    by_word["not_running"] = not_running;
    return {{"event", "stop"}, {"time", utc_text(now_ms)}, {"counts", by_word}};
}

std::string station_run_id()
{
    std::random_device source;
    std::string id;
    for (int i = 0; i < 4; ++i) {
        std::array<char, 9> word {};
        (void)std::snprintf(word.data(), word.size(), "%08x", static_cast<unsigned>(source()));
        id += word.data();
    }
    return id;
}

json station_stamped(const json& line, const station_identity& identity, std::uint64_t seq)
{
    json out = {{"event", line.at("event")},
                {"time", line.at("time")},
                {"station", identity.station},
                {"run", identity.run},
                {"seq", seq},
                {"tool_version", UACFLASH_VERSION},
                {"image_sha256", identity.image_sha256}};
    if (!identity.tags.empty()) {
        json tags = json::object();
        for (const auto& [key, value] : identity.tags)
            tags[key] = value;
        out["tags"] = tags;
    }
    for (const auto& [key, value] : line.items())
        if (!out.contains(key))
            out[key] = value;
    return out;
}
