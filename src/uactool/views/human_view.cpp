#include "uactool/views/human_view.h"

#include <array>

#include "uactool/views/device_record.h"
#include "uactool/views/device_text.h"
#include "uactool/views/failure_text.h"
#include "uactool/views/outcomes.h"

std::string region_words(const session_region& region)
{
    const std::uint64_t length = region.length();
    std::array<char, 200> text {};
    (void)std::snprintf(text.data(), text.size(),
                        "file offsets 0x%x to 0x%x (end excluded), %llu bytes; flash addresses 0x%x to 0x%llx (end "
                        "excluded)",
                        static_cast<unsigned>(region.code_offset), static_cast<unsigned>(region.code_end_offset),
                        static_cast<unsigned long long>(length), static_cast<unsigned>(session_flash_base()),
                        static_cast<unsigned long long>(session_flash_base() + length));
    return text.data();
}

void print_details(const session_result& r)
{
    if (!outcome_of(r.outcome).erred)
        return;
    for (const std::string& line : failure_text_of(r).details())
        std::fprintf(stderr, "uactool: device %u: %s\n", static_cast<unsigned>(r.index), line.c_str());
}

void print_human(std::FILE* report, const device_report& d)
{
    if (d.command != session_command::list) {
        std::fprintf(report, "image: %s\n", d.image.c_str());
        if (d.region.known) {
            const std::uint64_t requests = session_update_requests(d.region.length());
            std::fprintf(report, "code region: %s\n", region_words(d.region).c_str());
            std::string stamp;
            for (const session_result& r : d.results)
                stamp = stamp.empty() ? r.image_stamp : stamp;
            if (!stamp.empty())
                std::fprintf(report, "image stamp: %s\n", shown_safely(stamp).c_str());
            // Only for an image some device takes: one every device rejected
            // is never sent.
            bool taken = false;
            for (const session_result& r : d.results)
                taken = taken || r.outcome != session_outcome::rejected;
            if (taken)
                std::fprintf(report, "an update takes %llu requests: %.1f s at 1 ms per request\n",
                             static_cast<unsigned long long>(requests), static_cast<double>(requests) / 1000.0);
        }
    }
    const bool list = d.command == session_command::list;
    for (std::size_t i = 0; i < d.results.size(); ++i) {
        const session_result& r = d.results[i];
        const outcome_row& row = outcome_of(r.outcome);
        const failure_text text = failure_text_of(r);
        std::fprintf(report, "device %u", static_cast<unsigned>(r.index));
        // The device's own bytes never reach the terminal raw.
        if (r.identified)
            std::fprintf(report, ": %s, firmware %s", shown_safely(result_product(r)).c_str(),
                         shown_safely(result_firmware(r)).c_str());
        // list names each device it identified as --device can.
        if (list && r.identified)
            std::fputs(device_record_list_words(device_record_of(r)).c_str(), report);
        const std::string error = row.erred                              ? text.line()
                                  : r.outcome == session_outcome::in_use ? result_holder(r)
                                                                         : "";
        // A verified update whose close never returned: "updated and
        // verified; the device did not close ...".
        const std::string after =
            !row.erred && r.outcome == session_outcome::updated && !text.words.empty() ? "; " + text.error() : "";
        const char* note = i < d.indistinct.size() && d.indistinct[i] ? indistinct_note : "";
        if (list && row.erred)
            std::fprintf(report, ": error: %s%s\n", error.c_str(), note);
        else if (list && r.outcome == session_outcome::in_use)
            std::fprintf(report, ": %s: %s%s\n", row.human, error.c_str(), note);
        else if (list)
            std::fprintf(report, "%s%s%s\n", *row.human == '\0' ? "" : ": ", row.human, note);
        else
            std::fprintf(report, ": %s%s%s%s%s\n", row.human, after.c_str(), error.empty() ? "" : ": ", error.c_str(),
                         note);
    }
    std::fflush(report);
}
