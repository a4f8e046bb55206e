// Windows realisation of the platform layer.
#include "platform/platform.h"

#include <windows.h>
#include <io.h>
#include <fcntl.h>

#include "platform/windows_error.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

// The folder part of a full path, with its trailing backslash.
[[nodiscard]] std::wstring folder_of(const wchar_t* path)
{
    std::wstring folder(path);
    const std::size_t slash = folder.find_last_of(L"\\/");
    // For C:\tools\app.exe the last separator is at index 8, so 9 characters remain: C:\tools\.
    // Without a separator the result is empty.
    folder.resize(slash == std::wstring::npos ? 0 : slash + 1);
    return folder;
}

// Loads file from the program's folder, then System32, by full path.
[[nodiscard]] HMODULE load_by_full_path(const std::wstring& file)
{
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result of MAX_PATH means a cut path, whose folder could be the wrong one, so the program's
    // folder is then skipped.
    if (n > 0 && n < MAX_PATH) {
        const std::wstring full = folder_of(path) + file;
        // The altered search path makes the library's own dependencies be looked for beside it
        // first; it calls for an absolute path.
        if (HMODULE module = LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH))
            return module;
    }
    const UINT m = GetSystemDirectoryW(path, MAX_PATH);
    // When the buffer is too small the result is the size needed, which this range check also
    // rejects.
    if (m > 0 && m < MAX_PATH) {
        const std::wstring full = std::wstring(path) + L"\\" + file;
        return LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    return nullptr;
}

// One per thread, so a thread reads the reason for its own failure. A successful open does not
// clear it, so it means something only right after platform_open_read returned null.
thread_local std::string open_error;

} // namespace

std::string windows_error_text(unsigned long code)
{
    wchar_t* text = nullptr;
    // The system allocates the buffer, which is why a pointer to the pointer is passed and
    // LocalFree is due below. Inserts are ignored because messages with placeholders such as %1
    // would need arguments that are not given.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
        if (size > 1) {
            out.resize(static_cast<std::size_t>(size));
            (void)WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
            out.resize(static_cast<std::size_t>(size - 1));
        }
    }
    if (text != nullptr)
        LocalFree(text);
    // System messages usually end in a full stop and a line break; cutting them lets the text
    // stand inside a longer one: "Access is denied.\r\n" becomes "Access is denied".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? "error " + std::to_string(code) : out;
}

void* platform_library_load(const char* stem, std::string& reason)
{
    std::wstring file;
    // Widened byte by byte, which is right for ASCII stems. The step through unsigned char keeps a
    // byte above 0x7F from being sign-extended.
    for (const char* p = stem; *p != '\0'; ++p)
        file += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    file += L".dll";
    // The current directory holds downloaded images: a DLL planted there must
    // never load. Only the program's own folder and System32 are searched.
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Systems without the search flags reject them; name the folders instead.
    if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER)
        module = load_by_full_path(file);
    if (module == nullptr) {
        reason.clear();
        for (const char* p = stem; *p != '\0'; ++p)
            reason += *p;
        reason += ".dll (in the program's folder or System32): " + windows_error_text(GetLastError());
    }
    return module;
}

