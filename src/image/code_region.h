// Where an image's code region lies, as file offsets: one type from the
// image's checks through the passes to the front ends' views.
#pragma once

#include <cstdint>

struct code_region {
    std::int32_t code_offset = 0;
    std::int32_t code_end_offset = 0; // the first offset past the region
    [[nodiscard]] constexpr std::int64_t length() const { return std::int64_t {code_end_offset} - code_offset; }
};
