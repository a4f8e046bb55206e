// Reads the flash back page by page and compares it with the image.
#include <array>
#include <cstdint>
#include <cstring>

#include "device/commands.h"
#include "flash/flash_map.h"
#include "flash/image_reader.h"
#include "flash/passes.h"
#include "platform/console.h"

namespace {

// The dump's ADDRESS column shows where the buffer lies in memory.
[[nodiscard]] std::uint32_t buffer_address(const void* buffer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer));
}

} // namespace

int verify_image(std::FILE* fp, device_handle handle, std::int32_t code_offset, std::int32_t code_end_offset)
{
    std::array<std::uint8_t, chunk_size> buf {};
    std::array<std::uint8_t, chunk_size> read_back_buf {};
    std::int32_t remaining = code_end_offset - code_offset;
    std::int32_t avail = 0;
    std::int32_t page = 0;
    std::int32_t index = 0;

    console_print("read back to verify...\n");
    const bool positioned = seek_region(fp, code_offset);
    progress_begin("verifying", remaining);
    while (remaining > 0) {
        // Zeroed so that a short answer shows as a difference.
        read_back_buf.fill(0);
        const std::int32_t n = positioned ? read_chunk(fp, buf) : 0;
        if (n == 0) {
            console_print("read fw err" GBK_ARROW "_" GBK_ARROW "\n");
            return -1;
        }
        remaining -= n;
        if (avail < n) {
            const auto address = flash_base + static_cast<std::uint32_t>(page) * static_cast<std::uint32_t>(page_size);
            if (sauac_dev_read_nor(handle, address) != 0)
                return -1;
            avail += page_size;
            ++page;
        }
        const auto length = static_cast<std::uint32_t>(n);
        if (sauac_dev_read_fw(handle, read_back_buf.data(), length) != 0) {
            console_print("read back err" GBK_ARROW "_" GBK_ARROW "\n");
            return -1;
        }
        avail -= n;
        ++index;
        if (std::memcmp(buf.data(), read_back_buf.data(), length) != 0) {
            console_print("verify index:%d\n", static_cast<int>(index));
            console_print("verify err" GBK_ARROW "_" GBK_ARROW " code_size:%d\n", static_cast<int>(remaining));
            hex_dump(buffer_address(buf.data()), buf.data(), n);
            console_print("\n---------\n");
            hex_dump(buffer_address(read_back_buf.data()), read_back_buf.data(), n);
            return -1;
        }
        progress_advance(n);
    }
    console_print("program verify ok ^_^\n");
    return 0;
}
