/*
 * Turns the argument words into a filled options object, or into an exit status with the answer or
 * the reason already printed. parse_command_line builds the CLI11 command tree with most options
 * bound straight to fields of o, looks at the raw words for two mistakes, lets CLI11 parse, and
 * then checks what a validator for one option cannot see: tags, --port against the driver's
 * record, and the form of --device. usage_words recognises CLI11's messages by their English text,
 * and also the message whole_number makes, so those wordings have to change together. Fields of o
 * may be partly written when a usage error is found, so o is fit for use only after -1.
 */
#include "uactool/cli/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "uactool/exit_status.h"
#include "version.h"

namespace {

// A whole number from low to high, in the tool's words (CLI11's own range
// check writes its bounds into the help as "UINT:UINT in [1 - 256]").
[[nodiscard]] CLI::Validator whole_number(unsigned low, unsigned high)
{
    // CLI11 takes an empty string from a validator as success and any other text as the error. The
    // empty description at the end keeps the range out of the help.
    return CLI::Validator(
        [low, high](std::string& text) {
            // Signs, spaces and decimal points fail the digit test. The limit of ten characters
            // also keeps std::stoull from throwing on overflow, and leading zeros count towards
            // it: "0000000005" passes as 5, "00000000005" is refused.
            const bool digits = !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
            // The 0 for bad text is only a filler. It lies inside a range that starts at 0, such
            // as that of --restart-window, so the test below has to look at digits as well as at
            // the bounds.
            const unsigned long long value = digits ? std::stoull(text) : 0;
            if (!digits || value < low || value > high)
                return "Value " + text + " not in range " + std::to_string(low) + " to " + std::to_string(high);
            return std::string();
        },
        "");
}

// A device index: decimal digits only. An empty value (a script's unset
// variable) or a word must not mean device 0.
[[nodiscard]] bool parse_index(const std::string& text, std::uint32_t& index)
{
    // Ten digits are enough for the largest 32-bit value, 4294967295, and few enough that
    // std::stoull cannot overflow.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long value = std::stoull(text);
    // Ten digits can still exceed 32 bits: 4294967296 would be cut to 0 by the cast and address
    // the first device.
    if (value > 0xFFFFFFFFull)
        return false;
    // Written only on success, so a refused text leaves the caller's index as it was.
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
    "  uactool watch IMAGE [--jobs N] [--log FILE] [--json] [--port GLOB]... [--reinstall] [--stall-timeout S]\n"
    "                [--poll-interval MS] [--restart-window S] [--station NAME] [--tag KEY=VALUE]...\n"
    "                [--expect-sha256 HEX]\n"
    "  uactool report LOG... [--json | --csv]\n"
    "  uactool --version | -V | --help      (and uactool COMMAND --help)\n";

// Has to hold the name of each subcommand added in parse_command_line. A command missing here is
// refused as unknown before CLI11 sees it.
constexpr std::array<const char*, 6> command_names = {"list", "info", "check", "update", "watch", "report"};

// An image's hash as given: 64 hex digits, either case, kept lower case.
void add_expect_option(CLI::App& command, std::string& into)
{
    // A transform rather than a check, because the lower-cased text has to replace the one given:
    // run_devices compares the two hashes as plain strings, so a difference in case would refuse
    // the right image.
    command
        .add_option("--expect-sha256", into,
                    "refuse the image (exit 4) unless its SHA-256 is this, before the driver is loaded")
        ->type_name("HEX")
        ->transform(CLI::Validator(
            [](std::string& value) {
                // The length is tested first, so an empty value, a shortened hash or one with a
                // "0x" prefix is refused as a usage error instead of failing later as a mismatch.
                const bool hex = value.size() == 64 && value.find_first_not_of("0123456789abcdefABCDEF") ==
                                                           std::string::npos;
                if (!hex)
                    return std::string("'" + value + "' is not a SHA-256: 64 hex digits");
                for (char& c : value)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                return std::string();
            },
            ""));
}

// Gives check and update the same options on the same fields of o. That is sound because only one
// subcommand can be parsed in a run; a field whose option is not given keeps the value o came in
// with.
void add_image_options(CLI::App& command, options& o, bool update)
{
    command.add_option("IMAGE", o.image, "firmware image file (any name; the current folder is not searched)")
        ->required();
    // Taken as plain text here; its prefix or index is worked out after the parse. Without
    // --device the text o came in with goes through the same checks, so that default must itself
    // be a valid index.
    auto* device = command
                       .add_option("--device", o.device,
                                   "device index (needed when several devices are plugged in), or serial:TEXT, port:PATH or id:HEX "
                                   "as list shows them "
                                   "(serial: and port: need a properties record the tool can read: this project's "
                                   "Linux library)")
                       ->type_name("N|serial:TEXT|port:PATH|id:HEX");
    auto* all = command.add_flag("--all", o.all, "every device the driver reports, each in a worker process");
    device->excludes(all);
    all->excludes(device);
    // The needs(all) makes --jobs without --all a usage error, which usage_words turns into
    // "--jobs needs --all".
    command.add_option("--jobs", o.limits.jobs, "with --all: at most N devices at once (default 8)")
        ->type_name("N")
        ->check(whole_number(1, 256))
        ->needs(all);
    command
        .add_option("--stall-timeout", o.limits.stall_seconds,
                    "a device that answers no request for this long is ended and reported failed (default 60)")
        ->type_name("S")
        ->check(whole_number(1, 86400));
    // Only update has this option; given to check, it is reported as unknown.
    if (update)
        command.add_flag("--reinstall", o.reinstall, "update also a device that already runs this image");
    command.add_flag("--allow-in-use", o.allow_in_use,
                     "go ahead on a device whose sound card is playing or recording (Linux): the stream is cut; "
                     "its holder is named on stderr");
    command.add_flag("--json", o.json, "one JSON document on stdout; messages go to stderr");
    add_expect_option(command, o.expect_sha256);
}

// CLI11's words for a usage error, in the tool's: lower case, what was
// wrong and what is wanted.
[[nodiscard]] std::string usage_words(const CLI::ParseError& e)
{
    // Each block below matches one form of CLI11's message and returns. A message that matches
    // none, or whose expected parts are absent, falls through to the end and keeps CLI11's words.
    std::string what = e.what();
    const auto after = [&what](const std::string& lead) {
        // rfind from position 0 is a prefix test. An empty result means either no such lead or
        // nothing after it, and the caller treats both alike.
        return what.rfind(lead, 0) == 0 ? what.substr(lead.size()) : std::string();
    };
    if (what == "A subcommand is required")
        return "a command is needed: list, info, check, update, watch or report";
    // " is required" is 12 characters long, and the size test asks for a name in front of it.
    // "IMAGE is required" becomes "IMAGE is missing: name the firmware image file"; another name,
    // such as LOG, gets the general advice.
    if (what.size() > 12 && what.compare(what.size() - 12, 12, " is required") == 0)
        return what.substr(0, what.find(" is required")) + " is missing: " +
               (what.rfind("IMAGE", 0) == 0 ? "name the firmware image file" : "it must be given");
    if (what.find(" not expected: ") != std::string::npos) {
        std::string extra = after("The following argument was not expected: ");
        if (extra.empty())
            extra = after("The following arguments were not expected: ");
        // CLI11 lists them last first.
        std::vector<std::string> words;
        // Inserting each word at the front restores the order typed. For "b a", the first pass
        // takes "b" and moves to 2, the second puts "a" before it and moves to 4, past the size of
        // 3, which ends the loop. An empty text gives one empty word, so the joined text stays
        // empty and no message is made from it.
        for (std::size_t at = 0; at <= extra.size();) {
            const std::size_t end = std::min(extra.find(' ', at), extra.size());
            words.insert(words.begin(), extra.substr(at, end - at));
            at = end + 1;
        }
        extra.clear();
        for (const std::string& w : words)
            extra += (extra.empty() ? "" : " ") + w;
        // The first word decides the wording: a leading '-' means an option the command does not
        // know, anything else a surplus word.
        if (!extra.empty())
            return extra[0] == '-' ? "unknown option " + extra + " (or one this command does not take)"
                                   : "'" + extra + "' was not expected: a command takes one IMAGE at most";
    }
    // Both verbs are 10 characters long with their spaces, which is the 10 skipped below.
    // "--device excludes --all" becomes "--device and --all cannot be given together". A verb of
    // another length would need its own offset.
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
        // The offsets are the lengths of ": Value " (8) and " not in range " (14). In the example
        // the colon is at 6 and the range at 15, so one character, "0", is cut out, giving
        // "--jobs: '0' is not a whole number from 1 to 256".
        const std::size_t range = what.find(" not in range ");
        if (colon != std::string::npos && range != std::string::npos && range > colon)
            return what.substr(0, colon) + ": '" + what.substr(colon + 8, range - colon - 8) +
                   "' is not a whole number from " + what.substr(range + 14);
    }
    // The guard keeps what[0] from being written on an empty message; the cast to unsigned char is
    // needed because std::tolower is undefined for negative values.
    if (!what.empty())
        what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    return what;
}

} // namespace

