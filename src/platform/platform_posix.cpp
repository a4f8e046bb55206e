// POSIX realisation of the platform layer, for the Linux build.
#include "platform/platform.h"
#include "platform/utf8.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Debugger texts are short; longer ones are cut, never overrun.
constexpr std::size_t debug_text_max = 4096;

void write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::atomic<int> interrupts {0};
static_assert(std::atomic<int>::is_always_lock_free, "counted in a signal handler");
// Written by the handler, so that a wait for a key also sees an interrupt
// that came just before it began.
std::array<int, 2> interrupt_pipe = {-1, -1};

void on_interrupt(int)
{
    const int saved = errno;
    interrupts.fetch_add(1);
    if (interrupt_pipe[1] >= 0)
        (void)!write(interrupt_pipe[1], "!", 1);
    errno = saved;
}

// An empty element, "." or a relative folder in LD_LIBRARY_PATH names the
// current folder, where images are downloaded to.
[[nodiscard]] bool library_path_is_safe(const char* path)
{
    if (path == nullptr)
        return true;
    const char* element = path;
    for (;;) {
        if (*element != '/')
            return false;
        element = std::strchr(element, ':');
        if (element == nullptr)
            return true;
        ++element;
    }
}

thread_local std::string open_error;

[[nodiscard]] std::string loader_error()
{
    const char* text = dlerror();
    return text != nullptr ? text : "the dynamic linker gave no reason";
}

// The ordinary search, from a current folder that no longer exists: every
// relative element of LD_LIBRARY_PATH then names nothing, while absolute
// ones, the cache and the system folders are searched as always.
[[nodiscard]] void* load_outside_current_folder(const std::string& file, std::string& reason)
{
    const int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::array<char, 32> empty {};
    std::memcpy(empty.data(), "/tmp/uacflash-XXXXXX", 21);
    if (here < 0 || mkdtemp(empty.data()) == nullptr) {
        reason = file + ": not searched: LD_LIBRARY_PATH names the current folder, and no empty folder to search "
                        "from could be made (" + std::strerror(errno) + ")";
        if (here >= 0)
            close(here);
        return nullptr;
    }
    void* library = nullptr;
    if (chdir(empty.data()) == 0 && rmdir(empty.data()) == 0) {
        library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            reason = loader_error();
    } else {
        reason = file + ": cannot search from an empty folder: " + std::strerror(errno);
        (void)rmdir(empty.data());
    }
    const bool back = fchdir(here) == 0;
    close(here);
    if (!back) {
        // Without the way back the run cannot find its image: fail the load.
        reason = file + ": cannot return to the current folder: " + std::strerror(errno);
        if (library != nullptr)
            (void)dlclose(library);
        return nullptr;
    }
    return library;
}

} // namespace

void* platform_library_load(const char* stem, std::string& reason)
{
    // Ordinary dynamic-linker search (LD_LIBRARY_PATH, the cache, the
    // system), but never in the current folder or one relative to it.
    const std::string file = std::string("lib") + stem + ".so";
    if (!library_path_is_safe(std::getenv("LD_LIBRARY_PATH")))
        return load_outside_current_folder(file, reason);
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        reason = loader_error();
    return library;
}

void* platform_library_symbol(void* library, const char* name)
{
    return dlsym(library, name);
}

void platform_library_free(void* library)
{
    (void)dlclose(library);
}

void platform_debug_output(const wide_char* text)
{
    const std::string out = utf8_from_utf16(text, debug_text_max);
    write_all(STDERR_FILENO, out.data(), out.size());
}

void* platform_find_first(platform_dir_entry& entry)
{
    DIR* dir = opendir(".");
    if (dir == nullptr)
        return nullptr;
    if (platform_find_next(dir, entry) == 0) {
        closedir(dir);
        return nullptr;
    }
    return dir;
}

int platform_find_next(void* find, platform_dir_entry& entry)
{
    const dirent* d = readdir(static_cast<DIR*>(find));
    if (d == nullptr)
        return 0;
    const std::size_t n = strnlen(d->d_name, sizeof entry.name - 1);
    std::memcpy(entry.name, d->d_name, n);
    entry.name[n] = '\0';
    return 1;
}

