// uactool: lists, checks and updates devices from the command line, one or
// all at once, over the updater's layers.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "device/binding.h"
#include "device/request_gate.h"
#include "flash/request_count.h"
#include "platform/platform.h"
#include "uactool/device_job.h"
#include "uactool/exit_status.h"
#include "uactool/output.h"
#include "uactool/report_json.h"
#include "uactool/workers.h"
#include "version.h"

namespace {

struct options {
    tool_command command = tool_command::list;
    std::string image;
    std::string device = "0";
    std::uint32_t index = 0;
    bool all = false;
    bool reinstall = false;
    bool json = false;
    bool worker = false;
    worker_limits limits;
    // Given on the command line: one device then runs in a worker too, so
    // that its time-out applies.
    bool stall_given = false;
};

// A device index: decimal digits only. An empty value (a script's unset
// variable) or a word must not mean device 0.
[[nodiscard]] bool parse_index(const std::string& text, std::uint32_t& index)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long value = std::stoull(text);
    if (value > 0xFFFFFFFFull)
        return false;
    index = static_cast<std::uint32_t>(value);
    return true;
}

[[nodiscard]] std::string exit_table_text()
{
    std::string text = "Exit status:\n";
    for (const exit_status_row& row : exit_status_table)
        text += "  " + std::to_string(static_cast<int>(row.status)) + "  " + row.meaning + "\n";
    return text;
}

void add_image_options(CLI::App& command, options& o, bool update)
{
    command.add_option("IMAGE", o.image, "firmware image file (any name; the current folder is not searched)")
        ->required();
    auto* device = command.add_option("--device", o.device, "device index (default 0)");
    auto* all = command.add_flag("--all", o.all, "every device the driver reports, each in a worker process");
    device->excludes(all);
    all->excludes(device);
    command.add_option("--jobs", o.limits.jobs, "with --all: at most N devices at once (default 8)")
        ->check(CLI::Range(1u, 256u))
        ->needs(all);
    command
        .add_option("--stall-timeout", o.limits.stall_seconds,
                    "a device that answers no request for this long is ended and reported failed (default 60)")
        ->check(CLI::Range(1u, 86400u));
    if (update)
        command.add_flag("--reinstall", o.reinstall, "update also a device that already runs this image");
    command.add_flag("--json", o.json, "one JSON document on stdout; messages go to stderr");
    // Set only when the tool starts itself once per device.
    command.add_flag(worker_option, o.worker)->group("");
}

// 2 and the reason on stderr for a usage error; -1 to go on.
[[nodiscard]] int parse(const std::vector<std::string>& arguments, options& o)
{
    CLI::App app {"uactool " UACFLASH_VERSION ": lists, checks and updates USB audio devices", "uactool"};
    app.set_version_flag("--version", "uactool " UACFLASH_VERSION);
    app.require_subcommand(1);
    app.footer(exit_table_text());
    auto* list = app.add_subcommand("list", "list every device the driver reports: index, product, firmware");
    list->add_flag("--json", o.json, "one JSON document on stdout");
    list->footer(exit_table_text());
    auto* check = app.add_subcommand("check", "check that an image fits the device(s); nothing is written");
    add_image_options(*check, o, false);
    check->footer(exit_table_text());
    auto* update = app.add_subcommand("update", "update the device(s) with an image, then verify it");
    add_image_options(*update, o, true);
    update->footer(exit_table_text());

    std::vector<const char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        // Help and version are answers, not errors.
        if (e.get_exit_code() == 0) {
            (void)app.exit(e);
            return exit_done;
        }
        std::fprintf(stderr, "uactool: %s\nRun 'uactool --help' for more information.\n", e.what());
        return exit_usage;
    }
    o.command = list->parsed() ? tool_command::list : check->parsed() ? tool_command::check : tool_command::update;
    if (o.command != tool_command::list && !parse_index(o.device, o.index)) {
        std::fprintf(stderr, "uactool: --device: '%s' is not a device index (0, 1, 2, ...)\n"
                             "Run 'uactool --help' for more information.\n",
                     o.device.c_str());
        return exit_usage;
    }
    for (CLI::App* command : {check, update})
        if (command->parsed() && command->get_option("--stall-timeout")->count() > 0)
            o.stall_given = true;
    return -1;
}

