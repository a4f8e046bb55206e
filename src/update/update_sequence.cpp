#include "update/update_sequence.h"

#include "device/binding.h"
#include "device/commands.h"
#include "device/request_gate.h"
#include "flash/flash_map.h"
#include "flash/passes.h"
#include "tell/results.h"
#include "tell/tell.h"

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

snapshot_result take_region_snapshot(std::FILE* fp, const code_region& region, image_snapshot& snapshot)
{
    const std::int64_t length = region.length();
    const std::int64_t pages = length > 0 ? (length + page_size - 1) / page_size : 0;
    return image_snapshot_take(fp, region.code_offset, pages * page_size, snapshot);
}

std::int8_t update_device(const image_snapshot& image, device_handle handle, const code_region& region,
                          tell_line& line)
{
    const int echo = echo_test(image, handle, region, line);
    if (echo == step_failed) {
        tell<message::stop_playback>(line);
        return step_failed;
    }
    if (echo == echo_not_offered)
        tell<message::band_width_unsupported>(line);
    else
        tell<message::band_width_ok>(line);

    // An image cut short would fail only once the old firmware is erased.
    // A passing echo test has read the whole region already.
    if (static_cast<std::int64_t>(image.bytes().size()) < region.length()) {
        tell_failure(line, {.where = step::image});
        tell<message::image_read_err>(line);
        return step_failed;
    }

    if (!gate_begin_flash(line))
        return step_failed;
    const flash_phase phase;

    // A failed init must not exit with the band-width result: 0 would tell a
    // script that the update succeeded.
    if (sauac_dev_update_init(handle, line) != step_done) {
        tell<message::update_init_error>(line);
        return step_failed;
    }
    std::uint8_t status = 0xFF;
    if (sauac_dev_read_status(handle, &status, 1, step::init, line) != step_done) {
        tell<message::update_init_error>(line);
        return step_failed;
    }
    if (status != 0) {
        tell_failure(line, {.where = step::init});
        tell<message::update_err>(line);
        return static_cast<std::int8_t>(status);
    }

    tell<message::before_program>(line);
    if (program_image(image, handle, region, line) != step_done)
        return step_failed;
    if (verify_image(image, handle, region, line) != step_done)
        return step_failed;

    // Closing commands; their results are not examined.
    (void)sauac_dev_update_exit(handle, line);
    (void)sauac_dev_finalize(handle, line);
    return step_done;
}
