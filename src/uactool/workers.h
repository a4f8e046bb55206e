// --all: one worker process per device, up to --jobs at once.
//
// The driver library makes no promise about calls from several threads, and
// its state (entry points, enumeration, open handles) is per process. So each
// device gets a process of its own: a copy of this program that loads the
// library as the updater does, enumerates, opens only its own index and runs
// the single-device session. A device that hangs, fails or vanishes takes
// only its own process with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uactool/device_job.h"
#include "uactool/output.h"

// The hidden option that makes a process a worker; it exists only where the
// tool has set the worker environment variable for the processes it starts.
inline constexpr const char worker_option[] = "--worker";
inline constexpr const char worker_environment[] = "UACTOOL_WORKER";
// What the tool saw at the worker's index (job_request's expectations).
inline constexpr const char worker_identity_option[] = "--identity";
inline constexpr const char worker_rank_option[] = "--rank";
inline constexpr const char worker_count_option[] = "--count";
[[nodiscard]] bool worker_environment_set();

// In a worker: runs the session for request.index on the named image and
// writes its progress and its report to stdout, one JSON object a line. The
// worker itself ends the session when one request has waited stall_seconds
// for its answer (0: never), and when interrupts leave a request that does
// not return.
[[nodiscard]] int run_worker(const job_request& request, const std::string& image_path, unsigned stall_seconds);

struct worker_limits {
    unsigned jobs = 8;           // workers at once
    unsigned stall_seconds = 60; // a request unanswered this long ends its worker
};

struct worker_job {
    job_request request;
};

// In the tool: starts a worker for each job, at most limits.jobs at once,
// and collects their reports, in job order, while view shows their
// progress. Interrupts are passed on to the workers; after one, no worker is
// started any more. region comes from the first worker that found it.
[[nodiscard]] std::vector<device_report> run_workers(const std::vector<worker_job>& jobs,
                                                     const std::string& image_path, const worker_limits& limits,
                                                     image_region& region, progress_view& view);
