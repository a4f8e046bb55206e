#include "fake_platform.h"

#include <cstdio>
#include <map>

#include "device/driver_abi.h"
#include "sim_entry_points.h"
#include "console/console.h"
#include "device/request_gate.h"
#include "platform/platform.h"


bool fake_library_present = true;
std::set<std::string> fake_omitted_entries;
std::vector<std::string> fake_lookups;
std::vector<std::string> fake_debug_writes;
std::vector<std::uint64_t> fake_interrupts_after;

namespace {

// Only its address matters: it is the non-null handle a successful load returns.
int library_token = 0;

// Maps each name in the driver's entry point list to the address of the linked function of that
// name. The table is built on the first call and shared afterwards.
const std::map<std::string, void*>& entry_points()
{
    static const std::map<std::string, void*> table = {
#define UACFLASH_SIM_ENTRY(name, member, type) {#name, reinterpret_cast<void*>(&name)},
        DRIVER_ENTRY_POINTS(UACFLASH_SIM_ENTRY)
#undef UACFLASH_SIM_ENTRY
    };
    return table;
}

} // namespace

void fake_platform_reset()
{
    fake_lock_result = lock_result::taken;
    fake_library_present = true;
    fake_omitted_entries.clear();
    fake_lookups.clear();
    fake_debug_writes.clear();
    fake_interrupts_after.clear();
    gate_reset();
    test_line() = {};
    test_line().to = console_teller();
}

tell_line& test_line()
{
    // The tests read what the updater would print.
    static tell_line line;
    return line;
}

void* platform_library_load(const char*, std::string&)
{
    return fake_library_present ? &library_token : nullptr;
}

void* platform_library_symbol(void*, const char* name)
{
    // Recorded before the outcome is known, so omitted and unknown names show up too.
    fake_lookups.emplace_back(name);
    if (fake_omitted_entries.count(name) != 0)
        return nullptr;
    const auto it = entry_points().find(name);
    return it == entry_points().end() ? nullptr : it->second;
}

void platform_library_free(void*) {}

bool platform_driver_record_readable()
{
    return true;
}

void platform_debug_output(const wide_char* text)
{
    std::string out;
    // Values from 0x80 up become a question mark, one for each unit of the input.
    for (; *text != 0; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    fake_debug_writes.push_back(out);
}

void* platform_find_first(platform_dir_entry&)
{
    return nullptr;
}

int platform_find_next(void*, platform_dir_entry&)
{
    return 0;
}

void platform_find_close(void*) {}

std::size_t platform_name_length(const native_char* name)
{
    std::size_t n = 0;
    while (name[n] != 0)
        ++n;
    return n;
}

std::FILE* platform_open_read(const native_char* name)
{
    return std::fopen(name, "rb");
}

bool platform_file_stamp_of(std::FILE* fp, platform_file_stamp& stamp)
{
    // A test's file does not change under it; its length stands for both.
    stamp.size = platform_file_size(fp);
    stamp.modified = 0;
    return stamp.size >= 0;
}

unsigned platform_standard_streams_fill()
{
    return 0;
}

lock_result fake_lock_result = lock_result::taken;

lock_result platform_device_lock_take(const std::string&, platform_device_lock& lock, std::string& said)
{
    if (fake_lock_result != lock_result::taken) {
        said = "/run/lock: Read-only file system";
        return fake_lock_result;
    }
    lock.handle = 1;
    return lock_result::taken;
}

void platform_device_lock_release(platform_device_lock& lock)
{
    lock.handle = -1;
}

std::size_t platform_device_locks_sweep(const std::function<bool(const std::string& name)>&)
{
    return 0;
}

std::int64_t platform_file_size(std::FILE* fp)
{
    // The position is put back after measuring, so a caller halfway through a read can ask for the
    // size.
    const long here = std::ftell(fp);
    if (here < 0 || std::fseek(fp, 0, SEEK_END) != 0)
        return -1;
    const long end = std::ftell(fp);
    (void)std::fseek(fp, here, SEEK_SET);
    return end;
}

std::string platform_open_error()
{
    return "not found";
}

void platform_pause() {}

void platform_interrupts_install(bool) {}
void platform_interrupts_direct() {}

// Counts the thresholds already reached, and nothing is used up by asking. With {10, 20} the
// answer is 0 after 9 requests, 1 after 10 and 2 after 20.
int platform_interrupt_count()
{
    int count = 0;
    for (const std::uint64_t after : fake_interrupts_after)
        count += gate_requests_done() >= after ? 1 : 0;
    return count;
}

void platform_interrupt_raise() {}
void platform_interrupts_release() {}

bool platform_stdout_is_console()
{
    return false;
}

bool platform_console_wants_utf8()
{
    return false;
}

void platform_console_acquire() {}
void platform_console_release() {}
