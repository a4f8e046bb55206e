/*
 * Replays the requests of one whole update from a plain loop, timing its phases on the process's
 * CPU clock. run_floor fills the entry table, opens the device and calls whole_update, which
 * passes each step to request, the one place that calls the driver's request functions and counts
 * them. The handle, buffers, counter and marks are shared by the whole file, so nothing here may
 * run on two threads at once, and floor_marks has phases to show only after run_floor.
 */
#include "floor.h"

#include <dlfcn.h>

#include <array>
#include <cstdio>

#include "cpu_clock.h"
#include "device/binding.h"
#include "device/driver_abi.h"
#include "flash/flash_map.h"
#include "instrument.h"
#include "flash/request_count.h"

namespace {

constexpr std::uint8_t entity = 0xFF;

struct floor_entries {
    fn_enumerate_devices enumerate_devices;
    fn_get_device_count get_device_count;
    fn_open_device_by_index open_device_by_index;
    fn_close_device close_device;
    fn_audio_control_request request_get;
    fn_audio_control_request request_set;
    fn_get_api_version get_api_version;
};

// Filled by run_floor before the first request; request calls through these pointers without
// testing them for null.
floor_entries entries {};
device_handle handle = nullptr;
std::uint64_t sent = 0;
std::array<std::uint8_t, chunk_size> chunk {};
std::array<std::uint8_t, chunk_size> back {};
// Holds the larger identity answer of 255 bytes; the second, of 32, overwrites its start.
std::array<std::uint8_t, 256> identity {};
mark_list marks {};

// Straight to the simulator: the floor must not go through the counting stand-ins.
template <typename Fn>
[[nodiscard]] bool look_up(void* library, Fn& slot, const char* name)
{
    // The cast checks nothing: the slot's type has to be the signature of the function that name
    // stands for.
    slot = reinterpret_cast<Fn>(__real_dlsym(library, name));
    return slot != nullptr;
}

[[nodiscard]] bool request(bool get, std::uint8_t code, std::uint8_t selector, std::uint8_t channel, void* data,
                           std::uint32_t length)
{
    std::uint32_t bytes = 0;
    // Counted before the call, so a request the driver refuses is in the total too.
    ++sent;
    const fn_audio_control_request call = get ? entries.request_get : entries.request_set;
    const driver_status status = call(handle, entity, code, selector, channel, data, length, &bytes, 0);
    if (status != driver_ok) {
        std::fprintf(stderr, "floor: request %u/%u failed with 0x%08X\n", static_cast<unsigned>(code),
                     static_cast<unsigned>(selector), static_cast<unsigned>(status));
        return false;
    }
    return true;
}

// Set address, then the addressed command without data.
[[nodiscard]] bool addressed(std::uint8_t selector, std::uint32_t address)
{
    // Lowest byte first: address 0x00012000 goes out as 00 20 01 00.
    std::array<std::uint8_t, 4> addr_set = {
        static_cast<std::uint8_t>(address),
        static_cast<std::uint8_t>(address >> 8),
        static_cast<std::uint8_t>(address >> 16),
        static_cast<std::uint8_t>(address >> 24),
    };
    // The && keeps the order and drops the command when setting the address failed.
    return request(false, 2, 2, 0, addr_set.data(), addr_set.size()) && request(false, 2, selector, 0, nullptr, 0);
}

// Leaves at the first failed request, so a failed run may lack later marks. Neither the data read
// back nor the status byte is looked at: those requests are sent for their cost.
[[nodiscard]] bool whole_update(std::uint64_t length)
{
    const region_units u = units_of(length);
    constexpr auto n = static_cast<std::uint32_t>(chunk_size);
    constexpr auto page = static_cast<std::uint32_t>(page_size);
    std::uint8_t status = 0;

    if (!request(true, 3, 0, 0, identity.data(), 255) || !request(true, 4, 0, 0, identity.data(), 32))
        return false;
    mark(marks);
    for (std::uint64_t i = 0; i < u.chunks; ++i)
        if (!request(false, 6, 1, 0, chunk.data(), n) || !request(true, 6, 2, 0, back.data(), n))
            return false;
    if (!request(false, 2, 1, 0, nullptr, 0) || !request(true, 2, 9, 0, &status, 1))
        return false;
    for (std::uint64_t i = 0; i < u.blocks; ++i)
        if (!addressed(3, flash_base + static_cast<std::uint32_t>(i) * erase_block_size))
            return false;
    mark(marks);
    // A page's data goes out first, chunk by chunk; the addressed command after it says which page
    // it was for.
    for (std::uint64_t p = 0; p < u.pages; ++p) {
        for (std::uint32_t written = 0; written < page; written += n)
            if (!request(false, 2, 4, 0, chunk.data(), n))
                return false;
        if (!addressed(5, flash_base + static_cast<std::uint32_t>(p) * page))
            return false;
    }
    if (!request(true, 2, 9, 0, &status, 1) || !request(true, 2, 9, 0, &status, 1))
        return false;
    mark(marks);
    std::uint32_t avail = 0;
    std::uint32_t loaded = 0;
    for (std::uint64_t i = 0; i < u.chunks; ++i) {
        // avail is what is left of the pages loaded so far. It starts at 0, so the first chunk
        // loads page 0; if a page held four chunks, the next loads would come before chunks 4 and
        // 8.
        if (avail < n) {
            if (!addressed(6, flash_base + loaded * page))
                return false;
            avail += page;
            ++loaded;
        }
        if (!request(true, 2, 7, 0, back.data(), n))
            return false;
        avail -= n;
    }
    return request(false, 2, 8, 0, nullptr, 0) && request(false, 0, 0xFF, 0xFF, nullptr, 0);
}

} // namespace

int run_floor(const char* library_path, std::uint64_t length, std::uint64_t& requests)
{
    // Cleared first, so a run that fails before the update reports 0.
    requests = 0;
    void* library = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "floor: cannot load %s\n", library_path);
        return -1;
    }
    // All twelve, as the updater looks them up.
    for (const char* name : driver_entry_names)
        (void)__real_dlsym(library, name);
    // The indexes depend on the order of driver_entry_names; moving a name there would bind a slot
    // to the wrong function.
    if (!look_up(library, entries.enumerate_devices, driver_entry_names[0]) ||
        !look_up(library, entries.get_device_count, driver_entry_names[1]) ||
        !look_up(library, entries.open_device_by_index, driver_entry_names[3]) ||
        !look_up(library, entries.close_device, driver_entry_names[4]) ||
        !look_up(library, entries.request_get, driver_entry_names[6]) ||
        !look_up(library, entries.request_set, driver_entry_names[7]) ||
        !look_up(library, entries.get_api_version, driver_entry_names[11])) {
        std::fprintf(stderr, "floor: the library lacks an entry point\n");
        return -1;
    }
    if (entries.enumerate_devices() != driver_ok || entries.get_device_count() == 0) {
        std::fprintf(stderr, "floor: no device enumerated\n");
        return -1;
    }
    (void)entries.get_api_version();
    if (entries.open_device_by_index(0, &handle) != driver_ok) {
        std::fprintf(stderr, "floor: cannot open the device\n");
        return -1;
    }
    chunk.fill(0x5A);
    const bool done = whole_update(length);
    requests = sent;
    // close_device stands left of the ||, so the device is closed even when the update failed.
    if (entries.close_device(handle) != driver_ok || !done)
        return -1;
    return 0;
}

std::span<const std::uint64_t> floor_marks()
{
    // A view of static storage: its length is the number of marks at the time of this call.
    return marked(marks);
}
