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
// runs. Front ends that run several devices go through the pool's runner
// (src/pool), which places each session in this process or in a worker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/request_gate.h"
#include "image/code_region.h"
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

// The outcomes' stable names, as the wire between a pool and its workers
// carries them (the front ends' words are their own).
inline constexpr std::array<const char*, 10> session_outcome_words = {
    "listed", "ready", "current", "rejected", "updated", "failed", "missing", "interrupted_before_flash",
    "interrupted_in_flash", "in_use"};
static_assert(static_cast<std::size_t>(session_outcome::in_use) + 1 == session_outcome_words.size(),
              "a word for every outcome");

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
    // Ask the driver for the text of a failure's status, once, here where
    // its driver gave it (the tool shows it). The updater never asks.
    bool status_text = true;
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
    // Where no device lock can be made at all, the device is not touched
    // (the tool: two runs could flash one unit); the updater says so and
    // goes on, as it always has.
    bool require_lock = true;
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
    bool expect_digest = false;
    std::uint64_t digest = 0; // of the properties record
    std::uint32_t rank = 0;   // among the devices with that digest
    // Nonzero when the identity is not the device's alone: the driver must
    // still report this many devices.
    std::uint32_t expect_count = 0;
};

// Why a device was not locked (the reason busy, or a notice), as a code:
// the front ends say it in their words.
enum class session_busy : std::uint8_t {
    none,
    updating, // another program updates it; detail: who, where the system can tell
    reading,  // another program reads it (uactool list); detail: who
    no_scope, // UACFLASH_LOCK_SCOPE names no lock scope
    no_lock,  // no lock can be taken here; detail: why
};
inline constexpr std::array<const char*, 5> session_busy_words = {"none", "updating", "reading", "no_scope",
                                                                  "no_lock"};

// What is said beside the messages, as a code and its detail.
enum class session_notice : std::uint8_t {
    no_lock,       // no device lock could be made, and the run goes on; detail: why
    busy,          // to the updater, whose busy device ends as a failed open: who holds it
    taking_in_use, // a card in use is taken as the request allows; detail: the driver's text
};
inline constexpr std::array<const char*, 3> session_notice_words = {"no_lock", "busy", "taking_in_use"};

struct session_observer {
    // The layers' messages, debugger texts and progress, and the request
    // gate's events about interrupts, as they happen; null: none.
    const teller* layers = nullptr;
    std::function<void(session_notice what, session_busy busy, const std::string& detail)> notice;
};

// Where the image's code region lies, once a check found it.
struct session_region : code_region {
    bool known = false;
};

// Why a session ended as it did, where the layers' messages do not say it:
// the session's own conditions, and those of the runner that placed it. A
// stable code; each front end has its own words for it.
enum class session_reason : std::uint8_t {
    none,
    no_device_at_index,  // the index is at or past the driver's count
    devices_changed,     // another device has the index now: not started
    busy,                // another program holds the device; detail: who
    image_cut_short,     // the file ends inside its code region (image_length)
    image_changed,       // the file changed after it was opened: nothing written
    region_too_large,    // the code region is larger than a device holds
    region_unreadable,   // the code region cannot be read into memory
    image_unreadable,    // the runner's copy of the image cannot be opened; detail: the system's reason
    driver_not_loaded,   // detail: the loader's reason
    enumeration_failed,  // the driver loaded, its enumeration failed
    no_answer,           // a call did not return for the stall time-out; detail: the call, if not a request
    not_closed,          // updated and verified, then the close did not return; detail as no_answer
    worker_not_started,  // detail: the system's reason
    worker_killed,       // the worker process was killed
    worker_no_result,    // the worker ended without a result; detail: its exit status
};
inline constexpr std::array<const char*, 16> session_reason_words = {
    "none",           "no_device_at_index", "devices_changed",  "busy",
    "image_cut_short", "image_changed",      "region_too_large", "region_unreadable",
    "image_unreadable", "driver_not_loaded", "enumeration_failed", "no_answer",
    "not_closed",     "worker_not_started", "worker_killed",    "worker_no_result"};
static_assert(static_cast<std::size_t>(session_reason::worker_no_result) + 1 == session_reason_words.size(),
              "a word for every reason");

[[nodiscard]] constexpr const char* session_reason_word(session_reason reason)
{
    return session_reason_words[static_cast<std::size_t>(reason)];
}
[[nodiscard]] inline bool session_reason_of(const std::string& word, session_reason& reason)
{
    for (std::size_t i = 0; i < session_reason_words.size(); ++i) {
        if (word == session_reason_words[i]) {
            reason = static_cast<session_reason>(i);
            return true;
        }
    }
    return false;
}

// Who ended a session that did not end itself.
enum class session_ender : std::uint8_t {
    none,      // it ended itself, or the process ends now (no worker)
    stall,     // its worker, after stall_seconds without an answer
    interrupt, // its worker, by an interrupt while a call did not return
    pool,      // the pool ended its worker after a third interrupt
};

// Where and why a step failed, as far as the layers told.
struct session_failure {
    step where = step::load;
    bool has_status = false;
    std::uint32_t status = 0;
    // The driver's text for status, asked once in the process whose driver
    // gave the status (empty when the policy does not ask), and whether the
    // line already told the same text (it is among status_texts).
    std::string status_text;
    bool text_told = false;
    bool has_address = false;
    std::uint32_t address = 0; // a flash address
};

