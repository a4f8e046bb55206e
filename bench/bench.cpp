// uacflash_bench: what a whole update costs the host, against the simulated
// driver at zero latency with its log off. For each region size: the
// requests sent against the protocol's count, wall and CPU time, CPU time per
// request beside the floor (the same requests from a bare loop), peak
// resident memory and the reads of the image file; then one run at 125 µs
// per request to check the projection of device time.
//
//   uacflash_bench [--out FILE] [--reps N] [--command TEXT] [--keep]
//
// Every measurement runs in a fresh child process (this program with
// --child), so that each has its own peak memory and none warms the next.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_clock.h"
#include "device/driver_abi.h"
#include "uacflash/run.h"
#include "floor.h"
#include "instrument.h"
#include "flash/request_count.h"

// Plays two roles in one program. The parent makes an image and two device configurations per
// region size, runs children in that size's folder and parses the text results they leave into
// run_figures, from which it renders one Markdown report. A child powers the simulator on, reads
// the clocks around the bare loop or uacflash_run(), and writes its figures as "key value" lines.
// self and work must be set before the first child starts, and the keys written by child_main must
// stay in step with parse_result. The exit code tells whether measuring worked, not whether the
// targets were met.
extern char** environ;

namespace {

// Build-tree paths, fixed by CMake.
constexpr const char* sim_library = UACFLASH_BENCH_SIM_LIBRARY;
constexpr const char* mkimage_path = UACFLASH_BENCH_MKIMAGE;
// As the updater asks the dynamic linker for it.
constexpr const char* library_file_name = "libtusbaudioapi.so";

// Image layout: the first marker 16 bytes past a page start, so the region
// starts on a page; the second one where the region ends at exactly L.
constexpr std::uint64_t code_offset = 0x1000;
constexpr std::uint64_t marker_lead = 16;
// The region length is the distance between the markers plus this. For 64 KiB the markers lie at
// 0x1010 and 0xD011: 0xC001 + 0x3FFF = 0x10000.
constexpr std::uint64_t code_end_tail = 0x3FFF;
constexpr const char* product = "USB Audio Demo";

// Room for 16 MiB from 0x10000 and the two erase blocks past the region.
constexpr std::uint64_t flash_size = 32u << 20;
// Goes both into latency.conf and into the projection that latency_table checks, and is the same
// time as high_speed_ms, so that the check covers the high-speed column.
constexpr std::uint32_t latency_us = 125;
// Each latency run takes seconds: fewer of them.
constexpr int latency_reps = 3;
// The projection charges one request per USB frame at full speed (1 ms) and one per microframe at
// high speed (0.125 ms).
constexpr double full_speed_ms = 1.0;
constexpr double high_speed_ms = 0.125;

// Targets.
constexpr double ratio_max = 1.5;
// A strict upper bound on the difference of the two CPU times per request. It equals 1 % of
// high_speed_ms, which is 125 000 ns.
constexpr double overhead_max_ns = 1250.0;
// Allowed on top of the growth of the region's copy, not instead of it; see targets_section.
constexpr std::uint64_t memory_growth_max_kib = 1024;
// One segment per search, then the copy of the region that the passes send
// from memory, in the updater's order.
constexpr std::array<const char*, 5> segment_names = {
    "product-string search", "time-stamp search", "first marker search", "second marker search", "region copy",
};

struct size_case {
    const char* label;
    std::uint64_t length;
};

// Keep these in ascending order: targets_section takes the first as the small run and the last as
// the large one when it compares peak memory.
constexpr std::array<size_case, 3> size_cases = {{
    {"64 KiB", 64u << 10},
    {"1 MiB", 1u << 20},
    {"16 MiB", 16u << 20},
}};
// Not a multiple of a chunk or a page, so the check covers the padding too;
// about 16 000 requests: a few seconds at 125 µs each.
constexpr size_case latency_case = {"250001 B", 250001};

// What one child reported, filled by parse_result from its .result file. exit_status is what
// uacflash_run() or run_floor() returned, not the exit code of the child process, which is 0 as
// long as a result was written.
struct run_figures {
    int exit_status;
    std::uint64_t wall_ns;
    std::uint64_t cpu_ns;
    std::uint64_t setup_ns; // the simulator's power-on, before the timed run
    std::uint64_t hwm_kib;
    std::uint64_t requests;
    // Indexed as command_kinds. Child and parent are the same binary, so an index means the same
    // command on both sides.
    std::array<std::uint64_t, command_kinds.size()> kinds;
    std::vector<image_segment> segments;
    // In the updater's runs one mark per image segment; in the floor's three are expected.
    // phases_of turns them into phase times.
    std::vector<std::uint64_t> marks; // CPU ns since the run's start
    // Left empty for floor runs; check_updater_run searches it for the others.
    std::string console;
};

// Everything the report needs about one region size. Times come from the kept pair and counts from
// a separate run, so a per-request figure of the updater combines two runs.
struct size_figures {
    size_case sc;
    std::uint64_t image_size;
    run_figures updater; // of the pair with the median CPU ratio; highest peak memory
    run_figures floor;
    // Counting and recording cost time, so the report takes no time or memory figure from this
    // run.
    run_figures counted; // requests and image reads
};

// ---- small helpers

[[gnu::format(printf, 2, 3)]] void append(std::string& out, const char* format, ...)
{
    // One call adds at most 1023 bytes and the rest is cut off, so a long paragraph of the report
    // has to be split over several calls.
    std::array<char, 1024> text {};
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, which can exceed the buffer,
    // hence the minimum. A negative value is a formatting error and adds nothing.
    if (n > 0)
        out.append(text.data(), std::min(static_cast<std::size_t>(n), text.size() - 1));
}

// Reads block by block up to the end instead of asking for the size first, because files under
// /proc report a size of 0. An empty file gives true and an empty text.
[[nodiscard]] bool read_text(const std::string& path, std::string& text)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    text.clear();
    std::array<char, 4096> block {};
    std::size_t n = 0;
    while ((n = std::fread(block.data(), 1, block.size(), f)) > 0)
        text.append(block.data(), n);
    std::fclose(f);
    return true;
}

[[nodiscard]] bool write_text(const std::string& path, std::string_view text)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too: buffered bytes may reach the disk, and fail, only here.
    return std::fclose(f) == 0 && written;
}

