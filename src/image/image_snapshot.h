// The image's code region, read once into memory right after the checks
// found it, so that the echo test, programming and verification all use the
// bytes that were checked, whatever happens to the file during the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

// Larger than any region a device can hold: the largest flash the device
// model takes is 1 GiB, and real parts hold a few MiB. A region beyond it
// could never be programmed, and must not make the run take its size in
// memory.
inline constexpr std::int64_t snapshot_max = std::int64_t {1} << 30;

struct image_snapshot {
    // The bytes from the region's start, as far as the file has them (an
    // image cut short gives fewer than were asked for).
    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }

    struct free_bytes {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t[], free_bytes> data;
    std::size_t size = 0;
};

enum class snapshot_result {
    taken,
    changed,    // the file's size or time changed since it was opened
    too_large,  // more than snapshot_max
    unreadable, // no memory for it, or the read failed
};

// Reads length bytes from code_offset (fewer where the file ends). On
// anything but taken the snapshot is empty.
[[nodiscard]] snapshot_result image_snapshot_take(std::FILE* fp, std::int32_t code_offset, std::int64_t length,
                                                  image_snapshot& snapshot);
