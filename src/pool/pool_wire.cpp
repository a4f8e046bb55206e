#include "pool/pool_wire.h"

#include <array>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/hex.h"

namespace {

using json = nlohmann::ordered_json;

// The compact dump escapes line breaks inside strings, so the newline added here is the only one
// and a reader can split on it.
[[nodiscard]] std::string line_of(const json& event)
{
    // Device and driver texts are bytes: what is not UTF-8 travels as U+FFFD.
    return event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

constexpr const auto& outcome_words = session_outcome_words;
constexpr std::array<const char*, 4> ender_words = {"none", "stall", "interrupt", "pool"};
static_assert(static_cast<std::size_t>(session_ender::pool) + 1 == ender_words.size(), "a word for every ender");

// The word's place in a table, or false.
template <std::size_t n>
[[nodiscard]] bool index_of(const std::array<const char*, n>& words, const std::string& word, std::size_t& at)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (word == words[i]) {
            at = i;
            return true;
        }
    }
    return false;
}

// The enum whose word it is.
template <typename code, std::size_t n>
[[nodiscard]] bool word_of(const std::array<const char*, n>& words, const std::string& word, code& into)
{
    std::size_t at = 0;
    if (!index_of(words, word, at))
        return false;
    into = static_cast<code>(at);
    return true;
}

[[nodiscard]] bool step_of(const std::string& word, step& into)
{
    for (std::uint8_t s = 0; s <= static_cast<std::uint8_t>(step_last); ++s) {
        if (word == step_word(static_cast<step>(s))) {
            into = static_cast<step>(s);
            return true;
        }
    }
    return false;
}

// Reads one key only if its JSON type suits T, checked first because get would throw on a wrong
// type. A missing or mistyped key returns false and leaves the target untouched, so callers can
// keep a default.
template <typename T>
[[nodiscard]] bool take(const json& object, const char* key, T& into)
{
    const auto found = object.find(key);
    if (found == object.end())
        return false;
    if constexpr (std::is_same_v<T, bool>) {
        if (!found->is_boolean())
            return false;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!found->is_string())
            return false;
    } else if constexpr (std::is_unsigned_v<T>) {
        if (!found->is_number_unsigned())
            return false;
    } else {
        // The library counts unsigned numbers as integers too, so signed fields accept both; the
        // unsigned branch above refuses negatives.
        if (!found->is_number_integer())
            return false;
    }
    into = found->get<T>();
    return true;
}

