// What the benchmark observes of the updater, without changing its code: the
// link wraps dlsym, fdopen and fseek (see CMakeLists.txt). With counting on,
// dlsym hands the updater counting stand-ins for the two control-request
// entry points, and fdopen gives it a stream that records every read of the
// image file; each fseek on that stream starts a new segment of reads. In
// every mode, opening the image and each fseek on it mark a phase boundary
// with the process's CPU time.
#pragma once

#include <cstdint>
#include <span>

// The original dlsym, for code of the benchmark that must not get the
// counting stand-ins.
extern "C" void* __real_dlsym(void* handle, const char* name);

// Turns the stand-ins and the counting stream on; before the updater runs.
void counting_enable();

// Requests the updater sent through the two control-request entry points.
[[nodiscard]] std::uint64_t requests_total();
// Those with this request code and control selector.
[[nodiscard]] std::uint64_t requests_of(std::uint8_t request, std::uint8_t selector);

// The image's reads between two repositionings: one search or one pass.
struct image_segment {
    std::uint64_t bytes;  // returned by read() on the image's descriptor
    std::uint64_t reread; // of those, bytes this segment had read already
    std::uint64_t reads;  // read() calls
    std::uint64_t first;  // lowest file offset read, 0 when nothing was
    std::uint64_t end;    // one past the highest
};

// The image's reads, one segment per repositioning. The counting stream
// reads the same descriptor through the same stdio buffering, with a buffer
// of the descriptor's block size as a plain stream has.
[[nodiscard]] std::span<const image_segment> image_segments();

// CPU time, in ns, at the opening of the image and at each fseek on it.
[[nodiscard]] std::span<const std::uint64_t> image_marks();
