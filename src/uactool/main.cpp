// uactool: lists, checks and updates devices from the command line, one or
// all at once, over the updater's layers.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "pool/session_pool.h"
#include "session/request_watch.h"
#include "session/session.h"
#include "uactool/device_job.h"
#include "uactool/exit_status.h"
#include "uactool/output.h"
#include "uactool/report_json.h"
#include "uactool/text.h"
#include "version.h"

namespace {

// Set for the workers the tool starts.
constexpr const char worker_environment[] = "UACTOOL_WORKER";

// --device names a device by index, or by what its properties record says.
enum class device_key { index, serial, port, id };

struct options {
    tool_command command = tool_command::list;
    std::string image;
    std::string device = "0";
    std::uint32_t index = 0;
    device_key key = device_key::index;
    std::string key_value; // serial:, port:, id:
    bool all = false;
    bool reinstall = false;
    bool allow_in_use = false;
    bool json = false;
    pool_settings limits;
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

// The usage block, as the README has it.
constexpr const char synopsis[] =
    "Usage:\n"
    "  uactool list [--json]\n"
    "  uactool check IMAGE [--device N | --all [--jobs N]] [--stall-timeout S] [--allow-in-use] [--json]\n"
    "  uactool update IMAGE [--device N | --all [--jobs N]] [--stall-timeout S] [--reinstall] [--allow-in-use]\n"
    "                [--json]\n"
    "  uactool --version | --help      (and uactool COMMAND --help)\n";

constexpr std::array<const char*, 3> command_names = {"list", "check", "update"};

// list never reads an image: its table leaves out the rows about one.
[[nodiscard]] std::string exit_table_text(bool for_list = false)
{
    std::string text = "Exit status:\n";
    for (const exit_status_row& row : exit_status_table) {
        if (for_list && (row.status == exit_image || row.status == exit_current || row.status == exit_in_use))
            continue;
        text += "  " + std::to_string(static_cast<int>(row.status)) + "  " + row.meaning + "\n";
    }
    return text;
}

void add_image_options(CLI::App& command, options& o, bool update)
{
    command.add_option("IMAGE", o.image, "firmware image file (any name; the current folder is not searched)")
        ->required();
    auto* device = command
                       .add_option("--device", o.device,
                                   "device index (default 0), or serial:TEXT, port:PATH or id:HEX as list shows them "
                                   "(serial: and port: need a properties record the tool can read: this project's "
                                   "Linux library)")
                       ->type_name("N|serial:TEXT|port:PATH|id:HEX");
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
    command.add_flag("--allow-in-use", o.allow_in_use,
                     "go ahead on a device whose sound card is playing or recording (Linux): the stream is cut; "
                     "its holder is named on stderr");
    command.add_flag("--json", o.json, "one JSON document on stdout; messages go to stderr");
}

// 2 and the reason on stderr for a usage error; -1 to go on.
[[nodiscard]] int parse(const std::vector<std::string>& arguments, options& o)
{
    CLI::App app {"uactool " UACFLASH_VERSION ": lists, checks and updates USB audio devices", "uactool"};
    app.set_version_flag("--version", "uactool " UACFLASH_VERSION);
    app.require_subcommand(1);
    app.footer(std::string(synopsis) + "\n" + exit_table_text());
    auto* list = app.add_subcommand("list", "list every device the driver reports: index, product, firmware");
    list->add_flag("--json", o.json, "one JSON document on stdout");
    list->footer(exit_table_text(true));
    auto* check = app.add_subcommand("check", "check that an image fits the device(s); nothing is written");
    add_image_options(*check, o, false);
    check->footer(exit_table_text());
    auto* update = app.add_subcommand("update", "update the device(s) with an image, then verify it");
    add_image_options(*update, o, true);
    update->footer(exit_table_text());

    // A first word that is no command: say so, rather than that it was not
    // expected.
    if (arguments.size() > 1 && !arguments[1].empty() && arguments[1][0] != '-' &&
        std::find(command_names.begin(), command_names.end(), arguments[1]) == command_names.end()) {
        std::fprintf(stderr, "uactool: '%s' is no command; the commands are list, check and update\n%s"
                             "Run 'uactool --help' for more information.\n",
                     arguments[1].c_str(), synopsis);
        return exit_usage;
    }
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
    constexpr std::array<std::pair<const char*, device_key>, 3> prefixes = {
        {{"serial:", device_key::serial}, {"port:", device_key::port}, {"id:", device_key::id}}};
    for (const auto& [prefix, key] : prefixes) {
        const std::string p(prefix);
        if (o.command != tool_command::list && o.device.compare(0, p.size(), p) == 0) {
            o.key = key;
            o.key_value = o.device.substr(p.size());
        }
    }
    if (o.command != tool_command::list && o.key != device_key::index && o.key_value.empty()) {
        std::fprintf(stderr, "uactool: --device: '%s' names nothing after its prefix\n"
                             "Run 'uactool --help' for more information.\n",
                     o.device.c_str());
        return exit_usage;
    }
    if (o.command != tool_command::list && o.key == device_key::index && !parse_index(o.device, o.index)) {
        std::fprintf(stderr, "uactool: --device: '%s' is not a device index (0, 1, 2, ...) nor serial:TEXT, "
                             "port:PATH or id:HEX\n"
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
    bool in_use = false;
    for (const device_report& r : reports) {
        // list shows a device another program holds as such: no failure.
        const bool held = o.command == tool_command::list && r.has_step && r.where == step::busy;
        failed = failed || ((r.outcome == device_outcome::failed || r.outcome == device_outcome::missing) && !held);
        interrupted = interrupted || outcome_interrupted(r.outcome);
        rejected = rejected || r.outcome == device_outcome::rejected;
        in_use = in_use || r.outcome == device_outcome::in_use;
    }
    // list: a device that could not be identified is a failed request; one
    // in use is listed as such, and is no failure.
    if (o.command == tool_command::list)
        return failed ? exit_update_failed : interrupted ? exit_interrupted : exit_done;
    if (!o.all && reports.size() == 1)
        return outcome_of(reports[0].outcome).alone;
    return failed        ? exit_update_failed
           : interrupted ? exit_interrupted
           : in_use      ? exit_in_use
           : rejected    ? exit_image
                         : exit_done;
}

// Standard output was closed when the tool started: it went to the null
// device, and no report reached anyone.
bool stdout_was_closed = false;
// Where the report goes: standard output, as the tool's own descriptor.
std::FILE* report = stdout;

// The bytes every worker of a run checks and writes: the tool's own copy of
// the image, so that a file changed or replaced during the run changes
// nothing that is sent. Given up when the tool exits, however it exits.
struct shared_image {
    platform_image_copy copy;
    shared_image() = default;
    shared_image(const shared_image&) = delete;
    shared_image& operator=(const shared_image&) = delete;
    ~shared_image() { platform_image_copy_free(copy); }
} shared;

// An image longer than this has a code region no device can hold (its
// offsets are 32-bit).
constexpr std::int64_t shared_image_max = std::int64_t {1} << 31;

// The devices' state goes before the report: 1 and 130 stand even when the
// report was lost, any other status gives way to 6.
[[nodiscard]] int with_report(int status)
{
    const bool written = std::fflush(report) == 0 && std::ferror(report) == 0 && !stdout_was_closed;
    if (written || status == exit_update_failed || status == exit_interrupted)
        return status;
    return exit_report_lost;
}

// One device in this process: the interrupts it sees are told here.
void on_gate_event(gate_event event)
{
    std::fprintf(stderr, "uactool: %s\n", session_gate_text(event));
}


// What the interrupts of an --all run do, as they come.
void tell_interrupt(int count)
{
    if (count == 1)
        std::fputs("uactool: interrupted: devices in the flash are finished, so that they keep a firmware; the "
                   "others stop now. Interrupt again to stop every device at once and leave it in update mode\n",
                   stderr);
    else if (count == 2)
        std::fputs("uactool: interrupted again: every device stops at its next request; those in the flash are "
                   "left in update mode, and a new run finishes them. A device that does not answer holds its "
                   "worker until a third interrupt\n",
                   stderr);
    else if (count == 3)
        std::fputs("uactool: interrupted a third time: every worker still running is ended now; its device, if "
                   "in the flash, is left in update mode, and a new run finishes it\n",
                   stderr);
}

// --all: a worker process per device, through the pool; each device's
// progress into the view.
[[nodiscard]] std::vector<device_report> run_in_workers(const std::vector<job_request>& jobs, const options& o,
                                                        image_region& region, progress_view& view)
{
    pool_settings settings = o.limits;
    // Never the user's path: a file moved over it meanwhile must not reach a device.
    settings.image_path = shared.copy.name;
    settings.environment = worker_environment;
    settings.program = "uactool";
    pool_observer observer;
    observer.pass = [&](pool_job job, const std::string& pass, std::int64_t total) {
        view.pass(jobs[job].index, pass, total);
    };
    observer.advance = [&](pool_job job, std::int64_t done) { view.advance(jobs[job].index, done); };
    observer.finished = [&](pool_job job, const pool_result& r) {
        view.finish(jobs[job].index, static_cast<device_outcome>(r.result.outcome));
    };
    observer.interrupted = tell_interrupt;
    session_pool pool(settings, observer);
    for (const job_request& job : jobs)
        (void)pool.submit(job);
    pool.wait();
    std::vector<device_report> reports;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const pool_result r = pool.result(i);
        if (!region.known && r.result.region.known)
            region = r.result.region;
        reports.push_back(report_of_result(jobs[i].index, r.result, r.status_text));
    }
    return reports;
}

// The messages of a device that failed or rejected the image, on stderr.
void print_details(const device_report& r)
{
    if (!outcome_of(r.outcome).erred)
        return;
    for (const std::string& m : r.messages)
        std::fprintf(stderr, "uactool: device %u: %s\n", static_cast<unsigned>(r.index), m.c_str());
    for (const std::string& t : r.status_texts)
        std::fprintf(stderr, "uactool: device %u: driver: %s\n", static_cast<unsigned>(r.index), t.c_str());
    // The long steps (set address, erase, write buffer, program page, load
    // page) tell the updater's debugger channel nothing: their reason is the
    // failed step's own status.
    const bool told = std::find(r.status_texts.begin(), r.status_texts.end(), r.status_text) != r.status_texts.end();
    if (r.has_status && !r.status_text.empty() && !told)
        std::fprintf(stderr, "uactool: device %u: driver: %s\n", static_cast<unsigned>(r.index),
                     r.status_text.c_str());
}

void print_human(const options& o, const image_region& region, const std::vector<device_report>& reports)
{
    if (o.command != tool_command::list) {
        std::fprintf(report, "image: %s\n", o.image.c_str());
        if (region.known) {
            const auto length = static_cast<std::uint64_t>(region.code_end_offset - region.code_offset);
            const std::uint64_t requests = session_update_requests(length);
            std::fprintf(report, "code region: 0x%x to 0x%x, %llu bytes\n", static_cast<unsigned>(region.code_offset),
                        static_cast<unsigned>(region.code_end_offset), static_cast<unsigned long long>(length));
            std::fprintf(report, "an update takes %llu requests: %.1f s at 1 ms per request\n",
                        static_cast<unsigned long long>(requests), static_cast<double>(requests) / 1000.0);
        }
    }
    for (const device_report& r : reports) {
        const outcome_row& row = outcome_of(r.outcome);
        std::fprintf(report, "device %u", static_cast<unsigned>(r.index));
        // The device's own bytes never reach the terminal raw.
        if (r.identified)
            std::fprintf(report, ": %s, firmware %s", shown_safely(r.product).c_str(), shown_safely(r.firmware).c_str());
        // list names each device it identified as --device can.
        if (o.command == tool_command::list && r.identified && !r.serial.empty())
            std::fprintf(report, ", serial %s", shown_safely(r.serial).c_str());
        if (o.command == tool_command::list && r.identified && !r.bus_path.empty())
            std::fprintf(report, ", port %s", shown_safely(r.bus_path).c_str());
        std::string error = row.erred ? report_error(r) : r.outcome == device_outcome::in_use ? report_holder(r) : "";
        // A verified update whose close never returned: "updated and
        // verified; the device did not close ...".
        const std::string after = !row.erred && r.outcome == device_outcome::updated && !r.messages.empty()
                                      ? "; " + report_error(r)
                                      : "";
        if (const std::string context = row.erred ? report_context(r) : ""; !context.empty())
            error += (error.empty() ? "" : " ") + ("(" + context + ")");
        const char* note = r.indistinct ? indistinct_note : "";
        if (o.command == tool_command::list && row.erred)
            std::fprintf(report, ": error: %s%s\n", error.c_str(), note);
        else if (o.command == tool_command::list && r.outcome == device_outcome::in_use)
            std::fprintf(report, ": %s: %s%s\n", row.human, error.c_str(), note);
        else if (o.command == tool_command::list)
            std::fprintf(report, "%s%s%s\n", *row.human == '\0' ? "" : ": ", row.human, note);
        else
            std::fprintf(report, ": %s%s%s%s%s\n", row.human, after.c_str(), error.empty() ? "" : ": ", error.c_str(),
                         note);
    }
    std::fflush(report);
}

// A failure of the whole run, before any device's result: a word a script
// keys on, the words for a person, and the driver's status where it gave one.
struct run_error {
    const char* code = nullptr; // null: none
    std::string message;
    bool has_status = false;
    std::uint32_t status = 0;
};

void print_json(const options& o, const image_region& region, const std::vector<device_report>& reports,
                const run_error& error = {})
{
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    if (error.code != nullptr) {
        document["error"] = {{"code", error.code}, {"message", error.message}};
        if (error.has_status)
            document["error"]["status"] = error.status;
    }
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
    std::fwrite(text.data(), 1, text.size(), report);
    std::fflush(report);
}

// The run's options and its one device, for the watcher's thread.
const options* run_options = nullptr;
std::uint32_t run_index = 0;

// A driver call in this process that does not return (a device's session
// without a worker, or the load and the probes before the workers): the run
// ends here, on the watcher's thread.
void on_watch_end(watch_verdict verdict, void*)
{
    const options& o = *run_options;
    const std::string call = session_call_under_way();
    const std::string what = call.empty() ? "the device does not answer" : "the driver's " + call + " does not return";
    if (verdict == watch_verdict::abandoned_after_update || verdict == watch_verdict::stalled_after_update) {
        // The session's thread is held: its report is made here.
        const session_result verified = session_verified_result();
        device_report r = report_of_result(run_index, verified, "");
        r.messages = {"the device did not close (" + what + ")"};
        if (o.json)
            print_json(o, verified.region, {r});
        else
            print_human(o, verified.region, {r});
        end_process_now(with_report(exit_done));
    }
    if (verdict == watch_verdict::stalled || verdict == watch_verdict::stalled_after_update) {
        const std::string message = what + ": nothing was sent to any device";
        std::fprintf(stderr, "uactool: %s\n", message.c_str());
        if (o.json)
            print_json(o, {}, {}, {"driver_call", message});
        end_process_now(exit_update_failed);
    }
    std::fprintf(stderr,
                 verdict == watch_verdict::abandoned_in_flash
                     ? "uactool: interrupted a third time while %s: the device is left in update mode; run the "
                       "update again to finish it\n"
                     : "uactool: interrupted while %s, before the flash: nothing on the device was changed\n",
                 what.c_str());
    end_process_now(exit_interrupted);
}

// The one device --device names by its record, or why there is none: no
// device, or several, have it (they are listed).
[[nodiscard]] bool find_device(const options& o, const std::vector<device_probe>& probes, std::uint32_t& index,
                               std::string& refusal)
{
    std::string wanted = o.key_value;
    if (o.key == device_key::id)
        std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::vector<std::uint32_t> matches;
    std::string candidates;
    for (std::uint32_t i = 0; i < probes.size(); ++i) {
        std::string serial;
        std::string bus_path;
        const bool readable = probes[i].known && session_identity_fields(probes[i].identity, serial, bus_path);
        if (o.key != device_key::id && probes[i].known && !readable) {
            refusal = "--device " + o.device + ": serial: and port: need a properties record the tool can read "
                                               "(this project's Linux library); name the device by index or id:";
            return false;
        }
        const std::string id = probes[i].known ? session_identity_text(probes[i].identity) : "";
        const std::string& have = o.key == device_key::serial ? serial : o.key == device_key::port ? bus_path : id;
        if (probes[i].known && !have.empty() && have == wanted)
            matches.push_back(i);
        candidates += (candidates.empty() ? "" : ", ") + std::to_string(i) + " (" +
                      (o.key == device_key::id ? (id.empty() ? "no record" : "id " + id)
                                               : "serial " + (serial.empty() ? "none" : serial) + ", port " +
                                                     (bus_path.empty() ? "none" : bus_path)) +
                      ")";
    }
    if (matches.size() == 1) {
        index = matches[0];
        return true;
    }
    refusal = (matches.empty() ? "no device has " : std::to_string(matches.size()) + " devices have ") + o.device +
              ": nothing was sent; the devices: " + (candidates.empty() ? "none" : shown_safely(candidates));
    return false;
}

// A failure before any device was reached: the reason on stderr, and in the
// JSON view an error object beside no device.
[[nodiscard]] int fail_early(const options& o, int status, const run_error& error)
{
    std::fprintf(stderr, "uactool: %s\n", error.message.c_str());
    if (o.json)
        print_json(o, {}, {}, error);
    return with_report(status);
}

[[nodiscard]] int run(const options& o)
{
    // Every driver call this process makes, from the load on.
    run_options = &o;
    const request_watcher watcher({.stall_ms = o.stall_given ? std::int64_t {o.limits.stall_seconds} * 1000 : 0,
                                   .on_end = on_watch_end,
                                   .context = nullptr});
    // The image first: a file that cannot be read reaches no device.
    std::FILE* image = nullptr;
    if (o.command != tool_command::list) {
        std::string reason;
        image = session_open_image(o.image, reason);
        if (image == nullptr)
            return fail_early(o, exit_image, {"image_unreadable", "cannot open the image " + o.image + ": " + reason});
        if ((o.all || o.stall_given) && !platform_image_copy_make(image, shared_image_max, shared.copy, reason)) {
            std::fclose(image);
            return fail_early(o, exit_image,
                              reason.empty() ? run_error {"image_too_large", "the image " + o.image +
                                                                                 " is larger than 2 GiB, more than "
                                                                                 "any device holds"}
                                             : run_error {"image_unreadable",
                                                          "cannot read the image " + o.image + ": " + reason});
        }
        if ((o.all || o.stall_given) && !session_image_unchanged(image)) {
            std::fclose(image);
            return fail_early(o, exit_image,
                              {"image_changed", "the image file " + o.image +
                                                    " changed while it was read; nothing was sent to any device: "
                                                    "run again"});
        }
    }
    device_report loaded;
    if (load_driver(loaded) != 0) {
        std::string reason = "the driver cannot be used";
        for (const std::string& m : loaded.messages)
            reason += ": " + m;
        for (const std::string& t : loaded.status_texts)
            reason += ": " + t;
        if (loaded.has_status && loaded.status_texts.empty())
            reason += ": " + report_context(loaded);
        if (image != nullptr)
            std::fclose(image);
        return fail_early(o, exit_no_device, {"driver_unusable", reason, loaded.has_status, loaded.status});
    }
    const std::uint32_t count = session_device_count();
    if (count == 0) {
        if (image != nullptr)
            std::fclose(image);
        return fail_early(o, exit_no_device, {"no_device", "no device"});
    }

    // Each device's identity now, so that a worker that starts later opens
    // the device seen here or none, and each device's lock has its name.
    const std::vector<device_probe> probes = session_probe(count);
    std::uint32_t index = o.index;
    if (!o.all && o.key != device_key::index) {
        std::string refusal;
        if (!find_device(o, probes, index, refusal)) {
            if (image != nullptr)
                std::fclose(image);
            const bool usage = refusal.rfind("--device", 0) == 0;
            return fail_early(o, usage ? exit_usage : exit_no_device,
                              {usage ? "device_name_unreadable" : "device_name", refusal});
        }
    }
    run_index = index;
    std::vector<std::uint32_t> indices;
    if (o.command == tool_command::list || o.all)
        for (std::uint32_t i = 0; i < count; ++i)
            indices.push_back(i);
    else
        indices.push_back(index);
    // Devices whose records are not their own: no check can show that two
    // swapped places between this enumeration and their start.
    std::vector<bool> indistinct(count, false);
    std::string indistinct_list;
    if (o.all && o.command != tool_command::list) {
        for (std::uint32_t i = 0; i < count; ++i) {
            for (std::uint32_t j = 0; j < count && !indistinct[i]; ++j)
                indistinct[i] = !probes[i].known || (j != i && probes[j].known && probes[j].digest == probes[i].digest);
            if (indistinct[i])
                indistinct_list += (indistinct_list.empty() ? "" : ", ") + std::to_string(i);
        }
        if (!indistinct_list.empty())
            std::fprintf(stderr, "uactool: devices %s cannot be told apart (equal properties records, or none): "
                                 "they start at once, and each result may be another unit's\n",
                         indistinct_list.c_str());
    }
    std::vector<job_request> jobs;
    for (const std::uint32_t index : indices) {
        job_request request {o.command, index, o.reinstall, o.allow_in_use};
        request.image = image;
        session_expect(request, probes);
        jobs.push_back(request);
    }

    std::FILE* progress_stream = o.json ? stderr : report;
    progress_view view(progress_stream, o.command == tool_command::update ? indices : std::vector<std::uint32_t> {});
    image_region region;
    std::vector<device_report> reports;
    if (o.all || o.stall_given) {
        options started = o;
        // Started at once, so that no replug falls between this enumeration and their start.
        if (!indistinct_list.empty())
            started.limits.jobs = std::max<unsigned>(started.limits.jobs, count);
        reports = run_in_workers(jobs, started, region, view);
        for (device_report& r : reports)
            r.indistinct = r.index < count && indistinct[r.index];
    } else {
        for (const job_request& job : jobs) {
            const std::uint32_t index = job.index;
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
            progress.gate = on_gate_event;
            reports.push_back(run_device_job(job, region, progress));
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
    // Before any pipe or file is made, so that none becomes a standard stream.
    stdout_was_closed = (platform_standard_streams_fill() & 2u) != 0;
    const std::vector<std::string> arguments = platform_arguments(argc, argv);
    // Only in a process the tool started for a device: a user's command
    // line cannot make a worker of it by accident.
    if (pool_worker_environment(worker_environment)) {
        session_request request;
        std::string image;
        unsigned stall_seconds = 0;
        if (pool_worker_request({arguments.begin() + 1, arguments.end()}, request, image, stall_seconds))
            return pool_serve(request, image, stall_seconds, "uactool");
    }
    options o;
    const int usage = parse(arguments, o);
    if (usage >= 0)
        return usage;
    report = platform_report_stream();
    platform_interrupts_install(false);
    const int status = run(o);
    platform_interrupts_release();
    return status;
}
