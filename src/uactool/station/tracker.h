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
    struct look_result {
        std::vector<std::uint32_t> take;    // indices to update now, in index order
        std::vector<std::uint32_t> playing; // indices whose playing card is new to tell
    };
    // One look: every device the enumeration reports, and whether each is
    // one the station takes (its --port globs).
    [[nodiscard]] look_result look(const pool_devices& devices, const std::vector<bool>& wanted);
    // The job for an index look() gave: the device waits for its slot.
    void submitted(pool_job job, const pool_device& device);
    // Its first pass began.
    void running(pool_job job);

    struct finish_result {
        bool ours = false;   // the job is one of the station's
        bool line = false;   // its line is written (an in_use retry stays silent)
        bool look_again = false; // the devices changed under it: look at once
        std::vector<std::uint8_t> record; // the device's, as the probe read it
    };
    // Its result came: in_use when its card plays, gone when its index named
    // another device when it began.
    [[nodiscard]] finish_result finished(pool_job job, bool in_use, bool gone);

    // Devices submitted whose job has not begun its first pass.
    [[nodiscard]] std::size_t waiting() const;
    // A card in use may close its stream without a plug: look now and then.
    [[nodiscard]] bool retrying() const;

private:
    enum class state { waiting, running, done, in_use };
    struct known_device {
        state now = state::waiting;
        std::vector<std::uint8_t> record;
        bool told_in_use = false; // its in_use line was written: the next retries stay silent
    };
    std::map<pool_device_key, known_device> known_;
    std::map<pool_job, pool_device_key> jobs_;
    // The key each index held when it was last read, and the bus's count
    // at the last look.
    struct seen {
        pool_device_key key;
    };
    std::map<std::uint32_t, seen> seen_at_;
    std::size_t last_count_ = 0;
    // Playing cards told of, by index.
    std::set<std::uint32_t> in_use_at_;
};
