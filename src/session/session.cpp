#include "session/session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdarg>
#include <mutex>
#include <string_view>

#include "device/binding.h"
#include "device/device_lock.h"
#include "flash/flash_map.h"
#include "flash/request_count.h"
#include "image/image_check.h"
#include "image/image_snapshot.h"
#include "image/image_stamp.h"
#include "image/search.h"
#include "image/sha256.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "tell/results.h"
#include "update/update_sequence.h"

namespace {

[[nodiscard]] constexpr session_busy busy_of(lock_refusal why)
{
    switch (why) {
    case lock_refusal::updating: return session_busy::updating;
    case lock_refusal::reading: return session_busy::reading;
    case lock_refusal::no_scope: return session_busy::no_scope;
    case lock_refusal::no_lock: return session_busy::no_lock;
    case lock_refusal::none: break;
    }
    return session_busy::none;
}

// The step the session in this process is in, for a watcher that ends a call
// that does not return (see session_progress_result).
std::atomic<step> current_step {step::load};

// The session's line through the layers: what they say is passed on to the
// observer as it comes, and the failed step's messages and driver texts are
// kept for the result, beside the failure the layers leave on the line.
class capture {
public:
    capture(const session_observer& observer, bool ask_texts) : observer_(observer), ask_texts_(ask_texts)
    {
        channel_ = {this, on_message, on_status_text, on_progress_begin, on_progress_done, on_gate};
        line.to = &channel_;
    }
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;

    tell_line line;

    // Starts a step: what the last one told is forgotten.
    void step_begins()
    {
        messages_.clear();
        status_texts_.clear();
        line.failed = false;
        line.status_text_told = false;
    }

    // The step failed, or rejected the image: what it told goes into the
    // result, with where the layers left it failed (or else the step the
    // session ran), and the session's own reason where it has one.
    [[nodiscard]] session_result& fail(session_result& r, session_outcome outcome, step where,
                                       session_reason reason = session_reason::none, std::string detail = {}) const
    {
        // A step that an interrupt stopped did not fail: its request was
        // never sent.
        if (line.interrupted) {
            r.outcome = gate_stopped() == gate_stop::in_flash ? session_outcome::interrupted_in_flash
                                                              : session_outcome::interrupted_before_flash;
            return r;
        }
        r.messages = messages_;
        r.status_texts = status_texts_;
        r.reason = reason;
        r.reason_detail = std::move(detail);
        session_failure f;
        f.where = line.failed ? line.failure.where : where;
        if (line.failed) {
            f.has_status = line.failure.has_status;
            f.status = line.failure.status;
            f.has_address = line.failure.has_address;
            f.address = line.failure.address;
        }
        if (f.has_status && ask_texts_)
            driver_text(f);
        // The driver sent nothing: a stream plays on the device's card, at
        // the open or at the first request.
        const bool in_use = f.has_status && f.status == driver_status_card_in_use;
        r.outcome = in_use ? session_outcome::in_use : outcome;
        r.failure = std::move(f);
        return r;
    }

    // The driver's text for the failure's status, once: the one the line
    // told, or else asked now.
    void driver_text(session_failure& f) const
    {
        f.text_told = line.status_text_told && line.told_status == f.status && !last_text_.empty();
        f.status_text = f.text_told ? last_text_ : binding_status_text(f.status);
    }

private:
    [[nodiscard]] const teller* observed() const { return observer_.layers; }

    static void on_message(void* context, message id, std::va_list args)
    {
        auto& c = *static_cast<capture*>(context);
        if (c.observed() != nullptr && c.observed()->message != nullptr) {
            std::va_list passed;
            va_copy(passed, args);
            c.observed()->message(c.observed()->context, id, passed);
            va_end(passed);
        }
        // Only what went wrong is kept: the rest (what is going on, the
        // dump) a front end says in its own way.
        if (message_of(id).kind != message_kind::error)
            return;
        std::array<char, 512> text {};
        (void)std::vsnprintf(text.data(), text.size(), message_of(id).text, args);
        std::string plain = message_plain(text.data());
        if (!plain.empty())
            c.messages_.push_back(std::move(plain));
    }

    static void on_status_text(void* context, const wide_char* text)
    {
        auto& c = *static_cast<capture*>(context);
        if (c.observed() != nullptr && c.observed()->status_text != nullptr)
            c.observed()->status_text(c.observed()->context, text);
        // Driver texts are short; a runaway one is cut.
        std::string shown = utf8_from_utf16(text, 4096);
        c.last_text_ = shown;
        if (!shown.empty())
            c.status_texts_.push_back(std::move(shown));
    }

