/*
 * Hands a line to the installed sink, or writes it to stderr when there is none; one mutex guards
 * the sink.
 */
#include "uactool/views/stderr_line.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex sink_lock;
std::function<void(const std::string&)> current_sink;

} // namespace

void stderr_line(const std::string& text)
{
    // Called without the lock: the sink takes locks of its own.
    std::function<void(const std::string&)> sink;
    {
        const std::lock_guard<std::mutex> hold(sink_lock);
        // A copy, so a sink replaced meanwhile stays callable until this call returns.
        sink = current_sink;
    }
    if (sink) {
        sink(text);
        return;
    }
    std::fputs(text.c_str(), stderr);
}

void stderr_line_sink(std::function<void(const std::string& text)> sink)
{
    const std::lock_guard<std::mutex> hold(sink_lock);
    current_sink = std::move(sink);
}
