/*
 * Measures the updater from outside through replaced library calls. __wrap_dlsym swaps the two
 * request functions for counted_request, which tallies and forwards; __wrap_fdopen builds a stream
 * whose reads pass through tracked_read into record_read, and __wrap_fseek closes off one segment
 * of reads and begins the next. Whether to count is decided inside each wrapped call, so
 * counting_enable has to come before the lookups and the opening it is meant to catch. All state
 * is global and unlocked, for one thread and one tracked stream at a time.
 */
#include "instrument.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cpu_clock.h"
#include "device/driver_abi.h"

// The originals, reached through the linker's --wrap.
extern "C" std::FILE* __real_fdopen(int fd, const char* mode);
extern "C" int __real_fseek(std::FILE* stream, long offset, int whence);

namespace {

bool counting = false;

// ---- requests

// Indexed by request code; the vendor commands use codes below 8.
constexpr std::size_t request_codes = 8;
// The second index spans all 256 selectors, so only the request code needs a range check.
std::array<std::array<std::uint64_t, 256>, request_codes> request_counts {};
std::uint64_t request_total = 0;

fn_audio_control_request real_request_get = nullptr;
fn_audio_control_request real_request_set = nullptr;

void tally(std::uint8_t request, std::uint8_t selector)
{
    // The total takes every code: a request with code 9 raises it but has no slot in the table.
    ++request_total;
    if (request < request_codes)
        ++request_counts[request][selector];
}

// Counts the request, then hands it to the simulator's entry point.
template <fn_audio_control_request& real>
driver_status PLATFORM_CALL counted_request(device_handle handle, std::uint8_t entity, std::uint8_t request,
                                            std::uint8_t selector, std::uint8_t channel, void* data,
                                            std::uint32_t length, std::uint32_t* transferred, std::uint32_t timeout)
{
    // Counted before forwarding, so failed requests are included.
    tally(request, selector);
    return real(handle, entity, request, selector, channel, data, length, transferred, timeout);
}

// ---- image reads

struct byte_span {
    std::uint64_t begin;
    std::uint64_t end;
};

struct segment_state {
    image_segment figures;
    // Disjoint, merged where they touch; a sequential pass keeps one.
    std::vector<byte_span> spans;
};

std::FILE* image_stream = nullptr;
std::FILE* tracked_stream = nullptr;
// The stream's cookie points here, so it must outlive the stream; a local variable in
// __wrap_fdopen would not.
int tracked_fd = -1;
// The descriptor's file offset, kept in step by tracked_read and tracked_seek so that a read need
// not ask for it.
std::uint64_t position = 0;
// stdio keeps using this memory until the stream is closed, so it must not be resized before then.
std::vector<char> stream_buffer;
std::vector<segment_state> segments;
std::vector<image_segment> segment_figures;
mark_list marks {};

[[nodiscard]] std::uint64_t overlap(const byte_span& a, const byte_span& b)
{
    const std::uint64_t begin = std::max(a.begin, b.begin);
    const std::uint64_t end = std::min(a.end, b.end);
    // Ends are exclusive: 0 to 4096 and 4096 to 8192 share nothing, while 0 to 4096 and 2048 to
    // 6144 share 2048 bytes.
    return end > begin ? end - begin : 0;
}

void record_read(std::uint64_t offset, std::uint64_t count)
{
    if (segments.empty())
        return;
    segment_state& segment = segments.back();
    image_segment& f = segment.figures;
    byte_span read {offset, offset + count};
    // first starts at 0, so the lowest offset can't be found by comparison alone; the first read
    // sets it.
    if (f.reads == 0 || read.begin < f.first)
        f.first = read.begin;
    f.end = std::max(f.end, read.end);
    ++f.reads;
    f.bytes += count;

    // Merge every span the read overlaps or touches into it.
    std::vector<byte_span> kept;
    for (const byte_span& s : segment.spans) {
        // read may have grown by spans merged earlier in this loop, but the spans are disjoint, so
        // no byte counts twice. After reads of 0 to 4096 and 4096 to 8192 there is one span; a
        // read of 2048 to 6144 then adds 4096 to reread.
        f.reread += overlap(s, read);
        if (s.end < read.begin || s.begin > read.end) {
            kept.push_back(s);
        } else {
            read.begin = std::min(read.begin, s.begin);
            read.end = std::max(read.end, s.end);
        }
    }
    kept.push_back(read);
    segment.spans = std::move(kept);
}

void start_segment()
{
    segments.push_back(segment_state {});
}

ssize_t tracked_read(void* cookie, char* buffer, std::size_t size)
{
    const int fd = *static_cast<int*>(cookie);
    const ssize_t n = read(fd, buffer, size);
    // End of file and errors go back to stdio unchanged and are not counted as reads.
    if (n > 0) {
        record_read(position, static_cast<std::uint64_t>(n));
        position += static_cast<std::uint64_t>(n);
    }
    return n;
}

int tracked_seek(void* cookie, off64_t* offset, int whence)
{
    const int fd = *static_cast<int*>(cookie);
    const off_t at = lseek(fd, *offset, whence);
    if (at < 0)
        return -1;
    *offset = at;
    // No segment starts here: stdio decides when to call this, while segments follow the caller's
    // own fseek.
    position = static_cast<std::uint64_t>(at);
    return 0;
}

int tracked_close(void* cookie)
{
    const int fd = *static_cast<int*>(cookie);
    // Lets __wrap_fdopen accept another stream.
    tracked_stream = nullptr;
    return close(fd);
}

} // namespace

