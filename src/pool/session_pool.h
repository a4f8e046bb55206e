// Sessions in worker processes: each job is one device's session (the same
// request and result as session_run) in a child process of its own, up to a
// number at once, taken as they come.
//
// The driver library makes no promise about calls from several threads, and
// its state (entry points, enumeration, open handles) is per process. So each
// device gets a process of its own: a copy of the running program that loads
// the library, enumerates, opens only its own index and runs the session. A
// device that hangs, fails or vanishes takes only its own process with it.
//
// The program is its own worker: started with the arguments the pool writes
// (pool_worker_arguments) and the pool's environment variable set, its main
// hands them back to pool_worker_request and pool_serve.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "session/session.h"

struct pool_settings {
    unsigned jobs = 8;           // workers at once
    unsigned stall_seconds = 60; // a request unanswered this long ends its worker; 0 never
    std::string image_path;      // check and update: the image each worker opens
    // Set to "1" for the workers the pool starts; a program offers its
    // worker mode only where it is set.
    std::string environment;
    // Names the program in what a worker says on stderr.
    std::string program;
};

// A job's result, as its worker sent it.
struct pool_result {
    session_result result;
    std::string status_text; // the driver's text for result.status
};

using pool_job = std::size_t;

// Called from the pool's threads, one call at a time, with the pool's lock
// held: an observer only records or renders, and never calls the pool.
struct pool_observer {
    std::function<void(pool_job job, const std::string& pass, std::int64_t total)> pass;
    // done counts bytes since the pass began.
    std::function<void(pool_job job, std::int64_t done)> advance;
    std::function<void(pool_job job, const pool_result& result)> finished;
    // The process was interrupted for the count-th time; the interrupt has
    // gone on to every running job.
    std::function<void(int count)> interrupted;
};

class session_pool {
public:
    session_pool(pool_settings settings, pool_observer observer);
    // Waits for every job.
    ~session_pool();
    session_pool(const session_pool&) = delete;
    session_pool& operator=(const session_pool&) = delete;

    // Takes a job; it starts when a slot is free. From any thread.
    [[nodiscard]] pool_job submit(const session_request& request);
    // One interrupt for this job alone: before the flash it stops the job
    // (one not started yet never starts), in the flash the update goes on to
    // its end, a second cancel stops it at its next request, leaving the
    // device in update mode. From any thread.
    void cancel(pool_job job);
    // Runs the jobs until every one submitted so far, or meanwhile, has its
    // result. The process's interrupts go on to every running job; after
    // one, no job starts any more.
    void wait();
    [[nodiscard]] pool_result result(pool_job job);

private:
    struct worker;
    void start(worker& w);
    void read(worker& w);
    [[nodiscard]] bool finished_all() const;

    pool_settings settings_;
    pool_observer observer_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<worker>> workers_;
    std::vector<std::thread> readers_;
    unsigned running_ = 0;
    int passed_on_ = 0;
};

// ---- in the worker ---------------------------------------------------------

// The request in a worker's arguments, as pool_worker_arguments wrote them;
// false when they are not a worker's.
[[nodiscard]] bool pool_worker_request(const std::vector<std::string>& arguments, session_request& request,
                                       std::string& image_path, unsigned& stall_seconds);
// True in a process the pool started.
[[nodiscard]] bool pool_worker_environment(const std::string& environment);
// The arguments a worker for request is started with.
[[nodiscard]] std::vector<std::string> pool_worker_arguments(const session_request& request,
                                                             const pool_settings& settings);

// Runs the worker's session and sends its progress and result to the pool
// on stdout. Interrupts come from the pool through stdin while it lives.
// The worker itself ends the session when one request has waited
// stall_seconds for its answer (0: never), and when interrupts leave a
// request that does not return.
[[nodiscard]] int pool_serve(const session_request& request, const std::string& image_path, unsigned stall_seconds,
                             const std::string& program);
