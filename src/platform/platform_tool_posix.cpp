// POSIX realisation of what only the command-line tool needs: its
// arguments and paths, its terminals, and its worker processes.
#include "platform/platform.h"

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <chrono>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

// Starts the running program again as a worker and drives it over two pipes, besides answering for
// arguments, paths and terminals. platform_spawn_self fills a platform_process with the child's
// pid, the read end of its output and the write end of its input. Reading, interrupting and
// killing use those fields until platform_process_wait closes both pipes, reaps the child and sets
// them to -1. So output has to be read before the wait. The worker gets this process's environ,
// including earlier platform_set_environment changes.
extern char** environ;

std::vector<std::string> platform_arguments(int argc, char** argv)
{
    // File names are bytes here; UTF-8 is the user's business.
    return std::vector<std::string>(argv, argv + argc);
}

bool platform_file_replace(const std::string& path, const std::string& text, std::string& reason)
{
    const std::string staged = path + ".new";
    const int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (std::size_t at = 0; ok && at < text.size();) {
        const ssize_t w = write(fd, text.data() + at, text.size() - at);
        ok = w > 0 || (w < 0 && errno == EINTR);
        at += w > 0 ? static_cast<std::size_t>(w) : 0;
    }
    if (!ok)
        reason = std::strerror(errno);
    close(fd);
    if (ok && rename(staged.c_str(), path.c_str()) != 0) {
        reason = std::strerror(errno);
        ok = false;
    }
    if (!ok)
        (void)unlink(staged.c_str());
    return ok;
}

bool platform_gbk_char(std::uint8_t lead, std::uint8_t trail, char32_t& c)
{
    // One converter per thread: iconv's state is not to be shared.
    struct gbk_converter {
        iconv_t handle = iconv_open("UTF-32LE", "GBK");
        gbk_converter() = default;
        gbk_converter(const gbk_converter&) = delete;
        gbk_converter& operator=(const gbk_converter&) = delete;
        ~gbk_converter()
        {
            if (handle != reinterpret_cast<iconv_t>(-1))
                (void)iconv_close(handle);
        }
    };
    thread_local gbk_converter one;
    const iconv_t converter = one.handle;
    if (converter == reinterpret_cast<iconv_t>(-1))
        return false;
    std::array<char, 2> in {static_cast<char>(lead), static_cast<char>(trail)};
    std::array<unsigned char, 8> out {};
    char* from = in.data();
    std::size_t left = in.size();
    auto* to = reinterpret_cast<char*>(out.data());
    std::size_t room = out.size();
    (void)iconv(converter, nullptr, nullptr, nullptr, nullptr);
    if (iconv(converter, &from, &left, &to, &room) == static_cast<std::size_t>(-1) || left != 0 ||
        out.size() - room != 4)
        return false;
    c = static_cast<char32_t>(out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<unsigned>(out[3]) << 24));
    return true;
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

std::size_t platform_console_columns(std::FILE* stream)
{
    winsize size {};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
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
    // Zeroed and filled to one byte less than its size, because readlink writes no terminator.
    std::array<char, 4096> self {};
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) {
        reason = std::string("cannot find this program: ") + std::strerror(errno);
        return false;
    }
    // The pipes are close-on-exec, so the parent's ends do not leak into the worker; the dup2
    // copies on descriptors 0 and 1 lose that flag and survive.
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
    // While the parent held this write end, its reads would never see the end of the output.
    close(out[1]);
    close(in[0]);
    // posix_spawn returns the error number itself; errno is not the place to look.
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

