#include "flash/image_reader.h"

#include <algorithm>
#include <cstring>

namespace {

// One pass at a time reads the one image of a process (each front end
// works on one image, the tool gives each device a process), so the
// position is the process's; seek_region starts it afresh.
std::size_t next = 0;

} // namespace

void seek_region(const image_snapshot&)
{
    next = 0;
}

std::int32_t read_chunk(const image_snapshot& image, std::span<std::uint8_t> chunk)
{
    const std::span<const std::uint8_t> bytes = image.bytes();
    const std::size_t take = next < bytes.size() ? std::min(chunk.size(), bytes.size() - next) : 0;
    if (take > 0)
        std::memcpy(chunk.data(), bytes.data() + next, take);
    next += take;
    return static_cast<std::int32_t>(take);
}