// The value after "key:" on its line of a /proc file, or "".
[[nodiscard]] std::string proc_field(const char* path, std::string_view key)
{
    std::string text;
    if (!read_text(path, text))
        return {};
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a newline ends at the text's end; at then becomes size + 1 and the
        // loop stops.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line(text.data() + at, end - at);
        // The key matches as a prefix and the first matching line with a colon wins. For "model
        // name" in /proc/cpuinfo that is the first CPU's line.
        if (line.substr(0, key.size()) == key) {
            std::string_view value = line.substr(key.size());
            const std::size_t colon = value.find(':');
            if (colon != std::string_view::npos) {
                // The colon is searched for after the key, so padding before it does no harm:
                // "model name\t: X" gives "X", and "VmHWM:\t  5120 kB" gives "5120 kB", unit
                // included.
                value.remove_prefix(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                return std::string(value);
            }
        }
        at = end + 1;
    }
    return {};
}

// ---- child side

// The simulator powers on at the first call into it (it reads its
// configuration) and builds a device, allocating and erasing its whole flash,
// at that device's first request. That is the simulator's own cost, neither a
// request's nor the updater's, so the child has it done before either is
// timed: open, one product-string read, close. The updater's dlopen then
// finds the same library, already loaded, with the device built.
[[nodiscard]] int power_on_simulator()
{
    // This handle is not closed on any path, so the library and the device it has built stay in
    // the process for the timed run.
    void* library = dlopen(sim_library, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "bench: cannot load %s\n", sim_library);
        return -1;
    }
    const auto count = reinterpret_cast<fn_get_device_count>(__real_dlsym(library, "TUSBAUDIO_GetDeviceCount"));
    if (count == nullptr || count() == 0) {
        std::fprintf(stderr, "bench: the simulator has no device\n");
        return -1;
    }
    const auto open = reinterpret_cast<fn_open_device_by_index>(__real_dlsym(library, "TUSBAUDIO_OpenDeviceByIndex"));
    const auto get = reinterpret_cast<fn_audio_control_request>(__real_dlsym(library, "TUSBAUDIO_AudioControlRequestGet"));
    const auto close = reinterpret_cast<fn_close_device>(__real_dlsym(library, "TUSBAUDIO_CloseDevice"));
    device_handle handle = nullptr;
    std::array<std::uint8_t, 256> product_bytes {};
    std::uint32_t transferred = 0;
    constexpr std::uint8_t entity = 0xFF;
    constexpr std::uint8_t product_request = 3;
    // The condition does the work: the null checks come first, then open, read and close run in
    // this order, each only if the one before returned 0.
    if (open == nullptr || get == nullptr || close == nullptr || open(0, &handle) != 0 ||
        get(handle, entity, product_request, 0, 0, product_bytes.data(), product_bytes.size(), &transferred, 0) != 0 ||
        close(handle) != 0) {
        std::fprintf(stderr, "bench: the simulator's device does not answer\n");
        return -1;
    }
    // What the updater loads by name must be this very library.
    if (dlopen(library_file_name, RTLD_NOW | RTLD_NOLOAD) != library) {
        std::fprintf(stderr, "bench: %s by name is not %s\n", library_file_name, sim_library);
        return -1;
    }
    return 0;
}

// Runs one measurement and leaves it in dir as "<mode>.result". Returns 2 when the measurement
// could not be made. An update that ran and failed still returns 0 here and reports its own status
// in the file, which lets the parent tell the two apart.
[[nodiscard]] int child_main(std::string_view mode, const char* dir, std::uint64_t length)
{
    if (chdir(dir) != 0) {
        std::fprintf(stderr, "bench: cannot enter %s\n", dir);
        return 2;
    }
    // The simulated latency is a sleep: without slack it sleeps what it is asked.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Counting must be on before uacflash_run() starts. The plain updater mode leaves it off,
    // which is why the parent divides that mode's CPU time by the counted run's requests.
    if (mode == "counted")
        counting_enable();

    // Power-on is timed apart, and the run's own clocks start only after it, so its cost appears
    // in setup_ns and nowhere else among the times.
    const std::uint64_t setup0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    if (power_on_simulator() != 0)
        return 2;
    const std::uint64_t setup_ns = now_ns(CLOCK_PROCESS_CPUTIME_ID) - setup0;

    int status = 0;
    std::uint64_t requests = 0;
    // The CPU readings are taken inside the wall readings, so the CPU interval lies wholly within
    // the wall interval.
    const std::uint64_t wall0 = now_ns(CLOCK_MONOTONIC);
    const std::uint64_t cpu0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    if (mode == "floor") {
        status = run_floor(sim_library, length, requests);
    } else {
        status = uacflash_run();
        requests = requests_total();
    }
    const std::uint64_t cpu1 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    const std::uint64_t wall1 = now_ns(CLOCK_MONOTONIC);
    // Comes after the clocks are read, so that console text still buffered at this point is
    // written outside the timed span.
    std::fflush(stdout);

    std::string out;
    // One "key value" line per figure, read back by parse_result. A new key needs a branch there,
    // since lines with unknown keys are skipped without a message.
    append(out, "status %d\nwall_ns %" PRIu64 "\ncpu_ns %" PRIu64 "\nsetup_ns %" PRIu64 "\nrequests %" PRIu64 "\n",
           status, wall1 - wall0, cpu1 - cpu0, setup_ns, requests);
    // The kernel's high-water mark for the process so far, so it covers power-on as well as the
    // run. strtoull stops at the blank before the unit, and a missing field gives 0.
    const std::uint64_t hwm_kib = std::strtoull(proc_field("/proc/self/status", "VmHWM").c_str(), nullptr, 10);
    append(out, "hwm_kib %" PRIu64 "\n", hwm_kib);
    for (std::size_t i = 0; i < command_kinds.size(); ++i)
        append(out, "kind %zu %" PRIu64 "\n", i, requests_of(command_kinds[i].request, command_kinds[i].selector));
    // Marks are raw clock readings; subtracting cpu0 makes them relative to the start of the run,
    // on the same scale as cpu_ns.
    for (const std::uint64_t m : mode == "floor" ? floor_marks() : image_marks())
        append(out, "mark %" PRIu64 "\n", m - cpu0);
    // The five numbers are positional: parse_result puts them into an image_segment in this same
    // order.
    for (const image_segment& s : image_segments())
        append(out, "segment %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", s.bytes, s.reread,
               s.reads, s.first, s.end);
    if (!write_text(std::string(mode) + ".result", out)) {
        std::fprintf(stderr, "bench: cannot write the result in %s\n", dir);
        return 2;
    }
    return 0;
}

// ---- parent side

