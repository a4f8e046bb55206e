// The floor: the request sequence of a whole update, issued by a bare loop
// straight to the simulated driver's entry points, with no image, no
// comparison and no console. What the driver alone costs.
#pragma once

#include <cstdint>
#include <span>

// Loads the library at library_path and sends, for an L-byte region, the
// requests a successful update sends, in the same order, sizes and
// addresses. 0, or -1 when a call fails (message on standard error).
// requests: how many control requests were sent.
[[nodiscard]] int run_floor(const char* library_path, std::uint64_t length, std::uint64_t& requests);

// CPU time, in ns, after the identity requests, after the erases and after
// the programming: the phase boundaries the updater's run has too.
[[nodiscard]] std::span<const std::uint64_t> floor_marks();
