// The image's own build time stamps: the fields inside its code region that
// have the form a device reports its running firmware's in, "Mmm dd yyyy
// hh:mm:ss" and twelve NULs (32 bytes). Only the region reaches the device,
// so a stamp outside it is never what the device reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/code_region.h"

struct image_stamp {
    std::int64_t offset = 0; // in the file
    std::string text;        // the 20 characters
};

// Every such field in [code_offset, code_end_offset), in file order; the
// stream is rewound. Empty too when the file cannot be read.
[[nodiscard]] std::vector<image_stamp> image_build_stamps(std::FILE* fp, const code_region& region);

// The one stamp the image names (several fields with one text count once);
// empty when it has none, or several that differ.
[[nodiscard]] std::string image_build_stamp(const std::vector<image_stamp>& stamps);
