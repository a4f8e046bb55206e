// The worker's side of the pool: its arguments both ways, and its session.
#pragma once

#include <string>
#include <vector>

#include "pool/session_pool.h"

// The arguments a worker for request is started with, and back; false when
// they are not a worker's.
[[nodiscard]] std::vector<std::string> pool_worker_arguments(const session_request& request,
                                                             const pool_settings& settings);
[[nodiscard]] bool pool_worker_request(const std::vector<std::string>& arguments, session_request& request,
                                       std::string& image_path, unsigned& stall_seconds);

// How the runner has every session run, in this process and in a worker:
// the driver loaded beforehand, the image a stream, the driver's texts
// asked, every device opened closed.
[[nodiscard]] session_policy pool_session_policy(session_command command);

// Runs the worker's session and sends its progress and result to the pool
// on the worker's report descriptor. Interrupts come from the pool through
// stdin while it lives. The worker itself ends the session when one request
// has waited stall_seconds for its answer (0: never), and when interrupts
// leave a request that does not return.
[[nodiscard]] int pool_serve(const session_request& request, const std::string& image_path, unsigned stall_seconds);
