/*
 * Writes worker events as single JSON lines and reads them back. The writers build an object and
 * line_of ends it; wire_decode parses a line, chooses the kind by its "event" word and passes a
 * report on to decode. Outcomes and steps travel as words looked up in the same tables at both
 * ends, so encode and decode have to change together. A required key that is missing or of the
 * wrong type fails the line, while an optional one is left unset.
 */
#include "uactool/worker_wire.h"

#include <nlohmann/json.hpp>

#include "uactool/report_json.h"

namespace {

using json = nlohmann::ordered_json;

[[nodiscard]] std::string line_of(const json& event)
{
    // Newlines inside strings are escaped by the dump, so the one added here is the only raw one
    // and the reader can split at it.
    return json_text(event, -1) + "\n";
}

[[nodiscard]] bool strings_of(const json& value, std::vector<std::string>& out)
{
    if (!value.is_array())
        return false;
    for (const auto& item : value) {
        if (!item.is_string())
            return false;
        // Items are appended, and those before a bad one stay in out, so the caller has to start
        // with an empty vector.
        out.push_back(item.get<std::string>());
    }
    return true;
}

[[nodiscard]] json encode(const device_report& r)
{
    json out = {
        {"index", r.index},
        {"identity", r.identity},
        {"identified", r.identified},
        {"product", r.product},
        {"firmware", r.firmware},
        {"outcome", outcome_of(r.outcome).wire},
        {"messages", r.messages},
        {"status_texts", r.status_texts},
    };
    // Absent keys carry meaning here: decode sets has_step, has_status and has_address by whether
    // it finds them.
    add_failure_fields(out, r);
    return out;
}

// The type is checked before get, which would throw on a mismatch. On false, into keeps its value,
// so a default set by the caller stands.
template <typename T>
[[nodiscard]] bool take(const json& object, const char* key, T& into)
{
    const auto found = object.find(key);
    if (found == object.end())
        return false;
    // bool has to come first, because it also counts as an unsigned type and would otherwise be
    // tested as a number.
    if constexpr (std::is_same_v<T, bool>) {
        if (!found->is_boolean())
            return false;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!found->is_string())
            return false;
    } else if constexpr (std::is_unsigned_v<T>) {
        // The parser stores an integer without a minus sign as unsigned, so 5 passes and -1 is
        // refused.
        if (!found->is_number_unsigned())
            return false;
    } else {
        if (!found->is_number_integer())
            return false;
    }
    into = found->get<T>();
    return true;
}

[[nodiscard]] bool decode(const json& wire, device_report& r)
{
    if (!wire.is_object())
        return false;
    std::string outcome;
    // Fields are filled as they are read, so r may be half changed when this returns false.
    if (!take(wire, "index", r.index) || !take(wire, "identified", r.identified) ||
        !take(wire, "product", r.product) || !take(wire, "firmware", r.firmware) || !take(wire, "outcome", outcome))
        return false;
    bool known = false;
    for (const outcome_row& row : outcome_table) {
        if (outcome == row.wire) {
            r.outcome = row.outcome;
            known = true;
        }
    }
    const auto messages = wire.find("messages");
    const auto status_texts = wire.find("status_texts");
    if (!known || messages == wire.end() || status_texts == wire.end() || !strings_of(*messages, r.messages) ||
        !strings_of(*status_texts, r.status_texts))
        return false;
    std::string word;
    if (take(wire, "step", word)) {
        // Relies on the steps being numbered from 0 to step_last without gaps. An unknown word
        // just leaves has_step unset, whereas an unknown outcome refuses the report.
        for (std::uint8_t s = 0; s <= static_cast<std::uint8_t>(step_last); ++s) {
            if (word == step_word(static_cast<step>(s))) {
                r.has_step = true;
                r.where = static_cast<step>(s);
            }
        }
    }
    (void)take(wire, "identity", r.identity);
    r.has_status = take(wire, "status", r.status);
    if (r.has_status)
        (void)take(wire, "status_text", r.status_text);
    r.has_address = take(wire, "address", r.address);
    return true;
}

} // namespace

std::string wire_pass(const char* pass, std::int64_t total)
{
    return line_of({{"event", "pass"}, {"pass", pass}, {"total", total}});
}

std::string wire_done(std::int64_t done)
{
    return line_of({{"event", "done"}, {"done", done}});
}

std::string wire_alive(std::uint64_t requests, bool in_flash)
{
    return line_of({{"event", "alive"}, {"requests", requests}, {"flash", in_flash}});
}

std::string wire_report(const device_report& report, const image_region& region)
{
    json event = {{"event", "report"}, {"report", encode(report)}, {"region", nullptr}};
    if (region.known)
        event["region"] = {{"code_offset", region.code_offset}, {"code_end_offset", region.code_end_offset}};
    return line_of(event);
}

bool wire_decode(const std::string& line, wire_event& event)
{
    // With exceptions turned off, text that is not JSON gives a discarded value, which fails the
    // is_object test below.
    const json in = json::parse(line, nullptr, false);
    std::string kind;
    if (!in.is_object() || !take(in, "event", kind))
        return false;
    if (kind == "pass") {
        event.kind = wire_kind::pass;
        return take(in, "pass", event.pass) && take(in, "total", event.total);
    }
    if (kind == "done") {
        event.kind = wire_kind::done;
        return take(in, "done", event.done);
    }
    if (kind == "alive") {
        event.kind = wire_kind::alive;
        // Cleared first, so that a line without "flash" does not keep the value of an event used
        // before.
        event.in_flash = false;
        (void)take(in, "flash", event.in_flash);
        return take(in, "requests", event.requests);
    }
    if (kind != "report")
        return false;
    event.kind = wire_kind::report;
    // decode appends to the lists and never clears has_step, so a reused event would mix two
    // reports without this reset.
    event.report = {};
    const auto report = in.find("report");
    if (report == in.end() || !decode(*report, event.report))
        return false;
    event.region = {};
    const auto region = in.find("region");
    if (region != in.end() && region->is_object()) {
        std::int32_t start = 0;
        std::int32_t end = 0;
        // Both offsets or neither: a null or incomplete region stays unknown, and the report still
        // counts.
        if (take(*region, "code_offset", start) && take(*region, "code_end_offset", end))
            event.region = {true, start, end};
    }
    return true;
}
