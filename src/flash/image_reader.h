// Chunked reads of the image's code region, shared by the passes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

// Positions fp at the region's start; false when the stream cannot seek there.
[[nodiscard]] bool seek_region(std::FILE* fp, std::int32_t code_offset);

// Reads up to chunk.size() bytes; the count read, 0 at the end or on error.
[[nodiscard]] std::int32_t read_chunk(std::FILE* fp, std::span<std::uint8_t> chunk);
