// Clock readings for the benchmark's timings and phase marks.
#pragma once

#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

[[nodiscard]] inline std::uint64_t now_ns(clockid_t clock)
{
    timespec t {};
    (void)clock_gettime(clock, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// CPU times of a run's phase boundaries; fixed room, so marking never allocates.
struct mark_list {
    std::array<std::uint64_t, 32> at;
    std::size_t count;
};

inline void mark(mark_list& marks)
{
    if (marks.count < marks.at.size())
        marks.at[marks.count++] = now_ns(CLOCK_PROCESS_CPUTIME_ID);
}

[[nodiscard]] inline std::span<const std::uint64_t> marked(const mark_list& marks)
{
    return std::span<const std::uint64_t>(marks.at.data(), marks.count);
}
