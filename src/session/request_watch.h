// A thread that watches the driver call under way (a request, or any other
// entry point), for what the request gate cannot see between requests:
// interrupts while a call does not return, and (in a tool's worker) a
// device that has answered nothing for the stall time. Only the call's own
// wait counts, measured where it is made, and time this process did not run
// never counts (see gate_watch).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

enum class watch_verdict {
    abandoned_before_flash, // interrupted while a call before the flash hangs
    abandoned_in_flash,     // a third interrupt in the flash
    abandoned_after_update, // interrupted while a call after a verified update hangs
    stalled,                // one call unanswered for the stall time
    stalled_after_update,   // the same after a verified update: the flash is right
};

struct request_watch_policy {
    std::int64_t stall_ms = 0; // 0: no time-out
    // Called on the watcher's thread; ends the process, never returns.
    void (*on_end)(watch_verdict verdict, void* context) = nullptr;
    void* context = nullptr;
};

class request_watcher {
public:
    explicit request_watcher(const request_watch_policy& policy);
    ~request_watcher();
    request_watcher(const request_watcher&) = delete;
    request_watcher& operator=(const request_watcher&) = delete;

private:
    void watch(const request_watch_policy& policy);

    std::mutex lock_;
    std::condition_variable stopping_;
    bool stop_ = false;
    std::thread thread_;
};

// Ends the process with status through its ordinary exit path, so that the
// driver library closes what it holds open (on Linux the interface goes back
// to the kernel's driver), and at once if that path has not ended it in a
// few seconds: a request that never returns may hold it.
[[noreturn]] void end_process_now(int status);
