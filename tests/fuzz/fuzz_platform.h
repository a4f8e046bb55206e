// The platform layer of the fuzz targets: the simulated driver linked in as
// the driver library, a current directory holding one entry "fw.img" whose
// open reads bytes from memory, and a key-press wait that returns at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

// The image that opening "fw.img" reads from now on; the bytes must outlive
// every stream opened over them.
void fuzz_image_set(std::span<const std::uint8_t> bytes);

// A read-only stream over bytes, as the updater's open gives it: it reads,
// seeks (also past the end) and cannot be written. Null when all slots are in use.
[[nodiscard]] std::FILE* fuzz_stream_open(std::span<const std::uint8_t> bytes);

// Streams opened and closed since the last fuzz_image_set, so that a target
// can tell that the updater closed what it opened.
struct fuzz_stream_counts {
    int opened;
    int closed;
};
[[nodiscard]] fuzz_stream_counts fuzz_stream_counts_get();

// Reads a whole file made at build time; aborts when it cannot.
void fuzz_read_build_file(const char* path, std::span<std::uint8_t> into, std::size_t& size);

// Prints what broke and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fuzz_fail(const char* target, const char* what);