void platform_find_close(void* find)
{
    closedir(static_cast<DIR*>(find));
}

std::size_t platform_name_length(const native_char* name)
{
    return std::strlen(name);
}

bool platform_driver_record_readable()
{
    return true;
}

std::FILE* platform_open_read(const native_char* name)
{
    // Opening a directory as a stream fails on Windows; make it fail here too.
    // Anything else that is not a plain file (a FIFO would block the open
    // forever) is refused the same way, before it is read.
    const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        open_error = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        open_error = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
        close(fd);
        return nullptr;
    }
    std::FILE* fp = fdopen(fd, "rb");
    if (fp == nullptr) {
        open_error = std::strerror(errno);
        close(fd);
    }
    return fp;
}

std::string platform_open_error()
{
    return open_error;
}

std::int64_t platform_file_size(std::FILE* fp)
{
    struct stat st {};
    if (fstat(fileno(fp), &st) != 0)
        return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool platform_file_stamp_of(std::FILE* fp, platform_file_stamp& stamp)
{
    struct stat st {};
    if (fstat(fileno(fp), &st) != 0)
        return false;
    stamp.size = static_cast<std::int64_t>(st.st_size);
    stamp.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

unsigned platform_standard_streams_fill()
{
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        closed |= 1u << fd;
        // The lowest free descriptor is this one.
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            (void)!dup2(null, fd);
            close(null);
        }
    }
    return closed;
}

namespace {

constexpr const char lock_folder[] = "/run/lock";

[[nodiscard]] std::string read_small(const std::string& path)
{
    std::string text;
    if (const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        std::array<char, 256> buffer {};
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        close(fd);
        if (n > 0)
            text.assign(buffer.data(), static_cast<std::size_t>(n));
    }
    return text;
}

// The process that holds the lock on the file behind fd, as the kernel
// lists it in /proc/locks (whatever the file says, which anyone may
// write), with the name and the command the kernel gives it:
// "process 1234 (uactool list)". Empty when the kernel names none.
[[nodiscard]] std::string lock_holder(int fd, bool& only_reads)
{
    only_reads = false;
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return {};
    char device[32];
    (void)std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                        static_cast<unsigned long long>(st.st_ino));
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr)
        return {};
    long pid = 0;
    std::array<char, 256> line {};
    while (pid == 0 && std::fgets(line.data(), static_cast<int>(line.size()), locks) != nullptr) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line begins "1: ->".
        char kind[16] {}, mode[16] {}, access[16] {}, where[48] {};
        long holder = 0;
        if (std::strstr(line.data(), "->") == nullptr &&
            std::sscanf(line.data(), "%*[^:]: %15s %15s %15s %ld %47s", kind, mode, access, &holder, where) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && std::strcmp(where, device) == 0)
            pid = holder;
    }
    std::fclose(locks);
    if (pid <= 0)
        return {};
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string name = read_small(proc + "/comm");
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    // The command word after the program: uactool's list only reads.
    const std::string cmdline = read_small(proc + "/cmdline");
    const std::size_t first_end = cmdline.find('\0');
    std::string command;
    if (first_end != std::string::npos && first_end + 1 < cmdline.size())
        command = cmdline.substr(first_end + 1, cmdline.find('\0', first_end + 1) - first_end - 1);
    only_reads = command == "list";
    std::string holder = "process " + std::to_string(pid);
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    if (!name.empty())
        holder += " (" + name + (only_reads ? " list" : "") + ")";
    return holder;
}