[[nodiscard]] int exit_for(const options& o, const std::vector<device_report>& reports)
{
    bool failed = false;
    bool interrupted = false;
    bool rejected = false;
    for (const device_report& r : reports) {
        failed = failed || r.outcome == device_outcome::failed || r.outcome == device_outcome::missing;
        interrupted = interrupted || outcome_interrupted(r.outcome);
        rejected = rejected || r.outcome == device_outcome::rejected;
    }
    if (o.command == tool_command::list)
        return interrupted ? exit_interrupted : exit_done;
    if (!o.all && reports.size() == 1) {
        switch (reports[0].outcome) {
        case device_outcome::current: return exit_current;
        case device_outcome::rejected: return exit_image;
        case device_outcome::failed: return exit_update_failed;
        case device_outcome::missing: return exit_no_device;
        case device_outcome::interrupted_before_flash:
        case device_outcome::interrupted_in_flash: return exit_interrupted;
        default: return exit_done;
        }
    }
    return failed ? exit_update_failed : interrupted ? exit_interrupted : rejected ? exit_image : exit_done;
}

// The devices' state goes before the report: 1 and 130 stand even when the
// report was lost, any other status gives way to 6.
[[nodiscard]] int with_report(int status)
{
    const bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    if (written || status == exit_update_failed || status == exit_interrupted)
        return status;
    return exit_report_lost;
}

// One device in this process: the interrupts it sees are told here.
void on_gate_event(gate_event event)
{
    std::fprintf(stderr, "uactool: %s\n", gate_event_text(event));
}

// The messages of a device that failed or rejected the image, on stderr.
void print_details(const device_report& r)
{
    if (r.outcome != device_outcome::listed && !outcome_erred(r.outcome))
        return;
    for (const std::string& m : r.messages)
        std::fprintf(stderr, "uactool: device %u: %s\n", static_cast<unsigned>(r.index), m.c_str());
    for (const std::string& t : r.status_texts)
        std::fprintf(stderr, "uactool: device %u: driver: %s\n", static_cast<unsigned>(r.index), t.c_str());
}

[[nodiscard]] const char* human_outcome(device_outcome outcome)
{
    switch (outcome) {
    case device_outcome::listed: return "";
    case device_outcome::ready: return "ready: the image fits and is new to it";
    case device_outcome::current: return "current: it already runs this image";
    case device_outcome::rejected: return "rejected";
    case device_outcome::updated: return "updated and verified";
    case device_outcome::failed: return "failed";
    case device_outcome::missing: return "failed";
    case device_outcome::interrupted_before_flash: return "interrupted before the flash: nothing on it was changed";
    case device_outcome::interrupted_in_flash:
        return "interrupted: left in update mode; run the update again to finish it";
    }
    return "";
}

void print_human(const options& o, const image_region& region, const std::vector<device_report>& reports)
{
    if (o.command != tool_command::list) {
        std::printf("image: %s\n", o.image.c_str());
        if (region.known) {
            const auto length = static_cast<std::uint64_t>(region.code_end_offset - region.code_offset);
            const std::uint64_t requests = expected_total(length);
            std::printf("code region: 0x%x to 0x%x, %llu bytes\n", static_cast<unsigned>(region.code_offset),
                        static_cast<unsigned>(region.code_end_offset), static_cast<unsigned long long>(length));
            std::printf("an update takes %llu requests: %.1f s at 1 ms per request\n",
                        static_cast<unsigned long long>(requests), static_cast<double>(requests) / 1000.0);
        }
    }
    for (const device_report& r : reports) {
        std::printf("device %u", static_cast<unsigned>(r.index));
        if (r.identified)
            std::printf(": %s, firmware %s", r.product.c_str(), r.firmware.c_str());
        const std::string error = outcome_erred(r.outcome) ? report_error(r) : "";
        if (o.command == tool_command::list && outcome_interrupted(r.outcome))
            std::printf(": %s\n", human_outcome(r.outcome));
        else if (o.command == tool_command::list)
            std::printf("%s%s\n", error.empty() ? "" : ": error: ", error.c_str());
        else
            std::printf(": %s%s%s\n", human_outcome(r.outcome), error.empty() ? "" : ": ", error.c_str());
    }
    std::fflush(stdout);
}

