#include "update/update_sequence.h"

#include "device/binding.h"
#include "device/commands.h"
#include "device/request_gate.h"
#include "flash/passes.h"
#include "image/image_check.h"
#include "report/tell.h"

namespace {

// The flash phase, as the request gate sees it, from update init to the
// closing commands or the failure that ends it.
struct flash_phase {
    flash_phase(const flash_phase&) = delete;
    flash_phase& operator=(const flash_phase&) = delete;
    flash_phase() = default;
    ~flash_phase() { gate_end_flash(); }
};

} // namespace

std::int8_t update_device(std::FILE* fp, device_handle handle, std::int32_t code_offset,
                          std::int32_t code_end_offset)
{
    const int echo = band_width_test(fp, handle, code_offset, code_end_offset);
    if (echo == -1) {
        tell(message::stop_playback);
        return -1;
    }
    if (echo == 1)
        tell(message::band_width_unsupported);
    else
        tell(message::band_width_ok);

    // An image cut short would fail only once the old firmware is erased.
    // A passing echo test has read the whole region already.
    if (image_ends_inside_region(fp, code_end_offset, nullptr)) {
        tell_failure({.where = step::image});
        tell(message::image_read_err);
        return -1;
    }

    if (!gate_begin_flash())
        return -1;
    const flash_phase phase;

    // A failed init must not exit with the band-width result: 0 would tell a
    // script that the update succeeded.
    if (sauac_dev_update_init(handle) != 0) {
        tell(message::init_error);
        return -1;
    }
    std::uint8_t status = 0xFF;
    if (sauac_dev_read_status(handle, &status, 1, step::init) != 0) {
        tell(message::init_error);
        return -1;
    }
    if (status != 0) {
        tell_failure({.where = step::init});
        tell(message::update_err);
        return static_cast<std::int8_t>(status);
    }

    tell(message::before_program);
    if (program_image(fp, handle, code_offset, code_end_offset) != 0)
        return -1;
    if (verify_image(fp, handle, code_offset, code_end_offset) != 0)
        return -1;

    // Closing commands; their results are not examined.
    (void)sauac_dev_update_exit(handle);
    (void)sauac_dev_finalize(handle);
    return 0;
}