    static void on_progress_begin(void* context, const char* pass, std::int64_t total)
    {
        const std::string_view name(pass);
        current_step = name == "echo test" ? step::echo : name == "programming" ? step::program : step::verify;
        const auto& c = *static_cast<capture*>(context);
        if (c.observed() != nullptr && c.observed()->progress_begin != nullptr)
            c.observed()->progress_begin(c.observed()->context, pass, total);
    }

    static void on_progress_done(void* context, std::int64_t done)
    {
        const auto& c = *static_cast<capture*>(context);
        if (c.observed() != nullptr && c.observed()->progress_done != nullptr)
            c.observed()->progress_done(c.observed()->context, done);
    }

    static void on_gate(void* context, gate_event event)
    {
        const auto& c = *static_cast<capture*>(context);
        if (c.observed() != nullptr && c.observed()->gate != nullptr)
            c.observed()->gate(c.observed()->context, event);
    }

    const session_observer& observer_;
    bool ask_texts_;
    teller channel_ {};
    std::vector<std::string> messages_;
    std::vector<std::string> status_texts_;
    std::string last_text_; // the last text told, even an empty one
};

// A device left open by a failed update keeps its lock until the process
// ends, when the system lets go of both.
platform_device_lock left_open_lock;

// What the session knows of its device so far (identity, identification,
// region; at the end the verified update's result), for a watcher that ends
// a call that does not return while the session's thread is held.
std::mutex published_lock;
session_result published;
// Where the running session's count of requests and its time begin, and
// whether its verdict was known before its close (a close that never
// returns changes no verdict).
std::atomic<std::uint64_t> published_requests_from {0};
std::atomic<std::int64_t> published_started_ms {0};
std::atomic<bool> published_verdict {false};

[[nodiscard]] std::int64_t steady_now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void publish(const session_result& r)
{
    const std::lock_guard<std::mutex> hold(published_lock);
    published = r;
}

// With what was sent so far and how long it has taken.
[[nodiscard]] session_result published_copy()
{
    session_result r;
    {
        const std::lock_guard<std::mutex> hold(published_lock);
        r = published;
    }
    if (r.started_unix_ms != 0) {
        r.requests = gate_requests_done() - published_requests_from.load();
        r.duration_ms = steady_now_ms() - published_started_ms.load();
    }
    return r;
}

// The tool's checks, each on its own: the product key, the running firmware
// (unless an update may reinstall it), the region, the file's length. The
// region is kept also when the device already runs the image.
[[nodiscard]] bool check_each(const session_request& request, capture& layers, session_result& r)
{
    std::FILE* image = request.image;
    // The stream may have been read by a session before this one.
    std::rewind(image);
    const product_identification& identity = r.identification;
    if (!image_has_product_key(image, identity.product_string.data(), layers.line)) {
        (void)layers.fail(r, session_outcome::rejected, step::image);
        return false;
    }
    const bool same_allowed = request.command == session_command::update && request.reinstall;
    const bool running = !same_allowed && image_is_running_firmware(image, identity.time_stamp.data(), layers.line);
    code_region region;
    const image_verdict found = find_code_region(image, region, layers.line);
    if (found == image_verdict::accepted) {
        r.region = {region, true};
        r.image_stamp = image_build_stamp(image_build_stamps(image, region));
    }
    if (running) {
        r.outcome = session_outcome::current;
        return false;
    }
    if (found != image_verdict::accepted) {
        (void)layers.fail(r, session_outcome::rejected, step::image);
        return false;
    }
    // Refused before anything is erased: the update could not write it whole.
    std::int64_t file_length = 0;
    if (image_ends_inside_region(image, region, &file_length)) {
        r.image_length = file_length;
        (void)layers.fail(r, session_outcome::rejected, step::image, session_reason::image_cut_short);
        r.messages.clear();
        return false;
    }
    return true;
}

// The updater's: the image from the current folder, checked in its order,
// each rejection told as its message.
[[nodiscard]] bool check_in_folder(std::FILE*& image, capture& layers, session_result& r)
{
    code_region region;
    r.updater_result = static_cast<std::int8_t>(open_and_check_image(&image, r.identification.product_string.data(),
                                                                  r.identification.time_stamp.data(), region,
                                                                  layers.line));
    if (r.updater_result == step_failed || r.updater_result == image_absent) {
        (void)layers.fail(r, session_outcome::rejected, step::image);
        return false;
    }
    r.region = {region, true};
    return true;
}

// From the identification to the end of the update, on an open and locked
// device. The caller closes it.
void run_open(const session_request& request, const session_policy& policy, device_handle handle,
              capture& layers, session_result& r)
{
    layers.step_begins();
    current_step = step::identify;
    if (identify_device(handle, r.identification, layers.line) != step_done) {
        (void)layers.fail(r, session_outcome::failed, step::identify);
        return;
    }
    r.identified = true;
    r.outcome = session_outcome::listed;
    publish(r);
    current_step = step::image;
    if (request.command == session_command::list)
        return;

    layers.step_begins();
    std::FILE* image = request.image;
    const bool in_folder = policy.source == image_source::current_folder;
    const bool accepted = in_folder ? check_in_folder(image, layers, r) : check_each(request, layers, r);
    if (accepted && request.command == session_command::check)
        r.outcome = session_outcome::ready;
    if (accepted && request.command == session_command::update) {
        // From here on the file may change or vanish: the passes use this
        // copy. The updater goes on with a refused (empty) copy, which fails
        // in the echo test as a short image does, with its message.
        image_snapshot snapshot;
        const snapshot_result taken =
            take_region_snapshot(image, r.region, snapshot);
        if (taken != snapshot_result::taken && !in_folder) {
            (void)layers.fail(r, session_outcome::rejected, step::image,
                              taken == snapshot_result::changed     ? session_reason::image_changed
                              : taken == snapshot_result::too_large ? session_reason::region_too_large
                                                                    : session_reason::region_unreadable);
            r.messages.clear();
        } else {
            layers.step_begins();
            publish(r);
            current_step = step::echo;
            r.updater_result =
                update_device(snapshot, handle, r.region, layers.line);
            if (r.updater_result == 0) {
                r.outcome = session_outcome::updated;
                gate_update_verified();
            } else
                (void)layers.fail(r, session_outcome::failed, step::init);
        }
    }
    // The session opened it, the session closes it.
    if (in_folder && image != nullptr)
        std::fclose(image);
}

} // namespace

