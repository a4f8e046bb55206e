/*
 * Takes one device through the whole update and leaves the outcome in run.ret, where 0 means
 * success. Each step starts only when the one before it allows it, and a failure returns at once.
 * The closing commands are therefore sent only after programming and verification have both given
 * 0.
 */
#include "driver/update.h"

#include "device/binding.h"
#include "device/commands.h"
#include "flash/passes.h"
#include "image/image_check.h"
#include "platform/console.h"

void run_update(run_state& run)
{
    run.ret = static_cast<std::int8_t>(open_and_check_image(&run.fp, run.product_string.data(),
                                                            run.time_stamp.data(), &run.code_offset,
                                                            &run.code_end_offset));
    if (run.ret == -1 || run.ret == -2)
        return;

    run.ret = static_cast<std::int8_t>(band_width_test(run.fp, run.handle, run.code_offset, run.code_end_offset));
    if (run.ret == -1) {
        console_print("please stop playback before update fw" GBK_ARROW "_" GBK_ARROW "\n");
        return;
    }
    // A result of 1 means the device rejected an echo command; that does not stop the update.
    if (run.ret == 1)
        console_print("not support band width test.\n");
    else
        console_print("band width test ok.\n");

    // A failed init must not exit with the band-width result: 0 would tell a
    // script that the update succeeded.
    if (sauac_dev_update_init(run.handle) != 0) {
        console_print("init error.\n");
        run.ret = -1;
        return;
    }
    // Starts as a failure, so a read that succeeds but delivers no byte is not taken for a good
    // status.
    std::uint8_t status = 0xFF;
    if (sauac_dev_read_status(run.handle, &status, 1) != 0) {
        console_print("init error.\n");
        run.ret = -1;
        return;
    }
    // The status byte is taken as signed: 0xFF becomes -1, and any value but 0 ends the run before
    // anything is erased.
    run.ret = static_cast<std::int8_t>(status);
    if (run.ret != 0) {
        console_print("update err" GBK_ARROW "_" GBK_ARROW "\n");
        return;
    }

    console_print("before program\n");
    run.ret = static_cast<std::int8_t>(program_image(run.fp, run.handle, run.code_offset, run.code_end_offset));
    if (run.ret != 0)
        return;
    run.ret = static_cast<std::int8_t>(verify_image(run.fp, run.handle, run.code_offset, run.code_end_offset));
    if (run.ret != 0)
        return;

    // Closing commands; their results are not examined.
    (void)sauac_dev_update_exit(run.handle);
    (void)sauac_dev_finalize(run.handle);
    (void)sauac_dev_close(run.handle);
    run.ret = 0;
}