[[nodiscard]] std::string self_path()
{
    std::array<char, 4096> path {};
    // readlink adds no terminating null, so the string is built from the returned length. On
    // failure the result is empty, which parent_main checks for.
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

// The part before the last slash, "/b/sim/x.so" giving "/b/sim", or "." when there is no slash.
[[nodiscard]] std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Runs argv[0] with argv, standard input from /dev/null and standard output
// to stdout_path; extra replaces or adds environment variables. 0 when it
// exited with 0.
[[nodiscard]] int run_program(const std::vector<std::string>& argv, const std::string& stdout_path,
                              const std::vector<std::string>& extra)
{
    // The child's environment is the parent's without the variables named in extra, then extra
    // itself, so that no name is left there twice with the old value in front.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        // Compares up to and including the '=', so that only a full name matches:
        // "LD_LIBRARY_PATH=" replaces that variable but leaves one called LD_LIBRARY_PATH_OLD
        // alone.
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
            return entry.substr(0, x.find('=') + 1) == x.substr(0, x.find('=') + 1);
        });
        if (!replaced)
            env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    // The pointers are taken only once env is complete. Adding a string later could move the
    // others and leave these pointers dangling. The same holds for args and argp below.
    std::vector<char*> envp;
    for (std::string& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    // A copy, because posix_spawn wants pointers to non-const characters and argv is const.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions {};
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    // These calls and posix_spawn return an error number instead of setting errno, so rc carries
    // the first failure through to the message. Standard error is not redirected: the child's
    // messages appear among the parent's.
    int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(),
                                              O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    if (rc == 0)
        rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    (void)posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "bench: cannot start %s: %s\n", argp[0], std::strerror(rc));
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait without the child having ended, so only errors other than
    // EINTR give up.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // The raw wait status is printed, so a death by signal can be told from an exit code: exit
    // code 2 shows as 0x200, signal 11 without a core dump as 0xb.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: %s ended with status 0x%x\n", argp[0], static_cast<unsigned>(status));
        return -1;
    }
    return 0;
}

// Reads the lines written by child_main, in any order. Returns false when no status line was
// found, which marks an empty or foreign file; other missing figures stay 0.
[[nodiscard]] bool parse_result(const std::string& text, run_figures& figures)
{
    figures = run_figures {};
    // A marker for "no status seen". It must stay a value that neither uacflash_run() nor
    // run_floor() returns.
    figures.exit_status = -1000;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        std::array<char, 32> key {};
        std::array<std::uint64_t, 5> v {};
        int status = 0;
        // Blank lines have no key and are passed over. The width of 31 leaves room for the
        // terminating null in the 32-byte key.
        if (std::sscanf(line.c_str(), "%31s", key.data()) != 1)
            continue;
        // Each branch scans the line again and skips the key with %*s. The kind index is checked
        // against the array before it is used, and a segment counts only with all five numbers.
        const std::string_view k = key.data();
        if (k == "status" && std::sscanf(line.c_str(), "%*s %d", &status) == 1)
            figures.exit_status = status;
        else if (k == "wall_ns")
            (void)std::sscanf(line.c_str(), "%*s %" SCNu64, &figures.wall_ns);
        else if (k == "cpu_ns")
            (void)std::sscanf(line.c_str(), "%*s %" SCNu64, &figures.cpu_ns);
        else if (k == "setup_ns")
            (void)std::sscanf(line.c_str(), "%*s %" SCNu64, &figures.setup_ns);
        else if (k == "requests")
            (void)std::sscanf(line.c_str(), "%*s %" SCNu64, &figures.requests);
        else if (k == "hwm_kib")
            (void)std::sscanf(line.c_str(), "%*s %" SCNu64, &figures.hwm_kib);
        else if (k == "kind" && std::sscanf(line.c_str(), "%*s %" SCNu64 " %" SCNu64, &v[0], &v[1]) == 2 &&
                 v[0] < figures.kinds.size())
            figures.kinds[v[0]] = v[1];
        else if (k == "mark" && std::sscanf(line.c_str(), "%*s %" SCNu64, &v[0]) == 1)
            figures.marks.push_back(v[0]);
        else if (k == "segment" && std::sscanf(line.c_str(),
                                               "%*s %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64,
                                               &v[0], &v[1], &v[2], &v[3], &v[4]) == 5)
            figures.segments.push_back({v[0], v[1], v[2], v[3], v[4]});
    }
    return figures.exit_status != -1000;
}

// Parent side only: path of this executable and of the temporary work folder. parent_main sets
// both before anything is measured, since run_child and make_case_dir depend on them.
std::string self;
std::string work;

// One child run of mode in dir with the simulator configured by config.
[[nodiscard]] int run_child(const char* mode, const std::string& dir, std::uint64_t length, const char* config,
                            run_figures& figures)
{
    // This must match what main expects of a child: exactly four arguments after the program name.
    const std::vector<std::string> argv = {self, "--child", mode, dir, std::to_string(length)};
    // The configuration path still holds after the child's chdir because dir is absolute, under
    // the work folder. LD_LIBRARY_PATH has to be in place before the child starts, since the
    // dynamic linker reads it at start-up; it is what lets the updater find the simulator by name.
    const std::vector<std::string> extra = {
        "UACFLASH_SIM_CONFIG=" + dir + "/" + config,
        "LD_LIBRARY_PATH=" + directory_of(sim_library),
    };
    // Files are named by mode alone, so each run overwrites those of the run before in the same
    // mode and folder. The figures must be read back before the next run.
    if (run_program(argv, dir + "/" + mode + ".console", extra) != 0)
        return -1;
    std::string text;
    if (!read_text(dir + "/" + mode + ".result", text) || !parse_result(text, figures)) {
        std::fprintf(stderr, "bench: no result from the %s run in %s\n", mode, dir.c_str());
        return -1;
    }
    // A console that cannot be read stays empty, and check_updater_run then rejects the run for
    // lack of the expected lines.
    if (std::strcmp(mode, "floor") != 0)
        (void)read_text(dir + "/" + mode + ".console", figures.console);
    return 0;
}

// The updater must have run the whole update on the region intended.
[[nodiscard]] int check_updater_run(const run_figures& figures, std::uint64_t length, const std::string& dir)
{
    // Both lines must appear together and whole. For 64 KiB they are "code offset:0x1000" and
    // "code end offset:0x11000"; the closing newline keeps a longer number with the same beginning
    // from matching.
    std::string offsets;
    append(offsets, "code offset:0x%" PRIx64 "\ncode end offset:0x%" PRIx64 "\n", code_offset, code_offset + length);
    if (figures.exit_status != 0 || figures.console.find(offsets) == std::string::npos ||
        figures.console.find("program verify ok") == std::string::npos) {
        std::fprintf(stderr, "bench: the update in %s did not succeed as set up (exit status %d); see its .console\n",
                     dir.c_str(), figures.exit_status);
        return -1;
    }
    return 0;
}

