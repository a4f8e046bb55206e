// POSIX realisation of what only the command-line tool needs: its
// arguments and paths, its terminals, and its worker processes.
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

std::vector<std::string> platform_arguments(int argc, char** argv)
{
    // File names are bytes here; UTF-8 is the user's business.
    return std::vector<std::string>(argv, argv + argc);
}

std::string platform_native_path(const std::string& path)
{
    return path;
}

bool platform_stream_is_console(std::FILE* stream)
{
    return isatty(fileno(stream)) != 0;
}

std::size_t platform_console_rows(std::FILE* stream)
{
    winsize size {};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_row;
}

std::FILE* platform_report_stream()
{
    std::fflush(stdout);
    const int own = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (own < 0)
        return stdout;
    std::FILE* report = fdopen(own, "w");
    if (report == nullptr) {
        close(own);
        return stdout;
    }
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fclose(report);
        return stdout;
    }
    return report;
}

bool platform_image_copy_make(std::FILE* from, std::int64_t limit, platform_image_copy& copy, std::string& reason)
{
    copy = {};
    reason.clear();
    const std::int64_t size = platform_file_size(from);
    if (size > limit)
        return false;
    // In memory, sealed once written: nobody, this process included, can
    // change it. Not closed on exec: the workers open it through /proc.
    int fd = static_cast<int>(memfd_create("uactool-image", MFD_ALLOW_SEALING));
    const bool sealable = fd >= 0;
    if (fd < 0) {
        // An unnamed file of /tmp where memfd is missing.
        std::FILE* temporary = std::tmpfile();
        fd = temporary == nullptr ? -1 : dup(fileno(temporary));
        if (temporary != nullptr)
            std::fclose(temporary);
    }
    if (fd < 0) {
        reason = std::string("cannot make a copy of it: ") + std::strerror(errno);
        return false;
    }
    std::array<char, 1 << 16> block {};
    std::int64_t total = 0;
    bool failed = std::fseek(from, 0, SEEK_SET) != 0;
    while (!failed) {
        const std::size_t n = std::fread(block.data(), 1, block.size(), from);
        if (n == 0) {
            failed = std::ferror(from) != 0;
            if (failed)
                reason = "cannot read it";
            break;
        }
        total += static_cast<std::int64_t>(n);
        if (total > limit) {
            close(fd);
            return false;
        }
        for (std::size_t at = 0; at < n && !failed;) {
            const ssize_t w = write(fd, block.data() + at, n - at);
            if (w < 0 && errno == EINTR)
                continue;
            failed = w <= 0;
            if (failed)
                reason = std::string("cannot make a copy of it: ") + std::strerror(errno);
            at += w > 0 ? static_cast<std::size_t>(w) : 0;
        }
    }
    if (!failed && sealable &&
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        failed = true;
        reason = std::string("cannot seal its copy: ") + std::strerror(errno);
    }
    if (failed) {
        close(fd);
        return false;
    }
    copy.handle = fd;
    copy.name = "/proc/self/fd/" + std::to_string(fd);
    return true;
}

void platform_image_copy_free(platform_image_copy& copy)
{
    if (copy.handle >= 0)
        close(static_cast<int>(copy.handle));
    copy = {};
}

void platform_set_environment(const char* name, const char* value)
{
    (void)setenv(name, value, 1);
}

bool platform_console_enable_escapes(std::FILE* stream)
{
    return platform_stream_is_console(stream);
}

bool platform_spawn_self(const std::vector<std::string>& arguments, platform_process& process, std::string& reason)
{
    std::array<char, 4096> self {};
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) {
        reason = std::string("cannot find this program: ") + std::strerror(errno);
        return false;
    }
    std::array<int, 2> out {};
    std::array<int, 2> in {};
    if (pipe2(out.data(), O_CLOEXEC) != 0) {
        reason = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(in.data(), O_CLOEXEC) != 0) {
        reason = std::string("cannot make a pipe: ") + std::strerror(errno);
        close(out[0]);
        close(out[1]);
        return false;
    }

    std::vector<char*> argv;
    argv.push_back(self.data());
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Its own process group: the terminal's Ctrl-C reaches only the parent,
    // which passes it on, so that one key is one interrupt.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, self.data(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    if (failed != 0) {
        reason = std::strerror(failed);
        close(out[0]);
        close(in[1]);
        return false;
    }
    process.id = pid;
    process.pipe = out[0];
    process.control = in[1];
    return true;
}

