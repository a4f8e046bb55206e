// What the user sees while devices are worked on: a progress row per device
// on a console, plain lines elsewhere. Safe to call from several threads,
// and never blocks them: one writer thread of its own does the output, so
// that a terminal that does not read (Ctrl-S, a stalled link) holds up only
// the writer. Plain lines are kept in order; a progress drawing that is out
// of date before it could be written is dropped. On a console, standard
// error's lines (stderr_line) go above the rows, which are cut to its width.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "uactool/views/outcomes.h"

class progress_view {
public:
    // Progress goes to stream: stdout, or stderr when stdout is the JSON.
    progress_view(std::FILE* stream, const std::vector<std::uint32_t>& indices);
    ~progress_view();
    progress_view(const progress_view&) = delete;
    progress_view& operator=(const progress_view&) = delete;

    void pass(std::uint32_t index, const std::string& name, std::int64_t total);
    // done counts bytes since the pass began.
    void advance(std::uint32_t index, std::int64_t done);
    void finish(std::uint32_t index, session_outcome outcome);
    // Writes what is left and draws the last state; later output goes below
    // the rows.
    void end();

private:
    struct row {
        std::uint32_t index;
        std::string pass;
        std::int64_t total;
        std::int64_t done;
        std::string state; // set when the device is done
        bool good;         // and it was updated, ready or current
    };
    [[nodiscard]] row* find(std::uint32_t index);
    // Under the lock: asks the writer for a drawing (at once when force).
    void want_drawing(bool force);
    [[nodiscard]] std::string drawing();
    void write_out();

    std::mutex lock_;
    std::condition_variable changed_;
    std::FILE* stream_;
    bool live_;
    bool drawn_ = false;
    bool summary_ = false; // the last drawing was the one summary line
    std::vector<row> rows_;
    std::vector<std::string> lines_; // plain lines not yet written
    std::vector<std::string> errors_; // stderr_line's, to go above the rows
    bool dirty_ = false;             // the rows changed since the last drawing
    bool urgent_ = false;            // a pass began or a device is done
    bool ending_ = false;
    std::chrono::steady_clock::time_point last_ {};
    std::thread writer_;
};