// 2 and the reason on stderr for a usage error; -1 to go on.
int parse_command_line(const std::vector<std::string>& arguments, options& o)
{
    CLI::App app {"uactool " UACFLASH_VERSION ": lists, checks and updates USB audio devices", "uactool"};
    // CLI11 reports this flag by throwing, as it does for help, so both reach the catch below with
    // exit code 0.
    app.set_version_flag("--version,-V", "uactool " UACFLASH_VERSION);
    // Exactly one subcommand, neither none nor two. The choice of o.command at the end relies on
    // this.
    app.require_subcommand(1);
    app.footer(std::string(synopsis) + "\n" + exit_table_text(exit_table_for::devices));
    auto* list = app.add_subcommand("list", "list every device the driver reports: index, product, firmware");
    list->add_flag("--json", o.json, "one JSON document on stdout");
    list->footer(exit_table_text(exit_table_for::list));
    auto* info = app.add_subcommand("info", "report what an image says of itself, with no device and no driver");
    info->add_option("IMAGE", o.image, "firmware image file")->required();
    info->add_option("--product", o.product,
                     "also look for this product string, as list shows it (the first 64 bytes are the key)")
        ->type_name("TEXT");
    info->add_flag("--json", o.json, "one JSON document on stdout");
    info->footer(exit_table_text(exit_table_for::info));
    auto* check = app.add_subcommand("check", "check that an image fits the device(s); nothing is written");
    add_image_options(*check, o, false);
    check->footer(exit_table_text(exit_table_for::devices));
    auto* update = app.add_subcommand("update", "update the device(s) with an image, then verify it");
    add_image_options(*update, o, true);
    update->footer(exit_table_text(exit_table_for::devices));
    auto* watch = app.add_subcommand("watch", "the production station: update every device that is plugged in, once "
                                              "per plug, until interrupted");
    watch->add_option("IMAGE", o.station.image, "firmware image file")->required();
    watch->add_option("--jobs", o.station.jobs, "at most N devices at once (default 8); the others wait in order")
        ->type_name("N")
        ->check(whole_number(1, 256));
    watch->add_option("--log", o.station.log, "append one JSON line per device to FILE, each made durable")
        ->type_name("FILE");
    watch->add_flag("--json", o.station.json, "the log's lines on stdout instead of the live view");
    watch->add_option("--port", o.station.ports,
                      "only devices whose bus path matches this glob (repeatable; needs a record the tool can "
                      "read: this project's Linux library)")
        ->type_name("GLOB");
    watch->add_flag("--reinstall", o.station.reinstall, "update also a device that already runs this image");
    watch->add_option("--stall-timeout", o.station.stall_seconds,
                      "a device that answers no request for this long is ended and reported failed (default 60)")
        ->type_name("S")
        ->check(whole_number(1, 86400));
    watch->add_option("--poll-interval", o.station.poll_ms,
                      "look for devices this often, in milliseconds (default 500)")
        ->type_name("MS")
        ->check(whole_number(50, 60000));
    // The one range here that starts at 0, since 0 is a setting of its own.
    watch
        ->add_option("--restart-window", o.station.restart_window_s,
                     "a unit that leaves the bus after finalize and is back within S seconds is restarting into its "
                     "new firmware: it is identified, never updated again (default 20; 0: every return is a new plug)")
        ->type_name("S")
        ->check(whole_number(0, 3600));
    watch->add_option("--station", o.station.station, "the station's name in every line (default: the host's name)")
        ->type_name("NAME");
    // Kept as raw words until the parse is over, then split and checked one by one, so that
    // o.station.tags receives only pairs that passed. CLI11 holds a reference to this vector, so
    // it must outlive the parse.
    std::vector<std::string> tags;
    watch->add_option("--tag", tags,
                      "KEY=VALUE in every line's \"tags\" (repeatable: a lot, an order, an operator); KEY is 1 to 32 "
                      "of a-z, 0-9 and _, VALUE at most 200 characters")
        ->type_name("KEY=VALUE");
    add_expect_option(*watch, o.station.expect_sha256);
    watch->add_option("--on-result", o.station.on_result,
                      "run PROGRAM (the path as given, no shell, no arguments) after each device line is durable, "
                      "the line on its standard input, UACFLASH_OUTCOME, UACFLASH_SERIAL and UACFLASH_BUS_PATH in "
                      "its environment; at most --jobs at once")
        ->type_name("PROGRAM");
    watch->add_option("--on-result-timeout", o.station.on_result_timeout_s,
                      "a hook that runs longer is ended (default 30)")
        ->type_name("S")
        ->check(whole_number(1, 86400));
    watch->add_flag("--bell", o.station.bell, "ring the terminal's bell on each FAIL");
    watch->add_option("--metrics", o.station.metrics,
                      "write Prometheus's text format to FILE (for node_exporter's textfile collector), whole, after "
                      "each line")
        ->type_name("FILE");
    watch->footer(exit_table_text(exit_table_for::watch));
    auto* report = app.add_subcommand("report", "the line's numbers from station logs: units, yield, failures, times");
    report->add_option("LOG", o.report.logs, "station log files (several stations and runs may meet)")->required();
    auto* report_json = report->add_flag("--json", o.report.json, "one JSON document on stdout");
    auto* report_csv =
        report->add_flag("--csv", o.report.csv, "one CSV row per device line (RFC 4180, UTF-8 with a byte-order mark)");
    // Giving both is a usage error, so the report command never has to choose between two formats.
    report_json->excludes(report_csv);
    report->footer(exit_table_text(exit_table_for::report));

    // A first word that is no command: say so, rather than that it was not
    // expected.
    if (arguments.size() > 1 && !arguments[1].empty() && arguments[1][0] != '-' &&
        std::find(command_names.begin(), command_names.end(), arguments[1]) == command_names.end()) {
        // Reached before CLI11 parses anything. arguments[0] is the program's name, so the command
        // is looked for at 1; an empty word or one starting with '-' is left to CLI11.
        std::fprintf(stderr, "uactool: '%s' is no command; the commands are list, info, check, update, watch and report\n%s"
                             "Run 'uactool --help' for more information.\n",
                     arguments[1].c_str(), synopsis);
        return exit_usage;
    }
    // An empty value (a script's unset variable) must not mean "every port"
    // or "no log", nor take the next option for its value ("--port=").
    if (arguments.size() > 1 && arguments[1] == "watch") {
        for (std::size_t i = 2; i < arguments.size(); ++i) {
            for (const char* option : {"--port", "--log", "--on-result", "--metrics"}) {
                const std::string& a = arguments[i];
                // Catches both spellings, "--log=" as one word and "--log" followed by an empty
                // word. This has to be done on the raw words, before the parse, while the empty
                // value can still be told from a missing one.
                const bool empty = a == std::string(option) + "=" ||
                                   (a == option && i + 1 < arguments.size() && arguments[i + 1].empty());
                if (!empty)
                    continue;
                std::fprintf(stderr, "uactool: watch: %s is empty: give %s\nRun 'uactool --help' for more information.\n",
                             option, std::string(option) == "--port"        ? "a glob of bus paths"
                                     : std::string(option) == "--on-result" ? "a program's path"
                                                                             : "a file name");
                return exit_usage;
            }
        }
    }
    // The pointers borrow from arguments, which stays unchanged through the parse. The program's
    // name stays in front because CLI11 skips the first entry.
    std::vector<const char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        // Help and version are answers, not errors.
        if (e.get_exit_code() == 0) {
            (void)app.exit(e);
            // Returned instead of -1, so that the caller stops after the help or the version has
            // been printed.
            return exit_done;
        }
        std::fprintf(stderr, "uactool: %s\nRun 'uactool --help' for more information.\n",
                     usage_words(e).c_str());
        return exit_usage;
    }
    if (watch->parsed()) {
        for (const std::string& tag : tags) {
            std::string why;
            const std::size_t equals = tag.find('=');
            // Without '=' the position is npos and the whole tag becomes the key; key_ok then
            // refuses it. Only the first '=' splits: "lot=a=b" has the key "lot" and the value
            // "a=b".
            const std::string key = tag.substr(0, equals);
            const std::string value = equals == std::string::npos ? "" : tag.substr(equals + 1);
            const bool key_ok = equals != std::string::npos && !key.empty() && key.size() <= 32 &&
                                key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
            // Characters, not bytes; C0, DEL and C1 (U+0080 to U+009F) are controls.
            std::size_t characters = 0;
            bool control = false;
            for (std::size_t i = 0; i < value.size(); ++i) {
                const auto b = static_cast<unsigned char>(value[i]);
                // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é", the
                // bytes C3 A9, counts as one character.
                characters += (b & 0xC0) != 0x80 ? 1 : 0;
                const auto next = i + 1 < value.size() ? static_cast<unsigned char>(value[i + 1]) : 0;
                // In UTF-8 the C1 controls are C2 followed by 80 to 9F, which takes a look at the
                // next byte. C2 A0, a no-break space, passes. At the last byte next is 0, so
                // nothing past the end is read.
                control = control || b < 0x20 || b == 0x7F || (b == 0xC2 && next >= 0x80 && next <= 0x9F);
            }
            // The first reason found is the one told. The search for a repeated key comes last,
            // and compares with the tags accepted so far.
            if (!key_ok)
                why = "KEY must be 1 to 32 of a-z, 0-9 and _, then =";
            else if (characters > 200)
                why = "its VALUE is longer than 200 characters";
            else if (control)
                why = "its VALUE holds a control character";
            else if (std::any_of(o.station.tags.begin(), o.station.tags.end(),
                                 [&key](const auto& t) { return t.first == key; }))
                why = "KEY " + key + " is given twice";
            if (!why.empty()) {
                std::fprintf(stderr, "uactool: watch: --tag %s: %s\nRun 'uactool --help' for more information.\n",
                             tag.c_str(), why.c_str());
                return exit_usage;
            }
            o.station.tags.emplace_back(key, value);
        }
    }
    // report needs no test of its own: the parse succeeded, so one of the six was given, and it is
    // the one left.
    o.command = list->parsed()    ? tool_command::list
                : info->parsed()  ? tool_command::info
                : check->parsed() ? tool_command::check
                : update->parsed() ? tool_command::update
                : watch->parsed()  ? tool_command::watch
                                   : tool_command::report;
    // The driver's record is asked about only when watch was given a --port, so other runs do not
    // depend on it.
    if (o.command == tool_command::watch && !o.station.ports.empty() && !platform_driver_record_readable()) {
        std::fputs("uactool: watch: --port needs a properties record the tool can read (this project's Linux "
                   "library); the driver's record here is not, so --port would match nothing\n"
                   "Run 'uactool --help' for more information.\n",
                   stderr);
        return exit_usage;
    }
    const bool devices = o.command == tool_command::check || o.command == tool_command::update;
    // The prefixes are matched exactly, lower case and with the colon. They differ in their first
    // letter, so at most one fits; when none does, name_kind is left alone and the text is read as
    // an index.
    constexpr std::array<std::pair<const char*, device_name_kind>, 3> prefixes = {
        {{"serial:", device_name_kind::serial}, {"port:", device_name_kind::port}, {"id:", device_name_kind::id}}};
    for (const auto& [prefix, kind] : prefixes) {
        const std::string p(prefix);
        if (devices && o.device.compare(0, p.size(), p) == 0) {
            o.name_kind = kind;
            // Takes everything after the prefix, further colons included: "serial:A:1" names the
            // serial "A:1".
            o.name_value = o.device.substr(p.size());
        }
    }
    // "serial:" alone is refused here, before the driver is loaded, instead of being looked up as
    // an empty name.
    if (devices && o.name_kind != device_name_kind::index && o.name_value.empty()) {
        std::fprintf(stderr, "uactool: --device: '%s' names nothing after its prefix\n"
                             "Run 'uactool --help' for more information.\n",
                     o.device.c_str());
        return exit_usage;
    }
    // Checks the form only; how many devices there are is not known yet. It runs with --all too,
    // on the text o came in with.
    if (devices && o.name_kind == device_name_kind::index && !parse_index(o.device, o.index)) {
        std::fprintf(stderr, "uactool: --device: '%s' is not a device index (0, 1, 2, ...) nor serial:TEXT, "
                             "port:PATH or id:HEX\n"
                             "Run 'uactool --help' for more information.\n",
                     o.device.c_str());
        return exit_usage;
    }
    // Only check and update are asked, because get_option throws for an option the command does
    // not have. The count tells a value that was typed from an equal default: "--stall-timeout 60"
    // makes run_devices use a worker though 60 is the default, and "--device 0" lets it go on with
    // several devices plugged in where no --device is refused.
    for (CLI::App* command : {check, update}) {
        if (command->parsed() && command->get_option("--stall-timeout")->count() > 0)
            o.stall_given = true;
        if (command->parsed() && command->get_option("--device")->count() > 0)
            o.device_given = true;
    }
    return -1;
}