// Makes the folder, image and both configurations for one region length and hands back the folder
// and the image's size. latency.conf is written for every size, though only measure_latency uses
// it.
[[nodiscard]] int make_case_dir(const size_case& sc, std::string& dir, std::uint64_t& image_size)
{
    dir = work + "/region-" + std::to_string(sc.length);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        std::fprintf(stderr, "bench: cannot create %s\n", dir.c_str());
        return -1;
    }
    // Whole pages past the region, and one more: every read of the passes
    // finds data, and every search block is complete.
    image_size = code_offset + ceil_div(sc.length, page_size) * page_size + page_size;
    const std::uint64_t first_marker = code_offset + marker_lead;
    // Solves L = (second - first) + code_end_tail for the second marker. L must exceed 0x3FFF, or
    // the second marker would no longer lie after the first.
    const std::uint64_t second_marker = code_offset + sc.length + marker_lead - code_end_tail;
    const std::vector<std::string> argv = {
        mkimage_path, dir + "/firmware.img", "--size", std::to_string(image_size), "--marker",
        std::to_string(first_marker), "--marker", std::to_string(second_marker), "--product", product,
    };
    if (run_program(argv, "/dev/null", {}) != 0)
        return -1;
    std::string config;
    append(config, "product=%s\nflash_size=0x%" PRIx64 "\n", product, flash_size);
    // Starts from the zero-latency settings and adds a line, so that the two configurations differ
    // in the latency and in nothing else.
    std::string slow = config;
    append(slow, "latency_us=%u\n", static_cast<unsigned>(latency_us));
    if (!write_text(dir + "/device.conf", config) || !write_text(dir + "/latency.conf", slow)) {
        std::fprintf(stderr, "bench: cannot write the device configuration in %s\n", dir.c_str());
        return -1;
    }
    return 0;
}

// reps floor and updater runs in pairs, back to back and in alternating
// order, so that both meet the machine in the same state: on a shared machine
// the speed of a whole spell drifts by far more than the difference measured.
// The pair with the median ratio, of CPU time or of wall time, stands for the
// size; peak memory is the highest of all updater runs.
[[nodiscard]] int run_pairs(const std::string& dir, std::uint64_t length, const char* config, int reps, bool by_wall,
                            run_figures& floor_kept, run_figures& updater_kept)
{
    // Needs reps of at least 1: with none there would be no median to pick. Every run is kept
    // until the end, because the median is known only then.
    std::vector<run_figures> floors(static_cast<std::size_t>(reps));
    std::vector<run_figures> updaters(static_cast<std::size_t>(reps));
    std::vector<std::pair<double, std::size_t>> ratios;
    std::uint64_t hwm = 0;
    for (std::size_t r = 0; r < floors.size(); ++r) {
        run_figures& floor = floors[r];
        run_figures& updater = updaters[r];
        // Even rounds run the floor first and odd rounds the updater, so with 9 pairs the floor
        // leads in 5 and the updater in 4.
        const bool floor_first = r % 2 == 0;
        // Short-circuiting gives the order of the runs as well as the error check: exactly one of
        // the two floor calls is made per round, and the first failure ends the whole series.
        if ((floor_first && run_child("floor", dir, length, config, floor) != 0) ||
            run_child("updater", dir, length, config, updater) != 0 ||
            (!floor_first && run_child("floor", dir, length, config, floor) != 0) || floor.exit_status != 0 ||
            check_updater_run(updater, length, dir) != 0)
            return -1;
        hwm = std::max(hwm, updater.hwm_kib);
        // Wall time is used for the latency runs because a sleeping process uses next to no CPU
        // time, so the latency would hardly show in CPU time.
        const std::uint64_t upd = by_wall ? updater.wall_ns : updater.cpu_ns;
        const std::uint64_t flo = by_wall ? floor.wall_ns : floor.cpu_ns;
        // The divisor is at least 1, which avoids a division by zero. The round's number goes
        // along so that the pair can be found again after sorting.
        ratios.emplace_back(static_cast<double>(upd) / static_cast<double>(std::max<std::uint64_t>(flo, 1)), r);
    }
    std::sort(ratios.begin(), ratios.end());
    // Of 9 sorted ratios this is index 4, the true middle; of an even number it is the upper of
    // the two middle ones, such as index 5 of 10.
    const std::size_t median = ratios[ratios.size() / 2].second;
    floor_kept = floors[median];
    updater_kept = updaters[median];
    // Replaces the kept run's own peak, so this one field may come from another round than the
    // rest of updater_kept.
    updater_kept.hwm_kib = hwm;
    return 0;
}

// Timed pairs first, then a single counted run in the same folder. One is enough, since counts do
// not vary with the machine's speed as times do, and it is checked for success like the timed
// ones.
[[nodiscard]] int measure_size(const size_case& sc, int reps, size_figures& out)
{
    std::string dir;
    out.sc = sc;
    if (make_case_dir(sc, dir, out.image_size) != 0)
        return -1;
    if (run_pairs(dir, sc.length, "device.conf", reps, false, out.floor, out.updater) != 0)
        return -1;
    if (run_child("counted", dir, sc.length, "device.conf", out.counted) != 0 ||
        check_updater_run(out.counted, sc.length, dir) != 0)
        return -1;
    return 0;
}

struct latency_figures {
    size_figures base;   // the same region at zero latency
    run_figures updater; // at latency_us per request
    run_figures floor;
};

// One pair at zero latency supplies the host cost for the projection and the request counts. The
// slowed runs then reuse the folder that measure_size has just made, so this order matters.
[[nodiscard]] int measure_latency(int reps, latency_figures& out)
{
    if (measure_size(latency_case, 1, out.base) != 0)
        return -1;
    const std::string dir = work + "/region-" + std::to_string(latency_case.length);
    // by_wall is true: the median is taken over wall times here.
    return run_pairs(dir, latency_case.length, "latency.conf", reps, true, out.floor, out.updater);
}

// ---- report

[[nodiscard]] double ms(std::uint64_t ns)
{
    return static_cast<double>(ns) / 1e6;
}

[[nodiscard]] double per_request_ns(std::uint64_t ns, std::uint64_t requests)
{
    return requests == 0 ? 0.0 : static_cast<double>(ns) / static_cast<double>(requests);
}

// Minutes are added from 120 s on: 1065.5 s becomes a whole number of seconds with "(17.8 min)"
// after it, while 4.17 s gives "4.2 s".
[[nodiscard]] std::string duration_text(double seconds)
{
    std::string out;
    if (seconds >= 120.0)
        append(out, "%.0f s (%.1f min)", seconds, seconds / 60.0);
    else
        append(out, "%.1f s", seconds);
    return out;
}

