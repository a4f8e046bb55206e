// Byte-string searches in memory and in image files.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tell/tell.h"

// Files are read in blocks of this size; a shorter, last block is never searched.
inline constexpr std::int32_t search_block_size = 4096;
// The SDK header marker that brackets an image's code region.
inline constexpr std::int32_t sdk_marker_size = 48;

// Smallest i in [0, size - len] where pattern matches data[i..], or -1.
[[nodiscard]] std::int32_t find_pattern(const std::uint8_t* data, const std::uint8_t* pattern,
                                        std::int32_t size, std::int32_t len);

// Offset of the first occurrence of the len bytes of string, counted from the
// current position, or -1. Rewinds the file, except when the window cannot be had.
// The first window starts with len cleared bytes, so a string that begins with
// NULs can match there: the result is then negative, never above 0.
[[nodiscard]] std::int32_t find_string_in_file(std::FILE* file, const std::uint8_t* string, std::int32_t len,
                                               tell_line& line);

// File offset of the first SDK header marker at or after start, or -1. Leaves
// the file where reading stopped.
[[nodiscard]] std::int32_t find_sdk_header(std::FILE* file, std::int32_t start);
