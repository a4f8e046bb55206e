#include "uactool/device_job.h"

#include <algorithm>
#include <array>
#include <cstdarg>

#include "device/binding.h"
#include "device/commands.h"
#include "device/device_lock.h"
#include "device/request_gate.h"
#include "image/image_check.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "uactool/text.h"
#include "update/identification.h"
#include "update/update_sequence.h"

namespace {

// What the layers tell during the current step.
struct capture {
    std::vector<std::string> messages;
    std::vector<std::string> status_texts;
    bool failed = false;
    step_failure failure;
    const job_progress* progress = nullptr;
};

void on_message(void* context, message id, std::va_list args)
{
    auto& c = *static_cast<capture*>(context);
    // Only what went wrong: what is going on, and the dump, the tool says in
    // its own way.
    if (message_of(id).kind != message_kind::error)
        return;
    std::array<char, 512> line {};
    (void)std::vsnprintf(line.data(), line.size(), message_of(id).text, args);
    const std::string text = message_plain(line.data());
    if (!text.empty())
        c.messages.push_back(text);
}

void on_status_text(void* context, const wide_char* text)
{
    auto& c = *static_cast<capture*>(context);
    // Driver texts are short; a runaway one is cut.
    const std::string line = utf8_from_utf16(text, 4096);
    if (!line.empty())
        c.status_texts.push_back(line);
}

void on_progress_begin(void* context, const char* pass, std::int64_t total)
{
    const auto& c = *static_cast<capture*>(context);
    if (c.progress != nullptr && c.progress->begin)
        c.progress->begin(pass, total);
}

void on_progress_advance(void* context, std::int64_t bytes)
{
    const auto& c = *static_cast<capture*>(context);
    if (c.progress != nullptr && c.progress->advance)
        c.progress->advance(bytes);
}

// A step may be told twice as it fails (the command, then the pass with the
// address): what the later one leaves out, the earlier one gave.
void on_failure(void* context, const step_failure& failure)
{
    auto& c = *static_cast<capture*>(context);
    step_failure merged = failure;
    if (c.failed && c.failure.where == failure.where) {
        if (!merged.has_status) {
            merged.has_status = c.failure.has_status;
            merged.status = c.failure.status;
        }
        if (!merged.has_address) {
            merged.has_address = c.failure.has_address;
            merged.address = c.failure.address;
        }
    }
    c.failure = merged;
    c.failed = true;
}

// Takes what the layers tell for as long as it lives.
class captured_layers {
public:
    explicit captured_layers(const job_progress* progress)
    {
        state_.progress = progress;
        channel_ = {&state_, on_message, on_status_text, on_progress_begin, on_progress_advance, on_failure};
        tell_through(&channel_);
    }
    ~captured_layers() { tell_through(nullptr); }
    captured_layers(const captured_layers&) = delete;
    captured_layers& operator=(const captured_layers&) = delete;

