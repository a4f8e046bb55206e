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
        if (waiting_bytes_ + text.size() > waiting_max) {
            if (!dropped_)
                std::fputs("uactool: watch: standard output is not read: its lines are dropped from now on (the log "
                           "keeps them)\n",
                           stderr);
            dropped_ = true;
            return false;
        }
        waiting_bytes_ += text.size();
        waiting_.push_back({false, text});
    }
    changed_.notify_all();
    return true;
}

void line_writer::write_error(const std::string& text)
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // Standard error is not the stream that may not be read: never dropped.
        waiting_.push_back({true, text});
    }
    changed_.notify_all();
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
        std::deque<item> out;
        out.swap(waiting_);
        waiting_bytes_ = 0;
        writing_ = true;
        hold.unlock();
        bool ok = true;
        for (const item& i : out) {
            if (i.error) {
                std::fputs(i.text.c_str(), stderr);
                continue;
            }
            // After a failure only standard error's text goes on.
            ok = ok && std::fwrite(i.text.data(), 1, i.text.size(), stream_) == i.text.size() &&
                 std::fflush(stream_) == 0;
        }
        hold.lock();
        writing_ = false;
        if (!ok) {
            failed_ = true;
            waiting_.clear();
            waiting_bytes_ = 0;
        }
        changed_.notify_all();
        if (failed_ && ending_)
            return;
    }
}
