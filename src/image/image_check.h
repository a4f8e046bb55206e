// Choice of the image file, its checks against the device, and its code region.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "image/code_region.h"
#include "tell/tell.h"

// Only this much of the product string serves as the search key.
inline constexpr std::int32_t product_key_max = 64;
// The running firmware's time stamp, as the device reports it.
inline constexpr std::int32_t image_time_stamp_size = 32;
// The region ends this far past the second marker's offset - 16.
inline constexpr std::int32_t code_end_tail = 0x3FFF;

// 0 with the first current-directory entry whose name ends in "img", or -1.
[[nodiscard]] int find_image_file(platform_dir_entry& entry);

// Opens an image for the checks and the passes; null when it cannot be
// opened. The stream shares one buffer: one image is open at a time.
[[nodiscard]] std::FILE* open_image(const native_char* name);
// True while the file's size and time are what they were when open_image
// opened it; false for a stream it did not open. A stream whose stamp the
// system could not tell at its opening (no file descriptor behind it) counts
// as unchanged.
[[nodiscard]] bool image_unchanged_since_open(std::FILE* fp);

enum class image_verdict {
    accepted,
    foreign,       // "fw didn't match product"
    same_firmware, // "fw is the same"
    no_code,       // "find code err"
    no_code_end,   // "find code end err"
};

// The checks one by one, each rejection with its message. The searches
// rewind the stream.
[[nodiscard]] bool image_has_product_key(std::FILE* fp, const std::uint8_t* product_string, tell_line& line);
[[nodiscard]] bool image_is_running_firmware(std::FILE* fp, const std::uint8_t* time_stamp, tell_line& line);
// The code region from the two markers; the offsets set only when found.
[[nodiscard]] image_verdict find_code_region(std::FILE* fp, code_region& region, tell_line& line);

// The updater's checks on an open image, in its order: the product key, then
// (unless time_stamp is null) the running firmware, then the two markers.
// The region is set only when the image is accepted.
[[nodiscard]] image_verdict check_image(std::FILE* fp, const std::uint8_t* product_string,
                                        const std::uint8_t* time_stamp, code_region& region, tell_line& line);

// True when the file ends before code_end_offset, its length (when known)
// in *file_length: the region could not be programmed whole.
[[nodiscard]] bool image_ends_inside_region(std::FILE* fp, const code_region& region, std::int64_t* file_length);

// 0 accepted; -1 rejected, with *fp open; -2 no image or it failed to open.
[[nodiscard]] int open_and_check_image(std::FILE** fp, const std::uint8_t* product_string,
                                       const std::uint8_t* time_stamp, code_region& region, tell_line& line);
