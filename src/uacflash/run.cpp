#include "uacflash/run.h"

#include "console/console.h"
#include "platform/platform.h"
#include "tell/tell.h"
#include "session/request_watch.h"
#include "session/session.h"

namespace {

// Fixed when the program is built.
constexpr const char build_date[] = __DATE__;
constexpr const char build_time[] = __TIME__;

// Interrupts are told on stderr, so that stdout stays what an uninterrupted
// run prints, up to the interrupt.
void on_gate_event(void*, gate_event event)
{
    console_clear_progress();
    if (event != gate_event::finishing)
        console_silence();
    std::fprintf(stderr, "uacflash: %s\n", session_gate_text(event));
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
                                         .busy_as_failed_open = true};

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
    console.notice = [](const std::string& text) { std::fprintf(stderr, "uacflash: %s\n", text.c_str()); };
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
