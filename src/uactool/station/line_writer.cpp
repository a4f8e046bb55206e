#include "uactool/station/line_writer.h"

#include <chrono>

namespace {

// About ten thousand lines of a station's: the reader is long gone by then.
constexpr std::size_t waiting_max = std::size_t {4} << 20;

} // namespace

line_writer::line_writer(std::FILE* stream) : stream_(stream), thread_([this] { run(); }) {}

line_writer::~line_writer()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool line_writer::write(const std::string& text)
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (failed_)
            return false;
        if (waiting_.size() + text.size() > waiting_max) {
            if (!dropped_)
                std::fputs("uactool: watch: standard output is not read: its lines are dropped from now on (the log "
                           "keeps them)\n",
                           stderr);
            dropped_ = true;
            return false;
        }
        waiting_ += text;
    }
    changed_.notify_all();
    return true;
}

bool line_writer::failed() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return failed_;
}

void line_writer::drain()
{
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, std::chrono::seconds(2), [this] { return failed_ || (waiting_.empty() && !writing_); });
}

void line_writer::run()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return ending_ || !waiting_.empty(); });
        if (waiting_.empty() && ending_)
            return;
        std::string out;
        out.swap(waiting_);
        writing_ = true;
        hold.unlock();
        const bool ok = std::fwrite(out.data(), 1, out.size(), stream_) == out.size() && std::fflush(stream_) == 0;
        hold.lock();
        writing_ = false;
        if (!ok) {
            failed_ = true;
            waiting_.clear();
        }
        changed_.notify_all();
        if (failed_ && ending_)
            return;
    }
}