void platform_process_interrupt(platform_process& process)
{
    if (process.control >= 0)
        (void)!write(static_cast<int>(process.control), "!", 1);
}

void platform_process_kill(platform_process& process)
{
    if (process.id > 0)
        (void)kill(static_cast<pid_t>(process.id), SIGKILL);
}

std::size_t platform_process_read(platform_process& process, char* into, std::size_t size)
{
    for (;;) {
        const ssize_t n = read(static_cast<int>(process.pipe), into, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return 0;
    }
}

int platform_process_wait(platform_process& process)
{
    if (process.pipe >= 0) {
        close(static_cast<int>(process.pipe));
        process.pipe = -1;
    }
    if (process.control >= 0) {
        close(static_cast<int>(process.control));
        process.control = -1;
    }
    int status = 0;
    pid_t done = -1;
    do
        done = waitpid(static_cast<pid_t>(process.id), &status, 0);
    while (done < 0 && errno == EINTR);
    process.id = -1;
    if (done < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

namespace {

// Who holds the lock on a file: "pid N (name)", as /proc tells the name.
[[nodiscard]] std::string lock_holder(int fd)
{
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK || probe.l_pid <= 0)
        return "another program";
    std::string name;
    if (std::FILE* comm = std::fopen(("/proc/" + std::to_string(probe.l_pid) + "/comm").c_str(), "re")) {
        std::array<char, 64> text {};
        if (std::fgets(text.data(), static_cast<int>(text.size()), comm) != nullptr)
            name = text.data();
        std::fclose(comm);
    }
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    return "pid " + std::to_string(probe.l_pid) + (name.empty() ? "" : " (" + name + ")");
}

} // namespace

bool platform_log_open(const std::string& utf8_path, platform_log& log, std::string& reason)
{
    log = {};
    // Not blocking on a FIFO; never a terminal of this process's.
    const int fd = open(utf8_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        reason = "not a file a log can be appended to";
        close(fd);
        return false;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &whole) != 0) {
        reason = errno == EACCES || errno == EAGAIN ? "it is in use by " + lock_holder(fd) : std::strerror(errno);
        close(fd);
        return false;
    }
    log.handle = fd;
    return true;
}

bool platform_log_append(platform_log& log, const std::string& line, std::string& reason)
{
    const int fd = static_cast<int>(log.handle);
    ssize_t n = -1;
    do
        n = write(fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<std::size_t>(n) != line.size()) {
        reason = n < 0 ? std::strerror(errno) : "the line was cut short (the disk is full?)";
        return false;
    }
    int synced = -1;
    do
        synced = fdatasync(fd);
    while (synced != 0 && errno == EINTR);
    // A device that cannot sync (a character device) has nothing to lose.
    if (synced != 0 && errno != EINVAL && errno != EROFS) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

void platform_log_close(platform_log& log)
{
    if (log.handle >= 0)
        close(static_cast<int>(log.handle));
    log = {};
}

std::string platform_host_name()
{
    std::array<char, 256> name {};
    if (gethostname(name.data(), name.size() - 1) != 0)
        return {};
    return name.data();
}

bool platform_notice_open(platform_notice& notice, void*& window, std::uint32_t& message)
{
    notice = {};
    std::array<int, 2> ends {};
    // Neither end blocks: a library that tells more than is read loses
    // nothing that matters (one byte waiting is a notice).
    if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    notice.read = ends[0];
    notice.write = ends[1];
    window = reinterpret_cast<void*>(static_cast<std::intptr_t>(ends[1]));
    message = 0x8001; // WM_APP + 1 where it is a window message
    return true;
}

bool platform_notice_wait(platform_notice& notice, int timeout_ms)
{
    if (notice.read < 0)
        return false;
    pollfd wanted {static_cast<int>(notice.read), POLLIN, 0};
    if (poll(&wanted, 1, timeout_ms) <= 0)
        return false;
    std::array<char, 256> drained {};
    while (read(static_cast<int>(notice.read), drained.data(), drained.size()) > 0) {
    }
    return true;
}

void platform_notice_close(platform_notice& notice)
{
    if (notice.read >= 0)
        close(static_cast<int>(notice.read));
    if (notice.write >= 0)
        close(static_cast<int>(notice.write));
    notice = {};
}
