// The runner every front end that handles several devices goes through:
// each job is one device's session (the same request and result as
// session_run), placed in this process or in a worker process of its own,
// behind one submit, wait and result and one observer.
//
// The driver library makes no promise about calls from several threads, and
// its state (entry points, enumeration, open handles) is per process. So in
// this process jobs run one after another; with workers each device gets a
// process of its own: a copy of the running program that loads the library,
// enumerates, opens only its own index and runs the session, up to a number
// at once, taken as they come. A device that hangs, fails or vanishes takes
// only its own process with it.
//
// The program is its own worker: a front end hands its arguments to
// pool_worker_main before its own command line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "pool/pool_devices.h"
#include "pool/pool_image.h"
#include "session/request_watch.h"
#include "session/session.h"

enum class pool_placement {
    in_process, // one job after another on the thread that waits
    workers,    // a worker process per job
};

struct pool_settings {
    pool_placement placement = pool_placement::workers;
    unsigned jobs = 8;           // workers at once
    unsigned stall_seconds = 60; // a request unanswered this long ends its worker; 0 never
    // This process's own driver calls (the load, the probes, the sessions in
    // process): one unanswered this long ends the run; 0 never.
    unsigned own_stall_seconds = 0;
    // check and update: the image each worker opens, and the open image the
    // sessions in this process read.
    std::string image_path;
    std::FILE* image = nullptr;
    // Set to "1" for the workers the pool starts; a program offers its
    // worker mode only where it is set.
    std::string environment;
    // A finished job is given up once its result was reported to the
    // observer (a front end that runs for long keeps none of a device long
    // gone); its result is then an empty one.
    bool forget_finished = false;
};

using pool_job = std::size_t;

// Called from the pool's threads (in process: the waiting one), one call at
// a time, with the pool's lock held: an observer only records or renders,
// and never calls the pool.
struct pool_observer {
    std::function<void(pool_job job, const std::string& pass, std::int64_t total)> pass;
    // done counts bytes since the pass began.
    std::function<void(pool_job job, std::int64_t done)> progress;
    std::function<void(pool_job job, const session_result& result)> finished;
    // Workers: the process was interrupted for the count-th time; the
    // interrupt has gone on to every running job.
    std::function<void(int count)> interrupted;
    // In process: the request gate's events as a session's request meets
    // them.
    std::function<void(pool_job job, gate_event event)> gate;
    // What a session says beside its messages (session_observer::notice),
    // in process or from its worker, with the request's index.
    std::function<void(pool_job job, std::uint32_t index, session_notice what, session_busy busy,
                       const std::string& detail)>
        notice;
    // One of this process's own driver calls did not return: on the
    // watcher's thread, with what is known (a verified update's result with
    // reason not_closed, an interrupted one, or a failure with no_answer;
    // the call in reason_detail), and whether it was a device's identity
    // probe (known.index names that device). The process ends with the
    // status it gives; null: 1.
    std::function<int(watch_verdict verdict, const session_result& known, bool probing)> stuck;
};

class session_pool {
public:
    // Watches this process's driver calls from now on.
    session_pool(pool_settings settings, pool_observer observer);
    // Waits for every job.
    ~session_pool();
    session_pool(const session_pool&) = delete;
    session_pool& operator=(const session_pool&) = delete;

    // This process's steps before its jobs: the driver loaded once, with
    // the count its enumeration read (false and why not, as a result at
    // step load), then each device's identity (discover), which the jobs
    // are held to (pool_request_for).
    [[nodiscard]] bool load(session_result& failure, std::uint32_t& count);
    // Enumerates again (devices come and go): the new count.
    [[nodiscard]] std::uint32_t enumerate_again();
    // The driver tells plugs and unplugs to the window (platform_notice);
    // false when it does not offer it.
    [[nodiscard]] bool notify_to(void* window, std::uint32_t message);
    void notify_stop();
    // Each device's identity now (open, read the record, close; no request),
    // so that a job submitted later opens the device seen here or none.
    // skip and later: as session_probe takes them.
    [[nodiscard]] pool_devices discover(std::uint32_t count, std::span<const std::uint32_t> skip = {},
                                        std::span<const std::uint32_t> later = {});

    // From now on this process's calls are the caller's to watch: it makes
    // them on a thread it can give up, and ends itself (the station).
    void unwatch_own_calls();

    // Lock files of units no run holds, removed: a front end that sees many
    // units in its life calls it now and then.
    std::size_t sweep_device_locks() { return session_sweep_device_locks(); }

    // Workers at once from now on.
    void set_jobs(unsigned jobs);
    // Takes a job; it starts when a slot is free. From any thread.
    [[nodiscard]] pool_job submit(const session_request& request);
    // One interrupt for this job alone: before the flash it stops the job
    // (one not started yet never starts), in the flash the update goes on to
    // its end, a second cancel stops it at its next request, leaving the
    // device in update mode. In process it is the process's interrupt. From
    // any thread.
    void cancel(pool_job job);
    // Runs the jobs until every one submitted so far, or meanwhile, has its
    // result. With workers the process's interrupts go on to every running
    // job, and after one no job starts any more; in process they reach the
    // running session through the request gate, and each later job stops at
    // its first request.
    void wait();
    // The same for at most this long, for a front end that goes on taking
    // jobs: true when every job so far has its result.
    [[nodiscard]] bool wait_for(std::chrono::milliseconds most);
    [[nodiscard]] session_result result(pool_job job);
private:
    struct job_state;
    void start(job_state& j);
    void read(job_state& j);
    void never_started(pool_job job);
    void run_here(pool_job job);
    void wait_here();
    // The jobs whose results were reported, given up (forget_finished).
    void forget_reported();
    [[nodiscard]] bool run_workers(std::chrono::steady_clock::time_point until);
    [[nodiscard]] bool finished_all() const;

    pool_settings settings_;
    pool_observer observer_;
    request_watcher watcher_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<job_state>> jobs_;
    unsigned running_ = 0;
    int passed_on_ = 0;
    std::chrono::steady_clock::time_point abandon_at_ {};
};

// What the runner needs of the environment before it takes a device: false,
// with why, when UACFLASH_LOCK_SCOPE names no lock scope (every device would
// be refused its lock, one by one).
[[nodiscard]] bool pool_environment_usable(std::string& reason);

// In every program that runs a pool, first thing: true in a worker the pool
// started (environment set, and arguments a worker's), after its session
// ran; status is then the process's exit status.
[[nodiscard]] bool pool_worker_main(const std::vector<std::string>& arguments, const std::string& environment,
                                    int& status);
