// Echoes the code region through the device before anything is erased, to
// prove that control requests carry data faithfully.
#include <array>
#include <cstring>

#include "device/commands.h"
#include "flash/flash_map.h"
#include "flash/image_reader.h"
#include "flash/passes.h"
#include "tell/results.h"
#include "tell/tell.h"

int echo_test(const image_snapshot& image, device_handle handle, const code_region& region, tell_line& line)
{
    const std::int32_t code_offset = region.code_offset;
    const std::int32_t code_end_offset = region.code_end_offset;
    std::array<std::uint8_t, chunk_size> buf {};
    std::array<std::uint8_t, chunk_size> buf2 {};
    std::int32_t remaining = code_end_offset - code_offset;
    std::int64_t done = 0;

    tell<message::start_band_width>(line);
    region_reader reader(image);
    tell_progress_begin(line, "echo test", remaining);
    while (remaining > 0) {
        // The last chunk may run past the region's end; it is echoed whole.
        const std::int32_t n = reader.read(buf);
        if (n == 0) {
            tell_failure(line, {.where = step::image});
            tell<message::image_read_err>(line);
            tell<message::band_width_failed>(line);
            return step_failed;
        }
        remaining -= n;
        const auto length = static_cast<std::uint32_t>(n);
        if (sauac_dev_bw_write(handle, buf.data(), length, line) != step_done)
            return echo_not_offered;
        if (sauac_dev_bw_read(handle, buf2.data(), length, line) != step_done)
            return echo_not_offered;
        if (std::memcmp(buf.data(), buf2.data(), length) != 0) {
            tell_failure(line, {.where = step::echo});
            tell<message::band_width_failed>(line);
            return step_failed;
        }
        done += n;
        tell_progress_done(line, done);
    }
    return step_done;
}
