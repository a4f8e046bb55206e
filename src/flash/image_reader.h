// Chunked reads of the image's code region from its snapshot, shared by the
// passes: each pass reads from the region's start with a reader of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "image/image_snapshot.h"

class region_reader {
public:
    explicit region_reader(const image_snapshot& image) : bytes_(image.bytes()) {}

    // Copies up to chunk.size() bytes; the count, 0 where the snapshot ends.
    [[nodiscard]] std::int32_t read(std::span<std::uint8_t> chunk);

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t next_ = 0;
};
