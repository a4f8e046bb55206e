#include "uactool/commands/devices.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/hex.h"
#include "uactool/commands/report.h"
#include "uactool/views/device_record.h"
#include "uactool/views/device_text.h"
#include "uactool/views/failure_text.h"
#include "uactool/views/human_view.h"
#include "uactool/views/interrupt_text.h"
#include "uactool/views/json_view.h"
#include "uactool/views/notice_text.h"
#include "uactool/views/outcomes.h"
#include "uactool/views/progress_view.h"
#include "uactool/views/stderr_line.h"

namespace {

// The bytes every worker of a run checks and writes, given up when the tool
// exits, however it exits.
pool_image image;

// The run's options, for the watcher's thread.
const options* run_options = nullptr;

// The report of a run of o, with what it has so far.
[[nodiscard]] device_report report_of(const options& o, run_error error = {})
{
    device_report d;
    d.command = o.session();
    d.image = o.image;
    d.error = std::move(error);
    return d;
}

void show(const options& o, const device_report& d)
{
    if (o.json)
        print_json(report_stream(), d);
    else
        print_human(report_stream(), d);
}

// A failure before any device was reached: the reason on stderr, and in the
// JSON view an error object beside no device.
[[nodiscard]] int fail_early(const options& o, int status, const run_error& error)
{
    std::fprintf(stderr, "uactool: %s\n", error.message.c_str());
    if (o.json)
        print_json(report_stream(), report_of(o, error));
    return with_report(status);
}

// What the interrupts of an --all run do, as they come.
void tell_interrupt(int count)
{
    if (const char* text = interrupt_text(interrupt_scene::devices, count); text != nullptr)
        stderr_line(std::string("uactool: ") + text + "\n");
}

// The request gate's events for a device in this process.
void on_gate(pool_job, gate_event event)
{
    stderr_line(std::string("uactool: ") + gate_words(event) + "\n");
}

// What a session says beside its messages.
void on_notice(pool_job, std::uint32_t index, session_notice what, session_busy busy, const std::string& detail)
{
    stderr_line("uactool: device " + std::to_string(index) + ": " + notice_words(what, busy, detail) + "\n");
}

// A driver call in this process that does not return (a device's session
// without a worker, or the load and the probes before the workers): the run
// ends here, on the watcher's thread, with the status returned.
[[nodiscard]] int on_stuck(watch_verdict verdict, const session_result& known, bool probing)
{
    const options& o = *run_options;
    const std::string call = known.reason_detail;
    const std::string what = call.empty() ? "the device does not answer" : "the driver's " + call + " does not return";
    if (verdict == watch_verdict::abandoned_after_update || verdict == watch_verdict::stalled_after_update) {
        // The session's thread is held: its report is made here.
        device_report d = report_of(o);
        d.region = known.region;
        d.results = {known};
        show(o, d);
        return with_report(exit_done);
    }
    // One device addressed, and its own open or record never came back:
    // that device's failure, as a worker's stall is reported.
    if (verdict == watch_verdict::stalled && probing && !o.all && o.name_kind == device_name_kind::index &&
        known.index == o.index) {
        session_result r = known;
        r.stall_seconds = o.limits.stall_seconds;
        print_details(r);
        device_report d = report_of(o);
        d.results = {r};
        show(o, d);
        return with_report(exit_update_failed);
    }
    if (verdict == watch_verdict::stalled) {
        const std::string message = what + ": nothing was sent to any device";
        std::fprintf(stderr, "uactool: %s\n", message.c_str());
        if (o.json)
            print_json(report_stream(), report_of(o, {"driver_call", message}));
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

// The devices in a refusal: "0 (serial S, port P), 1 (...)", or "0 (id
// HEX)" when they were named by id.
[[nodiscard]] std::string candidates(const pool_devices& devices, bool by_id)
{
    std::string list;
    for (const pool_device& d : devices) {
        const device_record record = device_record_of(d.probe);
        list += (list.empty() ? "" : ", ") + std::to_string(d.index) + " (" +
                (by_id ? (record.identity.empty() ? "no record" : "id " + record.identity)
                       : device_record_candidate(record)) +
                ")";
    }
    return list.empty() ? "none" : shown_safely(list);
}

// The one device --device names by its record, or why there is none: no
// device, or several, have it (they are listed).
[[nodiscard]] bool find_device(const options& o, const pool_devices& devices, std::uint32_t& index, int& status,
                               run_error& refusal)
{
    const pool_name_kind kind = o.name_kind == device_name_kind::serial ? pool_name_kind::serial
                                : o.name_kind == device_name_kind::port ? pool_name_kind::port
                                                                        : pool_name_kind::id;
    std::vector<std::uint32_t> matches;
    const pool_name_match match = pool_find(devices, kind, o.name_value, matches);
    if (match == pool_name_match::one) {
        index = matches[0];
        return true;
    }
    if (match == pool_name_match::unreadable) {
        status = exit_usage;
        refusal = {"device_name_unreadable", "--device " + o.device +
                                                 ": serial: and port: need a properties record the tool can read "
                                                 "(this project's Linux library); name the device by index or id:"};
        return false;
    }
    status = exit_no_device;
    refusal = {"device_name",
               (matches.empty() ? "no device has " : std::to_string(matches.size()) + " devices have ") + o.device +
                   ": nothing was sent; the devices: " + candidates(devices, kind == pool_name_kind::id)};
    return false;
}

} // namespace

int run_devices(const options& o)
{
    const session_command command = o.session();
    // --all, and a device with its own time-out, run in workers.
    const bool in_workers = o.all || o.stall_given;
    // The image first: a file that cannot be read reaches no device.
    if (command != session_command::list) {
        std::string reason;
        const pool_image_status status = image.take(o.image, in_workers, reason);
        if (status != pool_image_status::ready)
            return fail_early(o, exit_image, image_refusal(status, o.image, reason));
        if (!o.expect_sha256.empty()) {
            const std::string sha256 = image.facts("").sha256;
            if (sha256 != o.expect_sha256)
                return fail_early(o, exit_image,
                                  {"image_not_expected", image_not_expected(o.image, sha256, o.expect_sha256)});
        }
    }

    std::FILE* progress_stream = o.json ? stderr : report_stream();
    std::unique_ptr<progress_view> view;
    pool_settings settings = o.limits;
    settings.placement = in_workers ? pool_placement::workers : pool_placement::in_process;
    // Every driver call this process makes, from the load on.
    settings.own_stall_seconds = o.stall_given ? o.limits.stall_seconds : 0;
    // Never the user's path: a file moved over it meanwhile must not reach a device.
    settings.image_path = image.copy_name();
    settings.image = image.file();
    settings.environment = worker_environment;
    pool_observer observer;
    std::vector<session_request> jobs;
    observer.pass = [&](pool_job job, const std::string& pass, std::int64_t total) {
        view->pass(jobs[job].index, pass, total);
    };
    observer.progress = [&](pool_job job, std::int64_t done) { view->advance(jobs[job].index, done); };
    observer.finished = [&](pool_job job, const session_result& r) { view->finish(jobs[job].index, r.outcome); };
    observer.interrupted = tell_interrupt;
    observer.gate = on_gate;
    observer.notice = on_notice;
    run_options = &o;
    observer.stuck = on_stuck;
    session_pool pool(settings, observer);

    session_result unusable;
    std::uint32_t count = 0;
    if (!pool.load(unusable, count)) {
        const bool has_status = unusable.failure && unusable.failure->has_status;
        return fail_early(o, exit_no_device,
                          {"driver_unusable", failure_text_of(unusable).unusable(), has_status,
                           has_status ? unusable.failure->status : 0});
    }
    if (count == 0)
        return fail_early(o, exit_no_device, {"no_device", "no device: the driver library reports none"});

    // Each device's identity now, so that a worker that starts later opens
    // the device seen here or none, and each device's lock has its name.
    const pool_devices devices = pool.discover(count);
    std::uint32_t index = o.index;
    if (command != session_command::list && !o.all && o.name_kind != device_name_kind::index) {
        int status = exit_no_device;
        run_error refusal;
        if (!find_device(o, devices, index, status, refusal))
            return fail_early(o, status, refusal);
    }
    // Several devices and none named: which one is meant is the user's to
    // say, never the driver's order.
    if (command != session_command::list && !o.all && !o.device_given && count > 1)
        return fail_early(o, exit_no_device,
                          {"device_not_named", std::to_string(count) +
                                                   " devices are plugged in: name one with --device (an index, "
                                                   "serial:, port: or id:) or take them all with --all; nothing "
                                                   "was sent; the devices: " +
                                                   candidates(devices, false)});
    std::vector<std::uint32_t> indices;
    if (command == session_command::list || o.all)
        for (std::uint32_t i = 0; i < count; ++i)
            indices.push_back(i);
    else
        indices.push_back(index);
    // Devices whose records are not their own: no check can show that two
    // swapped places between this enumeration and their start.
    std::vector<bool> indistinct(count, false);
    std::string indistinct_list;
    if (o.all && command != session_command::list) {
        for (std::uint32_t i = 0; i < count; ++i) {
            indistinct[i] = pool_indistinct(devices[i]);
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
    for (const std::uint32_t i : indices)
        jobs.push_back(pool_request_for({command, i, o.reinstall, o.allow_in_use}, devices));

    view = std::make_unique<progress_view>(progress_stream, command == session_command::update
                                                                ? indices
                                                                : std::vector<std::uint32_t> {});
    for (const session_request& job : jobs)
        (void)pool.submit(job);
    pool.wait();
    view->end();
    device_report d = report_of(o);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        d.results.push_back(pool.result(i));
        if (!d.region.known && d.results.back().region.known)
            d.region = d.results.back().region;
        d.indistinct.push_back(o.all && jobs[i].index < count && indistinct[jobs[i].index]);
    }

    for (const session_result& r : d.results)
        print_details(r);
    show(o, d);
    return with_report(exit_for(command, o.all, d.results));
}
