// One device's session, as every command runs it: open, identification,
// then the command's own steps, and close. Runs in the tool's process for one
// device, and in a worker process per device for --all.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

enum class tool_command { list, check, update };

enum class device_outcome {
    listed,   // list: identified
    ready,    // check: the image fits and is new to the device
    current,  // the device already runs the image
    rejected, // the image does not fit the device
    updated,  // update: programmed and verified
    failed,   // a request failed, a status byte was not good, the read-back differed
    missing,  // no device at the index, or it cannot be opened
    interrupted_before_flash, // stopped by an interrupt; nothing on the device changed
    interrupted_in_flash,     // stopped by a second interrupt; left in update mode
};

// A stopped or a failed device: the results a run reports as not done.
[[nodiscard]] bool outcome_erred(device_outcome outcome);
[[nodiscard]] bool outcome_interrupted(device_outcome outcome);

struct device_report {
    std::uint32_t index = 0;
    bool identified = false;
    std::string product;  // UTF-8, see device_text
    std::string firmware; // UTF-8
    device_outcome outcome = device_outcome::failed;
    // The failed step's messages, plain, and the driver's status texts.
    std::vector<std::string> messages;
    std::vector<std::string> status_texts;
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
};

// Opens the image named by a UTF-8 path for the checks and the passes; null
// when it cannot be opened (or is not a plain file).
[[nodiscard]] std::FILE* open_image_path(const std::string& path);

// Binds the driver library, messages captured. 0, or -1 with the reason in
// messages and status_texts (library missing, enumeration failed).
[[nodiscard]] int load_driver(std::vector<std::string>& messages, std::vector<std::string>& status_texts);

// One device's whole session. image is open for check and update, null for
// list; region is set once the image is accepted.
[[nodiscard]] device_report run_device_job(const job_request& request, std::FILE* image, image_region& region,
                                           const job_progress& progress);

// "result" words of the JSON view, and the error line of a report.
[[nodiscard]] const char* outcome_name(device_outcome outcome);
// Where an interrupted device was stopped, for the JSON view; null otherwise.
[[nodiscard]] const char* interrupted_where(device_outcome outcome);
[[nodiscard]] std::string report_error(const device_report& report);
