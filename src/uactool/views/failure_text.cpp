#include "uactool/views/failure_text.h"

#include <array>
#include <cstdio>

#include "uactool/views/device_text.h"
#include "uactool/views/notice_text.h"

namespace {

// The call that did not return, in the tense of who says it: the tool of
// itself now, or of a worker that was ended.
[[nodiscard]] std::string what_hung(const session_result& r, bool now)
{
    if (r.reason_detail.empty())
        return now ? "the device does not answer" : "the device did not answer";
    return "the driver's " + r.reason_detail + (now ? " does not return" : " did not return");
}

[[nodiscard]] std::string reason_words(const session_result& r)
{
    const std::string seconds = " for " + std::to_string(r.stall_seconds) + " s";
    switch (r.reason) {
    case session_reason::none: return {};
    case session_reason::no_device_at_index: return "no device at this index";
    case session_reason::devices_changed: return "not started: the devices changed during the run";
    case session_reason::busy: return busy_words(r.busy, r.reason_detail);
    case session_reason::image_cut_short: {
        std::array<char, 160> text {};
        (void)std::snprintf(text.data(), text.size(),
                            "the image file ends at 0x%llx, inside its code region 0x%x to 0x%x",
                            static_cast<unsigned long long>(r.image_length),
                            static_cast<unsigned>(r.region.code_offset),
                            static_cast<unsigned>(r.region.code_end_offset));
        return text.data();
    }
    case session_reason::image_changed:
        return "the image file changed after it was opened; nothing was written: run the update again";
    case session_reason::region_too_large:
        return "the image's code region is larger than 1 GiB, more than a device holds";
    case session_reason::region_unreadable: return "the image's code region cannot be read into memory";
    case session_reason::image_unreadable: return "cannot open the image " + r.reason_detail;
    case session_reason::driver_not_loaded: return "cannot load the driver library: " + r.reason_detail;
    case session_reason::enumeration_failed: return "enumeration failed";
    case session_reason::no_answer:
        if (r.ended_by == session_ender::stall)
            return what_hung(r, false) + seconds + "; its worker was ended";
        return what_hung(r, true);
    case session_reason::not_closed:
        switch (r.ended_by) {
        case session_ender::none: return "the device did not close (" + what_hung(r, true) + ")";
        case session_ender::stall:
            return "the device did not close (" + what_hung(r, false) + seconds + "; its worker was ended)";
        case session_ender::interrupt:
            return "the device did not close (" + what_hung(r, false) + "; its worker was ended by the interrupt)";
        case session_ender::pool:
            return "the device did not close; its worker was ended after the update was verified";
        }
        return "the device did not close";
    case session_reason::worker_not_started: return "cannot start a worker process: " + r.reason_detail;
    case session_reason::worker_killed:
        return r.outcome == session_outcome::updated ? "its worker process was killed after the update was verified"
                                                     : "the worker process was killed";
    case session_reason::worker_no_result:
        return "the worker process ended without a result (status " + r.reason_detail + ")";
    }
    return {};
}

} // namespace

namespace {

[[nodiscard]] std::string joined(const std::vector<std::string>& parts, const char* between = "; ")
{
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : between) + p;
    return out;
}

} // namespace

failure_text failure_text_of(const session_result& r)
{
    failure_text t;
    if (std::string reason = reason_words(r); !reason.empty())
        t.words.push_back(std::move(reason));
    if (r.maybe_in_update_mode)
        t.words.emplace_back("the device may be left in update mode: a new run finishes it");
    t.words.insert(t.words.end(), r.messages.begin(), r.messages.end());
    t.told = r.status_texts;
    if (!r.failure)
        return t;
    const session_failure& f = *r.failure;
    t.has_status = f.has_status;
    // The long steps (set address, erase, write buffer, program page, load
    // page) tell the updater's debugger channel nothing: their reason is the
    // failed step's own status.
    if (f.has_status && !f.text_told)
        t.asked = f.status_text;
    t.where = std::string("step ") + step_word(f.where);
    if (f.has_address) {
        std::array<char, 32> address {};
        (void)std::snprintf(address.data(), address.size(), ", flash address 0x%x", static_cast<unsigned>(f.address));
        t.where += address.data();
    }
    if (f.has_status) {
        std::array<char, 32> status {};
        (void)std::snprintf(status.data(), status.size(), ", driver status 0x%08X", static_cast<unsigned>(f.status));
        t.where += status.data();
    }
    return t;
}

