// What a device command reports, whichever view shows it: the image, its
// region, each device's result, and an error of the whole run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pool/session_pool.h"

// A failure of the whole run, before any device's result: a word a script
// keys on, the words for a person, and the driver's status where it gave one.
struct run_error {
    const char* code = nullptr; // null: none
    std::string message;
    bool has_status = false;
    std::uint32_t status = 0;
};

struct device_report {
    session_command command = session_command::list;
    std::string image;
    session_region region;
    std::vector<session_result> results;
    std::vector<bool> indistinct; // per result: its record is not its own
    run_error error;
};
