// Sizes and addresses of the device's flash as the update passes use them.
#pragma once

#include <cstdint>

// Region byte k lives at flash address flash_base + k; below it is never touched.
inline constexpr std::uint32_t flash_base = 0x10000;
// Data moves in chunks of up to this many bytes, one control request each.
inline constexpr std::int32_t chunk_size = 64;
// Committed and read back in pages.
inline constexpr std::int32_t page_size = 4096;
// Erased in blocks.
inline constexpr std::int32_t erase_block_size = 0x10000;

static_assert(page_size % chunk_size == 0, "a page is a whole number of chunks");
static_assert(erase_block_size % page_size == 0, "a block is a whole number of pages");
