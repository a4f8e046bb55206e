// How the layers tell their front end what happens, as it happens: named
// messages, the driver's status texts for the debugger channel, progress,
// and each failed step with what the front end needs to say where and why
// (the step, the driver's status, the address, for the verification the
// chunk and both its versions). The updater renders them as its fixed
// bytes; the tool as its human view and JSON.
//
// One front end per process (the tool gives each device a process of its
// own), so the channel is the process's: set once, before any layer is
// called.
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
    // The verification's differing chunk: its 1-based index and both versions.
    std::int32_t chunk_index = 0;
    std::int32_t chunk_size = 0;
    std::array<std::uint8_t, 64> expected {};
    std::array<std::uint8_t, 64> actual {};
};

struct teller {
    void* context;
    void (*message)(void* context, message id, std::va_list args);
    // A driver status text (possibly null) for the debugger channel, where
    // the updater has always shown one.
    void (*status_text)(void* context, const wide_char* text);
    void (*progress_begin)(void* context, const char* pass, std::int64_t total);
    void (*progress_advance)(void* context, std::int64_t bytes);
    void (*failure)(void* context, const step_failure& failure);
};

// Null: nothing is told.
void tell_through(const teller* channel);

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

// The channel's end of it; call tell<id>(values...) instead.
void tell_values(message id, ...);

template <message id, typename... Values>
    requires std::is_same_v<std::tuple<std::decay_t<Values>...>, typename message_values<id>::type>
void tell(Values... values)
{
    static_assert(format_values(message_of(id).text) == sizeof...(Values), "the catalogue's format takes these");
    tell_values(id, values...);
}

void tell_status_text(const wide_char* text);
void tell_progress_begin(const char* pass, std::int64_t total);
void tell_progress_advance(std::int64_t bytes);
void tell_failure(const step_failure& failure);

// A failed step with the driver's status, and with an address where it has one.
void tell_failed(step where, std::uint32_t status);
void tell_failed_at(step where, std::uint32_t address, bool has_status, std::uint32_t status);
