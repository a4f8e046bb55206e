// device-listed VID PID [--list FILE] [--sysfs DIR]: udev's test for the
// uaccess rule. Exits 0 when VID:PID is in the system's device list and the
// device is an audio device, 1 when it is not (or the list is missing,
// unreadable or has a bad line), 2 on wrong arguments.
//
// Only /etc/uacflash/devices counts: a per-user list must never grant device
// access. Under udev, DEVPATH names the device: its descriptors must show an
// AudioControl interface, so that a wrong line in the list cannot hand a user
// a storage or input device. Run by hand, without DEVPATH, it answers from
// the list alone. --list and --sysfs (the root DEVPATH is under, /sys) are
// for tests; udev never passes them.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
// A device's descriptors are a few hundred bytes.
constexpr std::size_t descriptors_max = 64 * 1024;

int usage()
{
    std::fputs("usage: device-listed VID PID [--list FILE] [--sysfs DIR]\n"
               "  exits 0 when VID:PID (hexadecimal, as in sysfs idVendor and idProduct) is listed in\n"
               "  /etc/uacflash/devices, else 1; 2 on wrong arguments\n",
               stderr);
    return exit_usage;
}

} // namespace

int main(int argc, char** argv)
{
    std::string path = system_list;
    std::string sysfs = "/sys";
    if (argc < 3 || argc % 2 == 0)
        return usage();
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (argv[i + 1][0] == '\0' || (option != "--list" && option != "--sysfs"))
            return usage();
        (option == "--list" ? path : sysfs) = argv[i + 1];
    }
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    if (!device_list_parse_id(argv[1], vendor_id) || !device_list_parse_id(argv[2], product_id))
        return usage();

    std::string text;
    const int error = device_list_read_file(path, text);
    if (error == ENOENT || error == ENOTDIR)
        return exit_not_listed;
    if (error != 0) {
        std::fprintf(stderr, "device-listed: cannot read %s: %s\n", path.c_str(),
                     device_list_error_text(error).c_str());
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
    if (!device_list_contains(ids, vendor_id, product_id))
        return exit_not_listed;

    const char* devpath = std::getenv("DEVPATH");
    if (devpath == nullptr || devpath[0] == '\0')
        return exit_listed;
    const std::string descriptors_path = sysfs + devpath + "/descriptors";
    std::string descriptors;
    std::FILE* fp = std::fopen(descriptors_path.c_str(), "rbe");
    if (fp != nullptr) {
        std::array<char, 4096> block {};
        std::size_t n = 0;
        while (descriptors.size() < descriptors_max && (n = std::fread(block.data(), 1, block.size(), fp)) > 0)
            descriptors.append(block.data(), n);
        std::fclose(fp);
    }
    if (!usb_descriptors_have_audio_control(descriptors)) {
        std::fprintf(stderr, "device-listed: %s:%s is listed, but %s shows no AudioControl interface; not granted\n",
                     argv[1], argv[2], descriptors_path.c_str());
        return exit_not_listed;
    }
    return exit_listed;
}
