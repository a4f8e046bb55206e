#include "fuzz_platform.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "device/binding.h"
#include "platform/platform.h"
#include "sim_entry_points.h"

namespace {

constexpr char image_name[] = "fw.img";

// One memory stream: where its bytes are and where it reads next.
struct stream_slot {
    bool in_use;
    std::span<const std::uint8_t> bytes;
    // May lie past the end after a seek; the next read then reports end of file.
    std::int64_t position;
};

// The image check and the direct searches of fuzz_image hold a few at once.
std::array<stream_slot, 8> slots {};
std::span<const std::uint8_t> image {};
fuzz_stream_counts counts {};
int library_token = 0;
int find_token = 0;

ssize_t stream_read(void* cookie, char* into, std::size_t size)
{
    auto& slot = *static_cast<stream_slot*>(cookie);
    const auto length = static_cast<std::int64_t>(slot.bytes.size());
    if (slot.position >= length)
        return 0;
    // With 10 bytes, position 8 and a 4096-byte request, n is 2, and the read after that returns
    // 0. The check above keeps the difference positive, so the cast cannot wrap.
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(length - slot.position, static_cast<std::int64_t>(size)));
    std::memcpy(into, slot.bytes.data() + slot.position, n);
    slot.position += static_cast<std::int64_t>(n);
    return static_cast<ssize_t>(n);
}

int stream_seek(void* cookie, off64_t* offset, int whence)
{
    auto& slot = *static_cast<stream_slot*>(cookie);
    std::int64_t base = 0;
    if (whence == SEEK_CUR)
        base = slot.position;
    else if (whence == SEEK_END)
        base = static_cast<std::int64_t>(slot.bytes.size());
    else if (whence != SEEK_SET)
        return -1;
    // stdio passes a relative offset in and expects the absolute position back through the same
    // pointer: 100 bytes, SEEK_END and -10 give 90. A negative target fails before anything is
    // changed.
    const std::int64_t target = base + *offset;
    if (target < 0)
        return -1;
    slot.position = target;
    *offset = target;
    return 0;
}

int stream_close(void* cookie)
{
    static_cast<stream_slot*>(cookie)->in_use = false;
    ++counts.closed;
    return 0;
}

// The simulator's entry points, in the order of driver_entry_names.
const std::array<void*, std::size(driver_entry_names)> entry_addresses = {
#define UACFLASH_SIM_ENTRY(name, member, type) reinterpret_cast<void*>(&name),
    DRIVER_ENTRY_POINTS(UACFLASH_SIM_ENTRY)
#undef UACFLASH_SIM_ENTRY
};

} // namespace

void fuzz_image_set(std::span<const std::uint8_t> bytes)
{
    image = bytes;
    // Streams still open here keep their own span and slot, but their close is counted in the new
    // tally, so close them before setting the next image.
    counts = {};
}

std::FILE* fuzz_stream_open(std::span<const std::uint8_t> bytes)
{
    for (stream_slot& slot : slots) {
        if (slot.in_use)
            continue;
        slot = {true, bytes, 0};
        // No write function: the stream is for reading only.
        const cookie_io_functions_t io = {stream_read, nullptr, stream_seek, stream_close};
        std::FILE* fp = fopencookie(&slot, "rb", io);
        if (fp == nullptr) {
            // Without a FILE, stream_close will never run for this slot, so it is given back here
            // or it would stay taken for the rest of the process.
            slot.in_use = false;
            return nullptr;
        }
        ++counts.opened;
        return fp;
    }
    return nullptr;
}

fuzz_stream_counts fuzz_stream_counts_get()
{
    return counts;
}

void fuzz_read_build_file(const char* path, std::span<std::uint8_t> into, std::size_t& size)
{
    std::FILE* fp = std::fopen(path, "rb");
    if (fp == nullptr)
        fuzz_fail("setup", path);
    size = std::fread(into.data(), 1, into.size(), fp);
    // A file that exactly fills the span leaves fread no sign of whether more follows. One further
    // read settles it, and ferror tells a read error from the true end. A shorter file passes;
    // callers compare size themselves.
    const bool whole = std::fgetc(fp) == EOF && std::ferror(fp) == 0;
    std::fclose(fp);
    if (!whole)
        fuzz_fail("setup: file too large or unreadable", path);
}

void fuzz_fail(const char* target, const char* what)
{
    std::fprintf(stderr, "%s: invariant broken: %s\n", target, what);
    std::fflush(stderr);
    std::abort();
}

// ---- the platform interface

void* platform_library_load(const char*, std::string&)
{
    return &library_token;
}

void* platform_library_symbol(void*, const char* name)
{
    // One index serves both arrays, so the addresses must keep the order of driver_entry_names.
    for (std::size_t i = 0; i < entry_addresses.size(); ++i)
        if (std::strcmp(driver_entry_names[i], name) == 0)
            return entry_addresses[i];
    return nullptr;
}

void platform_library_free(void*) {}

bool platform_driver_record_readable()
{
    return true;
}

void platform_debug_output(const wide_char*) {}

void* platform_find_first(platform_dir_entry& entry)
{
    static_assert(sizeof image_name <= sizeof entry.name);
    std::memcpy(entry.name, image_name, sizeof image_name);
    return &find_token;
}

int platform_find_next(void*, platform_dir_entry&)
{
    return 0;
}

void platform_find_close(void*) {}

std::size_t platform_name_length(const native_char* name)
{
    return std::strlen(name);
}

std::FILE* platform_open_read(const native_char* name)
{
    return std::strcmp(name, image_name) == 0 ? fuzz_stream_open(image) : nullptr;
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

lock_result platform_device_lock_take(const std::string&, platform_device_lock& lock, std::string&)
{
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
    // The position is saved and restored, so measuring a stream does not disturb its reader.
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
int platform_interrupt_count()
{
    return 0;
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
