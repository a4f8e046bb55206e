// uacflash: firmware updater for USB audio devices. Its run takes no
// arguments; asking for help or the version is answered without touching
// the driver, a file or a device.
#include <cstdio>
#include <cstring>

#include "uacflash/run.h"
#include "version.h"

namespace {

constexpr const char usage[] =
    "Usage: uacflash\n"
    "\n"
    "Updates the first USB audio device with the firmware image (a file whose name\n"
    "ends in \"img\") in the current folder: the image is checked against the device,\n"
    "the control channel is proven with an echo test, then the flash is erased,\n"
    "programmed and verified. It takes no options; run it in the image's folder.\n"
    "\n"
    "To list, check or update devices by index, or several at once, use uactool\n"
    "(uactool --help).\n";

[[nodiscard]] bool is_one_of(const char* argument, const char* const* words)
{
    for (; *words != nullptr; ++words)
        if (std::strcmp(argument, *words) == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // Nobody who asks for help means "update my device".
    constexpr const char* help_words[] = {"-h", "--help", "/?", "-?", nullptr};
    constexpr const char* version_words[] = {"-V", "--version", nullptr};
    for (int i = 1; i < argc; ++i) {
        if (is_one_of(argv[i], help_words)) {
            std::fputs(usage, stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (is_one_of(argv[i], version_words)) {
            std::fputs("uacflash " UACFLASH_VERSION "\n", stdout);
            return 0;
        }
    }
    return uacflash_run();
}