std::uint64_t requests_total()
{
    return request_total;
}

std::uint64_t requests_of(std::uint8_t request, std::uint8_t selector)
{
    return request < request_codes ? request_counts[request][selector] : 0;
}

void counting_enable()
{
    counting = true;
}

std::span<const std::uint64_t> image_marks()
{
    return marked(marks);
}

std::span<const image_segment> image_segments()
{
    // Rebuilt at each call, so a span returned earlier must not be used after the next one.
    segment_figures.clear();
    for (const segment_state& s : segments)
        segment_figures.push_back(s.figures);
    return segment_figures;
}

// The updater looks its entry points up by name: the two request entry
// points it gets are the counting ones.
extern "C" void* __wrap_dlsym(void* handle, const char* name)
{
    void* symbol = __real_dlsym(handle, name);
    // A missing symbol stays null, so the caller still sees that it is absent.
    if (symbol == nullptr || !counting)
        return symbol;
    if (std::strcmp(name, "TUSBAUDIO_AudioControlRequestGet") == 0) {
        real_request_get = reinterpret_cast<fn_audio_control_request>(symbol);
        return reinterpret_cast<void*>(&counted_request<real_request_get>);
    }
    if (std::strcmp(name, "TUSBAUDIO_AudioControlRequestSet") == 0) {
        real_request_set = reinterpret_cast<fn_audio_control_request>(symbol);
        return reinterpret_cast<void*>(&counted_request<real_request_set>);
    }
    return symbol;
}

extern "C" std::FILE* __wrap_fdopen(int fd, const char* mode)
{
    // The updater opens one stream in a run: the image.
    if (!counting) {
        image_stream = __real_fdopen(fd, mode);
        mark(marks);
        return image_stream;
    }
    struct stat st {};
    // A second stream would share tracked_fd and position with the first, so it is refused while
    // one is open.
    if (tracked_stream != nullptr || fstat(fd, &st) != 0)
        return nullptr;
    tracked_fd = fd;
    position = 0;
    const cookie_io_functions_t functions = {tracked_read, nullptr, tracked_seek, tracked_close};
    std::FILE* stream = fopencookie(&tracked_fd, mode, functions);
    if (stream == nullptr)
        return nullptr;
    stream_buffer.assign(static_cast<std::size_t>(st.st_blksize > 0 ? st.st_blksize : BUFSIZ), 0);
    // Accepted unless the mode is invalid; the reads are counted either way.
    (void)setvbuf(stream, stream_buffer.data(), _IOFBF, stream_buffer.size());
    tracked_stream = stream;
    image_stream = stream;
    // Gives the reads before the first fseek a segment to go to.
    start_segment();
    mark(marks);
    return stream;
}

extern "C" int __wrap_fseek(std::FILE* stream, long offset, int whence)
{
    // image_stream is null until the image is opened, so the null test keeps a null stream from
    // matching it.
    if (stream != nullptr && stream == image_stream) {
        mark(marks);
        // Started before the real fseek, so that any read the seek itself causes belongs to the
        // new segment.
        if (stream == tracked_stream)
            start_segment();
    }
    return __real_fseek(stream, offset, whence);
}
