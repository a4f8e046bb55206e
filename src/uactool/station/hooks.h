// --on-result: a program of the plant's own (a label printer, a tower
// light, a database) run for each device and restarted line once it is
// durable, with the line on its standard input. The hooks run on threads of
// their own, at most a number at once, each ended past its time-out: none
// ever delays a device or the log. Each one's end is told back (a hook
// line), one that cannot start too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class station_hooks {
public:
    struct ended {
        std::uint64_t for_seq = 0;
        bool started = false;
        int exit_status = -1; // -1: ended by a signal, or killed
        bool timed_out = false;
        std::string reason; // when it did not start
    };
    // program empty: no hooks. told: from the hooks' threads.
    station_hooks(std::string program, unsigned at_once, unsigned timeout_s, std::function<void(const ended&)> told);
    // Waits for every hook queued (each bounded by its time-out).
    ~station_hooks();
    station_hooks(const station_hooks&) = delete;
    station_hooks& operator=(const station_hooks&) = delete;

    // For the line of seq: its text, and the variables the program gets.
    void run(std::uint64_t seq, std::string line, std::vector<std::pair<std::string, std::string>> variables);
    // Waits for every hook queued so far.
    void finish();

private:
    struct job {
        std::uint64_t seq;
        std::string line;
        std::vector<std::pair<std::string, std::string>> variables;
    };
    void serve();

    std::string program_;
    unsigned timeout_s_;
    std::function<void(const ended&)> told_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<job> queue_;
    unsigned busy_ = 0;
    bool ending_ = false;
    std::vector<std::thread> threads_;
};