std::string failure_text::error() const
{
    std::string error = joined(words);
    const std::string texts = joined(told);
    if (!texts.empty())
        error += (error.empty() ? "" : ": ") + texts;
    return error;
}

std::string failure_text::context() const
{
    return asked.empty() ? where : where + ": " + asked;
}

std::string failure_text::line() const
{
    std::string line = joined(words);
    // Every driver text in one place: after the status, in the parentheses.
    std::string texts = joined(told);
    if (!asked.empty())
        texts += (texts.empty() ? "" : "; ") + asked;
    std::string context = where;
    if (!where.empty() && !texts.empty())
        context += (has_status ? ": " : ", driver: ") + texts;
    else if (where.empty() && !texts.empty())
        context = "driver: " + texts;
    if (!context.empty())
        line += (line.empty() ? "(" : " (") + context + ")";
    return line;
}

std::vector<std::string> failure_text::details() const
{
    std::vector<std::string> lines = words;
    for (const std::string& t : told)
        lines.push_back("driver: " + t);
    if (!asked.empty())
        lines.push_back("driver: " + asked);
    return lines;
}

std::string failure_text::unusable() const
{
    std::string reason = "the driver cannot be used";
    for (const std::string& w : words)
        reason += ": " + w;
    for (const std::string& t : told)
        reason += ": " + t;
    if (has_status && told.empty())
        reason += ": " + context();
    return reason;
}

std::string result_holder(const session_result& r)
{
    // The driver's text names the holder; a driver without texts still gets
    // its meaning said.
    const bool named = r.failure && r.failure->has_status && !r.failure->status_text.empty();
    return named ? shown_safely(r.failure->status_text)
                 : std::string("the device's sound card is playing or recording");
}

std::string utc_text(std::int64_t unix_ms)
{
    // Days to the civil date (proleptic Gregorian), without the C library's
    // time zone state.
    const std::int64_t ms = ((unix_ms % 86400000) + 86400000) % 86400000;
    std::int64_t z = (unix_ms - ms) / 86400000 + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    std::array<char, 128> text {};
    (void)std::snprintf(text.data(), text.size(), "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                        static_cast<long long>(year), static_cast<long long>(month), static_cast<long long>(day),
                        static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                        static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
    return text.data();
}

std::string result_product(const session_result& r)
{
    return device_text(r.identification.product_string.data(), r.identification.product_string.size() - 1);
}

std::string result_firmware(const session_result& r)
{
    return device_text(r.identification.time_stamp.data(), r.identification.time_stamp.size());
}

std::string image_verdict_words(const session_image_facts& f)
{
    switch (f.verdict) {
    case image_only_verdict::fits: return "it passes every check that needs no device";
    case image_only_verdict::no_code: return "rejected: no code region (find code err)";
    case image_only_verdict::no_code_end: return "rejected: the code region has no end (find code end err)";
    case image_only_verdict::cut_short: {
        session_result cut;
        cut.reason = session_reason::image_cut_short;
        cut.image_length = f.size;
        cut.region = f.region;
        return "rejected: " + failure_text_of(cut).words.front();
    }
    case image_only_verdict::too_large:
        return "rejected: the image's code region is larger than 1 GiB, more than a device holds";
    case image_only_verdict::foreign: return "rejected: the product key is not in the image (fw didn't match product)";
    }
    return "rejected";
}
