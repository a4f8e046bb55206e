// One device's session as the tool reports it: the session's result with
// the device's text made safe for a terminal and a JSON document. Runs in
// the tool's process for one device, and in a worker process per device for
// --all.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "session/session.h"
#include "uactool/outcomes.h"

using tool_command = session_command;
using job_request = session_request;
using image_region = session_region;

struct device_report {
    std::uint32_t index = 0;
    // The driver's properties record, as hex; empty when it gives none.
    std::string identity;
    // Its serial number and bus path, where the tool knows its layout (the
    // project's Linux library, the simulator); empty otherwise.
    std::string serial;
    std::string bus_path;
    bool identified = false;
    std::string product;  // UTF-8, see device_text
    std::string firmware; // UTF-8
    device_outcome outcome = device_outcome::failed;
    // The failed step's messages, plain, and the driver's status texts as the
    // updater shows them on its debugger channel.
    std::vector<std::string> messages;
    std::vector<std::string> status_texts;
    // Where and why it failed, as far as the layers told.
    bool has_step = false;
    step where = step::load;
    bool has_status = false;
    std::uint32_t status = 0;
    std::string status_text;
    bool has_address = false;
    std::uint32_t address = 0;
    // --all: its properties record is not its own (equal to another's, or
    // none), so the tool cannot tell which unit this result is for.
    bool indistinct = false;
};

// What the human view adds after such a device's line.
inline constexpr char indistinct_note[] =
    " (the tool could not tell which unit this was: its properties record is not its own)";

// What the passes tell while they run, and the request gate's notices.
struct job_progress {
    std::function<void(const char* pass, std::int64_t total)> begin;
    std::function<void(std::int64_t bytes)> advance;
    void (*gate)(gate_event event) = nullptr;
};

// Binds the driver library. 0, or -1 with a report that says why: the
// library and the loader's reason, or the enumeration's status.
[[nodiscard]] int load_driver(device_report& report);

// A session's result as the tool reports it; status_text is the driver's
// text for its status.
[[nodiscard]] device_report report_of_result(std::uint32_t index, const session_result& result,
                                             const std::string& status_text);

// One device's whole session. request.image is open for check and update;
// region is set once a check found it. Messages of no device lock go to
// stderr.
[[nodiscard]] device_report run_device_job(const job_request& request, image_region& region,
                                           const job_progress& progress);

// The error line of a report: its messages joined by "; ", then ": " and the
// driver's status texts.
[[nodiscard]] std::string report_error(const device_report& report);
// Who holds the sound card of a device in use, as the driver says it.
[[nodiscard]] std::string report_holder(const device_report& report);
// Where the failure was, in words: "step program, address 0x10040, driver:
// ..."; empty when the layers told nothing more than the messages.
[[nodiscard]] std::string report_context(const device_report& report);
