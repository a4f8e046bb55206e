// "Do this to one device": list, check or update, as every front end runs
// it. The order lives here once: open, identity, lock, identification, the
// image's checks, its snapshot, the update, close. A front end says what it
// wants (the request), how (the policy: where the image comes from, whether
// a failed device is closed) and who watches (the observer), and gets one
// result back: what became of the device, what it is, and where and why it
// failed.
//
// The binding, the request gate and the interrupt counts are the process's
// (one library per process, see docs/layers.md); so is the session that
// runs. The tool runs list and one --device in its own process, one session
// after another, and each device of --all in a worker (src/pool).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "device/request_gate.h"
#include "tell/tell.h"
#include "update/identification.h"

enum class session_command { list, check, update };

enum class session_outcome {
    listed,                   // list: identified
    ready,                    // check: the image fits and is new to the device
    current,                  // the device already runs the image
    rejected,                 // the image does not fit the device, or cannot be read
    updated,                  // update: programmed and verified
    failed,                   // a request failed, a status byte was not good, the read-back differed
    missing,                  // no device at the index, or it cannot be opened
    interrupted_before_flash, // stopped by an interrupt; nothing on the device changed
    interrupted_in_flash,     // stopped by a second interrupt; left in update mode
    in_use,                   // its sound card plays or records: nothing was sent to it
};

enum class image_source {
    none,           // list
    stream,         // a stream the caller opened (the tool opens its named path before the driver loads)
    current_folder, // the updater's: found and opened in the current folder after the identification,
                    // checked in the updater's order, each rejection with its message
};

struct session_policy {
    image_source source = image_source::none;
    // Load the driver library as the first step (the updater). Otherwise
    // the caller has loaded it with session_load.
    bool load = false;
    // The updater leaves a device as the failure found it: it is closed
    // after a verified update or an interrupt, otherwise when the process
    // ends (and its lock with it). The tool closes every device it opened.
    bool close_after_failure = true;
    // An index at or past the driver's count is refused without asking the
    // driver (the tool); the updater asks the driver to open its device
    // whatever the count.
    bool refuse_index_past_count = true;
    // A device another program holds ends the session as a failed open does,
    // with the reason told to the observer's notice (the updater's frame).
    bool busy_as_failed_open = false;
};

struct session_request {
    session_command command = session_command::list;
    std::uint32_t index = 0;
    bool reinstall = false;  // update also a device that runs the image
    // A device whose sound card is in use is opened all the same, after its
    // holder was told to the observer's notice (uactool --allow-in-use).
    bool allow_in_use = false;
    std::FILE* image = nullptr; // image_source::stream
    // What the caller found at this index when it enumerated (see
    // session_probe), checked before the first request past opening.
    bool expect_identity = false;
    std::uint64_t identity = 0; // identity_digest
    std::uint32_t rank = 0;     // among the devices with that identity
    // Nonzero when the identity is not the device's alone: the driver must
    // still report this many devices.
    std::uint32_t expect_count = 0;
};

// What the user is told of a request gate's event, after the program's name.
[[nodiscard]] const char* session_gate_text(gate_event event);

struct session_observer {
    // The layers' messages, debugger texts and progress, and the request
    // gate's notices about interrupts, as they happen; null: none.
    const teller* layers = nullptr;
    // What is said beside the messages: no device lock could be made, (to
    // the updater, whose busy device ends as a failed open) another program
    // holds the device, or a card in use is taken as the request allows.
    std::function<void(const std::string& text)> notice;
};

// Where the image's code region lies, once a check found it.
struct session_region {
    bool known = false;
    std::int32_t code_offset = 0;
    std::int32_t code_end_offset = 0;
};

struct session_result {
    session_outcome outcome = session_outcome::failed;
    // The updater's result byte: 0 after a verified update, -2 without an
    // image, the device's status byte after update init, otherwise -1.
    std::int8_t status_byte = -1;
    bool identified = false;
    device_identity identification;
    // The driver's properties record; empty when it gives none.
    std::vector<std::uint8_t> identity;
    session_region region;
    // The failed or rejecting step's messages (plain, as the tool shows
    // them) and the driver's texts the updater shows on its debugger
    // channel.
    std::vector<std::string> messages;
    std::vector<std::string> status_texts;
    // Where and why it failed, as far as the layers told.
    bool has_step = false;
    step where = step::load;
    bool has_status = false;
    std::uint32_t status = 0; // its text: session_status_text
    bool has_address = false;
    std::uint32_t address = 0;
};

// An identity record as lower-case hex, as the tool shows it.
[[nodiscard]] std::string session_identity_text(const std::vector<std::uint8_t>& identity);
// The serial number and bus path in the record, where its layout is known
// (this project's Linux library; the simulator's is the same); false where
// it is not (the Windows driver's).
[[nodiscard]] bool session_identity_fields(const std::vector<std::uint8_t>& identity, std::string& serial,
                                           std::string& bus_path);

// The driver's text for a status, as UTF-8; asked of the driver only when a
// front end shows it (the updater never does for the long steps).
[[nodiscard]] std::string session_status_text(std::uint32_t status);

// Loading the driver once for a process of several sessions (the tool).
struct session_load_result {
    bool usable = false;       // loaded, enumerated
    bool loaded = false;       // the library itself
    std::string loader_reason; // the system's words when it did not load
    // Why it cannot be used: the messages, and the driver's status.
    std::vector<std::string> messages;
    std::vector<std::string> status_texts;
    bool has_status = false;
    std::uint32_t status = 0;
    std::string status_text;
};
[[nodiscard]] session_load_result session_load();
// A load that left the driver unusable, as a session's result: missing, at
// step load, with its messages and status.
[[nodiscard]] session_result session_load_failure(const session_load_result& loaded);
// The count the load read from the driver.
[[nodiscard]] std::uint32_t session_device_count();

// Opens the image named by a UTF-8 path; null when it cannot be opened (or
// is not a plain file), the system's reason in reason.
[[nodiscard]] std::FILE* session_open_image(const std::string& path, std::string& reason);

// True while an image session_open_image opened is what it was then (its
// size and time).
[[nodiscard]] bool session_image_unchanged(std::FILE* image);

// What an identity probe found at one index: open, read the record, close;
// no request.
struct device_probe {
    bool known = false;
    std::uint64_t digest = 0;
    std::vector<std::uint8_t> identity; // the record, when known
};
// Every device's identity in index order.
[[nodiscard]] std::vector<device_probe> session_probe(std::uint32_t count);
// The request's expectations for its index, from the probes.
void session_expect(session_request& request, const std::vector<device_probe>& probes);

// For a watcher in another thread: requests completed so far in this
// process, and whether its device is in the flash (or was stopped there).
[[nodiscard]] std::uint64_t session_requests_done();
[[nodiscard]] bool session_in_flash();
// Whether its update was verified, and then that session's result (as far
// as the close, which may never return).
[[nodiscard]] bool session_verified();
[[nodiscard]] session_result session_verified_result();
// What the session running in this process knows of its device so far (its
// record, identification and region), with the step it is in as has_step
// and where: for a watcher that ends a call that does not return.
[[nodiscard]] session_result session_progress_result();
// The driver's entry point being called now, other than a request; empty
// for a request or none.
[[nodiscard]] std::string session_call_under_way();

// One device's whole session.
[[nodiscard]] session_result session_run(const session_request& request, const session_policy& policy,
                                         const session_observer& observer);

// The requests an update of a region of length bytes sends.
[[nodiscard]] std::uint64_t session_update_requests(std::uint64_t length);
