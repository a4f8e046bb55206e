// The number of control requests a whole update of an L-byte region costs,
// by command, as the protocol fixes it. Assumes the image holds every byte the
// passes read, so that every chunk is a full 64 bytes.
#pragma once

#include <array>
#include <cstdint>

#include "flash/flash_map.h"

struct command_kind {
    std::uint8_t request;
    std::uint8_t selector;
    const char* name;
};

// Every command a successful update sends, in the order the report lists them.
inline constexpr std::array<command_kind, 14> command_kinds = {{
    {3, 0, "product string"},
    {4, 0, "time stamp"},
    {6, 1, "echo write"},
    {6, 2, "echo read"},
    {2, 1, "update init"},
    {2, 2, "set address"},
    {2, 3, "erase"},
    {2, 4, "write buffer"},
    {2, 5, "program page"},
    {2, 6, "load page"},
    {2, 7, "read buffer"},
    {2, 9, "read status"},
    {2, 8, "update exit"},
    {0, 0xFF, "finalize"},
}};

struct region_units {
    std::uint64_t chunks; // ⌈L / 64⌉: echoed and read back
    std::uint64_t pages;  // ⌈L / 4096⌉: written, committed and loaded
    std::uint64_t blocks; // ⌈L / 65536⌉ + 2: erased
};

[[nodiscard]] constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b)
{
    return (a + b - 1) / b;
}

[[nodiscard]] constexpr region_units units_of(std::uint64_t length)
{
    return {ceil_div(length, chunk_size), ceil_div(length, page_size), ceil_div(length, erase_block_size) + 2};
}

// Requests of one command kind in a whole run.
[[nodiscard]] constexpr std::uint64_t expected_requests(std::uint8_t request, std::uint8_t selector,
                                                        std::uint64_t length)
{
    const region_units u = units_of(length);
    constexpr std::uint64_t chunks_per_page = page_size / chunk_size;
    if (request == 6)
        return u.chunks; // echo write and echo read alike
    if (request == 2) {
        switch (selector) {
        case 2: return u.blocks + 2 * u.pages; // before each erase, commit and load
        case 3: return u.blocks;
        case 4: return chunks_per_page * u.pages; // padded to the last page's end
        case 5: return u.pages;
        case 6: return u.pages;
        case 7: return u.chunks;
        case 9: return 3; // after init, then twice after the last commit
        default: return 1; // init, exit
        }
    }
    return 1; // product string, time stamp, finalize
}

// 2 identity + 2C echo + 2 init and status + 2E erase + 64P write + 2P commit
// + 2 status + 2P load + C read + 2 closing = 3C + 68P + 2E + 8.
[[nodiscard]] constexpr std::uint64_t expected_total(std::uint64_t length)
{
    const region_units u = units_of(length);
    return 3 * u.chunks + 68 * u.pages + 2 * u.blocks + 8;
}

[[nodiscard]] constexpr std::uint64_t sum_of_kinds(std::uint64_t length)
{
    std::uint64_t sum = 0;
    for (const command_kind& k : command_kinds)
        sum += expected_requests(k.request, k.selector, length);
    return sum;
}

static_assert(sum_of_kinds(65536) == expected_total(65536));
static_assert(sum_of_kinds(250001) == expected_total(250001));
// A 64 KiB region: 1024 chunks, 16 pages, 3 blocks.
static_assert(expected_total(65536) == 4174);
// 4 pages and a byte: 257 chunks, padded to 5 pages of 64 writes each.
static_assert(units_of(4 * 4096 + 1).chunks == 257);
static_assert(expected_requests(2, 4, 4 * 4096 + 1) == 320);
// One byte past a whole block needs a fourth erase.
static_assert(units_of(0x10000).blocks == 3 && units_of(0x10001).blocks == 4);
