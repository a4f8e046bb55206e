// A platform layer for in-process tests: the "library" is the simulated driver
// linked into the test, entry points can be left out, and the debugger
// channel is captured.
#pragma once

#include <set>
#include <string>
#include <vector>

// Whether the library loads at all.
extern bool fake_library_present;
// Entry points the library lacks.
extern std::set<std::string> fake_omitted_entries;
// Names looked up, in order.
extern std::vector<std::string> fake_lookups;
// Each debugger-output write, as UTF-8.
extern std::vector<std::string> fake_debug_writes;

// Back to a present library with every entry point, nothing recorded.
void fake_platform_reset();
