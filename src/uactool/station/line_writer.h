// The station's standard output, written by a thread of its own: a reader
// that does not read (a full pipe, a terminal held by Ctrl-S) holds up only
// this thread, never a device, the pool's observer or the log. What waits
// is bounded: past it, text is dropped (the log has every line) and said once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class line_writer {
public:
    explicit line_writer(std::FILE* stream);
    // Writes what waits, then ends the thread.
    ~line_writer();
    line_writer(const line_writer&) = delete;
    line_writer& operator=(const line_writer&) = delete;

    // Never blocks; false when the text was dropped.
    bool write(const std::string& text);
    // Text for standard error, in order with the stream's (a view on the
    // same terminal draws around it).
    void write_error(const std::string& text);
    // The stream failed (closed, full): nothing more reaches it.
    [[nodiscard]] bool failed() const;
    // Waits until what was written so far is out, for at most a while.
    void drain();

private:
    void run();

    std::FILE* stream_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    struct item {
        bool error = false;
        std::string text;
    };
    std::deque<item> waiting_;
    std::size_t waiting_bytes_ = 0;
    bool writing_ = false;
    bool ending_ = false;
    bool failed_ = false;
    bool dropped_ = false;
    std::thread thread_;
};