[[nodiscard]] const char* verdict(bool met)
{
    return met ? "met" : "**not met**";
}

// Of the kept pair, per request.
[[nodiscard]] double updater_per_request(const size_figures& s)
{
    // The updater run itself has no request count, as counting is off there, so the divisor comes
    // from the counted run of the same region.
    return per_request_ns(s.updater.cpu_ns, s.counted.requests);
}

[[nodiscard]] double floor_per_request(const size_figures& s)
{
    return per_request_ns(s.floor.cpu_ns, s.floor.requests);
}

// The number of segments must match too. A missing or extra search fails the check even when no
// byte was reread.
[[nodiscard]] bool reads_once(const run_figures& counted)
{
    if (counted.segments.size() != segment_names.size())
        return false;
    return std::all_of(counted.segments.begin(), counted.segments.end(),
                       [](const image_segment& s) { return s.reread == 0; });
}

[[nodiscard]] bool counts_match(const size_figures& s)
{
    const std::uint64_t length = s.sc.length;
    // The floor is checked by its total only. It has to send as many requests as the updater, or
    // the two costs per request could not be compared.
    if (s.counted.requests != expected_total(length) || s.floor.requests != expected_total(length))
        return false;
    // The kinds are compared one by one, since a surplus in one command could hide a shortfall in
    // another behind a correct total.
    for (std::size_t i = 0; i < command_kinds.size(); ++i)
        if (s.counted.kinds[i] != expected_requests(command_kinds[i].request, command_kinds[i].selector, length))
            return false;
    return true;
}

// Phases of a run, bounded by the image's opening and repositionings in the
// updater and by the matching points of the floor.
// The passes read the region's copy, not the file: from the copy on, the
// phases have no mark of their own.
constexpr std::array<const char*, 6> phase_names = {
    "start, binding, identity, image choice",
    "product-string search",
    "time-stamp search",
    "first marker search",
    "second marker search",
    "region copy, echo test, update init, erase, programming, verification, closing, key wait",
};

// CPU ns per phase; all zero when the marks are not as expected.
[[nodiscard]] std::array<std::uint64_t, phase_names.size()> phases_of(const run_figures& run, bool floor)
{
    std::array<std::uint64_t, phase_names.size()> out {};
    // Holds the five boundaries between the six phases: boundary i ends phase i and starts phase i
    // + 1.
    std::vector<std::uint64_t> bounds;
    // The floor has no searches, so its first mark serves as all five boundaries. The four search
    // phases come out as 0 and everything after that mark falls into the last phase.
    if (floor && run.marks.size() == 3)
        bounds = {run.marks[0], run.marks[0], run.marks[0], run.marks[0], run.marks[0]};
    else if (!floor && run.marks.size() == segment_names.size())
        bounds = run.marks;
    else
        return out;
    std::uint64_t previous = 0;
    // Marks at 2, 3, 5, 6 and 8 ms in a run of 20 ms give phases of 2, 1, 2, 1 and 2 ms, and the
    // line after the loop gives the last phase the remaining 12 ms. The phases thus add up to
    // cpu_ns.
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        out[i] = bounds[i] - previous;
        previous = bounds[i];
    }
    out.back() = run.cpu_ns - previous;
    return out;
}

void machine_section(std::string& out, const std::string& command, int reps)
{
    const std::time_t now = std::time(nullptr);
    std::array<char, 64> date {};
    std::tm utc {};
    (void)gmtime_r(&now, &utc);
    (void)std::strftime(date.data(), date.size(), "%Y-%m-%d %H:%M UTC", &utc);
    utsname system {};
    (void)uname(&system);
    // /proc/meminfo gives units of 1024 bytes, so dividing by 1024 twice yields GiB. An unreadable
    // file prints as 0.0.
    const std::uint64_t mem_kib = std::strtoull(proc_field("/proc/meminfo", "MemTotal").c_str(), nullptr, 10);

    append(out, "- Date: %s\n", date.data());
    append(out, "- Command: `%s` (Release build; per size %d pairs of an updater and a floor run, back to back; "
                "the pair with the median CPU ratio is shown)\n",
           command.c_str(), reps);
    append(out, "- Machine: %ld CPUs (nproc), %s, %.1f GiB memory, %s %s\n", sysconf(_SC_NPROCESSORS_ONLN),
           proc_field("/proc/cpuinfo", "model name").c_str(), static_cast<double>(mem_kib) / (1024.0 * 1024.0),
           system.sysname, system.release);
    append(out, "- Compiler: g++ %s\n\n", __VERSION__);
}

