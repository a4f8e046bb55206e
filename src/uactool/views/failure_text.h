// The tool's words for a device's result, joined in one place: the
// session's reasons, where it failed, the driver's texts, who holds a card
// in use. The human line, stderr's details, the JSON "error" and "notice",
// the station's lines and the load failure all render one failure_text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pool/session_pool.h"

// What the human view adds after a device whose record is not its own.
inline constexpr char indistinct_note[] =
    " (the tool could not tell which unit this was: its properties record is not its own)";

struct failure_text {
    // The session's own reason (none for none), the note that the device
    // may be left in update mode, then the failed step's messages.
    std::vector<std::string> words;
    // The driver's texts the line told, and the failure's own text when the
    // line did not tell it: each once.
    std::vector<std::string> told;
    std::string asked;
    // Where it failed: "step program, flash address 0x10040, driver status
    // 0xE0005103"; empty without a failure.
    std::string where;
    bool has_status = false;

    [[nodiscard]] bool empty() const { return words.empty() && told.empty() && asked.empty() && where.empty(); }
    // The words joined by "; ", then ": " and the texts the line told: the
    // JSON view's "error" and "notice", the station's "error".
    [[nodiscard]] std::string error() const;
    // The human line: the words, then in parentheses where it failed and
    // every driver text once, after the status: "fw program error (step
    // program, flash address 0x10040, driver status 0xE0005103: simulated
    // driver: injected fault)".
    [[nodiscard]] std::string line() const;
    // Where it failed with the text the line did not tell.
    [[nodiscard]] std::string context() const;
    // One line each for stderr: the words, then "driver: " and each text.
    [[nodiscard]] std::vector<std::string> details() const;
    // Why the driver cannot be used, after the load failed.
    [[nodiscard]] std::string unusable() const;
};

[[nodiscard]] failure_text failure_text_of(const session_result& result);

// Who holds the sound card of a device in use, as the driver says it.
[[nodiscard]] std::string result_holder(const session_result& result);
// The verdict of an image's checks that need no device, in words: "it
// passes ..." or "rejected: ...".
[[nodiscard]] std::string image_verdict_words(const session_image_facts& facts);
// A moment as UTC, ISO 8601 with milliseconds: "2027-01-02T15:22:33.123Z".
[[nodiscard]] std::string utc_text(std::int64_t unix_ms);
// The identification as UTF-8.
[[nodiscard]] std::string result_product(const session_result& result);
[[nodiscard]] std::string result_firmware(const session_result& result);
