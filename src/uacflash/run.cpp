#include "uacflash/run.h"

#include <string>

#include "console/console.h"
#include "platform/platform.h"
#include "tell/tell.h"
#include "session/request_watch.h"
#include "session/session.h"

namespace {

// Fixed when the program is built.
constexpr const char build_date[] = __DATE__;
constexpr const char build_time[] = __TIME__;

// The updater's words for the request gate's events.
[[nodiscard]] const char* gate_text(gate_event event)
{
    switch (event) {
    case gate_event::finishing:
        return "interrupted: the update goes on to its end, so that the device keeps a firmware; "
               "interrupt again to stop at once and leave the device in update mode";
    case gate_event::stopped_before_flash: return "interrupted before the flash: nothing on the device was changed";
    case gate_event::stopped_in_flash:
        return "interrupted: the device is left in update mode; run the update again to finish it";
    }
    return "interrupted";
}

// Its words for a device it could not lock: the run goes on without a lock,
// or another program holds the device (and the run ends as a failed open).
[[nodiscard]] std::string notice_text(session_notice what, session_busy busy, const std::string& detail)
{
    if (what == session_notice::no_lock)
        return "no device lock (" + detail + "): going on without one";
    const std::string who = detail.empty() ? "" : " (" + detail + ")";
    switch (busy) {
    case session_busy::updating: return "the device is being updated by another program" + who;
    case session_busy::reading: return "the device is being read by another program" + who;
    case session_busy::no_scope:
        return "UACFLASH_LOCK_SCOPE is set to no lock scope (letters, digits, '-' and '_', at most 160): nothing is "
               "sent to a device without its lock";
    case session_busy::no_lock: return "no device lock can be taken (" + detail + "): nothing is sent to the device";
    case session_busy::none: break;
    }
    return detail;
}

// Interrupts are told on stderr, so that stdout stays what an uninterrupted
// run prints, up to the interrupt.
void on_gate_event(void*, gate_event event)
{
    console_clear_progress();
    if (event != gate_event::finishing)
        console_silence();
    std::fprintf(stderr, "uacflash: %s\n", gate_text(event));
}

// A request that does not return: interrupted before the flash, or a third
// time in it. The run ends here, on the watcher's thread.
void on_watch_end(watch_verdict verdict, void*)
{
    console_silence();
    console_end();
    // Verified, and then the device's close never returned: the new
    // firmware is in place, and the run is a success.
    if (verdict == watch_verdict::abandoned_after_update || verdict == watch_verdict::stalled_after_update) {
        std::fputs("uacflash: interrupted while the device does not close, after a verified update: it holds its "
                   "new firmware\n",
                   stderr);
        end_process_now(0);
    }
    std::fputs(verdict == watch_verdict::abandoned_in_flash
                   ? "uacflash: interrupted a third time while the device does not answer: it is left in update "
                     "mode; run the update again to finish it\n"
                   : "uacflash: interrupted while the device does not answer, before the flash: nothing on the "
                     "device was changed\n",
               stderr);
    end_process_now(-1);
}

// The updater's policy: the driver loaded first, the first device, the image
// from the current folder, and a device that failed left as the failure
// found it.
constexpr session_policy updater_policy {.source = image_source::current_folder,
                                         .load = true,
                                         .status_text = false,
                                         .close_after_failure = false,
                                         .refuse_index_past_count = false,
                                         .busy_as_failed_open = true,
                                         .require_lock = false};

} // namespace

int uacflash_run()
{
    // Before any pipe or file is made: one of them must not become the
    // standard input that the key-press wait reads.
    (void)platform_standard_streams_fill();
    platform_interrupts_install(false);
    console_begin();
    teller shown = *console_teller();
    shown.gate = on_gate_event;
    tell_line stamp;
    stamp.to = &shown;
    tell<message::build_stamp>(stamp, build_date, build_time);

    session_observer console;
    console.layers = &shown;
    console.notice = [](session_notice what, session_busy busy, const std::string& detail) {
        std::fprintf(stderr, "uacflash: %s\n", notice_text(what, busy, detail).c_str());
    };
    session_result result;
    {
        const request_watcher watcher({.stall_ms = 0, .on_end = on_watch_end, .context = nullptr});
        result = session_run({.command = session_command::update, .index = 0}, updater_policy, console);
    }
    // Stopped by an interrupt: -1 whatever the last step left.
    const bool interrupted = result.outcome == session_outcome::interrupted_before_flash ||
                             result.outcome == session_outcome::interrupted_in_flash;
    console_end();
    // Whoever interrupted the run is not waiting for it to ask for a key.
    if (platform_interrupt_count() == 0)
        platform_pause();
    platform_interrupts_release();
    return interrupted ? -1 : result.updater_result;
}
