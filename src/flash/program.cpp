// Erases the blocks the region needs and writes it page by page.
#include <array>

#include "device/commands.h"
#include "flash/flash_map.h"
#include "flash/image_reader.h"
#include "flash/passes.h"
#include "tell/results.h"
#include "tell/tell.h"

namespace {

[[nodiscard]] std::uint32_t page_address(std::uint32_t page_index)
{
    return flash_base + page_index * static_cast<std::uint32_t>(page_size);
}

} // namespace

int erase_range(device_handle handle, const code_region& region, tell_line& line)
{
    const auto n = static_cast<std::int32_t>(region.length());
    // The blocks the region touches, plus two more beyond it: blocks 0 to
    // last_block, both included.
    const std::int32_t last_block = n / erase_block_size + (n % erase_block_size != 0 ? 1 : 0) + 1;
    for (std::int32_t i = 0; i <= last_block; ++i) {
        const auto address = flash_base + static_cast<std::uint32_t>(i) * static_cast<std::uint32_t>(erase_block_size);
        if (sauac_dev_erase(handle, address, line) != step_done)
            return step_failed;
    }
    return step_done;
}

int program_image(const image_snapshot& image, device_handle handle, const code_region& region, tell_line& line)
{
    const std::int32_t code_offset = region.code_offset;
    const std::int32_t code_end_offset = region.code_end_offset;
    std::array<std::uint8_t, chunk_size> buf {};
    std::int32_t remaining = code_end_offset - code_offset;
    std::uint32_t written = 0;
    std::uint32_t committed = 0;
    std::uint8_t feed_back = 0xFF;

    tell<message::start_program>(line);
    if (erase_range(handle, region, line) != step_done)
        return step_failed;

    region_reader reader(image);
    tell_progress_begin(line, "programming",
                        (static_cast<std::int64_t>(remaining) + page_size - 1) / page_size * page_size);
    // Runs until every byte sent is committed, so the data written always ends
    // on a page boundary: past the region it goes on with the image's next bytes.
    do {
        const std::int32_t n = reader.read(buf);
        if (n == 0) {
            if (remaining > 0) {
                tell_failure(line, {.where = step::image});
                tell<message::image_read_err>(line);
                return step_failed;
            }
            // The image ended inside the last page: commit what it holds, at
            // the next page address, instead of sending an empty chunk.
            if (committed < written) {
                if (sauac_dev_write_nor(handle, page_address(written / page_size), line) != step_done) {
                    tell<message::program_addr_error>(line);
                    return step_failed;
                }
                committed = written;
            }
            break;
        }
        remaining -= n;
        if (sauac_dev_write_buf(handle, buf.data(), static_cast<std::uint32_t>(n), line) != step_done) {
            tell_failure(line, {.where = step::program, .has_address = true, .address = flash_base + written});
            tell<message::program_error>(line);
            return step_failed;
        }
        written += static_cast<std::uint32_t>(n);
        tell_progress_done(line, written);
        if (written % page_size == 0) {
            if (sauac_dev_write_nor(handle, page_address(written / page_size - 1), line) != step_done) {
                tell<message::program_addr_error>(line);
                return step_failed;
            }
            committed += page_size;
        }
    } while (remaining > 0 || committed < written);

    if (sauac_dev_read_status(handle, &feed_back, 1, step::program, line) != step_done)
        return step_failed;
    if (feed_back != 0) {
        tell_failure(line, {.where = step::program});
        tell<message::update_err>(line);
        return step_failed;
    }
    // Not good until the device says so: a read that delivers nothing fails.
    std::uint8_t finish = 0xFF;
    if (sauac_dev_read_status(handle, &finish, 1, step::program, line) != step_done) {
        tell<message::read_finish_err>(line);
        return step_failed;
    }
    const auto ret = static_cast<std::int8_t>(finish);
    if (ret != 0) {
        tell_failure(line, {.where = step::program});
        tell<message::program_finish_err>(line, static_cast<int>(ret));
        return step_failed;
    }
    tell<message::program_success>(line);
    return step_done;
}
