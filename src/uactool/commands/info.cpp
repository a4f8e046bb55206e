/*
 * Reads one image file and reports what can be told from it alone: size, hash, product key, code
 * region, stamps and a verdict. run_info first takes the image, and a take that fails ends in an
 * error with no facts. Otherwise a single set of facts feeds either the JSON document or the text
 * lines, so both views rest on the same values. The report goes to report_stream(), and both ways
 * out pass through with_report, which may replace the exit status when the report was lost.
 */
#include "uactool/commands/info.h"

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "uactool/commands/report.h"
#include "uactool/views/device_text.h"
#include "uactool/views/failure_text.h"
#include "uactool/views/human_view.h"
#include "uactool/views/json_view.h"

int run_info(const options& o)
{
    std::FILE* report = report_stream();
    std::string reason;
    pool_image image;
    pool_image_status status = image.take(o.image, false, reason);
    // Too large for any device: refused by its size, before it is read.
    if (status == pool_image_status::ready && platform_file_size(image.file()) > pool_image_max)
        status = pool_image_status::too_large;
    if (status != pool_image_status::ready) {
        // The words go to stderr in both views; standard output gets an error object under --json
        // and stays empty otherwise.
        const run_error error = image_refusal(status, o.image, reason);
        std::fprintf(stderr, "uactool: %s\n", error.message.c_str());
        // The error object beside no device, as the device commands write it.
        if (o.json) {
            device_report d;
            d.error = error;
            print_json(report, d);
        }
        return with_report(exit_image);
    }
    const session_image_facts f = image.facts(o.product);
    const std::uint32_t base = session_flash_base();
    // Computed before the region is known to exist, so base and length are used just inside the
    // region.known branches.
    const std::uint64_t length = f.region.length();
    if (o.json) {
        nlohmann::ordered_json document = nlohmann::ordered_json::object();
        document["schema"] = json_schema;
        document["image"] = o.image;
        document["size"] = f.size;
        document["sha256"] = f.sha256;
        // Keys that do not apply are left out rather than set to null: no product key means it was
        // not asked for, product_found false means it was looked for and is absent.
        if (f.product_given) {
            document["product"] = o.product;
            document["product_found"] = f.product_found;
            if (f.product_found)
                document["product_offset"] = f.product_offset;
        }
        if (f.region.known) {
            document["code_offset"] = f.region.code_offset;
            document["code_end_offset"] = f.region.code_end_offset;
            document["flash_address"] = base;
            // The end is exclusive: base 4096 and length 1024 give 5120, the first address past
            // the region.
            document["flash_end_address"] = base + length;
            document["code_length"] = length;
            document["requests"] = f.requests;
            document["stamps"] = nlohmann::ordered_json::array();
            for (const auto& s : f.stamps)
                document["stamps"].push_back({{"offset", s.offset}, {"text", s.text}});
            if (!f.stamp.empty())
                document["image_stamp"] = f.stamp;
        }
        // The verdict's value is the index, so the word table must keep the order of the enum.
        document["verdict"] = image_only_verdict_words[static_cast<std::size_t>(f.verdict)];
        if (f.verdict != image_only_verdict::fits)
            document["error"] = {{"code", "image_rejected"}, {"message", image_verdict_words(f)}};
        const std::string text = json_text(document, 2) + "\n";
        std::fwrite(text.data(), 1, text.size(), report);
    } else {
        std::fprintf(report, "image: %s\n", o.image.c_str());
        std::fprintf(report, "size: %lld bytes\n", static_cast<long long>(f.size));
        std::fprintf(report, "sha256: %s\n", f.sha256.c_str());
        if (!f.product_given)
            std::fputs("product key: not looked for (give --product TEXT, as list shows the product)\n", report);
        else if (f.product_found)
            std::fprintf(report, "product key: \"%s\" at file offset 0x%llx\n", shown_safely(o.product).c_str(),
                         static_cast<unsigned long long>(f.product_offset));
        else
            std::fprintf(report, "product key: \"%s\" is not in the image\n", shown_safely(o.product).c_str());
        if (f.region.known) {
            std::fprintf(report, "code region: %s\n", region_words(f.region).c_str());
            if (f.stamps.empty())
                std::fputs("image stamp: none in the code region\n", report);
            for (const auto& s : f.stamps)
                std::fprintf(report, "image stamp: %s at file offset 0x%llx\n", shown_safely(s.text).c_str(),
                             static_cast<unsigned long long>(s.offset));
            // The estimate is shown just for an image that fits; 2500 requests print as 2.5 s.
            if (f.verdict == image_only_verdict::fits)
                std::fprintf(report, "an update takes %llu requests: %.1f s at 1 ms per request\n",
                             static_cast<unsigned long long>(f.requests), static_cast<double>(f.requests) / 1000.0);
        }
        std::fprintf(report, "verdict: %s\n", image_verdict_words(f).c_str());
    }
    std::fflush(report);
    return with_report(f.verdict == image_only_verdict::fits ? exit_done : exit_image);
}

