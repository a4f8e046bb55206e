// Runs under Wine: another program takes the name of device 0's lock with
// an object that is no mutex, and holds it until its standard input ends.
#include <windows.h>

#include <cstdio>
#include <string>

#include "device/device_lock.h"
#include "platform/platform.h"
#include "session/session.h"

int main()
{
    session_result failure;
    if (!session_load(failure) || session_device_count() == 0) {
        std::printf("no device\n");
        return 2;
    }
    const std::vector<device_probe> probes = session_probe(session_device_count());
    const std::string name = device_lock_name(device_lock_key(probes[0].known, probes[0].digest, 0, 0));
    const std::wstring global = L"Global\\" + std::wstring(name.begin(), name.end());
    const HANDLE squat = CreateEventW(nullptr, TRUE, FALSE, global.c_str());
    if (squat == nullptr) {
        std::printf("cannot make the event\n");
        return 2;
    }
    std::printf("held Global\\%s\n", name.c_str());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    CloseHandle(squat);
    return 0;
}