    // Starts a step: what the last one told is forgotten.
    void step_begins()
    {
        state_.messages.clear();
        state_.status_texts.clear();
        state_.failed = false;
    }
    // The step failed: what was told goes into the report.
    void keep(device_report& report) const
    {
        report.messages = state_.messages;
        report.status_texts = state_.status_texts;
        if (!state_.failed)
            return;
        report.has_step = true;
        report.where = state_.failure.where;
        report.has_status = state_.failure.has_status;
        report.status = state_.failure.status;
        report.status_text = report.has_status ? binding_status_text(report.status) : "";
        report.has_address = state_.failure.has_address;
        report.address = state_.failure.address;
    }

private:
    capture state_;
    teller channel_ {};
};

[[nodiscard]] device_report fail(device_report report, device_outcome outcome, const captured_layers& layers,
                                 const char* message, step where)
{
    // A step that an interrupt stopped did not fail: its request was never sent.
    if (gate_stopped() != gate_stop::none) {
        report.outcome = gate_stopped() == gate_stop::in_flash ? device_outcome::interrupted_in_flash
                                                               : device_outcome::interrupted_before_flash;
        return report;
    }
    layers.keep(report);
    if (message != nullptr)
        report.messages.insert(report.messages.begin(), message);
    if (!report.has_step) {
        report.has_step = true;
        report.where = where;
    }
    report.outcome = outcome;
    return report;
}

// The session on an open device; the caller closes it.
[[nodiscard]] device_report run_session(const job_request& request, device_handle handle, std::FILE* image,
                                        image_region& region, captured_layers& layers, device_report report)
{
    layers.step_begins();
    device_identity identity;
    if (identify_device(handle, identity) != 0)
        return fail(report, device_outcome::failed, layers, nullptr, step::identify);
    report.identified = true;
    report.product = device_text(identity.product_string.data(), identity.product_string.size() - 1);
    report.firmware = device_text(identity.time_stamp.data(), identity.time_stamp.size());
    report.outcome = device_outcome::listed;
    if (request.command == tool_command::list)
        return report;

    // Only what the tool needs to know, each check on its own: the product
    // key, the running firmware (unless --reinstall), the region.
    layers.step_begins();
    if (!image_has_product_key(image, identity.product_string.data()))
        return fail(report, device_outcome::rejected, layers, nullptr, step::image);
    const bool same_allowed = request.command == tool_command::update && request.reinstall;
    const bool running = !same_allowed && image_is_running_firmware(image, identity.time_stamp.data());
    std::int32_t code_offset = 0;
    std::int32_t code_end_offset = 0;
    const image_verdict found = find_code_region(image, &code_offset, &code_end_offset);
    if (found == image_verdict::accepted)
        region = {true, code_offset, code_end_offset};
    if (running) {
        report.outcome = device_outcome::current;
        return report;
    }
    if (found != image_verdict::accepted)
        return fail(report, device_outcome::rejected, layers, nullptr, step::image);
    // Refused before anything is erased: the update could not write it whole.
    std::int64_t file_length = 0;
    if (image_ends_inside_region(image, code_end_offset, &file_length)) {
        std::array<char, 160> text {};
        (void)std::snprintf(text.data(), text.size(),
                            "the image file ends at 0x%llx, inside its code region 0x%x to 0x%x",
                            static_cast<unsigned long long>(file_length), static_cast<unsigned>(code_offset),
                            static_cast<unsigned>(code_end_offset));
        report = fail(report, device_outcome::rejected, layers, nullptr, step::image);
        report.messages = {text.data()};
        return report;
    }
    if (request.command == tool_command::check) {
        report.outcome = device_outcome::ready;
        return report;
    }

    // The bytes checked are the bytes sent, whatever happens to the file now.
    image_snapshot snapshot;
    if (const snapshot_result taken = take_region_snapshot(image, code_offset, code_end_offset, snapshot);
        taken != snapshot_result::taken) {
        report = fail(report, device_outcome::rejected, layers, nullptr, step::image);
        report.messages = {taken == snapshot_result::changed ? "the image file changed after it was opened; "
                                                               "nothing was written: run the update again"
                           : taken == snapshot_result::too_large
                               ? "the image's code region is larger than 1 GiB, more than a device holds"
                               : "the image's code region cannot be read into memory"};
        return report;
    }

    layers.step_begins();
    if (update_device(snapshot, handle, code_offset, code_end_offset) != 0)
        return fail(report, device_outcome::failed, layers, nullptr, step::init);
    report.outcome = device_outcome::updated;
    return report;
}

} // namespace

std::FILE* open_image_path(const std::string& path, std::string& reason)
{
    std::FILE* fp = open_image(platform_native_path(path).c_str());
    if (fp == nullptr)
        reason = platform_open_error();
    return fp;
}

int load_driver(device_report& report)
{
    const captured_layers layers(nullptr);
    const int loaded = sauac_api_load();
    const binding_load_report& found = sauac_api_load_report();
    layers.keep(report);
    report.has_step = true;
    report.where = step::load;
    if (!found.loaded) {
        report.messages = {"cannot load the driver library: " + found.loader_reason};
        return -1;
    }
    if (loaded == 0 && found.enumeration == driver_ok)
        return 0;
    // A failing enumeration is reported but does not fail the load itself.
    if (loaded == 0)
        report.messages.insert(report.messages.begin(), "enumeration failed");
    report.has_status = true;
    report.status = found.enumeration;
    report.status_text = binding_status_text(found.enumeration);
    return -1;
}

