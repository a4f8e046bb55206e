// uactool: lists, checks and updates devices from the command line, one or
// all at once, and runs the production station, over the updater's layers.
// Here only the worker mode, the command line and the command it names.
#include <string>
#include <vector>

#include "platform/platform.h"
#include "pool/session_pool.h"
#include "uactool/cli/command_line.h"
#include "uactool/commands/devices.h"
#include "uactool/commands/info.h"
#include "uactool/commands/report.h"
#include "uactool/commands/station_report.h"
#include "uactool/station/watch.h"

int main(int argc, char** argv)
{
    // Before any pipe or file is made, so that none becomes a standard stream.
    const bool stdout_was_closed = (platform_standard_streams_fill() & 2u) != 0;
    const std::vector<std::string> arguments = platform_arguments(argc, argv);
    if (int status = 0; pool_worker_main(arguments, worker_environment, status))
        return status;
    options o;
    const int usage = parse_command_line(arguments, o);
    if (usage >= 0)
        return usage;
    report_open(stdout_was_closed);
    platform_interrupts_install(false);
    const int status = o.command == tool_command::watch    ? watch_run(o.station, report_stream())
                       : o.command == tool_command::report ? run_station_report(o.report, report_stream())
                       : o.command == tool_command::info   ? run_info(o)
                                                           : run_devices(o);
    platform_interrupts_release();
    return status;
}
