// How wide text is on a terminal, for the views that align or cut rows: a
// wide (East Asian) character takes two columns, every other one.
#pragma once

#include <cstddef>
#include <string>

[[nodiscard]] std::size_t display_width(const std::string& utf8);
// At most columns wide, cut at a character; 0 leaves it whole.
[[nodiscard]] std::string fit_columns(const std::string& utf8, std::size_t columns);
