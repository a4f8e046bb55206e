// device-listed VID PID [--list FILE]: udev's test for the uaccess rule.
// Exits 0 when VID:PID is in the system's device list, 1 when it is not (or
// the list is missing, unreadable or has a bad line), 2 on wrong arguments.
//
// Only /etc/uacflash/devices counts: a per-user list must never grant device
// access. --list names another file, for tests; udev never passes it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "device_list.h"

namespace {

constexpr int exit_listed = 0;
constexpr int exit_not_listed = 1;
constexpr int exit_usage = 2;
constexpr const char* system_list = "/etc/uacflash/devices";

int usage()
{
    std::fputs("usage: device-listed VID PID [--list FILE]\n"
               "  exits 0 when VID:PID (hexadecimal, as in sysfs idVendor and idProduct) is listed in\n"
               "  /etc/uacflash/devices, else 1; 2 on wrong arguments\n",
               stderr);
    return exit_usage;
}

} // namespace

int main(int argc, char** argv)
{
    std::string path = system_list;
    if (argc == 5 && std::string_view(argv[3]) == "--list" && argv[4][0] != '\0')
        path = argv[4];
    else if (argc != 3)
        return usage();
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    if (!device_list_parse_id(argv[1], vendor_id) || !device_list_parse_id(argv[2], product_id))
        return usage();

    std::string text;
    const int error = device_list_read_file(path, text);
    if (error == ENOENT || error == ENOTDIR)
        return exit_not_listed;
    if (error != 0) {
        std::fprintf(stderr, "device-listed: cannot read %s: %s\n", path.c_str(), std::strerror(error));
        return exit_not_listed;
    }
    // As in the library: one bad line makes the whole list unusable.
    std::vector<usb_id> ids;
    const int bad_line = device_list_parse(text, ids);
    if (bad_line != 0) {
        std::fprintf(stderr,
                     "device-listed: %s, line %d: expected VID:PID in hexadecimal, such as 1d6b:0002; "
                     "no device of this list is granted\n",
                     path.c_str(), bad_line);
        return exit_not_listed;
    }
    return device_list_contains(ids, vendor_id, product_id) ? exit_listed : exit_not_listed;
}