struct session_result {
    std::uint32_t index = 0; // the request's
    session_outcome outcome = session_outcome::failed;
    // The updater's result: 0 after a verified update, -2 without an image,
    // the device's status byte after update init, otherwise -1.
    std::int8_t updater_result = -1;
    bool identified = false;
    product_identification identification;
    // The driver's properties record; empty when it gives none.
    std::vector<std::uint8_t> record;
    session_region region;
    // The image's own build stamp inside the region (check and update),
    // written to the device by an update; empty when it names none or
    // several.
    std::string image_stamp;
    std::int64_t image_length = 0; // image_cut_short: where the file ends
    session_reason reason = session_reason::none;
    std::string reason_detail;
    session_busy busy = session_busy::none; // reason busy: why
    session_ender ended_by = session_ender::none;
    unsigned stall_seconds = 0; // ended_by stall
    // It was in the flash when it was ended: it may be left in update mode.
    bool maybe_in_update_mode = false;
    std::uint64_t requests = 0; // every request the session sent
    std::int64_t started_unix_ms = 0; // UTC, milliseconds since 1970
    std::int64_t duration_ms = 0;
    // The failed or rejecting step's messages (plain, as the tool shows
    // them) and the driver's texts the updater shows on its debugger
    // channel.
    std::vector<std::string> messages;
    std::vector<std::string> status_texts;
    // A failure's step (for a session ended from outside, the step it was
    // in), status and address.
    std::optional<session_failure> failure;
};

// The serial number and bus path in the record, where its layout is known
// (this project's Linux library; the simulator's is the same); false where
// it is not (the Windows driver's).
[[nodiscard]] bool session_identity_fields(std::span<const std::uint8_t> record, std::string& serial,
                                           std::string& bus_path);

// Loads the driver once for a process of several sessions (the tool): true
// when it loaded and enumerated; otherwise why not, as a session's result
// (missing, at step load, with its reason, messages and status).
[[nodiscard]] bool session_load(session_result& failure);
// The driver enumerated again (a device plugged in or out meanwhile): the
// new count. For a front end that waits for devices.
[[nodiscard]] std::uint32_t session_enumerate_again();
// Asks the driver to tell plugs and unplugs to a window (see
// platform_notice_open); false when it does not offer it.
[[nodiscard]] bool session_notify_to(void* window, std::uint32_t message);
void session_notify_stop();
// The device locks no run holds now, removed (device_locks_sweep).
std::size_t session_sweep_device_locks();
// Whether UACFLASH_LOCK_SCOPE, where it is set, names a lock scope: with
// any other value no device can be locked, and none is touched.
[[nodiscard]] bool session_lock_scope_valid();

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
    std::vector<std::uint8_t> record; // when known
    // Not opened: its sound card plays or records, and opening it would
    // cut the sound; the open's refusal, with the driver's text (the holder).
    bool in_use = false;
    session_failure refusal;
};
// Every device's identity in index order; those in skip are not opened
// (a device whose probe hung), and stay unknown; those in later are probed
// after the others.
[[nodiscard]] std::vector<device_probe> session_probe(std::uint32_t count, std::span<const std::uint32_t> skip = {},
                                                      std::span<const std::uint32_t> later = {});

// For a watcher in another thread: whether the device is in the flash (or
// was stopped there).
[[nodiscard]] bool session_in_flash();
// Whether its update was verified, and then that session's result (as far
// as the close, which may never return).
[[nodiscard]] bool session_verified();
[[nodiscard]] session_result session_verified_result();
// Whether the session's verdict (listed, ready, current, rejected: nothing
// written) was known before its close; session_verified_result is then it.
[[nodiscard]] bool session_verdict_known();
// What the session running in this process knows of its device so far (its
// record, identification and region), with the step it is in as has_step
// and where: for a watcher that ends a call that does not return.
[[nodiscard]] session_result session_progress_result();
// Whether this process is probing a device's identity now, and which.
[[nodiscard]] bool session_probing(std::uint32_t& index);
// The step the session in this process is in now.
[[nodiscard]] step session_step_now();
// The driver's entry point being called now, other than a request; empty
// for a request or none.
[[nodiscard]] std::string session_call_under_way();

// One device's whole session.
[[nodiscard]] session_result session_run(const session_request& request, const session_policy& policy,
                                         const session_observer& observer);

// What an image says of itself, without a device: the checks that need
// none (the code region, the file cut short inside it, the region's size
// bound), the product key when one is named, its build stamps, its digest.
enum class image_only_verdict { fits, no_code, no_code_end, cut_short, too_large, foreign };
inline constexpr std::array<const char*, 6> image_only_verdict_words = {"fits",      "no_code",   "no_code_end",
                                                                        "cut_short", "too_large", "foreign"};
struct session_image_facts {
    std::int64_t size = -1; // the file's length; -1 unknown
    std::string sha256;     // hex; empty when it cannot be read
    bool product_given = false;
    bool product_found = false;
    std::int64_t product_offset = -1;
    session_region region;
    struct stamp {
        std::int64_t offset = 0;
        std::string text;
    };
    std::vector<stamp> stamps; // in the region, file order
    std::string stamp;         // the one it names; empty for none or several
    std::uint64_t requests = 0; // an update of the region
    // The image-only verdict: it fits as far as no device is needed to say,
    // or the first check that refuses it.
    image_only_verdict verdict = image_only_verdict::no_code;
};
[[nodiscard]] session_image_facts session_image_info(std::FILE* image, const std::string& product);

// The requests an update of a region of length bytes sends.
[[nodiscard]] std::uint64_t session_update_requests(std::uint64_t length);
// The flash address the region's first byte is written to.
[[nodiscard]] std::uint32_t session_flash_base();
