// What the person at the line sees: a PASS, FAIL, WAIT or SKIP line per
// device, and on a terminal the board below them: a row per slot (a port,
// or a serial number where the record has no bus path) that holds its unit's
// state (the pass under way, PASS, FAIL with the reason's words, WAIT, IN
// USE, RESTARTING) until the unit leaves, then blank; then the counters. It
// is redrawn in place, cut to the terminal's width and height; standard
// error's lines go above it (stderr_line). Not for --json. Its callers hold
// the station's lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pool/session_pool.h"
#include "uactool/station/line_writer.h"
#include "uactool/views/device_record.h"
#include "uactool/views/outcomes.h"

// A unit's slot on the board: its port, or its serial number where the
// record has no bus path, or its index.
[[nodiscard]] std::string station_slot(const device_record& record, std::uint32_t index);

class station_view {
public:
    // shown: the view is written at all (no --json); report tells whether
    // it is a terminal, out writes to it.
    station_view(std::FILE* report, line_writer& out, bool shown, bool bell);
    ~station_view();
    station_view(const station_view&) = delete;
    station_view& operator=(const station_view&) = delete;

    // Before the first plug: what it waits for, with which image, and how to stop.
    void started(const std::string& image, const std::string& stamp);
    void device(const session_result& result, outcome_word outcome);
    // A unit back from its restart, running the image or not.
    void restarted(const session_result& identified, bool running_image);
    // A job for the unit in slot (its record, as the probe read it), before
    // its first pass.
    void waiting(pool_job job, const std::string& slot, const std::vector<std::uint8_t>& record);
    // The unit of this record left its slot (the row goes blank), or left
    // it to restart.
    void left(const std::vector<std::uint8_t>& record);
    void restarting(const std::vector<std::uint8_t>& record);
    void pass(pool_job job, const std::string& name, std::int64_t total);
    void progress(pool_job job, std::int64_t done);
    void finished(pool_job job);
    void redraw()
    {
        const std::lock_guard<std::recursive_mutex> hold(lock_);
        draw();
    }
    // The counters' numbers as they stand.
    void counts(const std::array<std::size_t, station_counted.size()>& counts, std::size_t waiting);
    // The block is gone, the summary line under the last line.
    void stop(const std::array<std::size_t, station_counted.size()>& counts);

private:
    struct row {
        std::string name;
        std::string pass;
        std::int64_t total = 0;
        std::int64_t done = 0;
    };
    struct slot_row {
        std::string mark;  // PASS, FAIL, WAIT, IN USE, RESTARTING; empty: blank
        std::string words; // after it
        const char* color = "";
        bool running = false; // a job's pass shows instead
        pool_job job = 0;
    };
    void hold_slot(const std::string& slot, const char* mark, std::string words, const char* color);
    // The escape that takes the block away, or nothing.
    [[nodiscard]] std::string clear_block();
    void draw();
    // A line for standard error, above the block.
    void say(const std::string& text);

    // The block's own: stderr_line comes from any thread.
    std::recursive_mutex lock_;
    std::FILE* report_;
    line_writer& out_;
    bool shown_;
    bool bell_;
    bool live_ = false;
    bool color_ = false;
    std::size_t block_lines_ = 0;
    std::chrono::steady_clock::time_point drawn_ {};
    std::map<pool_job, row> rows_;
    std::map<std::string, slot_row> slots_;
    std::vector<std::string> slot_order_; // as they were first seen
    // Which slot each unit was last seen in: an unplug names the record.
    std::map<std::string, std::string> record_slots_; // by the record as hex
    std::array<std::size_t, station_counted.size()> counts_ {};
    std::size_t waiting_ = 0;
};
