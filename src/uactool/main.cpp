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

#include "platform/hex.h"
#include "platform/platform.h"
#include "pool/session_pool.h"
#include "uactool/exit_status.h"
#include "uactool/outcomes.h"
#include "uactool/output.h"
#include "uactool/report_json.h"
#include "uactool/result_text.h"
#include "uactool/text.h"
#include "uactool/watch.h"
#include "version.h"

namespace {

// Set for the workers the tool starts.
constexpr const char worker_environment[] = "UACTOOL_WORKER";

// --device names a device by index, or by what its properties record says.
enum class device_key { index, serial, port, id };

struct options {
    session_command command = session_command::list;
    bool info = false; // info IMAGE: the image alone, no driver
    bool watch = false; // watch IMAGE: the production station
    watch_options station;
    std::string product;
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
    "  uactool info IMAGE [--product TEXT] [--json]\n"
    "  uactool check IMAGE [--device N | --all [--jobs N]] [--stall-timeout S] [--allow-in-use] [--json]\n"
    "  uactool update IMAGE [--device N | --all [--jobs N]] [--stall-timeout S] [--reinstall] [--allow-in-use]\n"
    "                [--json]\n"
    "  uactool watch IMAGE [--jobs N] [--log FILE] [--json] [--port PATH]... [--reinstall] [--stall-timeout S]\n"
    "                [--poll-interval MS]\n"
    "  uactool --version | --help      (and uactool COMMAND --help)\n";

constexpr std::array<const char*, 5> command_names = {"list", "info", "check", "update", "watch"};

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

// CLI11's words for a usage error, in the tool's: lower case, what was
// wrong and what is wanted.
[[nodiscard]] std::string usage_words(const CLI::ParseError& e)
{
    std::string what = e.what();
    const auto after = [&what](const std::string& lead) {
        return what.rfind(lead, 0) == 0 ? what.substr(lead.size()) : std::string();
    };
    if (what == "A subcommand is required")
        return "a command is needed: list, info, check or update";
    if (what.size() > 12 && what.compare(what.size() - 12, 12, " is required") == 0)
        return what.substr(0, what.find(" is required")) + " is missing: " +
               (what.rfind("IMAGE", 0) == 0 ? "name the firmware image file" : "it must be given");
    if (what.find(" not expected: ") != std::string::npos) {
        std::string extra = after("The following argument was not expected: ");
        if (extra.empty())
            extra = after("The following arguments were not expected: ");
        // CLI11 lists them last first.
        std::vector<std::string> words;
        for (std::size_t at = 0; at <= extra.size();) {
            const std::size_t end = std::min(extra.find(' ', at), extra.size());
            words.insert(words.begin(), extra.substr(at, end - at));
            at = end + 1;
        }
        extra.clear();
        for (const std::string& w : words)
            extra += (extra.empty() ? "" : " ") + w;
        if (!extra.empty())
            return extra[0] == '-' ? "unknown option " + extra + " (or one this command does not take)"
                                   : "'" + extra + "' was not expected: a command takes one IMAGE at most";
    }
    for (const char* verb : {" excludes ", " requires "}) {
        const std::size_t at = what.find(verb);
        if (what.rfind("--", 0) == 0 && at != std::string::npos)
            return std::string(verb) == " excludes "
                       ? what.substr(0, at) + " and " + what.substr(at + 10) + " cannot be given together"
                       : what.substr(0, at) + " needs " + what.substr(at + 10);
    }
    {
        // "--jobs: Value 0 not in range 1 to 256"
        const std::size_t colon = what.find(": Value ");
        const std::size_t range = what.find(" not in range ");
        if (colon != std::string::npos && range != std::string::npos && range > colon)
            return what.substr(0, colon) + ": '" + what.substr(colon + 8, range - colon - 8) +
                   "' is not a whole number from " + what.substr(range + 14);
    }
    if (!what.empty())
        what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    return what;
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
    auto* info = app.add_subcommand("info", "report what an image says of itself, with no device and no driver");
    info->add_option("IMAGE", o.image, "firmware image file")->required();
    info->add_option("--product", o.product,
                     "also look for this product string, as list shows it (the first 64 bytes are the key)")
        ->type_name("TEXT");
    info->add_flag("--json", o.json, "one JSON document on stdout");
    info->footer("Exit status:\n  0  the image passes every check that needs no device\n"
                 "  2  usage\n  4  the image cannot be read, or a check refuses it\n");
    auto* check = app.add_subcommand("check", "check that an image fits the device(s); nothing is written");
    add_image_options(*check, o, false);
    check->footer(exit_table_text());
    auto* update = app.add_subcommand("update", "update the device(s) with an image, then verify it");
    add_image_options(*update, o, true);
    update->footer(exit_table_text());
    auto* watch = app.add_subcommand("watch", "the production station: update every device that is plugged in, once "
                                              "per plug, until interrupted");
    watch->add_option("IMAGE", o.station.image, "firmware image file")->required();
    watch->add_option("--jobs", o.station.jobs, "at most N devices at once (default 8); the others wait in order")
        ->check(CLI::Range(1u, 256u));
    watch->add_option("--log", o.station.log, "append one JSON line per device to FILE, each made durable")
        ->type_name("FILE");
    watch->add_flag("--json", o.station.json, "the log's lines on stdout instead of the live view");
    watch->add_option("--port", o.station.ports,
                      "only devices whose bus path matches this glob (repeatable; needs a record the tool can "
                      "read: this project's Linux library)")
        ->type_name("PATH");
    watch->add_flag("--reinstall", o.station.reinstall, "update also a device that already runs this image");
    watch->add_option("--stall-timeout", o.station.stall_seconds,
                      "a device that answers no request for this long is ended and reported failed (default 60)")
        ->check(CLI::Range(1u, 86400u));
    watch->add_option("--poll-interval", o.station.poll_ms,
                      "look for devices this often, in milliseconds (default 500)")
        ->check(CLI::Range(50u, 60000u));
    watch->footer(watch_exit_table);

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
        std::fprintf(stderr, "uactool: %s\nRun 'uactool --help' for more information.\n",
                     usage_words(e).c_str());
        return exit_usage;
    }
    o.info = info->parsed();
    o.watch = watch->parsed();
    if (o.watch && !o.station.ports.empty() && !platform_driver_record_readable()) {
        std::fputs("uactool: watch: --port needs a properties record the tool can read (this project's Linux "
                   "library); the driver's record here is not, so --port would match nothing\n"
                   "Run 'uactool --help' for more information.\n",
                   stderr);
        return exit_usage;
    }
    o.command = list->parsed() || o.info ? session_command::list
                : check->parsed()        ? session_command::check
                                         : session_command::update;
    constexpr std::array<std::pair<const char*, device_key>, 3> prefixes = {
        {{"serial:", device_key::serial}, {"port:", device_key::port}, {"id:", device_key::id}}};
    for (const auto& [prefix, key] : prefixes) {
        const std::string p(prefix);
        if (o.command != session_command::list && o.device.compare(0, p.size(), p) == 0) {
            o.key = key;
            o.key_value = o.device.substr(p.size());
        }
    }
    if (o.command != session_command::list && o.key != device_key::index && o.key_value.empty()) {
        std::fprintf(stderr, "uactool: --device: '%s' names nothing after its prefix\n"
                             "Run 'uactool --help' for more information.\n",
                     o.device.c_str());
        return exit_usage;
    }
    if (o.command != session_command::list && o.key == device_key::index && !parse_index(o.device, o.index)) {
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

// The messages of a device that failed or rejected the image, on stderr.
void print_details(const session_result& r)
{
    if (!outcome_of(r.outcome).erred)
        return;
    for (const std::string& m : result_words(r))
        std::fprintf(stderr, "uactool: device %u: %s\n", static_cast<unsigned>(r.index), m.c_str());
    for (const std::string& t : r.status_texts)
        std::fprintf(stderr, "uactool: device %u: driver: %s\n", static_cast<unsigned>(r.index), t.c_str());
    // The long steps (set address, erase, write buffer, program page, load
    // page) tell the updater's debugger channel nothing: their reason is the
    // failed step's own status.
    if (r.failure && r.failure->has_status && !r.failure->status_text.empty() && !r.failure->text_told)
        std::fprintf(stderr, "uactool: device %u: driver: %s\n", static_cast<unsigned>(r.index),
                     r.failure->status_text.c_str());
}

void print_human(const options& o, const session_region& region, const std::vector<session_result>& results,
                 const std::vector<bool>& indistinct = {})
{
    if (o.command != session_command::list) {
        std::fprintf(report, "image: %s\n", o.image.c_str());
        if (region.known) {
            const auto length = static_cast<std::uint64_t>(region.code_end_offset - region.code_offset);
            const std::uint64_t requests = session_update_requests(length);
            std::fprintf(report, "code region: file offsets 0x%x to 0x%x, %llu bytes; flash addresses 0x%x to 0x%llx\n",
                         static_cast<unsigned>(region.code_offset), static_cast<unsigned>(region.code_end_offset),
                         static_cast<unsigned long long>(length), static_cast<unsigned>(session_flash_base()),
                         static_cast<unsigned long long>(session_flash_base() + length));
            std::string stamp;
            for (const session_result& r : results)
                stamp = stamp.empty() ? r.image_stamp : stamp;
            if (!stamp.empty())
                std::fprintf(report, "image stamp: %s\n", shown_safely(stamp).c_str());
            // Only for an image some device takes: one every device rejected
            // is never sent.
            bool taken = false;
            for (const session_result& r : results)
                taken = taken || r.outcome != session_outcome::rejected;
            if (taken)
                std::fprintf(report, "an update takes %llu requests: %.1f s at 1 ms per request\n",
                             static_cast<unsigned long long>(requests), static_cast<double>(requests) / 1000.0);
        }
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        const session_result& r = results[i];
        const outcome_row& row = outcome_of(r.outcome);
        std::fprintf(report, "device %u", static_cast<unsigned>(r.index));
        // The device's own bytes never reach the terminal raw.
        if (r.identified)
            std::fprintf(report, ": %s, firmware %s", shown_safely(result_product(r)).c_str(),
                         shown_safely(result_firmware(r)).c_str());
        // list names each device it identified as --device can.
        const result_names names = result_names_of(r);
        if (o.command == session_command::list && r.identified && !names.serial.empty())
            std::fprintf(report, ", serial %s", shown_safely(names.serial).c_str());
        if (o.command == session_command::list && r.identified && !names.bus_path.empty())
            std::fprintf(report, ", port %s", shown_safely(names.bus_path).c_str());
        const std::string error = row.erred                              ? result_line(r)
                                  : r.outcome == session_outcome::in_use ? result_holder(r)
                                                                         : "";
        // A verified update whose close never returned: "updated and
        // verified; the device did not close ...".
        const std::string after = !row.erred && r.outcome == session_outcome::updated && !result_words(r).empty()
                                      ? "; " + result_error(r)
                                      : "";
        const char* note = i < indistinct.size() && indistinct[i] ? indistinct_note : "";
        if (o.command == session_command::list && row.erred)
            std::fprintf(report, ": error: %s%s\n", error.c_str(), note);
        else if (o.command == session_command::list && r.outcome == session_outcome::in_use)
            std::fprintf(report, ": %s: %s%s\n", row.human, error.c_str(), note);
        else if (o.command == session_command::list)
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

void print_json(const options& o, const session_region& region, const std::vector<session_result>& results,
                const std::vector<bool>& indistinct = {}, const run_error& error = {})
{
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["schema"] = json_schema;
    if (error.code != nullptr) {
        document["error"] = {{"code", error.code}, {"message", error.message}};
        if (error.has_status)
            document["error"]["status"] = error.status;
    }
    if (o.command != session_command::list) {
        document["image"] = o.image;
        if (region.known) {
            document["code_offset"] = region.code_offset;
            document["code_end_offset"] = region.code_end_offset;
            document["flash_address"] = session_flash_base();
        }
    }
    document["devices"] = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < results.size(); ++i)
        document["devices"].push_back(view_of(results[i], o.command, i < indistinct.size() && indistinct[i]));
    const std::string text = json_text(document, 2) + "\n";
    std::fwrite(text.data(), 1, text.size(), report);
    std::fflush(report);
}

// The run's options, for the watcher's thread.
const options* run_options = nullptr;

// A driver call in this process that does not return (a device's session
// without a worker, or the load and the probes before the workers): the run
// ends here, on the watcher's thread, with the status returned.
[[nodiscard]] int on_stuck(watch_verdict verdict, const session_result& known)
{
    const options& o = *run_options;
    const std::string call = known.reason_detail;
    const std::string what = call.empty() ? "the device does not answer" : "the driver's " + call + " does not return";
    if (verdict == watch_verdict::abandoned_after_update || verdict == watch_verdict::stalled_after_update) {
        // The session's thread is held: its report is made here.
        if (o.json)
            print_json(o, known.region, {known});
        else
            print_human(o, known.region, {known});
        return with_report(exit_done);
    }
    if (verdict == watch_verdict::stalled) {
        const std::string message = what + ": nothing was sent to any device";
        std::fprintf(stderr, "uactool: %s\n", message.c_str());
        if (o.json)
            print_json(o, {}, {}, {}, {"driver_call", message});
        return exit_update_failed;
    }
    std::fprintf(stderr,
                 verdict == watch_verdict::abandoned_in_flash
                     ? "uactool: interrupted a third time while %s: the device is left in update mode; run the "
                       "update again to finish it\n"
                     : "uactool: interrupted while %s, before the flash: nothing on the device was changed\n",
                 what.c_str());
    return exit_interrupted;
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
        const bool readable = probes[i].known && session_identity_fields(probes[i].record, serial, bus_path);
        if (o.key != device_key::id && probes[i].known && !readable) {
            refusal = "--device " + o.device + ": serial: and port: need a properties record the tool can read "
                                               "(this project's Linux library); name the device by index or id:";
            return false;
        }
        const std::string id = probes[i].known ? hex_text(probes[i].record) : "";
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
        print_json(o, {}, {}, {}, error);
    return with_report(status);
}

// info IMAGE: what the image says of itself; no driver, no device.
[[nodiscard]] int run_info(const options& o)
{
    std::string reason;
    std::FILE* image = pool_open_image(o.image, reason);
    if (image == nullptr)
        return fail_early(o, exit_image, {"image_unreadable", "cannot open the image " + o.image + ": " + reason});
    const session_image_facts f = pool_image_info(image, o.product);
    std::fclose(image);
    const std::uint32_t base = session_flash_base();
    const auto length = static_cast<std::uint64_t>(f.region.code_end_offset - f.region.code_offset);
    if (o.json) {
        nlohmann::ordered_json document = nlohmann::ordered_json::object();
        document["schema"] = json_schema;
        document["image"] = o.image;
        document["size"] = f.size;
        document["sha256"] = f.sha256;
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
            document["flash_end_address"] = base + length;
            document["code_length"] = length;
            document["requests"] = f.requests;
            document["stamps"] = nlohmann::ordered_json::array();
            for (const auto& s : f.stamps)
                document["stamps"].push_back({{"offset", s.offset}, {"text", s.text}});
            if (!f.stamp.empty())
                document["image_stamp"] = f.stamp;
        }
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
            std::fprintf(report, "code region: file offsets 0x%x to 0x%x, %llu bytes; flash addresses 0x%x to 0x%llx\n",
                         static_cast<unsigned>(f.region.code_offset), static_cast<unsigned>(f.region.code_end_offset),
                         static_cast<unsigned long long>(length), static_cast<unsigned>(base),
                         static_cast<unsigned long long>(base + length));
            if (f.stamps.empty())
                std::fputs("image stamp: none in the code region\n", report);
            for (const auto& s : f.stamps)
                std::fprintf(report, "image stamp: %s at file offset 0x%llx\n", shown_safely(s.text).c_str(),
                             static_cast<unsigned long long>(s.offset));
            if (f.verdict == image_only_verdict::fits)
                std::fprintf(report, "an update takes %llu requests: %.1f s at 1 ms per request\n",
                             static_cast<unsigned long long>(f.requests), static_cast<double>(f.requests) / 1000.0);
        }
        std::fprintf(report, "verdict: %s\n", image_verdict_words(f).c_str());
    }
    std::fflush(report);
    return with_report(f.verdict == image_only_verdict::fits ? exit_done : exit_image);
}

// What the interrupts of an --all run do, as they come, and the request
// gate's notices for a device in this process.
void on_gate(pool_job, gate_event event)
{
    std::fprintf(stderr, "uactool: %s\n", session_gate_text(event));
}

[[nodiscard]] int run(const options& o)
{
    // The image first: a file that cannot be read reaches no device.
    std::FILE* image = nullptr;
    // --all, and a device with its own time-out, run in workers.
    const bool in_workers = o.all || o.stall_given;
    if (o.command != session_command::list) {
        std::string reason;
        image = pool_open_image(o.image, reason);
        if (image == nullptr)
            return fail_early(o, exit_image, {"image_unreadable", "cannot open the image " + o.image + ": " + reason});
        if (in_workers && !platform_image_copy_make(image, shared_image_max, shared.copy, reason)) {
            std::fclose(image);
            return fail_early(o, exit_image,
                              reason.empty() ? run_error {"image_too_large", "the image " + o.image +
                                                                                 " is larger than 2 GiB, more than "
                                                                                 "any device holds"}
                                             : run_error {"image_unreadable",
                                                          "cannot read the image " + o.image + ": " + reason});
        }
        if (in_workers && !pool_image_unchanged(image)) {
            std::fclose(image);
            return fail_early(o, exit_image,
                              {"image_changed", "the image file " + o.image +
                                                    " changed while it was read; nothing was sent to any device: "
                                                    "run again"});
        }
    }
    // Closed however the run ends.
    struct image_closer {
        std::FILE* image;
        ~image_closer()
        {
            if (image != nullptr)
                std::fclose(image);
        }
    } closer {image};

    std::FILE* progress_stream = o.json ? stderr : report;
    std::unique_ptr<progress_view> view;
    pool_settings settings = o.limits;
    settings.placement = in_workers ? pool_placement::workers : pool_placement::in_process;
    // Every driver call this process makes, from the load on.
    settings.own_stall_seconds = o.stall_given ? o.limits.stall_seconds : 0;
    // Never the user's path: a file moved over it meanwhile must not reach a device.
    settings.image_path = shared.copy.name;
    settings.image = image;
    settings.environment = worker_environment;
    settings.program = "uactool";
    pool_observer observer;
    std::vector<session_request> jobs;
    observer.pass = [&](pool_job job, const std::string& pass, std::int64_t total) {
        view->pass(jobs[job].index, pass, total);
    };
    observer.progress = [&](pool_job job, std::int64_t done) { view->advance(jobs[job].index, done); };
    observer.finished = [&](pool_job job, const session_result& r) { view->finish(jobs[job].index, r.outcome); };
    observer.interrupted = tell_interrupt;
    observer.gate = on_gate;
    run_options = &o;
    observer.stuck = on_stuck;
    session_pool pool(settings, observer);

    session_result unusable;
    if (!pool.load(unusable)) {
        std::string reason = "the driver cannot be used";
        for (const std::string& m : result_words(unusable))
            reason += ": " + m;
        for (const std::string& t : unusable.status_texts)
            reason += ": " + t;
        const bool has_status = unusable.failure && unusable.failure->has_status;
        if (has_status && unusable.status_texts.empty())
            reason += ": " + result_context(unusable);
        return fail_early(o, exit_no_device,
                          {"driver_unusable", reason, has_status, has_status ? unusable.failure->status : 0});
    }
    const std::uint32_t count = pool.device_count();
    if (count == 0)
        return fail_early(o, exit_no_device, {"no_device", "no device: the driver library reports none"});

    // Each device's identity now, so that a worker that starts later opens
    // the device seen here or none, and each device's lock has its name.
    const std::vector<device_probe> probes = pool.probe(count);
    std::uint32_t index = o.index;
    if (!o.all && o.key != device_key::index) {
        std::string refusal;
        if (!find_device(o, probes, index, refusal)) {
            const bool usage = refusal.rfind("--device", 0) == 0;
            return fail_early(o, usage ? exit_usage : exit_no_device,
                              {usage ? "device_name_unreadable" : "device_name", refusal});
        }
    }
    std::vector<std::uint32_t> indices;
    if (o.command == session_command::list || o.all)
        for (std::uint32_t i = 0; i < count; ++i)
            indices.push_back(i);
    else
        indices.push_back(index);
    // Devices whose records are not their own: no check can show that two
    // swapped places between this enumeration and their start.
    std::vector<bool> indistinct(count, false);
    std::string indistinct_list;
    if (o.all && o.command != session_command::list) {
        for (std::uint32_t i = 0; i < count; ++i) {
            for (std::uint32_t j = 0; j < count && !indistinct[i]; ++j)
                indistinct[i] = !probes[i].known || (j != i && probes[j].known && probes[j].digest == probes[i].digest);
            if (indistinct[i])
                indistinct_list += (indistinct_list.empty() ? "" : ", ") + std::to_string(i);
        }
        if (!indistinct_list.empty()) {
            std::fprintf(stderr, "uactool: devices %s cannot be told apart (equal properties records, or none): "
                                 "they start at once, and each result may be another unit's\n",
                         indistinct_list.c_str());
            // Started at once, so that no replug falls between this
            // enumeration and their start.
            pool.set_jobs(std::max<unsigned>(o.limits.jobs, count));
        }
    }
    for (const std::uint32_t i : indices) {
        session_request request {o.command, i, o.reinstall, o.allow_in_use};
        pool_expect(request, probes);
        jobs.push_back(request);
    }

    view = std::make_unique<progress_view>(progress_stream, o.command == session_command::update
                                                                ? indices
                                                                : std::vector<std::uint32_t> {});
    for (const session_request& job : jobs)
        (void)pool.submit(job);
    pool.wait();
    view->end();
    std::vector<session_result> results;
    std::vector<bool> marks;
    session_region region;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        results.push_back(pool.result(i));
        if (!region.known && results.back().region.known)
            region = results.back().region;
        marks.push_back(o.all && jobs[i].index < count && indistinct[jobs[i].index]);
    }

    for (const session_result& r : results)
        print_details(r);
    if (o.json)
        print_json(o, region, results, marks);
    else
        print_human(o, region, results, marks);
    return with_report(exit_for(o.command, o.all, results));
}

} // namespace

int main(int argc, char** argv)
{
    // Before any pipe or file is made, so that none becomes a standard stream.
    stdout_was_closed = (platform_standard_streams_fill() & 2u) != 0;
    const std::vector<std::string> arguments = platform_arguments(argc, argv);
    if (int status = 0; pool_worker_main(arguments, worker_environment, "uactool", status))
        return status;
    options o;
    const int usage = parse(arguments, o);
    if (usage >= 0)
        return usage;
    report = platform_report_stream();
    platform_interrupts_install(false);
    o.station.worker_environment = worker_environment;
    const int status = o.watch ? watch_run(o.station, report) : o.info ? run_info(o) : run(o);
    platform_interrupts_release();
    return status;
}
