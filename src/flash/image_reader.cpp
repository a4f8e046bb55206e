#include "flash/image_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// The passes take the region 64 bytes at a time; the stream is read in
// blocks, so that a chunk costs a copy, not a call into the runtime library.
// One pass at a time reads one image in a process (each front end works on
// one image, the tool gives each device a process), so the block is the
// process's; seek_region starts it afresh.
std::array<std::uint8_t, 1 << 16> block;
std::size_t block_fill = 0;
std::size_t block_next = 0;

} // namespace

bool seek_region(std::FILE* fp, std::int32_t code_offset)
{
    block_fill = 0;
    block_next = 0;
    return std::fseek(fp, code_offset, SEEK_SET) == 0;
}

std::int32_t read_chunk(std::FILE* fp, std::span<std::uint8_t> chunk)
{
    std::size_t n = 0;
    while (n < chunk.size()) {
        if (block_next == block_fill) {
            block_fill = std::fread(block.data(), 1, block.size(), fp);
            block_next = 0;
            if (block_fill == 0)
                break;
        }
        const std::size_t take = std::min(chunk.size() - n, block_fill - block_next);
        std::memcpy(chunk.data() + n, block.data() + block_next, take);
        block_next += take;
        n += take;
    }
    return static_cast<std::int32_t>(n);
}
