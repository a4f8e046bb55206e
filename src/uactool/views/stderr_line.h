// A line for standard error while a live view may be drawn on the same
// terminal. Written straight away there would land inside the view's block
// and be erased at its next redraw; a live view takes it instead and writes
// it above its block, in order with its own output.
#pragma once

#include <functional>
#include <string>

// text ends with its newline. From any thread.
void stderr_line(const std::string& text);

// The live view that takes the lines from now on; null: stderr again (set
// back before the view is gone). The sink is called from any thread.
void stderr_line_sink(std::function<void(const std::string& text)> sink);
