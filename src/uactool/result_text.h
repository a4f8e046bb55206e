// The tool's words for a device's result: the session's reasons, the error
// line, where it failed, who holds a card in use. The human view, the JSON
// view and stderr all say a result through these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pool/session_pool.h"

// What the human view adds after a device whose record is not its own.
inline constexpr char indistinct_note[] =
    " (the tool could not tell which unit this was: its properties record is not its own)";

// The session's own reason in words (empty for none), then the note that it
// may be left in update mode, then the failed step's messages.
[[nodiscard]] std::vector<std::string> result_words(const session_result& result);
// The error line: those words joined by "; ", then ": " and the driver's
// texts the line told.
[[nodiscard]] std::string result_error(const session_result& result);
// Who holds the sound card of a device in use, as the driver says it.
[[nodiscard]] std::string result_holder(const session_result& result);
// Where the failure was, in words: "step program, address 0x10040, driver
// status 0x...: text"; empty when the layers told nothing more than the
// messages. The driver's text comes here only when the line did not tell it.
[[nodiscard]] std::string result_context(const session_result& result);
// The human view's failure line: the words joined by "; ", then in
// parentheses where it failed and every driver text, once, after the status:
// "fw program error (step program, flash address 0x10040, driver status
// 0xE0005103: simulated driver: injected fault)".
[[nodiscard]] std::string result_line(const session_result& result);
// The verdict of an image's checks that need no device, in words: "it
// passes ..." or "rejected: ...".
[[nodiscard]] std::string image_verdict_words(const session_image_facts& facts);
// A moment as UTC, ISO 8601 with milliseconds: "2027-01-02T15:22:33.123Z".
[[nodiscard]] std::string utc_text(std::int64_t unix_ms);
// The record's serial number and bus path, where the tool knows its layout.
struct result_names {
    std::string identity; // the record as hex; empty without one
    std::string serial;
    std::string bus_path;
};
[[nodiscard]] result_names result_names_of(const session_result& result);
// The identification as UTF-8.
[[nodiscard]] std::string result_product(const session_result& result);
[[nodiscard]] std::string result_firmware(const session_result& result);