// Opens the lock file that is there, read-write or else read-only (flock
// works on either), and makes it only when none is: never a file another
// user planted with O_CREAT's leave. -1 with errno when it cannot.
[[nodiscard]] int open_lock_file(const std::string& path)
{
    constexpr int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | flags);
        if (fd < 0 && errno == EACCES)
            fd = open(path.c_str(), O_RDONLY | flags);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, 0666);
        if (fd >= 0) {
            // Every user's runs share it, whatever their umask.
            (void)!fchmod(fd, 0666);
            return fd;
        }
        if (errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

lock_result platform_device_lock_take(const std::string& name, platform_device_lock& lock,
                                      std::string& holder_or_reason)
{
    const std::string path = std::string(lock_folder) + "/" + name + ".lock";
    // A free lock file may be removed (platform_device_locks_sweep), so that
    // files of units long gone do not pile up. A file locked after it was
    // removed locks nothing: taken again, at the path as it is now.
    for (int attempt = 0;; ++attempt) {
        const int fd = open_lock_file(path);
        if (fd < 0) {
            const int error = errno;
            holder_or_reason = path + ": " + (error == ELOOP ? std::string("a symbolic link, not a lock file")
                                                             : std::string(std::strerror(error)));
            // No folder for locks, or none that may be written: the run says
            // so and goes on. Something at the path that is no lock of ours:
            // refused.
            const bool no_place = error == EROFS || (error == ENOENT) ||
                                  (error == EACCES && access(lock_folder, W_OK) != 0);
            return no_place ? lock_result::unavailable : lock_result::refused;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            holder_or_reason = path + ": not a regular file";
            close(fd);
            return lock_result::refused;
        }
        int locked = -1;
        do
            locked = flock(fd, LOCK_EX | LOCK_NB);
        while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const int error = errno;
            bool only_reads = false;
            if (error != EWOULDBLOCK) {
                holder_or_reason = path + ": " + std::strerror(error);
                close(fd);
                return lock_result::refused;
            }
            holder_or_reason = lock_holder(fd, only_reads);
            close(fd);
            return only_reads ? lock_result::busy_reading : lock_result::busy;
        }
        struct stat now {};
        const bool same = lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
        if (!same) {
            close(fd);
            if (attempt < 8)
                continue;
            holder_or_reason = path + ": it keeps changing under this run";
            return lock_result::refused;
        }
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd, 0) == 0)
            (void)!pwrite(fd, pid.data(), pid.size(), 0);
        lock.handle = fd;
        return lock_result::taken;
    }
}

void platform_device_lock_release(platform_device_lock& lock)
{
    if (lock.handle < 0)
        return;
    (void)!ftruncate(static_cast<int>(lock.handle), 0);
    close(static_cast<int>(lock.handle));
    lock.handle = -1;
}

std::size_t platform_device_locks_sweep(const std::function<bool(const std::string& name)>& ours)
{
    DIR* folder = opendir(lock_folder);
    if (folder == nullptr)
        return 0;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(folder)) {
        const std::string file = entry->d_name;
        constexpr std::string_view suffix = ".lock";
        if (file.size() > suffix.size() && file.ends_with(suffix) && ours(file.substr(0, file.size() - suffix.size())))
            names.push_back(file);
    }
    closedir(folder);
    std::size_t removed = 0;
    for (const std::string& file : names) {
        const std::string path = std::string(lock_folder) + "/" + file;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            continue;
        // Removed only while held, and only the file the path still names:
        // a run that opened it meanwhile finds it gone once it holds it, and
        // takes a new one (platform_device_lock_take).
        struct stat held {};
        struct stat now {};
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino &&
            unlink(path.c_str()) == 0)
            ++removed;
        close(fd);
    }
    return removed;
}