bool session_load(session_result& failure)
{
    const session_observer none;
    capture layers(none, true);
    const int loaded = sauac_api_load(layers.line);
    const binding_load_result& found = sauac_api_load_result();
    if (found.loaded && loaded == 0 && found.enumeration == driver_ok)
        return true;
    failure = {};
    if (!found.loaded) {
        (void)layers.fail(failure, session_outcome::missing, step::load, session_reason::driver_not_loaded,
                          found.loader_reason);
        failure.messages.clear();
        failure.status_texts.clear();
        failure.failure = session_failure {};
        return false;
    }
    // A failing enumeration is reported but does not fail the load itself.
    (void)layers.fail(failure, session_outcome::missing, step::load,
                      loaded == 0 ? session_reason::enumeration_failed : session_reason::none);
    failure.failure->has_status = true;
    failure.failure->status = found.enumeration;
    layers.driver_text(*failure.failure);
    return false;
}

bool session_identity_fields(std::span<const std::uint8_t> record, std::string& serial, std::string& bus_path)
{
    record_fields fields;
    const bool known = binding_record_fields({record.begin(), record.end()}, fields);
    serial = fields.serial;
    bus_path = fields.bus_path;
    return known;
}

bool session_lock_scope_valid()
{
    return !device_lock_name("scope").empty();
}

std::uint32_t session_device_count()
{
    return sauac_dev_count();
}

std::uint32_t session_enumerate_again()
{
    return sauac_dev_enumerate_again();
}

bool session_notify_to(void* window, std::uint32_t message)
{
    const session_observer none;
    capture quiet(none, false);
    return sauac_pnp_register(window, message, quiet.line) == step_done;
}

void session_notify_stop()
{
    (void)sauac_pnp_unregister();
}

std::size_t session_sweep_device_locks()
{
    return device_locks_sweep();
}

namespace {

// The index being probed, for a watcher that ends a call that does not
// return; -1: none.
std::atomic<std::int64_t> probing_index {-1};

} // namespace

bool session_probing(std::uint32_t& index)
{
    const std::int64_t at = probing_index.load();
    if (at < 0)
        return false;
    index = static_cast<std::uint32_t>(at);
    return true;
}

