#include "pool/pool_wire.h"

#include <array>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

[[nodiscard]] std::string line_of(const json& event)
{
    // Device and driver texts are bytes: what is not UTF-8 travels as U+FFFD.
    return event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

constexpr std::array<const char*, 10> outcome_words = {
    "listed", "ready", "current", "rejected", "updated", "failed", "missing", "interrupted_before_flash",
    "interrupted_in_flash", "in_use"};
static_assert(static_cast<std::size_t>(session_outcome::in_use) + 1 == outcome_words.size(),
              "a word for every outcome");

[[nodiscard]] std::string hex_of(const std::uint8_t* bytes, std::size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

[[nodiscard]] bool bytes_of(const std::string& hex, std::uint8_t* into, std::size_t size)
{
    if (hex.size() % 2 != 0 || hex.size() / 2 > size)
        return false;
    const auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        into[i / 2] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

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
        if (!found->is_number_integer())
            return false;
    }
    into = found->get<T>();
    return true;
}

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
        {"status_byte", r.status_byte},
        {"identified", r.identified},
        {"product_string", hex_of(r.identification.product_string.data(), r.identification.product_string.size())},
        {"time_stamp", hex_of(r.identification.time_stamp.data(), r.identification.time_stamp.size())},
        {"identity", hex_of(r.identity.data(), r.identity.size())},
        {"region", nullptr},
        {"messages", r.messages},
        {"status_texts", r.status_texts},
    };
    if (r.region.known)
        out["region"] = {{"code_offset", r.region.code_offset}, {"code_end_offset", r.region.code_end_offset}};
    if (r.has_step)
        out["step"] = step_word(r.where);
    if (r.has_status)
        out["status"] = r.status;
    if (r.has_address)
        out["address"] = r.address;
    return out;
}

[[nodiscard]] bool decode(const json& wire, session_result& r)
{
    std::string outcome;
    std::string product;
    std::string time_stamp;
    std::string identity;
    if (!wire.is_object() || !take(wire, "outcome", outcome) || !take(wire, "status_byte", r.status_byte) ||
        !take(wire, "identified", r.identified) || !take(wire, "product_string", product) ||
        !take(wire, "time_stamp", time_stamp) || !take(wire, "identity", identity) ||
        !strings_of(wire, "messages", r.messages) || !strings_of(wire, "status_texts", r.status_texts))
        return false;
    bool known = false;
    for (std::size_t i = 0; i < outcome_words.size(); ++i) {
        if (outcome == outcome_words[i]) {
            r.outcome = static_cast<session_outcome>(i);
            known = true;
        }
    }
    r.identity.resize(identity.size() / 2);
    if (!known || !bytes_of(product, r.identification.product_string.data(), r.identification.product_string.size()) ||
        !bytes_of(time_stamp, r.identification.time_stamp.data(), r.identification.time_stamp.size()) ||
        !bytes_of(identity, r.identity.data(), r.identity.size()))
        return false;
    // The text always ends, whatever the line said.
    r.identification.product_string.back() = 0;
    const auto region = wire.find("region");
    if (region != wire.end() && region->is_object()) {
        std::int32_t start = 0;
        std::int32_t end = 0;
        if (take(*region, "code_offset", start) && take(*region, "code_end_offset", end))
            r.region = {true, start, end};
    }
    std::string word;
    if (take(wire, "step", word)) {
        for (std::uint8_t s = 0; s <= static_cast<std::uint8_t>(step_last); ++s) {
            if (word == step_word(static_cast<step>(s))) {
                r.has_step = true;
                r.where = static_cast<step>(s);
            }
        }
    }
    r.has_status = take(wire, "status", r.status);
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

std::string wire_alive(std::uint64_t requests, bool in_flash, bool verified)
{
    return line_of({{"event", "alive"}, {"requests", requests}, {"flash", in_flash}, {"verified", verified}});
}

std::string wire_result(const session_result& result, const std::string& status_text)
{
    return line_of({{"event", "result"}, {"result", encode(result)}, {"status_text", status_text}});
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
        (void)take(in, "flash", event.in_flash);
        (void)take(in, "verified", event.verified);
        return take(in, "requests", event.requests);
    }
    if (kind != "result")
        return false;
    event.kind = wire_kind::result;
    event.result = {};
    event.status_text.clear();
    const auto result = in.find("result");
    if (result == in.end() || !decode(*result, event.result))
        return false;
    (void)take(in, "status_text", event.status_text);
    return true;
}
