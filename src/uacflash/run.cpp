#include "uacflash/run.h"

#include "device/binding.h"
#include "device/request_gate.h"
#include "image/image_check.h"
#include "platform/console.h"
#include "platform/platform.h"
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
    run.ret = static_cast<std::int8_t>(open_and_check_image(&run.fp, run.product_string.data(),
                                                            run.time_stamp.data(), &run.code_offset,
                                                            &run.code_end_offset));
    if (run.ret == -1 || run.ret == -2)
        return;
    run.ret = update_device(run.fp, run.handle, run.code_offset, run.code_end_offset);
}

void identify_and_update(run_state& run)
{
    console_print("****program compile date:%s %s****\n", build_date, build_time);
    if (sauac_api_load() != 0) {
        console_print("init err" GBK_ARROW "_" GBK_ARROW "\n");
        return;
    }
    run.handle = sauac_dev_open(0);
    if (run.handle == nullptr) {
        console_print("device open failed." GBK_ARROW "_" GBK_ARROW "\n");
        return;
    }
    if (sauac_dev_get_product_string(run.handle, run.product_string.data()) != 0) {
        console_print("get product string err" GBK_ARROW "_" GBK_ARROW "\n");
        return;
    }
    // The last byte is never part of the answer, so the text always ends.
    run.product_string.back() = 0;
    console_print("cur connect product:%s\n", reinterpret_cast<const char*>(run.product_string.data()));
    if (sauac_dev_get_time_stamp(run.handle, run.time_stamp.data()) != 0) {
        console_print("get time stamp err" GBK_ARROW "_" GBK_ARROW "\n");
        return;
    }
    // A field without a NUL shows its 32 bytes and no more.
    console_print("old compile:%.*s\n", static_cast<int>(run.time_stamp.size()),
                  reinterpret_cast<const char*>(run.time_stamp.data()));
    run_update(run);
}

} // namespace

int uacflash_run()
{
    run_state run;
    platform_interrupts_install(true);
    gate_set_listener(on_gate_event);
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