std::vector<device_probe> session_probe(std::uint32_t count, std::span<const std::uint32_t> skip,
                                        std::span<const std::uint32_t> later)
{
    const session_observer none;
    capture quiet(none, false);
    std::vector<device_probe> probes(count);
    std::vector<std::uint8_t> record;
    // Those to pass over, when they may be others now, come last: one that
    // hangs again holds up no other device.
    const auto in = [](std::span<const std::uint32_t> set, std::uint32_t i) {
        return std::find(set.begin(), set.end(), i) != set.end();
    };
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < count; ++i)
        if (!in(skip, i) && !in(later, i))
            order.push_back(i);
    for (std::uint32_t i = 0; i < count; ++i)
        if (!in(skip, i) && in(later, i))
            order.push_back(i);
    for (const std::uint32_t i : order) {
        quiet.step_begins();
        probing_index = i;
        const device_handle handle = sauac_dev_open(i, quiet.line);
        if (handle == nullptr) {
            probes[i].in_use = quiet.line.failed && quiet.line.failure.has_status &&
                               quiet.line.failure.status == driver_status_card_in_use;
            if (probes[i].in_use) {
                probes[i].refusal.where = step::open;
                probes[i].refusal.has_status = true;
                probes[i].refusal.status = driver_status_card_in_use;
                probes[i].refusal.status_text = binding_status_text(driver_status_card_in_use);
            }
            continue;
        }
        probes[i].known = binding_properties_record(handle, record);
        probes[i].digest = record_digest(record);
        if (probes[i].known)
            probes[i].record = record;
        (void)sauac_dev_close(handle, quiet.line);
    }
    probing_index = -1;
    return probes;
}

session_result session_run(const session_request& request, const session_policy& policy,
                           const session_observer& observer)
{
    capture layers(observer, policy.status_text);
    // Each session's own: a verified update or a stop before is another's.
    gate_session_begin();
    std::uint64_t requests_before = gate_requests_done();
    const auto started = std::chrono::steady_clock::now();
    published_requests_from = requests_before;
    published_started_ms = steady_now_ms();
    published_verdict = false;
    session_result r;
    r.index = request.index;
    r.started_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // What was sent and how long it took, on every way out.
    const auto account = [&](session_result& out) -> session_result& {
        out.requests = gate_requests_done() - requests_before;
        out.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                started)
                              .count();
        return out;
    };
    if (policy.load && sauac_api_load(layers.line) != step_done) {
        tell<message::driver_init_err>(layers.line);
        return account(layers.fail(r, session_outcome::missing, step::load));
    }
    if (policy.refuse_index_past_count && request.index >= sauac_dev_count())
        return account(layers.fail(r, session_outcome::missing, step::open, session_reason::no_device_at_index));
    current_step = step::open;
    device_handle handle = sauac_dev_open(request.index, layers.line);
    if (handle == nullptr && request.allow_in_use && layers.line.failed && layers.line.failure.has_status &&
        layers.line.failure.status == driver_status_card_in_use && binding_allow_card_in_use(true)) {
        // Asked for by name: the holder is told, then the card is taken.
        if (observer.notice)
            observer.notice(session_notice::taking_in_use, session_busy::none,
                            binding_status_text(driver_status_card_in_use));
        layers.step_begins();
        handle = sauac_dev_open(request.index, layers.line);
        (void)binding_allow_card_in_use(false);
    }
    // The open is the gate's too; only what is sent to the device counts.
    requests_before = gate_requests_done();
    published_requests_from = requests_before;
    if (handle == nullptr) {
        tell<message::device_open_failed>(layers.line);
        return account(layers.fail(r, session_outcome::missing, step::open));
    }

    const bool known = binding_properties_record(handle, r.record);
    publish(r);
    const bool moved = request.expect_digest &&
                       (!known || record_digest(r.record) != request.digest ||
                        (request.expect_count != 0 && sauac_dev_count() != request.expect_count));
    platform_device_lock lock;
    device_lock_outcome locked;
    if (!moved) {
        const std::uint32_t rank = request.expect_digest ? request.rank : 0;
        locked = device_lock_take(device_lock_key(known, record_digest(r.record), rank, request.index), lock);
        if (locked.result == lock_result::unavailable && policy.require_lock)
            locked.result = lock_result::busy;
        else if (locked.result == lock_result::unavailable && observer.notice)
            observer.notice(session_notice::no_lock, session_busy::none, locked.said);
    }
    if (moved) {
        // Another device has this index now: it is not this run's to touch.
        (void)layers.fail(r, session_outcome::failed, step::changed, session_reason::devices_changed);
    } else if (locked.result == lock_result::busy) {
        // Sent nothing. To the updater it is as if the device could not be
        // opened: the reason beside its messages, then its open failure.
        const session_busy busy = busy_of(locked.why);
        if (policy.busy_as_failed_open) {
            if (observer.notice)
                observer.notice(session_notice::busy, busy, locked.said);
            tell<message::device_open_failed>(layers.line);
        }
        (void)layers.fail(r, session_outcome::failed, step::busy, session_reason::busy, locked.said);
        r.busy = busy;
    } else {
        run_open(request, policy, handle, layers, r);
    }

    // The one close. The updater leaves a device as the failure found it,
    // unless the update was verified or an interrupt stopped it (on Linux
    // its interface then goes back to the kernel's audio driver now, not at
    // exit); a busy or moved device it never touched.
    const bool untouched = moved || locked.result == lock_result::busy;
    const bool close = policy.close_after_failure || untouched || r.outcome == session_outcome::updated ||
                       layers.line.interrupted;
    (void)account(r);
    const bool verdict = r.outcome == session_outcome::listed || r.outcome == session_outcome::ready ||
                         r.outcome == session_outcome::current || r.outcome == session_outcome::rejected;
    if (r.outcome == session_outcome::updated || verdict)
        publish(r);
    published_verdict = verdict;
    if (close) {
        (void)sauac_dev_close(handle, layers.line);
        platform_device_lock_release(lock);
    } else {
        left_open_lock = lock;
    }
    return r;
}