void print_json(const options& o, const image_region& region, const std::vector<device_report>& reports)
{
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    if (o.command != tool_command::list) {
        document["image"] = o.image;
        if (region.known) {
            document["code_offset"] = region.code_offset;
            document["code_end_offset"] = region.code_end_offset;
        }
    }
    document["devices"] = nlohmann::ordered_json::array();
    for (const device_report& r : reports)
        document["devices"].push_back(view_of(r, o.command));
    const std::string text = json_text(document, 2) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A failure before any device was reached: the reason, and an empty view.
[[nodiscard]] int fail_early(const options& o, int status, const std::string& reason)
{
    std::fprintf(stderr, "uactool: %s\n", reason.c_str());
    if (o.json)
        print_json(o, {}, {});
    return with_report(status);
}

[[nodiscard]] int run(const options& o)
{
    if (o.worker)
        return run_worker({o.command, o.index, o.reinstall}, o.image);

    // The image first: a file that cannot be read reaches no device.
    std::FILE* image = nullptr;
    if (o.command != tool_command::list) {
        image = open_image_path(o.image);
        if (image == nullptr)
            return fail_early(o, exit_image, "cannot open the image " + o.image + " (open file err)");
    }
    std::vector<std::string> messages;
    std::vector<std::string> status_texts;
    if (load_driver(messages, status_texts) != 0) {
        std::string reason = "the driver cannot be used";
        for (const std::string& m : messages)
            reason += ": " + m;
        for (const std::string& t : status_texts)
            reason += ": " + t;
        if (image != nullptr)
            std::fclose(image);
        return fail_early(o, exit_no_device, reason);
    }
    const std::uint32_t count = sauac_dev_count();
    if (count == 0) {
        if (image != nullptr)
            std::fclose(image);
        return fail_early(o, exit_no_device, "no device");
    }

    std::vector<std::uint32_t> indices;
    if (o.command == tool_command::list || o.all)
        for (std::uint32_t i = 0; i < count; ++i)
            indices.push_back(i);
    else
        indices.push_back(o.index);

    std::FILE* progress_stream = o.json ? stderr : stdout;
    progress_view view(progress_stream, o.command == tool_command::update ? indices : std::vector<std::uint32_t> {});
    image_region region;
    std::vector<device_report> reports;
    if (o.all || o.stall_given) {
        reports = run_workers(o.command, o.image, o.reinstall, indices, o.limits, region, view);
    } else {
        gate_set_listener(on_gate_event);
        for (const std::uint32_t index : indices) {
            job_progress progress;
            std::int64_t done = 0;
            progress.begin = [&view, &done, index](const char* pass, std::int64_t total) {
                done = 0;
                view.pass(index, pass, total);
            };
            progress.advance = [&view, &done, index](std::int64_t bytes) {
                done += bytes;
                view.advance(index, done);
            };
            reports.push_back(run_device_job({o.command, index, o.reinstall}, image, region, progress));
            view.finish(index, reports.back().outcome);
        }
    }
    view.end();
    if (image != nullptr)
        std::fclose(image);

    for (const device_report& r : reports)
        print_details(r);
    if (o.json)
        print_json(o, region, reports);
    else
        print_human(o, region, reports);
    return with_report(exit_for(o, reports));
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    const int usage = parse(platform_arguments(argc, argv), o);
    if (usage >= 0)
        return usage;
    // A worker's interrupts come from its parent, through its stdin.
    platform_interrupts_install(!o.worker);
    const int status = run(o);
    platform_interrupts_release();
    return status;
}
