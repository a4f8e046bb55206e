// The station's own look at the bus (enumerate, then each device's
// identity) on a thread of its own, so that a driver call that never
// returns holds up neither the station's loop nor its interrupt. A look
// that runs past the stall time-out is given up: its thread is left in the
// driver, and the next look runs on a new one, without the device that
// hung while the count of devices stays the same.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pool/session_pool.h"

class station_prober {
public:
    explicit station_prober(session_pool& pool) : pool_(pool) {}
    ~station_prober();
    station_prober(const station_prober&) = delete;
    station_prober& operator=(const station_prober&) = delete;

    // Starts a look; false while one runs.
    bool start();
    // Waits at most this long for the look under way: true, with its
    // devices, once it is done.
    [[nodiscard]] bool wait(std::chrono::milliseconds most, pool_devices& devices);
    [[nodiscard]] bool running() const;
    // How long the look under way has run.
    [[nodiscard]] std::chrono::steady_clock::duration running_for() const;

    struct hang {
        bool device = false; // a device's probe (its index), otherwise the enumeration
        std::uint32_t index = 0;
        std::string call;    // the driver's entry point, where known
        // The index hung before, and was probed again only because the
        // count changed: most likely the same device, told of already.
        bool again = false;
    };
    // Gives up the look under way: what hangs.
    [[nodiscard]] hang abandon();
    // A look was given up: a thread is still in the driver, and the process
    // must end without unloading it.
    [[nodiscard]] bool abandoned_any() const { return abandoned_; }

private:
    struct look_state {
        std::mutex lock;
        std::condition_variable done_changed;
        bool done = false;
        std::uint32_t count = 0; // the enumeration's, once it returned
        pool_devices devices;
    };
    session_pool& pool_;
    std::shared_ptr<look_state> look_;
    std::thread thread_;
    std::chrono::steady_clock::time_point started_ {};
    bool abandoned_ = false;
    // Devices whose probe hung, and the count they were seen with.
    std::vector<std::uint32_t> skip_;
    std::uint32_t skip_count_ = 0;
};