bool platform_child_start(const std::string& program,
                          const std::vector<std::pair<std::string, std::string>>& variables,
                          const std::string& input, platform_child& child, std::string& reason)
{
    std::array<int, 2> in {};
    if (pipe2(in.data(), O_CLOEXEC) != 0) {
        reason = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (std::none_of(variables.begin(), variables.end(), [&name](const auto& v) { return v.first == name; }))
            environment.push_back(entry);
    }
    for (const auto& [name, value] : variables)
        environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    std::array<char*, 2> argv = {path.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    // The path as given: posix_spawn, not posix_spawnp, searches no PATH.
    const int failed = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (failed != 0) {
        reason = std::strerror(failed);
        close(in[1]);
        return false;
    }
    // What fits the pipe (a line does): one that never reads holds up nothing.
    (void)fcntl(in[1], F_SETFL, O_NONBLOCK);
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    child.id = pid;
    return true;
}

bool platform_child_wait(platform_child& child, int timeout_ms, int& status)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int raw = 0;
        const pid_t done = waitpid(static_cast<pid_t>(child.id), &raw, WNOHANG);
        if (done == static_cast<pid_t>(child.id) || (done < 0 && errno != EINTR)) {
            status = done > 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            child.id = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void platform_child_kill(platform_child& child)
{
    if (child.id < 0)
        return;
    (void)kill(static_cast<pid_t>(child.id), SIGKILL);
    int raw = 0;
    while (waitpid(static_cast<pid_t>(child.id), &raw, 0) < 0 && errno == EINTR) {
    }
    child.id = -1;
}

void platform_process_interrupt(platform_process& process)
{
    if (process.control >= 0)
        (void)!write(static_cast<int>(process.control), "!", 1);
}

void platform_process_kill(platform_process& process)
{
    // kill with 0 or -1 would signal a whole group or every reachable process.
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
    // Closed before waiting: a worker still writing gets an error instead of blocking on a full
    // pipe, which would hang both sides.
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
    // A worker ended by a signal, SIGKILL included, has no exit status and gives -1; real ones are
    // 0 to 255.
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

namespace {

// Opened without following a link (a link in a shared folder would send the
// lines, or take the lock, elsewhere), never blocking on a FIFO, never as a
// terminal of this process's; made 0600 when it is new. A regular file that
// another user owns is refused.
[[nodiscard]] int open_own(const std::string& path, int flags, struct stat& st, std::string& reason)
{
    const int fd = open(path.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0600);
    if (fd < 0) {
        reason = errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno);
        return -1;
    }
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        reason = "not a file a log can be appended to";
        close(fd);
        return -1;
    }
    if (S_ISREG(st.st_mode) && st.st_uid != geteuid()) {
        reason = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        close(fd);
        return -1;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

[[nodiscard]] bool write_whole(int fd, const std::string& text, std::string& reason)
{
    ssize_t n = -1;
    do
        n = write(fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<std::size_t>(n) == text.size())
        return true;
    reason = n < 0 ? std::strerror(errno) : "the line was cut short (the disk is full?)";
    return false;
}

} // namespace

bool platform_log_open(const std::string& utf8_path, platform_log& log, std::string& reason)
{
    log = {};
    struct stat st {};
    const int fd = open_own(utf8_path, O_RDWR | O_APPEND, st, reason);
    if (fd < 0)
        return false;
    // The lock lives in a file of its own beside a regular log, which only
    // this user can open: a lock on the log itself could be taken by anyone
    // who may read it, and keep the station from starting.
    int lock_fd = fd;
    if (S_ISREG(st.st_mode)) {
        struct stat lock_st {};
        lock_fd = open_own(utf8_path + ".lock", O_WRONLY, lock_st, reason);
        if (lock_fd < 0) {
            reason = "its lock file " + utf8_path + ".lock cannot be used: " + reason;
            close(fd);
            return false;
        }
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(lock_fd, F_SETLK, &whole) != 0) {
        reason = errno == EACCES || errno == EAGAIN ? "it is in use by " + lock_holder(lock_fd) : std::strerror(errno);
        if (lock_fd != fd)
            close(lock_fd);
        close(fd);
        return false;
    }
    // A line torn by a full disk or a kill stays torn, and alone: the next
    // line starts on a line of its own.
    char last = '\n';
    if (S_ISREG(st.st_mode) && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n' &&
        !write_whole(fd, "\n", reason)) {
        if (lock_fd != fd)
            close(lock_fd);
        close(fd);
        return false;
    }
    log.handle = fd;
    log.lock = lock_fd != fd ? lock_fd : -1;
    log.path = S_ISREG(st.st_mode) ? utf8_path : std::string();
    log.device = static_cast<std::uint64_t>(st.st_dev);
    log.inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

bool platform_log_append(platform_log& log, const std::string& line, std::string& reason)
{
    const int fd = static_cast<int>(log.handle);
    // The path must still name this file: a log deleted or moved takes its
    // lines with it, and a second station could start on the path.
    if (!log.path.empty()) {
        struct stat now {};
        struct stat mine {};
        if (fstat(fd, &mine) != 0 || mine.st_nlink == 0 || lstat(log.path.c_str(), &now) != 0 ||
            static_cast<std::uint64_t>(now.st_dev) != log.device ||
            static_cast<std::uint64_t>(now.st_ino) != log.inode) {
            reason = "the file was moved or deleted";
            return false;
        }
    }
    struct stat before {};
    const bool sized = fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
    if (!write_whole(fd, line, reason)) {
        // A short write is taken back, so that no half line stays.
        if (sized)
            (void)!ftruncate(fd, before.st_size);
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
    if (log.lock >= 0)
        close(static_cast<int>(log.lock));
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
