// Reads the flash back page by page and compares it with the image.
#include <array>
#include <cstdint>
#include <cstring>

#include "device/commands.h"
#include "flash/flash_map.h"
#include "flash/image_reader.h"
#include "flash/passes.h"
#include "tell/results.h"
#include "tell/tell.h"

namespace {

// The dump's ADDRESS column shows where the buffer lies in memory.
[[nodiscard]] std::uint32_t buffer_address(const void* buffer)
{
    // On a 64-bit host the cast drops the pointer's upper half, so the result is fit for display
    // only.
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer));
}

} // namespace

int verify_image(const image_snapshot& image, device_handle handle, const code_region& region, tell_line& line)
{
    const std::int32_t code_offset = region.code_offset;
    const std::int32_t code_end_offset = region.code_end_offset;
    std::array<std::uint8_t, chunk_size> buf {};
    std::array<std::uint8_t, chunk_size> read_back_buf {};
    std::int32_t remaining = code_end_offset - code_offset;
    std::int32_t avail = 0;
    std::int32_t page = 0;
    std::int32_t index = 0;
    std::int64_t done = 0;

    tell<message::start_verify>(line);
    region_reader reader(image);
    tell_progress_begin(line, "verifying", remaining);
    while (remaining > 0) {
        // Zeroed so that a short answer shows as a difference.
        read_back_buf.fill(0);
        const std::int32_t n = reader.read(buf);
        if (n == 0) {
            tell_failure(line, {.where = step::image});
            tell<message::image_read_err>(line);
            return step_failed;
        }
        remaining -= n;
        if (avail < n) {
            const auto address = flash_base + static_cast<std::uint32_t>(page) * static_cast<std::uint32_t>(page_size);
            if (sauac_dev_read_nor(handle, address, line) != step_done)
                return step_failed;
            avail += page_size;
            ++page;
        }
        const auto length = static_cast<std::uint32_t>(n);
        // Where the chunk lies in flash: the region's byte k is at base + k.
        const std::uint32_t chunk_address =
            flash_base + static_cast<std::uint32_t>(index) * static_cast<std::uint32_t>(chunk_size);
        if (sauac_dev_read_fw(handle, read_back_buf.data(), length, line) != step_done) {
            tell_failure(line, {.where = step::verify, .has_address = true, .address = chunk_address});
            tell<message::read_back_err>(line);
            return step_failed;
        }
        avail -= n;
        ++index;
        if (std::memcmp(buf.data(), read_back_buf.data(), length) != 0) {
            tell_failure(line, {.where = step::verify, .has_address = true, .address = chunk_address});
            tell<message::verify_index>(line, static_cast<int>(index));
            tell<message::verify_err>(line, static_cast<int>(remaining));
            hex_dump(buffer_address(buf.data()), buf.data(), n, line);
            tell<message::dump_separator>(line);
            hex_dump(buffer_address(read_back_buf.data()), read_back_buf.data(), n, line);
            return step_failed;
        }
        done += n;
        tell_progress_done(line, done);
    }
    tell<message::verify_ok>(line);
    return step_done;
}