void* platform_library_symbol(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void platform_library_free(void* library)
{
    (void)FreeLibrary(static_cast<HMODULE>(library));
}

void platform_debug_output(const wide_char* text)
{
    OutputDebugStringW(text);
}

namespace {

void copy_entry(const WIN32_FIND_DATAW& data, platform_dir_entry& entry)
{
    std::size_t n = 0;
    // Stops at the name's end, at MAX_PATH, or one short of the entry's room, which leaves space
    // for the terminator; longer names are cut.
    while (n < sizeof entry.name / sizeof entry.name[0] - 1 && n < MAX_PATH && data.cFileName[n] != 0) {
        entry.name[n] = data.cFileName[n];
        ++n;
    }
    entry.name[n] = 0;
}

// What the opaque find pointer refers to: the search handle and the buffer it fills.
// platform_find_first allocates it and platform_find_close must free it.
struct find_state {
    HANDLE handle;
    WIN32_FIND_DATAW data;
};

} // namespace

void* platform_find_first(platform_dir_entry& entry)
{
    auto* state = static_cast<find_state*>(std::calloc(1, sizeof(find_state)));
    if (state == nullptr)
        return nullptr;
    state->handle = FindFirstFileW(L"*", &state->data);
    if (state->handle == INVALID_HANDLE_VALUE) {
        std::free(state);
        return nullptr;
    }
    // Opening the search already yields the first entry, so it is handed out here and
    // platform_find_next goes on from the second.
    copy_entry(state->data, entry);
    return state;
}

int platform_find_next(void* find, platform_dir_entry& entry)
{
    auto* state = static_cast<find_state*>(find);
    // The end of the folder and an error both give 0 and leave entry as it was; the search still
    // has to be closed.
    if (FindNextFileW(state->handle, &state->data) == 0)
        return 0;
    copy_entry(state->data, entry);
    return 1;
}

void platform_find_close(void* find)
{
    auto* state = static_cast<find_state*>(find);
    FindClose(state->handle);
    std::free(state);
}

std::size_t platform_name_length(const native_char* name)
{
    return static_cast<std::size_t>(lstrlenW(name));
}

bool platform_driver_record_readable()
{
    return false;
}

std::FILE* platform_open_read(const native_char* name)
{
    std::FILE* fp = _wfopen(name, L"rb");
    if (fp == nullptr && errno == EACCES) {
        // A file its maker deletes when it closes it (the tool's copy of an
        // image) opens only for one that shares delete too.
        const HANDLE file = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const int fd = file == INVALID_HANDLE_VALUE ? -1 : _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
        if (fd < 0 && file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        fp = fd < 0 ? nullptr : _fdopen(fd, "rb");
        if (fp == nullptr && fd >= 0)
            _close(fd);
        if (fp == nullptr)
            errno = EACCES;
    }
    if (fp == nullptr)
        open_error = std::strerror(errno);
    return fp;
}

std::string platform_open_error()
{
    return open_error;
}

std::int64_t platform_file_size(std::FILE* fp)
{
    return _filelengthi64(_fileno(fp));
}

bool platform_file_stamp_of(std::FILE* fp, platform_file_stamp& stamp)
{
    const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp)));
    BY_HANDLE_FILE_INFORMATION info {};
    if (file == INVALID_HANDLE_VALUE || GetFileInformationByHandle(file, &info) == 0)
        return false;
    // The halves are joined unsigned, so a low half with its top bit set cannot spill into the
    // high one. High 1 and low 0 give 4294967296 bytes.
    stamp.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    // Counted in 100-nanosecond steps from 1601, unlike the POSIX nanoseconds from 1970, so stamps
    // compare only with others from the same platform.
    stamp.modified = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    return true;
}

unsigned platform_standard_streams_fill()
{
    unsigned closed = 0;
    constexpr DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    std::FILE* const streams[3] = {stdin, stdout, stderr};
    for (int fd = 0; fd <= 2; ++fd) {
        const HANDLE handle = GetStdHandle(ids[fd]);
        // A stream is missing if either the runtime's descriptor or the Win32 standard handle is;
        // both are repaired below.
        if (_get_osfhandle(fd) != -1 && handle != nullptr && handle != INVALID_HANDLE_VALUE)
            continue;
        // One bit per descriptor: output and error both closed give 2 | 4 = 6.
        closed |= 1u << fd;
        // NUL, so that writes succeed quietly and reads end at once, as on
        // a closed stream they would not.
        if (std::freopen("NUL", fd == 0 ? "rb" : "wb", streams[fd]) != nullptr)
            (void)SetStdHandle(ids[fd], reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(streams[fd]))));
    }
    return closed;
}