// Appends the targets; true when all are met.
[[nodiscard]] bool targets_section(std::string& out, const std::vector<size_figures>& sizes,
                                   const latency_figures& lat)
{
    append(out, "## Targets\n\n| target | figures | result |\n|---|---|---|\n");

    // The latency region takes part in this target only; the others are judged on the three sizes.
    // Its length is the one that is no multiple of a chunk or page.
    bool counts = counts_match(lat.base);
    std::string figures;
    for (const size_figures& s : sizes) {
        // counts_match stands on the left so that it is evaluated for every size, even after one
        // has failed. No verdict is lost either way, as a false result stays false.
        counts = counts_match(s) && counts;
        append(figures, "%s: %" PRIu64 " = %" PRIu64 "; ", s.sc.label, s.counted.requests,
               expected_total(s.sc.length));
    }
    append(figures, "%s: %" PRIu64 " = %" PRIu64, lat.base.sc.label, lat.base.counted.requests,
           expected_total(lat.base.sc.length));
    append(out, "| requests counted = formula, in total and by command | %s | %s |\n", figures.c_str(),
           verdict(counts));

    bool ratio_ok = true;
    bool overhead_ok = true;
    std::string ratios;
    std::string overheads;
    for (const size_figures& s : sizes) {
        const double upd = updater_per_request(s);
        const double flo = floor_per_request(s);
        // A floor cost of 0 means there is no usable measurement: the ratio is shown as 0.00 but
        // the target counts as not met. A ratio of exactly 1.5 still passes.
        const double ratio = flo > 0 ? upd / flo : 0.0;
        ratio_ok = ratio_ok && flo > 0 && ratio <= ratio_max;
        // The overhead may come out negative when the updater measured faster than the floor; that
        // passes.
        overhead_ok = overhead_ok && upd - flo < overhead_max_ns;
        append(ratios, "%s%s: %.2f", ratios.empty() ? "" : "; ", s.sc.label, ratio);
        append(overheads, "%s%s: %.1f ns", overheads.empty() ? "" : "; ", s.sc.label, upd - flo);
    }
    append(out, "| updater CPU/request ≤ %.1f × the floor's, every size | %s | %s |\n", ratio_max, ratios.c_str(),
           verdict(ratio_ok));
    append(out, "| updater's overhead over the floor < %.2f µs/request, every size | %s | %s |\n",
           overhead_max_ns / 1000.0, overheads.c_str(), verdict(overhead_ok));

    const size_figures& small = sizes.front();
    const size_figures& large = sizes.back();
    // The figures are unsigned, so a large run that peaked below the small one has to be set to 0
    // growth instead of wrapping round to a huge number.
    const std::uint64_t growth =
        large.updater.hwm_kib > small.updater.hwm_kib ? large.updater.hwm_kib - small.updater.hwm_kib : 0;
    // The passes send the region from one copy in memory: that much more,
    // and no more than 1 MiB besides.
    const std::uint64_t copy_growth_kib = (large.sc.length - small.sc.length) / 1024;
    const bool memory_ok = growth <= copy_growth_kib + memory_growth_max_kib;
    append(out, "| peak memory of the %s run within its region's copy + 1 MiB of the %s run | %" PRIu64
                " KiB vs %" PRIu64 " KiB: +%" PRIu64 " KiB (copy %" PRIu64 " KiB) | %s |\n",
           large.sc.label, small.sc.label, large.updater.hwm_kib, small.updater.hwm_kib, growth, copy_growth_kib,
           verdict(memory_ok));

    bool reads_ok = true;
    std::string reads;
    for (const size_figures& s : sizes) {
        // The sum is for display; the verdict comes from reads_once. A row can therefore show 0
        // bytes reread and still fail because of its number of segments.
        std::uint64_t reread = 0;
        for (const image_segment& seg : s.counted.segments)
            reread += seg.reread;
        reads_ok = reads_once(s.counted) && reads_ok;
        append(reads, "%s%s: %zu segments, %" PRIu64 " bytes reread", reads.empty() ? "" : "; ", s.sc.label,
               s.counted.segments.size(), reread);
    }
    append(out, "| every image byte read at most once per search and per pass | %s | %s |\n\n", reads.c_str(),
           verdict(reads_ok));
    // The return value goes only into the closing message in parent_main; the report carries the
    // verdict of each target separately.
    return counts && ratio_ok && overhead_ok && memory_ok && reads_ok;
}

