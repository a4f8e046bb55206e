// Which bus paths a station takes: --port's globs.
#pragma once

#include <string>

// Whether a bus path matches a --port glob: '*' any run of characters, '?'
// one, '[...]' one of a set (a leading '!' or '^' negates), '\' quotes.
[[nodiscard]] bool watch_port_matches(const std::string& glob, const std::string& path);