lock_result platform_device_lock_take(const std::string& name, platform_device_lock& lock,
                                      std::string& holder_or_reason)
{
    // Global\: one namespace for every session and user of the machine.
    std::wstring global = L"Global\\";
    for (const char c : name)
        global += static_cast<wchar_t>(static_cast<unsigned char>(c));
    // The Global\ namespace is always there: a name this run cannot take
    // never means going on without a lock.
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, global.c_str());
    if (mutex == nullptr) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            // Made by another user (whose run holds it, or who keeps the
            // name from this one): either way not this run's to take.
            holder_or_reason.clear();
            return lock_result::busy;
        }
        // Another kind of object under the lock's name.
        holder_or_reason = std::string("Global\\") + name + ": " +
                           (error == ERROR_INVALID_HANDLE ? std::string("the name belongs to an object that is no mutex")
                                                          : windows_error_text(error));
        return lock_result::refused;
    }

    // An abandoned mutex (its holder died) is taken like a free one.
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        lock.handle = reinterpret_cast<std::intptr_t>(mutex);
        return lock_result::taken;
    }
    const DWORD error = waited == WAIT_FAILED ? GetLastError() : 0;
    CloseHandle(mutex);
    if (waited == WAIT_FAILED) {
        holder_or_reason = std::string("Global\\") + name + ": " + windows_error_text(error);
        return lock_result::refused;
    }
    holder_or_reason.clear();
    return lock_result::busy;
}

std::size_t platform_device_locks_sweep(const std::function<bool(const std::string& name)>&)
{
    // Named mutexes: the system removes each with its last handle.
    return 0;
}

void platform_device_lock_release(platform_device_lock& lock)
{
    if (lock.handle == -1)
        return;
    // A mutex belongs to the thread that took it, so the release must run on the thread that
    // called platform_device_lock_take.
    const auto mutex = reinterpret_cast<HANDLE>(lock.handle);
    (void)ReleaseMutex(mutex);
    CloseHandle(mutex);
    lock.handle = -1;
}

void platform_pause()
{
    // The prompt comes from another process, so text still buffered here would otherwise appear
    // after it.
    std::fflush(stdout);
    (void)std::system("pause");
}

namespace {

std::atomic<int> interrupts {0};
std::atomic<bool> count_console_events {true};
// Set when the run is over; until then a closing console window is held.
HANDLE run_over = nullptr;

// Windows runs this on a thread of its own, beside the rest of the program, hence the atomic
// counter and flag.
BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (count_console_events)
            interrupts.fetch_add(1);
        // Handled even when not counted: passing it on would let the default handler end the
        // process, and a worker has to live on until its parent decides.
        return TRUE;
    case CTRL_CLOSE_EVENT:
        if (count_console_events)
            interrupts.fetch_add(1);
        // The process ends when this returns, or when Windows stops waiting
        // (a few seconds): as long as it allows, the device is finished.
        if (run_over != nullptr)
            (void)WaitForSingleObject(run_over, INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void platform_interrupts_install(bool from_parent)
{
    // A worker's interrupts come from its parent alone while it lives.
    count_console_events.store(!from_parent);
    // Manual-reset, so once set it stays set and a later close event is not held either. Made
    // before the handler is registered, and kept if this is called again.
    if (run_over == nullptr)
        run_over = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    (void)SetConsoleCtrlHandler(on_console_event, TRUE);
}

void platform_interrupts_direct()
{
    count_console_events.store(true);
}

int platform_interrupt_count()
{
    return interrupts.load();
}

void platform_interrupt_raise()
{
    // Counts whatever count_console_events says, so an interrupt passed on by the parent still
    // registers in a worker that ignores console events.
    interrupts.fetch_add(1);
}

void platform_interrupts_release()
{
    // Lets a close event held in on_console_event return, after which Windows ends the process; so
    // it belongs after the last work that must not be cut off.
    if (run_over != nullptr)
        (void)SetEvent(run_over);
}

namespace {

// The code page the console had before the run; 0 when none was changed.
UINT saved_output_code_page = 0;
constexpr UINT gbk_code_page = 936;

} // namespace

bool platform_stdout_is_console()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool platform_console_wants_utf8()
{
    return false; // the console is switched to GBK instead
}

void platform_console_acquire()
{
    if (!platform_stdout_is_console())
        return;
    const UINT current = GetConsoleOutputCP();
    // The old page is remembered only if the switch worked. From 437 it saves 437; a console
    // already on 936 leaves the saved value alone, so a second acquire cannot overwrite it.
    if (current != 0 && current != gbk_code_page && SetConsoleOutputCP(gbk_code_page) != 0)
        saved_output_code_page = current;
}

void platform_console_release()
{
    if (saved_output_code_page != 0) {
        (void)SetConsoleOutputCP(saved_output_code_page);
        // Makes a second release do nothing, so it cannot undo a code page set since.
        saved_output_code_page = 0;
    }
}
