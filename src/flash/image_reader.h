// Chunked reads of the image's code region from its snapshot, shared by the
// passes.
#pragma once

#include <cstdint>
#include <span>

#include "image/image_snapshot.h"

// Positions the reads at the region's start.
void seek_region(const image_snapshot& image);

// Copies up to chunk.size() bytes; the count, 0 where the snapshot ends.
[[nodiscard]] std::int32_t read_chunk(const image_snapshot& image, std::span<std::uint8_t> chunk);