// Appends, so the list must be empty beforehand; wire_decode sees to that by resetting the result.
[[nodiscard]] bool strings_of(const json& object, const char* key, std::vector<std::string>& out)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array())
        return false;
    for (const auto& item : *found) {
        if (!item.is_string())
            return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

[[nodiscard]] json encode(const session_result& r)
{
    json out = {
        {"outcome", outcome_words[static_cast<std::size_t>(r.outcome)]},
        {"updater_result", r.updater_result},
        {"identified", r.identified},
        {"product_string", hex_text(r.identification.product_string)},
        {"time_stamp", hex_text(r.identification.time_stamp)},
        {"record", hex_text(r.record)},
        {"region", nullptr},
        {"image_stamp", r.image_stamp},
        {"image_length", r.image_length},
        {"reason", session_reason_word(r.reason)},
        {"reason_detail", r.reason_detail},
        {"busy", session_busy_words[static_cast<std::size_t>(r.busy)]},
        {"ended_by", ender_words[static_cast<std::size_t>(r.ended_by)]},
        {"stall_seconds", r.stall_seconds},
        {"maybe_in_update_mode", r.maybe_in_update_mode},
        {"requests", r.requests},
        {"started_unix_ms", r.started_unix_ms},
        {"duration_ms", r.duration_ms},
        {"messages", r.messages},
        {"status_texts", r.status_texts},
    };
    if (r.region.known)
        out["region"] = {{"code_offset", r.region.code_offset}, {"code_end_offset", r.region.code_end_offset}};
    if (r.failure) {
        const session_failure& f = *r.failure;
        out["failure"] = {{"step", step_word(f.where)}, {"status_text", f.status_text}, {"text_told", f.text_told}};
        if (f.has_status)
            out["failure"]["status"] = f.status;
        if (f.has_address)
            out["failure"]["address"] = f.address;
    }
    return out;
}

[[nodiscard]] bool decode(const json& wire, session_result& r)
{
    std::string outcome;
    std::string product;
    std::string time_stamp;
    std::string record;
    std::string reason;
    std::string ender;
    if (!wire.is_object() || !take(wire, "outcome", outcome) || !take(wire, "updater_result", r.updater_result) ||
        !take(wire, "identified", r.identified) || !take(wire, "product_string", product) ||
        !take(wire, "time_stamp", time_stamp) || !take(wire, "record", record) ||
        !take(wire, "image_stamp", r.image_stamp) || !take(wire, "image_length", r.image_length) ||
        !take(wire, "reason", reason) || !take(wire, "reason_detail", r.reason_detail) ||
        !take(wire, "ended_by", ender) || !take(wire, "stall_seconds", r.stall_seconds) ||
        !take(wire, "maybe_in_update_mode", r.maybe_in_update_mode) || !take(wire, "requests", r.requests) ||
        !take(wire, "started_unix_ms", r.started_unix_ms) || !take(wire, "duration_ms", r.duration_ms) ||
        !strings_of(wire, "messages", r.messages) || !strings_of(wire, "status_texts", r.status_texts))
        return false;
    std::size_t at = 0;
    if (!index_of(outcome_words, outcome, at))
        return false;
    r.outcome = static_cast<session_outcome>(at);
    if (!index_of(ender_words, ender, at))
        return false;
    r.ended_by = static_cast<session_ender>(at);
    if (!session_reason_of(reason, r.reason))
        return false;
    // Absent from a worker of another build: no lock refusal known.
    std::string busy = "none";
    (void)take(wire, "busy", busy);
    if (!word_of(session_busy_words, busy, r.busy))
        return false;
    r.record.resize(record.size() / 2);
    if (!hex_bytes(product, r.identification.product_string) || !hex_bytes(time_stamp, r.identification.time_stamp) ||
        !hex_bytes(record, r.record))
        return false;
    // The text always ends, whatever the line said.
    r.identification.product_string.back() = 0;
    const auto region = wire.find("region");
    if (region != wire.end() && region->is_object()) {
        std::int32_t start = 0;
        std::int32_t end = 0;
        if (take(*region, "code_offset", start) && take(*region, "code_end_offset", end))
            r.region = {{start, end}, true};
    }
    const auto failure = wire.find("failure");
    if (failure == wire.end())
        return true;
    std::string word;
    session_failure f;
    if (!failure->is_object() || !take(*failure, "step", word) || !take(*failure, "status_text", f.status_text) ||
        !take(*failure, "text_told", f.text_told))
        return false;
    const bool known = step_of(word, f.where);
    f.has_status = take(*failure, "status", f.status);
    f.has_address = take(*failure, "address", f.address);
    r.failure = std::move(f);
    return known;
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

std::string wire_alive(bool in_flash, bool verified, step now)
{
    return line_of({{"event", "alive"}, {"flash", in_flash}, {"verified", verified}, {"step", step_word(now)}});
}

std::string wire_notice(session_notice notice, session_busy busy, const std::string& detail)
{
    return line_of({{"event", "notice"},
                    {"notice", session_notice_words[static_cast<std::size_t>(notice)]},
                    {"busy", session_busy_words[static_cast<std::size_t>(busy)]},
                    {"detail", detail}});
}

std::string wire_result(const session_result& result)
{
    return line_of({{"event", "result"}, {"result", encode(result)}});
}

std::string wire_known(const session_result& so_far)
{
    return line_of({{"event", "known"}, {"result", encode(so_far)}});
}

bool wire_decode(const std::string& line, wire_event& event)
{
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
        event.in_flash = false;
        event.verified = false;
        std::string word;
        return take(in, "flash", event.in_flash) && take(in, "verified", event.verified) &&
               take(in, "step", word) && step_of(word, event.now);
    }
    if (kind == "notice") {
        event.kind = wire_kind::notice;
        std::string notice;
        std::string busy;
        return take(in, "notice", notice) && word_of(session_notice_words, notice, event.notice) &&
               take(in, "busy", busy) && word_of(session_busy_words, busy, event.busy) &&
               take(in, "detail", event.detail);
    }
    if (kind != "result" && kind != "known")
        return false;
    event.kind = kind == "result" ? wire_kind::result : wire_kind::known;
    event.result = {};
    const auto result = in.find("result");
    return result != in.end() && decode(*result, event.result);
}
