#include "flash/image_reader.h"

#include <algorithm>
#include <cstring>

std::int32_t region_reader::read(std::span<std::uint8_t> chunk)
{
    const std::size_t take = next_ < bytes_.size() ? std::min(chunk.size(), bytes_.size() - next_) : 0;
    if (take > 0)
        std::memcpy(chunk.data(), bytes_.data() + next_, take);
    next_ += take;
    return static_cast<std::int32_t>(take);
}
