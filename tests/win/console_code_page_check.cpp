// Runs on a Windows console: the platform layer switches the console to GBK
// for the run and gives back the code page it found.
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

int main()
{
    constexpr UINT user_code_page = 437;
    if (!platform_stdout_is_console()) {
        std::printf("no console\n");
        return 2;
    }
    if (SetConsoleOutputCP(user_code_page) == 0) {
        std::printf("cannot set code page\n");
        return 2;
    }
    platform_console_acquire();
    const UINT during = GetConsoleOutputCP();
    platform_console_release();
    const UINT after = GetConsoleOutputCP();
    std::printf("code page %u -> %u -> %u\n", user_code_page, during, after);
    return during == 936 && after == user_code_page ? 0 : 1;
}
