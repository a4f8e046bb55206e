// POSIX realisation of the platform layer, for the Linux build.
#include "platform/platform.h"
#include "platform/utf8.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <cstring>
#include <string>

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

} // namespace

void* platform_library_load(const char* stem)
{
    // Ordinary dynamic-linker search: LD_LIBRARY_PATH, the cache, the system.
    const std::string file = std::string("lib") + stem + ".so";
    return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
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

std::FILE* platform_open_read(const native_char* name)
{
    // Opening a directory as a stream fails on Windows; make it fail here too.
    // Anything else that is not a plain file (a FIFO would block the open
    // forever) is refused the same way, before it is read.
    const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE* fp = fdopen(fd, "rb");
    if (fp == nullptr)
        close(fd);
    return fp;
}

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
    // End of input or a closed descriptor returns at once.
    std::array<char, 1> key {};
    (void)!read(STDIN_FILENO, key.data(), key.size());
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
