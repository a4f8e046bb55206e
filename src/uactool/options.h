// What the command line asked for: the command and its options, as the
// commands and the station read them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pool/session_pool.h"
#include "uactool/commands/station_report.h"

enum class tool_command { list, info, check, update, watch, report };

// How --device names a device: by index, or by what its properties record says.
enum class device_name_kind { index, serial, port, id };

struct watch_options {
    std::string image;
    unsigned jobs = 8;
    std::string log;                // empty: none
    bool json = false;              // the log's lines on stdout instead of the live view
    std::vector<std::string> ports; // bus path globs; empty: every device
    bool reinstall = false;
    unsigned stall_seconds = 60;
    unsigned poll_ms = 500;
    // A unit sent finalize that leaves and comes back within this long is
    // restarting into its new firmware, not a new plug; 0: never.
    unsigned restart_window_s = 20;
    // What every line carries: the station's name (empty: the host's) and
    // the tags (--tag KEY=VALUE), in the order given.
    std::string station;
    std::vector<std::pair<std::string, std::string>> tags;
    std::string expect_sha256; // lower-case hex; empty: any image
    std::string on_result;     // a program run for each device line; empty: none
    unsigned on_result_timeout_s = 30;
    std::string metrics; // Prometheus's text format, written whole after each line; empty: none
    bool bell = false;   // the terminal's bell on each FAIL
};

struct options {
    tool_command command = tool_command::list;
    watch_options station;
    report_options report;
    std::string product; // info --product
    std::string image;
    std::string device = "0";
    bool device_given = false;
    std::uint32_t index = 0;
    device_name_kind name_kind = device_name_kind::index;
    std::string name_value; // after serial:, port:, id:
    bool all = false;
    bool reinstall = false;
    bool allow_in_use = false;
    bool json = false;
    pool_settings limits;
    // Given on the command line: one device then runs in a worker too, so
    // that its time-out applies.
    bool stall_given = false;
    std::string expect_sha256; // check, update: lower-case hex; empty: any image

    // The session's command for list, check and update.
    [[nodiscard]] session_command session() const
    {
        return command == tool_command::check    ? session_command::check
               : command == tool_command::update ? session_command::update
                                                 : session_command::list;
    }
};

// Set for the workers the tool starts.
inline constexpr char worker_environment[] = "UACTOOL_WORKER";