namespace {

// A worker's interrupts come from its parent alone while it lives: one
// signal sent to every process of the tool is then one interrupt, not two.
std::atomic<bool> direct_counted {true};

void on_direct_interrupt(int signal_number)
{
    if (direct_counted.load())
        on_interrupt(signal_number);
}

// A fault signal: sent by another process (kill, systemd's watchdog, timeout
// -s ABRT) it is an interrupt; raised by this process (a real fault, abort())
// it takes its default action, so that a crash still ends the run and dumps
// core.
void on_fault_signal(int signal_number, siginfo_t* info, void*)
{
    const bool sent = info != nullptr && info->si_code <= 0 && info->si_pid != getpid();
    if (sent) {
        on_direct_interrupt(signal_number);
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    (void)sigaction(signal_number, &fallback, nullptr);
    // A fault comes back when the instruction runs again; a signal that was
    // raised is raised again.
    if (info == nullptr || info->si_code <= 0)
        (void)raise(signal_number);
}

// The kernel's real-time signals begin at 32; the C library keeps 32 and 33
// for itself and refuses them to sigaction, yet their default action ends a
// process. Those two are ignored through the kernel itself. Neither is used
// here: no thread is cancelled, no thread changes its user.
void ignore_every_real_time_signal()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    constexpr int kernel_first = 32;
    for (int signal_number = kernel_first; signal_number <= SIGRTMAX; ++signal_number) {
        if (sigaction(signal_number, &ignore, nullptr) == 0)
            continue;
#if defined(__linux__) && defined(SYS_rt_sigaction)
        // The kernel's own layout; no restorer is needed to ignore.
        struct {
            void (*handler)(int);
            unsigned long flags;
            void (*restorer)();
            unsigned long long mask;
        } raw {SIG_IGN, 0, nullptr, 0};
        (void)syscall(SYS_rt_sigaction, signal_number, &raw, nullptr, sizeof raw.mask);
#endif
    }
}

} // namespace

void platform_interrupts_install(bool from_parent)
{
    direct_counted.store(!from_parent);
    if (interrupt_pipe[0] < 0 && pipe2(interrupt_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0)
        interrupt_pipe = {-1, -1};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Nothing but an interrupt, SIGKILL and the faults may end an update.
    for (const int signal_number : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#ifdef SIGPWR
                                    SIGPWR,
#endif
#ifdef SIGSTKFLT
                                    SIGSTKFLT,
#endif
                                    SIGPOLL})
        (void)sigaction(signal_number, &ignore, nullptr);
    ignore_every_real_time_signal();
    // Without SA_RESTART, so that a wait in a system call ends.
    struct sigaction count {};
    count.sa_handler = on_direct_interrupt;
    sigemptyset(&count.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        (void)sigaction(signal_number, &count, nullptr);
    struct sigaction fault {};
    fault.sa_sigaction = on_fault_signal;
    fault.sa_flags = SA_SIGINFO;
    sigemptyset(&fault.sa_mask);
    for (const int signal_number : {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS})
        (void)sigaction(signal_number, &fault, nullptr);
}

void platform_interrupts_direct()
{
    direct_counted.store(true);
}

int platform_interrupt_count()
{
    return interrupts.load();
}

void platform_interrupt_raise()
{
    on_interrupt(0);
}

void platform_interrupts_release() {}

void platform_pause()
{
    static constexpr char prompt[] = "Press any key to continue . . . ";
    // One key, not echoed: set before the prompt shows, so that a key
    // pressed as soon as it appears is not echoed either.
    termios saved {};
    const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        termios raw = saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    std::fputs(prompt, stdout);
    std::fflush(stdout);
    // End of input or a closed descriptor returns at once, and so does an
    // interrupt, before or during the wait.
    std::array<pollfd, 2> wait = {{{STDIN_FILENO, POLLIN, 0}, {interrupt_pipe[0], POLLIN, 0}}};
    while (interrupts.load() == 0) {
        const int ready = poll(wait.data(), interrupt_pipe[0] >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0 && wait[0].revents != 0) {
            std::array<char, 1> key {};
            (void)!read(STDIN_FILENO, key.data(), key.size());
        }
        break;
    }
    if (tty)
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved);

    std::fputs("\n", stdout);
    std::fflush(stdout);
}

bool platform_stdout_is_console()
{
    return isatty(STDOUT_FILENO) != 0;
}

bool platform_console_wants_utf8()
{
    // Asks the user's locale, then goes back to "C" so that formatting stays
    // byte for byte what it is everywhere else.
    if (std::setlocale(LC_CTYPE, "") == nullptr)
        return false;
    const char* codeset = nl_langinfo(CODESET);
    const bool utf8 = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    (void)std::setlocale(LC_CTYPE, "C");
    return utf8;
}

// A terminal's encoding is the locale's; there is nothing to set.
void platform_console_acquire() {}
void platform_console_release() {}