std::vector<device_probe> probe_identities(std::uint32_t count)
{
    const captured_layers quiet(nullptr);
    std::vector<device_probe> probes(count);
    std::vector<std::uint8_t> identity;
    for (std::uint32_t i = 0; i < count; ++i) {
        const device_handle handle = sauac_dev_open(i);
        if (handle == nullptr)
            continue;
        probes[i].known = binding_device_identity(handle, identity);
        probes[i].digest = identity_digest(identity);
        (void)sauac_dev_close(handle);
    }
    return probes;
}

void expect_probed(job_request& request, const std::vector<device_probe>& probes)
{
    if (request.index >= probes.size() || !probes[request.index].known)
        return;
    const device_probe& mine = probes[request.index];
    request.expect_identity = true;
    request.identity = mine.digest;
    request.rank = 0;
    bool alone = true;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (i == request.index || !probes[i].known || probes[i].digest != mine.digest)
            continue;
        alone = false;
        if (i < request.index)
            ++request.rank;
    }
    request.expect_count = alone ? 0 : static_cast<std::uint32_t>(probes.size());
}

device_report run_device_job(const job_request& request, std::FILE* image, image_region& region,
                             const job_progress& progress)
{
    captured_layers layers(&progress);
    device_report report;
    report.index = request.index;

    if (request.index >= sauac_dev_count())
        return fail(report, device_outcome::missing, layers, "no device at this index", step::open);
    const device_handle handle = sauac_dev_open(request.index);
    if (handle == nullptr)
        return fail(report, device_outcome::missing, layers, "device open failed.", step::open);

    std::vector<std::uint8_t> identity;
    const bool known = binding_device_identity(handle, identity);
    report.identity = identity_hex(identity);
    const bool moved = request.expect_identity &&
                       (!known || identity_digest(identity) != request.identity ||
                        (request.expect_count != 0 && sauac_dev_count() != request.expect_count));
    platform_device_lock lock;
    device_lock_outcome locked;
    if (!moved) {
        const std::uint32_t rank = request.expect_identity ? request.rank : 0;
        locked = device_lock_take(
            device_lock_key(known, identity_digest(identity), rank, request.index), lock);
        if (locked.result == lock_result::unavailable)
            std::fprintf(stderr, "uactool: device %u: %s\n", static_cast<unsigned>(request.index),
                         locked.text.c_str());
    }
    if (moved) {
        // Another device has this index now: it is not this run's to touch.
        report = fail(report, device_outcome::failed, layers, "not started: the devices changed during the run",
                      step::changed);
    } else if (locked.result == lock_result::busy) {
        report = fail(report, device_outcome::failed, layers, locked.text.c_str(), step::busy);
    } else {
        report = run_session(request, handle, image, region, layers, report);
    }
    // The one close: whatever the session ended with, the device goes back.
    (void)sauac_dev_close(handle);
    platform_device_lock_release(lock);
    return report;
}

std::string report_error(const device_report& report)
{
    std::string error;
    for (const std::string& m : report.messages)
        error += (error.empty() ? "" : "; ") + m;
    std::string texts;
    for (const std::string& t : report.status_texts)
        texts += (texts.empty() ? "" : "; ") + t;
    if (!texts.empty())
        error += (error.empty() ? "" : ": ") + texts;
    return error;
}

std::string report_context(const device_report& report)
{
    if (!report.has_step)
        return {};
    std::string context = std::string("step ") + step_word(report.where);
    if (report.has_address) {
        std::array<char, 32> address {};
        (void)std::snprintf(address.data(), address.size(), ", address 0x%x", static_cast<unsigned>(report.address));
        context += address.data();
    }
    if (report.has_status) {
        std::array<char, 32> status {};
        (void)std::snprintf(status.data(), status.size(), ", driver status 0x%08X", static_cast<unsigned>(report.status));
        context += status.data();
        // Once is enough: the error line may carry the same text already.
        const bool told = std::find(report.status_texts.begin(), report.status_texts.end(), report.status_text) !=
                          report.status_texts.end();
        if (!report.status_text.empty() && !told)
            context += ": " + report.status_text;
    }
    return context;
}
