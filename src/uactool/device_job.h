// One device's session, as every command runs it: open, identification,
// then the command's own steps, and close, all in one place. Runs in the
// tool's process for one device, and in a worker process per device for
// --all.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "report/tell.h"
#include "uactool/outcomes.h"

enum class tool_command { list, check, update };

struct device_report {
    std::uint32_t index = 0;
    // The driver's properties record, as hex; empty when it gives none.
    std::string identity;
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
};

// The image's code region, once a check has found it.
struct image_region {
    bool known = false;
    std::int32_t code_offset = 0;
    std::int32_t code_end_offset = 0;
};

// What the passes tell while they run.
struct job_progress {
    std::function<void(const char* pass, std::int64_t total)> begin;
    std::function<void(std::int64_t bytes)> advance;
};

struct job_request {
    tool_command command = tool_command::list;
    std::uint32_t index = 0;
    bool reinstall = false;
    // What the tool found at this index when it enumerated, checked before
    // the first request past opening: a device unplugged since moves the
    // others to other indices.
    bool expect_identity = false;
    std::uint64_t identity = 0; // identity_digest
    std::uint32_t rank = 0;     // among the devices with that identity
    // Nonzero when the identity is not the device's alone: then the driver
    // must still report this many devices.
    std::uint32_t expect_count = 0;
};

// What an identity probe found at one index: open, read the record, close.
struct device_probe {
    bool known = false;
    std::uint64_t digest = 0;
};

// Every device's identity in index order; no request is sent.
[[nodiscard]] std::vector<device_probe> probe_identities(std::uint32_t count);
// The request's expectations for index, from the probes.
void expect_probed(job_request& request, const std::vector<device_probe>& probes);

// Opens the image named by a UTF-8 path for the checks and the passes; null
// when it cannot be opened (or is not a plain file), the system's reason in
// reason.
[[nodiscard]] std::FILE* open_image_path(const std::string& path, std::string& reason);

// Binds the driver library. 0, or -1 with a report that says why: the
// library and the loader's reason, or the enumeration's status.
[[nodiscard]] int load_driver(device_report& report);

// One device's whole session. image is open for check and update, null for
// list; region is set once the image is accepted.
[[nodiscard]] device_report run_device_job(const job_request& request, std::FILE* image, image_region& region,
                                           const job_progress& progress);

// The error line of a report: its messages joined by "; ", then ": " and the
// driver's status texts.
[[nodiscard]] std::string report_error(const device_report& report);
// Where the failure was, in words: "step program, address 0x10040, driver:
// ..."; empty when the layers told nothing more than the messages.
[[nodiscard]] std::string report_context(const device_report& report);
