// The simulator's plug notification: a change of its configuration file is
// a plug or an unplug, told to the window the caller registered.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "sim_state.h"

namespace {

std::mutex notify_lock;
std::atomic<bool> stopping {false};

// Stopped at the latest when the library is unloaded or the process exits.
struct watcher_thread {
    std::thread thread;
    watcher_thread() = default;
    watcher_thread(const watcher_thread&) = delete;
    watcher_thread& operator=(const watcher_thread&) = delete;
    ~watcher_thread()
    {
        if (thread.joinable()) {
            stopping = true;
            thread.join();
        }
    }
} watcher;

// For the benchmark: when each notice went out (steady clock, ns), so that
// the simulator's own delay can be told from the station's share.
void note_notice()
{
    const char* path = std::getenv("UACFLASH_SIM_NOTIFY_LOG");
    if (path == nullptr || path[0] == '\0')
        return;
    if (std::FILE* f = std::fopen(path, "a"); f != nullptr) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        std::fprintf(f, "NOTIFY %lld\n", static_cast<long long>(ns));
        std::fclose(f);
    }
}

void tell(void* window, std::uint32_t message)
{
    note_notice();
#ifdef _WIN32
    (void)PostMessageW(static_cast<HWND>(window), message, 0, 0);
#else
    // The window is a descriptor: one byte a change, never blocking the
    // watcher (a reader that is behind has a byte to read already).
    const auto byte = static_cast<unsigned char>(message & 0xFFu);
    const auto fd = static_cast<int>(reinterpret_cast<std::intptr_t>(window));
    (void)!write(fd, &byte, 1);
#endif
}

// The devices that restart after a finalize, as the file names them: each
// leaving the bus and coming back is a plug too. Read again when the file
// changes; this thread's own copy, never the driver's state.
struct restarts {
    std::string file_token;
    std::vector<sim_device_config> devices;

    [[nodiscard]] std::string token(const std::string& path)
    {
        const std::string now = config_file_token(path.c_str());
        if (now != file_token) {
            file_token = now;
            devices.clear();
            std::vector<std::uint8_t> text;
            sim_config config = sim_config_defaults();
            std::string errors;
            if (read_file(path, text) &&
                sim_config_parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), config,
                                 errors) == 0)
                for (std::uint32_t i = 0; i < config.device_count; ++i)
                    if (sim_config_device(config, i).restart_after_finalize_ms > 0)
                        devices.push_back(sim_config_device(config, i));
        }
        std::string states = now;
        for (const sim_device_config& d : devices)
            states += restarting_now(d) ? "/gone" : "/here";
        return states;
    }
};

void watch(std::string path, void* window, std::uint32_t message)
{
    restarts bus;
    std::string seen = bus.token(path);
    while (!stopping.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const std::string now = bus.token(path);
        if (now != seen) {
            seen = now;
            tell(window, message);
        }
    }
}

} // namespace

bool notify_start(void* window, std::uint32_t message)
{
    const std::lock_guard<std::mutex> hold(notify_lock);
    const char* path = std::getenv(config_variable);
    if (window == nullptr || path == nullptr || path[0] == '\0' || watcher.thread.joinable())
        return false;
    stopping = false;
    watcher.thread = std::thread(watch, std::string(path), window, message);
    return true;
}

void notify_stop()
{
    const std::lock_guard<std::mutex> hold(notify_lock);
    if (!watcher.thread.joinable())
        return;
    stopping = true;
    watcher.thread.join();
}
