// How the layers tell the session that called them what happens, as it
// happens, and what failed. Every layer call is handed the session's line:
// its named messages, the driver's status texts for the debugger channel,
// progress and the request gate's notices go through it to the session's
// observer, and a step that fails leaves on it where and why (the step, the
// driver's status, the address), which its callers hand back up. The updater
// renders what is said as its fixed bytes; the tool as its human view and
// JSON.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/abi.h"
#include "tell/messages.h"

// The steps of a device's session, as the tool names them.
// busy: another program holds the device; changed: its index names another
// device than when the run began.
enum class step : std::uint8_t { load, open, identify, image, echo, init, erase, program, verify, finish, busy, changed };
inline constexpr step step_last = step::changed;

[[nodiscard]] constexpr const char* step_word(step s)
{
    constexpr std::array<const char*, 12> words = {"load",  "open",  "identify", "image",  "echo", "init",
                                                   "erase", "program", "verify", "finish", "busy", "changed"};
    return words[static_cast<std::size_t>(s)];
}

struct step_failure {
    step where = step::load;
    bool has_status = false;
    std::uint32_t status = 0; // the driver's status
    bool has_address = false;
    std::uint32_t address = 0;
};

// What the request gate says of interrupts, at the request where it happens.
enum class gate_event {
    finishing,            // first interrupt during the flash: the update goes on
    stopped_before_flash, // a request or the flash was refused
    stopped_in_flash,
};

// An observer: it only renders. Any member may be null.
struct teller {
    void* context;
    void (*message)(void* context, message id, std::va_list args);
    // A driver status text (possibly null) for the debugger channel, where
    // the updater has always shown one.
    void (*status_text)(void* context, const wide_char* text);
    void (*progress_begin)(void* context, const char* pass, std::int64_t total);
    // done: bytes since the pass began, a total, so that nobody sums.
    void (*progress_done)(void* context, std::int64_t done);
    void (*gate)(void* context, gate_event event);
};

// One session's line through the layers.
struct tell_line {
    const teller* to = nullptr; // null: nothing is said
    // The step that failed, as the layer that failed left it; its callers
    // add what they know of it (a pass its address), never change it.
    bool failed = false;
    step_failure failure;
    // The request gate refused a request: the run stopped there, nothing
    // failed, and nothing more is said or left as failed on this line.
    bool interrupted = false;
    // The driver's own text for this status was the last text told on the
    // line: whoever needs it takes it from there rather than asking again.
    bool status_text_told = false;
    std::uint32_t told_status = 0;
};

// ---- messages, with their values checked where they are told ----------------

// The values a message takes, in its format's order; a message not named
// here takes none. A call with other values does not compile.
template <message id>
struct message_values {
    using type = std::tuple<>;
};
template <>
struct message_values<message::build_stamp> {
    using type = std::tuple<const char*, const char*>; // date, time
};
template <>
struct message_values<message::current_product> {
    using type = std::tuple<const char*>;
};
template <>
struct message_values<message::old_compile> {
    using type = std::tuple<int, const char*>; // length, bytes
};
template <>
struct message_values<message::api_version> {
    using type = std::tuple<int, int>;
};
template <>
struct message_values<message::code_offset> {
    using type = std::tuple<unsigned>;
};
template <>
struct message_values<message::code_end_offset> {
    using type = std::tuple<unsigned>;
};
template <>
struct message_values<message::dump_address> {
    using type = std::tuple<unsigned>;
};
template <>
struct message_values<message::dump_byte> {
    using type = std::tuple<unsigned>;
};
template <>
struct message_values<message::dump_char> {
    using type = std::tuple<char>;
};
template <>
struct message_values<message::program_finish_err> {
    using type = std::tuple<int>;
};
template <>
struct message_values<message::verify_index> {
    using type = std::tuple<int>;
};
template <>
struct message_values<message::verify_err> {
    using type = std::tuple<int>;
};

// How many values a printf format takes ("%.*s" takes two).
[[nodiscard]] constexpr std::size_t format_values(const char* format)
{
    std::size_t n = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        if (*++p == '%')
            continue;
        for (; *p != '\0' && std::string_view("-+ #0123456789.*hlLqjzt").find(*p) != std::string_view::npos; ++p)
            n += *p == '*' ? 1 : 0;
        ++n;
    }
    return n;
}

// The line's end of it; call tell<id>(line, values...) instead.
void tell_values(tell_line& line, message id, ...);

template <message id, typename... Values>
    requires std::is_same_v<std::tuple<std::decay_t<Values>...>, typename message_values<id>::type>
void tell(tell_line& line, Values... values)
{
    static_assert(format_values(message_of(id).text) == sizeof...(Values), "the catalogue's format takes these");
    tell_values(line, id, values...);
}

void tell_status_text(tell_line& line, const wide_char* text);
void tell_progress_begin(tell_line& line, const char* pass, std::int64_t total);
void tell_progress_done(tell_line& line, std::int64_t done);
void tell_gate(tell_line& line, gate_event event);

// Leaves the failure on the line. A step may leave it twice as it fails
// (the command with its status, then its pass with the address): what the
// later one leaves out, the earlier one of the same step gave. An outer
// step's failure replaces an inner one's.
void tell_failure(tell_line& line, const step_failure& failure);
// A failed step with the driver's status, and with an address where it has one.
void tell_failed(tell_line& line, step where, std::uint32_t status);
void tell_failed_at(tell_line& line, step where, std::uint32_t address, bool has_status, std::uint32_t status);
// The gate refused a request.
void tell_interrupted(tell_line& line);
