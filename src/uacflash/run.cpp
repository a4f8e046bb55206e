#include "uacflash/run.h"

#include "device/binding.h"
#include "image/image_check.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "update/update_sequence.h"

namespace {

// Fixed when the program is built.
constexpr const char build_date[] = __DATE__;
constexpr const char build_time[] = __TIME__;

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
    console_begin();
    identify_and_update(run);

    // End: reached from every step.
    if (run.fp != nullptr) {
        std::fclose(run.fp);
        run.fp = nullptr;
    }
    console_end();
    platform_pause();
    return run.ret;
}
