#include "uacflash/run.h"

#include "console/console.h"
#include "device/binding.h"
#include "device/device_lock.h"
#include "device/request_gate.h"
#include "device/request_watch.h"
#include "image/image_check.h"
#include "platform/platform.h"
#include "report/tell.h"
#include "update/update_sequence.h"

namespace {

// Fixed when the program is built.
constexpr const char build_date[] = __DATE__;
constexpr const char build_time[] = __TIME__;

// Interrupts are told on stderr, so that stdout stays what an uninterrupted
// run prints, up to the interrupt.
void on_gate_event(gate_event event)
{
    console_clear_progress();
    if (event != gate_event::finishing)
        console_silence();
    std::fprintf(stderr, "uacflash: %s\n", gate_event_text(event));
}

// A request that does not return: interrupted before the flash, or a third
// time in it. The run ends here, on the watcher's thread.
void on_watch_end(watch_verdict verdict, void*)
{
    console_silence();
    console_end();
    std::fputs(verdict == watch_verdict::abandoned_in_flash
                   ? "uacflash: interrupted a third time while the device does not answer: it is left in update "
                     "mode; run the update again to finish it\n"
                   : "uacflash: interrupted while the device does not answer, before the flash: nothing on the "
                     "device was changed\n",
               stderr);
    end_process_now(-1);
}

// The device is the run's alone from here until it is closed: a second run
// that touches it would erase under this one.
[[nodiscard]] bool lock_device(device_handle handle, platform_device_lock& lock)
{
    std::vector<std::uint8_t> identity;
    const bool known = binding_device_identity(handle, identity);
    // The first device has rank 0 among those with its identity.
    const device_lock_outcome taken =
        device_lock_take(device_lock_key(known, identity_digest(identity), 0, 0), lock);
    if (taken.result != lock_result::taken)
        std::fprintf(stderr, "uacflash: %s\n", taken.text.c_str());
    return taken.result != lock_result::busy;
}

// The image from the current folder, then the update sequence; ret is the
// value each step leaves, in turn.
void run_update(run_state& run)
{
    run.ret = static_cast<std::int8_t>(open_and_check_image(&run.fp, run.identity.product_string.data(),
                                                            run.identity.time_stamp.data(), &run.code_offset,
                                                            &run.code_end_offset));
    if (run.ret == -1 || run.ret == -2)
        return;
    // From here on the file may change or vanish: the passes use this copy.
    // A refused copy is empty, and fails in the echo test as a short image.
    image_snapshot image;
    (void)take_region_snapshot(run.fp, run.code_offset, run.code_end_offset, image);
    run.ret = update_device(image, run.handle, run.code_offset, run.code_end_offset);
    // The device is closed only after a verified update; otherwise it is
    // left as the failure found it.
    if (run.ret == 0) {
        (void)sauac_dev_close(run.handle);
        run.handle = nullptr;
    }
}

void identify_and_update(run_state& run, platform_device_lock& lock)
{
    tell<message::build_stamp>(build_date, build_time);
    if (sauac_api_load() != 0) {
        tell<message::driver_init_err>();
        return;
    }
    run.handle = sauac_dev_open(0);
    if (run.handle != nullptr && !lock_device(run.handle, lock)) {
        // Sent nothing: it ends as if the device could not be opened.
        (void)sauac_dev_close(run.handle);
        run.handle = nullptr;
    }
    if (run.handle == nullptr) {
        tell<message::device_open_failed>();
        return;
    }
    if (identify_device(run.handle, run.identity) != 0)
        return;
    run_update(run);
}

} // namespace

int uacflash_run()
{
    // Before any pipe or file is made: one of them must not become the
    // standard input that the key-press wait reads.
    (void)platform_standard_streams_fill();
    run_state run;
    platform_device_lock lock;
    platform_interrupts_install(false);
    gate_set_listener(on_gate_event);
    tell_through(console_teller());
    console_begin();
    {
        const request_watcher watcher({.stall_ms = 0, .on_end = on_watch_end, .context = nullptr});
        identify_and_update(run, lock);
    }

    // End: reached from every step.
    if (run.fp != nullptr) {
        std::fclose(run.fp);
        run.fp = nullptr;
    }
    // Stopped by an interrupt: the device goes back to the system now (on
    // Linux its interface to the kernel's audio driver), not at exit.
    if (gate_stopped() != gate_stop::none) {
        if (run.handle != nullptr)
            (void)sauac_dev_close(run.handle);
        run.handle = nullptr;
        run.ret = -1;
    }
    // Held while the device is open; one left open (a failed run) keeps it
    // until the process ends, when the system lets go of both.
    if (run.handle == nullptr)
        platform_device_lock_release(lock);
    console_end();
    // Whoever interrupted the run is not waiting for it to ask for a key.
    if (platform_interrupt_count() == 0)
        platform_pause();
    platform_interrupts_release();
    return run.ret;
}
