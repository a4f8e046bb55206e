// The station's memory of the devices it has seen: which are waiting, being
// updated, done or waiting for their card to stop playing, and from each
// look at the bus which devices are new (to update) and which playing cards
// to tell of. Plain code over the runner's probes and results: no I/O, no
// driver call, so that its scenarios are tested as a table.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "pool/session_pool.h"

class station_tracker {
public:
    // A unit sent finalize that leaves the bus within this long and comes
    // back is restarting (0: never).
    explicit station_tracker(std::int64_t restart_window_ms = 0) : restart_window_ms_(restart_window_ms) {}

    struct look_result {
        std::vector<std::uint32_t> take;     // indices to update now, in index order
        std::vector<std::uint32_t> playing;  // indices whose playing card is new to tell
        std::vector<std::uint32_t> identify; // units back from a restart: identification only
        // Records of the units that left (unplugged, or not back in the
        // restart window), and of those that left to restart: for the
        // operator's board.
        std::vector<std::vector<std::uint8_t>> gone;
        std::vector<std::vector<std::uint8_t>> restarting;
    };
    // One look: every device the enumeration reports, and whether each is
    // one the station takes (its --port globs), at now_ms (any clock).
    [[nodiscard]] look_result look(const pool_devices& devices, const std::vector<bool>& wanted,
                                   std::int64_t now_ms = 0);
    // The job for an index look() gave: the device waits for its slot.
    void submitted(pool_job job, const pool_device& device);
    // The identification job of a unit back from its restart.
    void identifying(pool_job job, const pool_device& device);
    // Its first pass began.
    void running(pool_job job);

    struct finish_result {
        bool ours = false;       // the job is one of the station's
        bool line = false;       // its line is written (an in_use retry stays silent)
        bool look_again = false; // the devices changed under it: look at once
        // Sent finalize: it may have left the bus before this result came
        // (the look its leaving caused found it still being updated), so
        // the station looks once more, or it would miss the restart.
        bool look_soon = false;
        bool identified = false; // an identification job: its line is a restarted line
        std::vector<std::uint8_t> record; // the device's, as the probe read it
    };
    // How a job ended.
    struct job_end {
        // Its card plays, another program holds its lock, or no worker
        // started: tried again while it stays plugged in, one line.
        bool retry = false;
        bool gone = false;       // its index named another device when it began
        bool finalized = false;  // updated: finalize was sent
        bool identified = false; // an identification job read the unit
        std::int64_t now_ms = 0;
    };
    [[nodiscard]] finish_result finished(pool_job job, const job_end& end);

    // Devices submitted whose job has not begun its first pass.
    [[nodiscard]] std::size_t waiting() const;
    // Jobs submitted whose end has not come.
    [[nodiscard]] std::size_t in_progress() const { return jobs_.size(); }
    // A card in use may close its stream without a plug: look now and then.
    [[nodiscard]] bool retrying() const;

private:
    enum class state { waiting, running, done, in_use, restarting, identifying };
    struct known_device {
        state now = state::waiting;
        std::vector<std::uint8_t> record;
        bool told_in_use = false; // its in_use line was written: the next retries stay silent
        std::int64_t restart_until_ms = 0; // sent finalize: may restart until then
        bool left = false; // a look saw it gone while its job ran
    };
    struct job_of {
        pool_device_key key;
        bool identify;
    };
    std::int64_t restart_window_ms_;
    std::map<pool_device_key, known_device> known_;
    std::map<pool_job, job_of> jobs_;
    // The key each index held when it was last read, and the bus's count
    // and playing cards at the last look.
    std::map<std::uint32_t, pool_device_key> seen_at_;
    std::size_t last_count_ = 0;
    std::set<std::uint32_t> last_playing_;
    // Playing cards told of, by index.
    std::set<std::uint32_t> in_use_at_;
};
