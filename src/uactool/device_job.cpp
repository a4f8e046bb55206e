#include "uactool/device_job.h"

#include <array>
#include <cstdarg>
#include <cstring>

#include "device/binding.h"
#include "device/commands.h"
#include "device/request_gate.h"
#include "image/image_check.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/utf8.h"
#include "uactool/text.h"
#include "update/update_sequence.h"

namespace {

// Messages of the layers that tell what is going on, not what went wrong.
constexpr std::array<const char*, 11> informational = {
    "api version:%d.%d\n",      "code offset:0x%x\n",     "code end offset:0x%x\n",
    "start band width test...\n", "band width test ok.\n", "not support band width test.\n",
    "before program\n",          "start program...\n",    "program success. ^_^\n",
    "read back to verify...\n",  "program verify ok ^_^\n",
};
// The verification's dump starts with this heading; what follows is data.
constexpr const char dump_heading[] = " ADDRESS";

// What the layers printed and reported during the current step.
struct capture {
    std::vector<std::string> messages;
    std::vector<std::string> status_texts;
    bool in_dump = false;
    const job_progress* progress = nullptr;
};

void on_message(void* context, const char* format, std::va_list args)
{
    auto& c = *static_cast<capture*>(context);
    if (c.in_dump)
        return;
    if (std::strncmp(format, dump_heading, sizeof dump_heading - 1) == 0) {
        c.in_dump = true;
        return;
    }
    for (const char* text : informational)
        if (std::strcmp(format, text) == 0)
            return;
    // Each message on its own, also one that the console continues on the
    // same line ("sauac_dev_read_fw err").
    std::array<char, 512> line {};
    (void)std::vsnprintf(line.data(), line.size(), format, args);
    const std::string text = plain_message(line.data());
    if (!text.empty())
        c.messages.push_back(text);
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

void on_status_text(void* context, const wide_char* text)
{
    auto& c = *static_cast<capture*>(context);
    // Driver texts are short; a runaway one is cut.
    const std::string line = utf8_from_utf16(text, 4096);
    if (!line.empty())
        c.status_texts.push_back(line);
}

// Takes the layers' output for as long as it lives.
class captured_console {
public:
    explicit captured_console(const job_progress* progress)
    {
        state_.progress = progress;
        sink_ = {&state_, on_message, on_progress_begin, on_progress_advance, on_status_text};
        console_set_sink(&sink_);
    }
    ~captured_console() { console_set_sink(nullptr); }
    captured_console(const captured_console&) = delete;
    captured_console& operator=(const captured_console&) = delete;

    // Starts a step: what the last one printed is forgotten.
    void step()
    {
        state_.messages.clear();
        state_.status_texts.clear();
        state_.in_dump = false;
    }
    // The step failed: its messages and status texts go into the report.
    void keep(device_report& report)
    {
        report.messages = state_.messages;
        report.status_texts = state_.status_texts;
    }

private:
    capture state_;
    console_sink sink_ {};
};

[[nodiscard]] device_report fail(device_report report, device_outcome outcome, captured_console& console,
                                 const char* message)
{
    // A step that an interrupt stopped did not fail: its request was never sent.
    if (gate_stopped() != gate_stop::none) {
        report.outcome = gate_stopped() == gate_stop::in_flash ? device_outcome::interrupted_in_flash
                                                               : device_outcome::interrupted_before_flash;
        return report;
    }
    console.keep(report);
    if (message != nullptr)
        report.messages.insert(report.messages.begin(), message);
    report.outcome = outcome;
    return report;
}

} // namespace

std::FILE* open_image_path(const std::string& path)
{
    return open_image(platform_native_path(path).c_str());
}

int load_driver(std::vector<std::string>& messages, std::vector<std::string>& status_texts)
{
    captured_console console(nullptr);
    device_report report;
    const int loaded = sauac_api_load();
    console.keep(report);
    messages = report.messages;
    status_texts = report.status_texts;
    // A failing enumeration is reported but does not fail the load.
    if (loaded != 0 || !status_texts.empty()) {
        if (loaded == 0)
            messages.insert(messages.begin(), "enumeration failed");
        return -1;
    }
    return 0;
}

device_report run_device_job(const job_request& request, std::FILE* image, image_region& region,
                             const job_progress& progress)
{
    captured_console console(&progress);
    device_report report;
    report.index = request.index;

    if (request.index >= sauac_dev_count())
        return fail(report, device_outcome::missing, console, "no device at this index");
    const device_handle handle = sauac_dev_open(request.index);
    if (handle == nullptr)
        return fail(report, device_outcome::missing, console, "device open failed.");

    // Identification, with the updater's buffers and texts.
    std::array<std::uint8_t, product_string_request_size + 1> product_string {};
    std::array<std::uint8_t, time_stamp_size> time_stamp {};
    console.step();
    if (sauac_dev_get_product_string(handle, product_string.data()) != 0) {
        report = fail(report, device_outcome::failed, console, "get product string err");
        (void)sauac_dev_close(handle);
        return report;
    }
    product_string.back() = 0;
    if (sauac_dev_get_time_stamp(handle, time_stamp.data()) != 0) {
        report = fail(report, device_outcome::failed, console, "get time stamp err");
        (void)sauac_dev_close(handle);
        return report;
    }
    report.identified = true;
    report.product = device_text(product_string.data(), product_string.size() - 1);
    report.firmware = device_text(time_stamp.data(), time_stamp.size());
    report.outcome = device_outcome::listed;
    if (request.command == tool_command::list) {
        (void)sauac_dev_close(handle);
        return report;
    }

    // The image checks, in the updater's order; with --reinstall the running
    // firmware is not looked for.
    console.step();
    const bool same_allowed = request.command == tool_command::update && request.reinstall;
    std::int32_t code_offset = 0;
    std::int32_t code_end_offset = 0;
    image_verdict verdict = check_image(image, product_string.data(), same_allowed ? nullptr : time_stamp.data(),
                                        &code_offset, &code_end_offset);
    if (verdict == image_verdict::same_firmware) {
        // Still tell the region, from the same checks without that one.
        console.step();
        if (check_image(image, product_string.data(), nullptr, &code_offset, &code_end_offset) ==
            image_verdict::accepted)
            region = {true, code_offset, code_end_offset};
        report.outcome = device_outcome::current;
        (void)sauac_dev_close(handle);
        return report;
    }
    if (verdict != image_verdict::accepted) {
        report = fail(report, device_outcome::rejected, console, nullptr);
        (void)sauac_dev_close(handle);
        return report;
    }
    region = {true, code_offset, code_end_offset};
    // Refused before anything is erased: the update could not write it whole.
    std::int64_t file_length = 0;
    if (image_ends_inside_region(image, code_end_offset, &file_length)) {
        std::array<char, 160> text {};
        (void)std::snprintf(text.data(), text.size(),
                            "the image file ends at 0x%llx, inside its code region 0x%x to 0x%x",
                            static_cast<unsigned long long>(file_length), static_cast<unsigned>(code_offset),
                            static_cast<unsigned>(code_end_offset));
        report = fail(report, device_outcome::rejected, console, nullptr);
        report.messages = {text.data()};
        report.status_texts.clear();
        (void)sauac_dev_close(handle);
        return report;
    }
    if (request.command == tool_command::check) {
        report.outcome = device_outcome::ready;
        (void)sauac_dev_close(handle);
        return report;
    }

    // The updater's sequence; it closes the device after a verified update.
    console.step();
    if (update_device(image, handle, code_offset, code_end_offset) != 0) {
        report = fail(report, device_outcome::failed, console, nullptr);
        // Unlike the updater, which ends its process here, give the device back.
        (void)sauac_dev_close(handle);
        return report;
    }
    report.outcome = device_outcome::updated;
    return report;
}

bool outcome_erred(device_outcome outcome)
{
    return outcome == device_outcome::rejected || outcome == device_outcome::failed ||
           outcome == device_outcome::missing;
}

bool outcome_interrupted(device_outcome outcome)
{
    return outcome == device_outcome::interrupted_before_flash || outcome == device_outcome::interrupted_in_flash;
}

const char* interrupted_where(device_outcome outcome)
{
    switch (outcome) {
    case device_outcome::interrupted_before_flash: return "before_flash";
    case device_outcome::interrupted_in_flash: return "in_update_mode";
    default: return nullptr;
    }
}

const char* outcome_name(device_outcome outcome)
{
    switch (outcome) {
    case device_outcome::listed: return "listed";
    case device_outcome::ready: return "ready";
    case device_outcome::current: return "current";
    case device_outcome::rejected: return "rejected";
    case device_outcome::updated: return "updated";
    case device_outcome::failed: return "failed";
    case device_outcome::missing: return "failed";
    case device_outcome::interrupted_before_flash: return "interrupted";
    case device_outcome::interrupted_in_flash: return "interrupted";
    }
    return "failed";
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
