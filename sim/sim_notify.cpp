// The simulator's plug notification: a change of its configuration file is
// a plug or an unplug, told to the window the caller registered.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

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

void tell(void* window, std::uint32_t message)
{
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

void watch(std::string path, void* window, std::uint32_t message)
{
    std::string seen = config_file_token(path.c_str());
    while (!stopping.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const std::string now = config_file_token(path.c_str());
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
