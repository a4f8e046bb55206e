// A platform layer for in-process tests: the "library" is the simulated driver
// linked into the test, entry points can be left out, and the debugger
// channel is captured.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tell/tell.h"

// Whether the library loads at all.
extern bool fake_library_present;
// Entry points the library lacks.
extern std::set<std::string> fake_omitted_entries;
// Names looked up, in order.
extern std::vector<std::string> fake_lookups;
// Each debugger-output write, as UTF-8.
extern std::vector<std::string> fake_debug_writes;

// Interrupts arrive once this many requests have been completed, one per
// entry: {10, 20} is a first interrupt after request 10, a second after 20.
extern std::vector<std::uint64_t> fake_interrupts_after;

// What a device lock comes to (taken unless a test says otherwise).
extern lock_result fake_lock_result;

// Back to a present library with every entry point, nothing recorded.
void fake_platform_reset();

// The line the tests hand the layers: into the updater's console, as it
// would print; reset with the rest.
[[nodiscard]] tell_line& test_line();
