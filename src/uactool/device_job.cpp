/*
 * Runs one device's session and flattens its result into a device_report, then words that report
 * for the human view. load_driver comes first, as run_device_job asks the session not to load the
 * library itself; both build their report through report_of_result. While a session runs, its
 * layers call back through plain function pointers, which find the caller's job_progress again
 * through the context pointer. The report_ functions below only read a finished report.
 */
#include "uactool/device_job.h"

#include <algorithm>
#include <array>

#include "uactool/text.h"

namespace {

// report_of_result casts one enumeration to the other by number, so a value that moved in one of
// them alone would be reported as a different outcome.
static_assert(static_cast<int>(device_outcome::in_use) == static_cast<int>(session_outcome::in_use),
              "the tool's outcomes are the session's, in its order");

void on_progress_begin(void* context, const char* pass, std::int64_t total)
{
    const auto& p = *static_cast<const job_progress*>(context);
    // An empty std::function throws when it is called, so a caller that leaves begin or advance
    // unset gets silence instead of an exception.
    if (p.begin)
        p.begin(pass, total);
}

void on_progress_advance(void* context, std::int64_t bytes)
{
    const auto& p = *static_cast<const job_progress*>(context);
    if (p.advance)
        p.advance(bytes);
}

void on_gate(void* context, gate_event event)
{
    const auto& p = *static_cast<const job_progress*>(context);
    if (p.gate != nullptr)
        p.gate(event);
}

} // namespace

device_report report_of_result(std::uint32_t index, const session_result& r, const std::string& status_text)
{
    device_report report;
    report.index = index;
    report.identity = session_identity_text(r.identity);
    (void)session_identity_fields(r.identity, report.serial, report.bus_path);
    // Product and firmware are copied only from an identified device; otherwise both strings stay
    // empty and identified tells why.
    report.identified = r.identified;
    if (r.identified) {
        const device_identity& id = r.identification;
        report.product = device_text(id.product_string.data(), id.product_string.size() - 1);
        report.firmware = device_text(id.time_stamp.data(), id.time_stamp.size());
    }
    report.outcome = static_cast<device_outcome>(r.outcome);
    report.messages = r.messages;
    report.status_texts = r.status_texts;
    report.has_step = r.has_step;
    report.where = r.where;
    report.has_status = r.has_status;
    report.status = r.status;
    // A text without a status is dropped, also the one load_driver passes in, so status_text is
    // never set while has_status is false.
    report.status_text = r.has_status ? status_text : "";
    report.has_address = r.has_address;
    report.address = r.address;
    return report;
}

int load_driver(device_report& report)
{
    const session_load_result loaded = session_load();
    // The report is overwritten on success too; the return value, not the report, tells whether
    // the library is usable.
    report = report_of_result(0, session_load_failure(loaded), loaded.status_text);
    return loaded.usable ? 0 : -1;
}

device_report run_device_job(const job_request& request, image_region& region, const job_progress& progress)
{
    // The context is a plain void pointer, hence the const_cast; the callbacks cast it back to
    // const and never write through it. The observer keeps the address of channel, so both must
    // live until session_run returns.
    const teller channel {const_cast<job_progress*>(&progress), nullptr, nullptr, on_progress_begin,
                          on_progress_advance, on_gate};
    session_observer observer;
    observer.layers = &channel;
    observer.notice = [&request](const std::string& text) {
        std::fprintf(stderr, "uactool: device %u: %s\n", static_cast<unsigned>(request.index), text.c_str());
    };
    // A list reads no image, so it has no source; check and update take theirs from the request's
    // open stream.
    const session_policy policy {.source = request.command == tool_command::list ? image_source::none
                                                                                  : image_source::stream,
                                 .load = false,
                                 .close_after_failure = true};
    const session_result r = session_run(request, policy, observer);
    // Without a known region the caller's value is left as it was, not cleared.
    if (r.region.known)
        region = r.region;
    return report_of_result(request.index, r, r.has_status ? session_status_text(r.status) : "");
}

std::string report_error(const device_report& report)
{
    // Messages "a" and "b" with the text "x" give "a; b: x"; with no messages the result is "x"
    // alone, without a leading colon.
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

std::string report_holder(const device_report& report)
{
    // The driver's text names the holder; a driver without texts still gets
    // its meaning said.
    return report.status_text.empty() ? std::string("the device's sound card is playing or recording")
                                      : shown_safely(report.status_text);
}

std::string report_context(const device_report& report)
{
    // The step is the condition for everything else: an address or a status without one is not
    // shown.
    if (!report.has_step)
        return {};
    std::string context = std::string("step ") + step_word(report.where);
    if (report.has_address) {
        // The longest text is 12 characters, 8 hex digits and the terminator, 21 in all; the
        // status text below needs 27 of its 32.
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