bool session_in_flash()
{
    return gate_in_flash() || gate_stopped() == gate_stop::in_flash;
}

bool session_verified()
{
    return gate_verified();
}

step session_step_now()
{
    // Between the echo test and programming: update init, then the erase.
    const step now = current_step;
    return now == step::echo && gate_in_flash() ? step::erase : now;
}

session_result session_progress_result()
{
    session_result r = published_copy();
    if (!r.failure)
        r.failure = session_failure {};
    r.failure->where = session_step_now();
    return r;
}

bool session_verdict_known()
{
    return published_verdict.load();
}

session_result session_verified_result()
{
    // Published as the session's last word before its close.
    return published_copy();
}

std::string session_call_under_way()
{
    const char* name = gate_call_name();
    return name != nullptr ? name : "";
}

std::uint64_t session_update_requests(std::uint64_t length)
{
    return expected_total(length);
}

std::uint32_t session_flash_base()
{
    return flash_base;
}

session_image_facts session_image_info(std::FILE* image, const std::string& product)
{
    session_image_facts facts;
    const session_observer none;
    capture quiet(none, false);
    facts.size = platform_file_size(image);
    facts.sha256 = sha256_of_file(image);
    if (!product.empty()) {
        // The key as an update searches it: at most its first bytes.
        std::array<std::uint8_t, product_key_max> key {};
        const std::size_t n = std::min(product.size(), key.size());
        std::memcpy(key.data(), product.data(), n);
        std::rewind(image);
        facts.product_given = true;
        facts.product_offset = find_string_in_file(image, key.data(), static_cast<std::int32_t>(n), quiet.line);
        facts.product_found = facts.product_offset >= 0;
    }
    using verdict = image_only_verdict;
    code_region region;
    std::rewind(image);
    const image_verdict found = find_code_region(image, region, quiet.line);
    if (found != image_verdict::accepted) {
        facts.verdict = found == image_verdict::no_code_end ? verdict::no_code_end : verdict::no_code;
        std::rewind(image);
        return facts;
    }
    facts.region = {region, true};
    facts.requests = expected_total(static_cast<std::uint64_t>(region.length()));
    const std::vector<image_stamp> stamps = image_build_stamps(image, region);
    for (const image_stamp& s : stamps)
        facts.stamps.push_back({s.offset, s.text});
    facts.stamp = image_build_stamp(stamps);
    if (image_ends_inside_region(image, region, nullptr))
        facts.verdict = verdict::cut_short;
    else if (region.length() > snapshot_max)
        facts.verdict = verdict::too_large;
    else if (facts.product_given && !facts.product_found)
        facts.verdict = verdict::foreign;
    else
        facts.verdict = verdict::fits;
    std::rewind(image);
    return facts;
}
