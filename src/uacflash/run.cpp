#include "uacflash/run.h"

#include "console/console.h"
#include "device/binding.h"
#include "device/request_gate.h"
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

// The image from the current folder, then the update sequence; ret is the
// value each step leaves, in turn.
void run_update(run_state& run)
{
    run.ret = static_cast<std::int8_t>(open_and_check_image(&run.fp, run.identity.product_string.data(),
                                                            run.identity.time_stamp.data(), &run.code_offset,
                                                            &run.code_end_offset));
    if (run.ret == -1 || run.ret == -2)
        return;
    run.ret = update_device(run.fp, run.handle, run.code_offset, run.code_end_offset);
    // The device is closed only after a verified update; otherwise it is
    // left as the failure found it.
    if (run.ret == 0) {
        (void)sauac_dev_close(run.handle);
        run.handle = nullptr;
    }
}

void identify_and_update(run_state& run)
{
    tell(message::build_stamp, build_date, build_time);
    if (sauac_api_load() != 0) {
        tell(message::init_err);
        return;
    }
    run.handle = sauac_dev_open(0);
    if (run.handle == nullptr) {
        tell(message::device_open_failed);
        return;
    }
    if (identify_device(run.handle, run.identity) != 0)
        return;
    run_update(run);
}

} // namespace

int uacflash_run()
{
    run_state run;
    platform_interrupts_install(true);
    gate_set_listener(on_gate_event);
    tell_through(console_teller());
    console_begin();
    identify_and_update(run);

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
        run.ret = -1;
    }
    console_end();
    // Whoever interrupted the run is not waiting for it to ask for a key.
    if (platform_interrupt_count() == 0)
        platform_pause();
    platform_interrupts_release();
    return run.ret;
}