void main_table(std::string& out, const std::vector<size_figures>& sizes)
{
    append(out, "## Requests and host cost (zero latency, log off)\n\n");
    append(out, "| region | L (bytes) | requests | formula | wall ms | CPU ms | CPU/request ns | floor CPU ms | "
                "floor CPU/request ns | ratio | overhead/request ns | peak RSS KiB |\n");
    append(out, "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    // Requests come from the counted run, wall and CPU time from the kept pair, and peak memory is
    // the highest over all pairs, so one row draws on several runs.
    for (const size_figures& s : sizes) {
        const double upd = updater_per_request(s);
        const double flo = floor_per_request(s);
        append(out,
               "| %s | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %.2f | %.2f | %.1f | %.2f | %.1f | %.2f | %.1f | "
               "%" PRIu64 " |\n",
               s.sc.label, s.sc.length, s.counted.requests, expected_total(s.sc.length), ms(s.updater.wall_ns),
               ms(s.updater.cpu_ns), upd, ms(s.floor.cpu_ns), flo, flo > 0 ? upd / flo : 0.0, upd - flo,
               s.updater.hwm_kib);
    }
    // The flash size in this text is written out and does not follow flash_size; change both
    // together. The power-on range spans the kept updater runs, one per size, and needs at least
    // one size to exist.
    append(out, "\nratio = updater CPU per request / floor CPU per request; overhead = their difference. Peak RSS "
                "includes the simulator's 32 MiB flash. The simulator's power-on before each timed run cost %.1f to "
                "%.1f ms of CPU (not in the figures).\n\n",
           ms(std::min_element(sizes.begin(), sizes.end(),
                               [](const size_figures& a, const size_figures& b) {
                                   return a.updater.setup_ns < b.updater.setup_ns;
                               })->updater.setup_ns),
           ms(std::max_element(sizes.begin(), sizes.end(), [](const size_figures& a, const size_figures& b) {
                  return a.updater.setup_ns < b.updater.setup_ns;
              })->updater.setup_ns));
}

// Rows are phases and columns are sizes, while phases_of yields all phases of one run. They are
// therefore collected per size first and printed crosswise after.
void phases_table(std::string& out, const std::vector<size_figures>& sizes)
{
    append(out, "## Where the CPU time goes (the kept runs)\n\n| phase |");
    for (const size_figures& s : sizes)
        append(out, " %s updater ms | floor ms |", s.sc.label);
    append(out, "\n|---|");
    for (std::size_t i = 0; i < sizes.size(); ++i)
        append(out, "--:|--:|");
    append(out, "\n");
    std::vector<std::array<std::uint64_t, phase_names.size()>> upd;
    std::vector<std::array<std::uint64_t, phase_names.size()>> flo;
    for (const size_figures& s : sizes) {
        upd.push_back(phases_of(s.updater, false));
        flo.push_back(phases_of(s.floor, true));
    }
    for (std::size_t p = 0; p < phase_names.size(); ++p) {
        append(out, "| %s |", phase_names[p]);
        for (std::size_t i = 0; i < sizes.size(); ++i)
            append(out, " %.2f | %.2f |", ms(upd[i][p]), ms(flo[i][p]));
        append(out, "\n");
    }
    append(out, "\nUpdater phases run from the image's opening and each `fseek` on it; the floor's from the same "
                "points of its request sequence (it has no searches).\n\n");
}

void projection_table(std::string& out, const std::vector<size_figures>& sizes)
{
    append(out, "## Projected time of a real update\n\n");
    append(out, "Device time (requests × time per request) plus the updater's own wall time at zero latency.\n\n");
    append(out, "| region | requests | full speed, 1 ms/request | high speed, 0.125 ms/request |\n|---|--:|--:|--:|\n");
    for (const size_figures& s : sizes) {
        // The updater's wall time at zero latency is added in full, assuming that host work and
        // device time do not overlap.
        const double host = static_cast<double>(s.updater.wall_ns) / 1e9;
        const auto n = static_cast<double>(s.counted.requests);
        // For 16 MiB there are 1065484 requests: about 1065 s at full speed and 133 s at high
        // speed before the host time is added.
        append(out, "| %s | %" PRIu64 " | %s | %s |\n", s.sc.label, s.counted.requests,
               duration_text(n * full_speed_ms / 1e3 + host).c_str(),
               duration_text(n * high_speed_ms / 1e3 + host).c_str());
    }
    append(out, "\n");
}

// Sets the projection, made as in projection_table, against a measured run. With 15957 requests at
// 125 µs the device part is 1.995 s; the host part comes from the single zero-latency pair in
// lat.base.
void latency_table(std::string& out, const latency_figures& lat)
{
    const double n = static_cast<double>(lat.base.counted.requests);
    const double host = static_cast<double>(lat.base.updater.wall_ns) / 1e9;
    const double projected = n * latency_us / 1e6 + host;
    const double upd = static_cast<double>(lat.updater.wall_ns) / 1e9;
    const double flo = static_cast<double>(lat.floor.wall_ns) / 1e9;
    append(out, "## Check of the projection: `latency_us=%u`\n\n", static_cast<unsigned>(latency_us));
    append(out, "Region L = %" PRIu64 " bytes (not a whole number of chunks or pages): %" PRIu64
                " requests counted, %" PRIu64 " by the formula. Of %d pairs of runs, the one with the median "
                "wall-time ratio.\n\n",
           latency_case.length, lat.base.counted.requests, expected_total(latency_case.length), latency_reps);
    append(out, "| run | wall s | per request µs |\n|---|--:|--:|\n");
    append(out, "| projected: requests × %u µs + updater at zero latency (%.1f ms) | %.3f | %.2f |\n",
           static_cast<unsigned>(latency_us), host * 1e3, projected, projected / n * 1e6);
    append(out, "| updater, measured | %.3f | %.2f |\n", upd, upd / n * 1e6);
    append(out, "| floor, measured | %.3f | %.2f |\n\n", flo, flo / n * 1e6);
    // Dividing the floor's wall time by the same number of requests shows what the simulator's
    // sleep really takes, so that only the updater's distance from the floor is put down to the
    // updater.
    append(out, "Measured / projected: %.3f. The floor, which has no host cost of its own to speak of, takes %.2f µs "
                "per request: the excess over %u µs is the simulator's sleep and wake-up, not the updater "
                "(updater - floor: %.2f µs per request).\n\n",
           upd / projected, flo / n * 1e6, static_cast<unsigned>(latency_us), (upd - flo) / n * 1e6);
}

void reads_table(std::string& out, const std::vector<size_figures>& sizes)
{
    append(out, "## Reads of the image file (counted run)\n\n");
    append(out, "| region | image bytes | segment | bytes read | reread | read() calls | offsets read |\n"
                "|---|--:|---|--:|--:|--:|---|\n");
    for (const size_figures& s : sizes) {
        const std::vector<image_segment>& segs = s.counted.segments;
        for (std::size_t i = 0; i < segs.size(); ++i) {
            // More segments than known searches still get their rows, with this placeholder as a
            // name, so that the reason for a failed read target can be seen here.
            const char* name = i < segment_names.size() ? segment_names[i] : "(unexpected segment)";
            append(out, "| %s | %" PRIu64 " | %s | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | 0x%" PRIx64
                        "-0x%" PRIx64 " |\n",
                   s.sc.label, s.image_size, name, segs[i].bytes, segs[i].reread, segs[i].reads, segs[i].first,
                   segs[i].end);
        }
    }
    append(out, "\n");
}

// Shows command by command what counts_match checks for the updater, with the latency region as
// the last column.
void kinds_table(std::string& out, const std::vector<size_figures>& sizes, const latency_figures& lat)
{
    // Pointers into the caller's vector and into lat, which hold because neither changes during
    // the call.
    std::vector<const size_figures*> all;
    for (const size_figures& s : sizes)
        all.push_back(&s);
    all.push_back(&lat.base);
    append(out, "## Requests by command: counted / formula\n\n| command (request/selector) |");
    for (const size_figures* s : all)
        append(out, " %s |", s->sc.label);
    append(out, "\n|---|");
    for (std::size_t i = 0; i < all.size(); ++i)
        append(out, "--:|");
    append(out, "\n");
    for (std::size_t k = 0; k < command_kinds.size(); ++k) {
        const command_kind& kind = command_kinds[k];
        append(out, "| %s (%u/%u) |", kind.name, static_cast<unsigned>(kind.request),
               static_cast<unsigned>(kind.selector));
        for (const size_figures* s : all)
            append(out, " %" PRIu64 " / %" PRIu64 " |", s->counted.kinds[k],
                   expected_requests(kind.request, kind.selector, s->sc.length));
        append(out, "\n");
    }
    append(out, "\n");
}

// Mostly fixed prose. The marker offsets and the flash_size setting come from the constants, but
// the sizes in words, the number of entry points and the formulas are written out and must be
// edited by hand when the code changes.
void method_section(std::string& out)
{
    append(out, "## Method\n\n");
    append(out, "Each size is an image made by `tools/mkimage` with its first marker at 0x%" PRIx64
                " (region start 0x%" PRIx64 ") and its second marker at 0x%" PRIx64
                " + L - %" PRIu64 ", so that the region length L = (second marker - first marker) + %" PRIu64
                " is exactly the size named. The image holds whole pages past the region, so every chunk the passes "
                "read is a full 64 bytes. ",
           code_offset + marker_lead, code_offset, code_offset + marker_lead, code_end_tail, code_end_tail);
    append(out, "The simulator runs with `flash_size=0x%" PRIx64 "`, `latency_us=0` and no `log`.\n\n", flash_size);
    append(out, "Every figure comes from a fresh child process:\n\n");
    append(out, "- **updater**: `uacflash_run()`, the whole run from the build stamp to the key-press wait (standard "
                "input is /dev/null, standard output a file), loading the simulator's shared library by name as the "
                "program does. Nothing is counted in this run: it is the updater as built for users.\n");
    append(out, "- **floor**: a bare loop that loads the same library, looks up the twelve entry points and sends the "
                "same requests in the same order with the same lengths and addresses straight to the simulator, "
                "with no image, no comparison and no console: what the driver alone costs.\n");
    append(out, "- **counted**: the updater once more, for the counts. The benchmark's link wraps `dlsym`, so the "
                "two control-request entry points the updater gets are stand-ins that count each call by request "
                "code and selector and forward it; and it wraps `fdopen`, giving the updater a stream (fopencookie) "
                "whose reads go to the same descriptor through the same stdio buffering, with a buffer of the "
                "descriptor's block size as a plain stream has, and are recorded with their file offsets. Each "
                "`fseek` of the updater on the stream starts a segment; a segment's *reread* is the bytes it read "
                "that it had read before.\n\n");
    append(out, "Before the timed run each child powers the simulator on by loading its library, calling "
                "`TUSBAUDIO_GetDeviceCount`, then opening device 0, reading its product string and closing it: the "
                "simulator then reads its configuration and allocates and erases its 32 MiB flash, a fixed cost of its own (tens of milliseconds of page faults, varying from run to "
                "run) that would otherwise swamp the small sizes. The updater's `dlopen` by name then finds that "
                "library already loaded (checked). CPU time is `CLOCK_PROCESS_CPUTIME_ID` around the whole run, "
                "wall time `CLOCK_MONOTONIC`; peak memory is the child's `VmHWM` after the run. The child sets its "
                "timer slack to 1 ns, so that the simulator's sleep in the latency run lasts about what it is "
                "asked. Every updater run must exit with 0 and print the region offsets intended.\n\n");
    // For 64 KiB this gives C = 1024, P = 16 and E = 1 + 2 = 3.
    append(out, "Requests for a region of L bytes (C = ⌈L/64⌉ chunks, P = ⌈L/4096⌉ pages, E = ⌈L/65536⌉ + 2 erase "
                "blocks):\n\n");
    append(out, "| commands | requests |\n|---|---|\n");
    append(out, "| product string, time stamp | 2 |\n");
    append(out, "| echo write + echo read per chunk | 2C |\n");
    append(out, "| update init + status read | 2 |\n");
    append(out, "| set address + erase per block | 2E |\n");
    append(out, "| write buffer per chunk, padded to the last page's end | 64P |\n");
    append(out, "| set address + program page per page | 2P |\n");
    append(out, "| two status reads after the last commit | 2 |\n");
    append(out, "| set address + load page per page | 2P |\n");
    append(out, "| read buffer per chunk | C |\n");
    append(out, "| update exit, finalize | 2 |\n");
    // The sum of the rows above: 2C + C chunk requests, 64P + 2P + 2P page requests, 2E for
    // erasing and four rows of 2. For 64 KiB that is 3072 + 1088 + 6 + 8 = 4174.
    append(out, "| **total** | **3C + 68P + 2E + 8** |\n\n");
}

// The defaults apply when an option is not given. An empty out means the report goes to standard
// output only, and command is merely quoted in the report.
struct parent_options {
    std::string out;
    std::string command = "uacflash_bench";
    // Pairs per region size. The latency check has its own fixed number, latency_reps, and is not
    // affected by --reps.
    int reps = 9;
    bool keep = false;
};

[[nodiscard]] int parse_options(int argc, char** argv, parent_options& opt)
{
    for (int i = 1; i < argc; ++i) {
        // An option that takes a value matches only if another argument follows. As the last word
        // it falls through to the error branch, like any unknown argument, and main prints the
        // usage.
        const std::string_view arg = argv[i];
        if (arg == "--keep") {
            opt.keep = true;
        } else if (i + 1 < argc && arg == "--out") {
            opt.out = argv[++i];
        } else if (i + 1 < argc && arg == "--command") {
            opt.command = argv[++i];
        } else if (i + 1 < argc && arg == "--reps") {
            // atoi gives 0 for text that is not a number, which the range check rejects. The lower
            // limit also protects run_pairs, which needs at least one pair.
            opt.reps = std::atoi(argv[++i]);
            if (opt.reps < 1 || opt.reps > 100)
                return -1;
        } else {
            return -1;
        }
    }
    return 0;
}

[[nodiscard]] int parent_main(const parent_options& opt)
{
    self = self_path();
    // mkdtemp writes the chosen name over the six X's, so the template has to be in a writable
    // array, which afterwards holds the folder's path.
    std::array<char, 64> pattern {};
    std::snprintf(pattern.data(), pattern.size(), "/tmp/uacflash-bench-XXXXXX");
    if (self.empty() || mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "bench: cannot find itself or make a work folder\n");
        return 1;
    }
    work = pattern.data();

    std::vector<size_figures> sizes(size_cases.size());
    latency_figures lat {};
    int rc = 0;
    // The first failure ends the measurements: rc stops this loop and skips the latency runs, and
    // no partial report is printed.
    for (std::size_t i = 0; i < size_cases.size() && rc == 0; ++i) {
        std::fprintf(stderr, "bench: region %s ...\n", size_cases[i].label);
        rc = measure_size(size_cases[i], opt.reps, sizes[i]);
    }
    if (rc == 0) {
        std::fprintf(stderr, "bench: latency %u us, region %s ...\n", static_cast<unsigned>(latency_us),
                     latency_case.label);
        rc = measure_latency(latency_reps, lat);
    }
    // By now all figures are in memory, so the folder can go before the report is written. This
    // also happens after a failure, so a .console file named in a message remains only with
    // --keep. A failed removal is ignored.
    if (!opt.keep) {
        std::error_code error;
        std::filesystem::remove_all(work, error);
    } else {
        std::fprintf(stderr, "bench: work folder kept: %s\n", work.c_str());
    }
    if (rc != 0)
        return 1;

    std::string report = "# Benchmark: whole updates against the simulated driver\n\n";
    machine_section(report, opt.command, opt.reps);
    // The targets are built in a string of their own because the call also yields the overall
    // verdict.
    std::string targets;
    const bool met = targets_section(targets, sizes, lat);
    report += targets;
    main_table(report, sizes);
    phases_table(report, sizes);
    projection_table(report, sizes);
    latency_table(report, lat);
    reads_table(report, sizes);
    kinds_table(report, sizes, lat);
    method_section(report);

    // The report goes to standard output even when --out is given, so a file that cannot be
    // written does not lose it. Progress and errors use standard error and stay out of it.
    std::fputs(report.c_str(), stdout);
    if (!opt.out.empty() && !write_text(opt.out, report)) {
        std::fprintf(stderr, "bench: cannot write %s\n", opt.out.c_str());
        return 1;
    }
    // A missed target changes this message but not the exit code, which stays 0; a script has to
    // read the message or the report.
    std::fprintf(stderr, "bench: targets %s\n", met ? "all met" : "NOT all met");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Tested before the normal options because --child is not one of them: parse_options would
    // reject it. The arguments are the ones run_child passes: mode, folder and region length.
    if (argc == 5 && std::string_view(argv[1]) == "--child")
        return child_main(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
    parent_options opt;
    if (parse_options(argc, argv, opt) != 0) {
        std::fputs("usage: uacflash_bench [--out FILE] [--reps N] [--command TEXT] [--keep]\n", stderr);
        return 2;
    }
    return parent_main(opt);
}
