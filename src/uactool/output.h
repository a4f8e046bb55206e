// What the user sees while devices are worked on: a progress row per device
// on a console, plain lines elsewhere. Safe to call from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "uactool/device_job.h"

class progress_view {
public:
    // Progress goes to stream: stdout, or stderr when stdout is the JSON.
    progress_view(std::FILE* stream, const std::vector<std::uint32_t>& indices);
    progress_view(const progress_view&) = delete;
    progress_view& operator=(const progress_view&) = delete;

    void pass(std::uint32_t index, const std::string& name, std::int64_t total);
    // done counts bytes since the pass began.
    void advance(std::uint32_t index, std::int64_t done);
    void finish(std::uint32_t index, device_outcome outcome);
    // Draws the last state; later output goes below the rows.
    void end();

private:
    struct row {
        std::uint32_t index;
        std::string pass;
        std::int64_t total;
        std::int64_t done;
        std::string state; // set when the device is done
    };
    [[nodiscard]] row* find(std::uint32_t index);
    void draw(bool force);

    std::mutex lock_;
    std::FILE* stream_;
    bool live_;
    bool drawn_ = false;
    bool summary_ = false; // the last drawing was the one summary line
    std::vector<row> rows_;
    std::chrono::steady_clock::time_point last_ {};
};
