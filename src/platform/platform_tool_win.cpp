// Windows realisation of what only the command-line tool needs: its
// arguments and paths in UTF-16, its consoles, and its worker processes.
#include "platform/platform.h"

#include <windows.h>

#include "platform/windows_error.h"

#include <algorithm>
#include <array>
#include <cwchar>
#include <memory>
#include <cstdlib>
#include <io.h>
#include <string>

// From the C runtime (msvcrt): the UTF-16 argv, parsed as for wmain.
struct startup_info {
    // Zero keeps malloc from calling the C++ new handler when it fails.
    int new_mode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob, startup_info* info);

namespace {

[[nodiscard]] std::wstring widen(const std::string& text)
{
    // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
    // Otherwise one call measures and a second fills.
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        (void)MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

[[nodiscard]] std::string narrow(const wchar_t* text)
{
    // Length -1 makes the count include the terminator: "ab" gives 3, an empty string 1 and a
    // failure 0. The last two both return an empty string.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    (void)WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    // Drops the terminator the conversion wrote, so that size() is the text alone.
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

// One argument as CommandLineToArgvW reads it back.
void append_quoted(std::wstring& line, const std::wstring& argument)
{
    // An empty argument must be quoted, or it would vanish from the line and shift those after it.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    // Backslashes are held back until the next character shows what they mean. For a\"b the one
    // backslash is pending when the quote comes, so 1 * 2 + 1 = 3 are written before it; the
    // reader turns them back into one backslash and a literal quote.
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// Standard error may not be inheritable, so the worker gets a duplicate that is, and the original
// keeps its flags. The caller closes the copy; null means there was nothing to copy or the copy
// failed.
[[nodiscard]] HANDLE inheritable_copy(HANDLE handle)
{
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS) == 0)
        return nullptr;
    return copy;
}

} // namespace

std::vector<std::string> platform_arguments(int argc, char** argv)
{
    // The ANSI argv loses what the code page cannot spell; the runtime
    // parses the UTF-16 command line the same way.
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    startup_info info {};
    // Wildcards are left unexpanded (glob is 0). If the runtime call fails, the ANSI arguments are
    // better than none.
    if (__wgetmainargs(&count, &wide, &environment, 0, &info) != 0 || wide == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(narrow(wide[i]));
    return out;
}

bool platform_file_replace(const std::string& path, const std::string& text, std::string& reason)
{
    const std::wstring target = widen(path);
    const std::wstring staged = target + L".new";
    const HANDLE file = CreateFileW(staged.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = windows_error_text(GetLastError());
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
              written == text.size();
    if (!ok)
        reason = windows_error_text(GetLastError());
    CloseHandle(file);
    if (ok && MoveFileExW(staged.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
        reason = windows_error_text(GetLastError());
        ok = false;
    }
    if (!ok)
        (void)DeleteFileW(staged.c_str());
    return ok;
}

bool platform_gbk_char(std::uint8_t lead, std::uint8_t trail, char32_t& c)
{
    const std::array<char, 2> in {static_cast<char>(lead), static_cast<char>(trail)};
    std::array<wchar_t, 2> out {};
    if (MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, in.data(), 2, out.data(), 2) != 1)
        return false;
    c = static_cast<char32_t>(out[0]);
    return true;
}

std::wstring platform_native_path(const std::string& path)
{
    return widen(path);
}

namespace {

// The console or file behind a stream, also the report's own.
[[nodiscard]] HANDLE handle_of(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

} // namespace

bool platform_stream_is_console(std::FILE* stream)
{
    DWORD mode = 0;
    return GetConsoleMode(handle_of(stream), &mode) != 0;
}

std::size_t platform_console_rows(std::FILE* stream)
{
    CONSOLE_SCREEN_BUFFER_INFO info {};
    if (GetConsoleScreenBufferInfo(handle_of(stream), &info) == 0)
        return 0;
    return static_cast<std::size_t>(info.srWindow.Bottom - info.srWindow.Top + 1);
}

std::size_t platform_console_columns(std::FILE* stream)
{
    CONSOLE_SCREEN_BUFFER_INFO info {};
    if (GetConsoleScreenBufferInfo(handle_of(stream), &info) == 0)
        return 0;
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

std::FILE* platform_report_stream()
{
    std::fflush(stdout);
    // The descriptor keeps the text mode of stdout: the same bytes reach
    // the file.
    const int own = _dup(_fileno(stdout));
    if (own < 0)
        return stdout;
    (void)SetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(own)), HANDLE_FLAG_INHERIT, 0);
    std::FILE* report = _fdopen(own, "w");
    if (report == nullptr) {
        _close(own);
        return stdout;
    }
    if (_dup2(_fileno(stderr), _fileno(stdout)) != 0) {
        std::fclose(report);
        return stdout;
    }
    (void)SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    return report;
}

bool platform_image_copy_make(std::FILE* from, std::int64_t limit, platform_image_copy& copy, std::string& reason)
{
    copy = {};
    reason.clear();
    if (platform_file_size(from) > limit)
        return false;
    // In the user's own temporary folder; shared for reading only while
    // this process holds it, so that no one writes to it meanwhile.
    std::array<wchar_t, MAX_PATH + 1> folder {};
    std::array<wchar_t, MAX_PATH + 1> name {};
    const DWORD n = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (n == 0 || n > folder.size() || GetTempFileNameW(folder.data(), L"uac", 0, name.data()) == 0) {
        reason = "cannot make a copy of it: " + windows_error_text(GetLastError());
        return false;
    }
    // Deleted by the system when the last handle closes: a tool that is
    // killed leaves no copy behind. Its workers open it sharing delete.
    const HANDLE file = CreateFileW(name.data(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = "cannot make a copy of it: " + windows_error_text(GetLastError());
        (void)DeleteFileW(name.data());
        return false;
    }
    std::array<char, 1 << 16> block {};
    std::int64_t total = 0;
    bool failed = std::fseek(from, 0, SEEK_SET) != 0;
    bool too_long = false;
    while (!failed) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), from);
        if (got == 0) {
            failed = std::ferror(from) != 0;
            if (failed)
                reason = "cannot read it";
            break;
        }
        total += static_cast<std::int64_t>(got);
        if (total > limit) {
            failed = too_long = true;
            break;
        }
        DWORD written = 0;
        if (WriteFile(file, block.data(), static_cast<DWORD>(got), &written, nullptr) == 0 || written != got) {
            failed = true;
            reason = "cannot make a copy of it: " + windows_error_text(GetLastError());
        }
    }
    if (failed) {
        CloseHandle(file);
        (void)DeleteFileW(name.data());
        if (too_long)
            reason.clear();
        return false;
    }
    copy.handle = reinterpret_cast<std::intptr_t>(file);
    copy.name = narrow(name.data());
    return true;
}

void platform_image_copy_free(platform_image_copy& copy)
{
    // Its close deletes it.
    if (copy.handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(copy.handle));
    copy = {};
}

// Sets the process environment, which a spawned worker inherits, and the runtime's own copy, which
// getenv reads.
void platform_set_environment(const char* name, const char* value)
{
    (void)SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
    (void)_putenv_s(name, value);
}

bool platform_console_enable_escapes(std::FILE* stream)
{
    const HANDLE handle = handle_of(stream);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode) == 0)
        return false;
    constexpr DWORD virtual_terminal = 0x0004; // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    return (mode & virtual_terminal) != 0 || SetConsoleMode(handle, mode | virtual_terminal) != 0;
}

bool platform_spawn_self(const std::vector<std::string>& arguments, platform_process& process, std::string& reason)
{
    wchar_t self[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // A path that does not fit is cut and reported as the full buffer size, so n equal to MAX_PATH
    // is a failure too.
    if (n == 0 || n >= MAX_PATH) {
        reason = "cannot find this program: " + windows_error_text(GetLastError());
        return false;
    }
    // Windows passes one string, which the worker splits again, hence the quoting. It must be a
    // writable buffer, as CreateProcessW may modify it.
    std::wstring line;
    append_quoted(line, self);
    for (const std::string& a : arguments) {
        line += L' ';
        append_quoted(line, widen(a));
    }

    SECURITY_ATTRIBUTES inherit {};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    HANDLE control_read = nullptr;
    HANDLE control_write = nullptr;
    if (CreatePipe(&read_end, &write_end, &inherit, 0) == 0) {
        reason = "cannot make a pipe: " + windows_error_text(GetLastError());
        return false;
    }
    if (CreatePipe(&control_read, &control_write, &inherit, 0) == 0) {
        reason = "cannot make a pipe: " + windows_error_text(GetLastError());
        CloseHandle(read_end);
        CloseHandle(write_end);
        return false;
    }
    // Only the child's ends are inherited.
    (void)SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    (void)SetHandleInformation(control_write, HANDLE_FLAG_INHERIT, 0);
    HANDLE error = inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));

    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    // Without this flag the three handles below are ignored.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = control_read;
    startup.hStdOutput = write_end;
    startup.hStdError = error;
    PROCESS_INFORMATION info {};
    // A process group of its own: Ctrl-C at the console reaches only the
    // parent, which passes it on through the control pipe.
    const BOOL started = CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr,
                                        nullptr, &startup, &info);
    // Read at once, since the CloseHandle calls below may replace the last error.
    const DWORD failure = started == 0 ? GetLastError() : 0;
    // The worker has its own copies now. Keeping this write end open would stop
    // platform_process_read from ever seeing the end of the output.
    CloseHandle(write_end);
    CloseHandle(control_read);
    if (error != nullptr)
        CloseHandle(error);
    if (started == 0) {
        reason = windows_error_text(failure);
        CloseHandle(read_end);
        CloseHandle(control_write);
        return false;
    }
    // The process handle is kept for the kill and the wait, which closes it.
    CloseHandle(info.hThread);
    process.id = reinterpret_cast<std::intptr_t>(info.hProcess);
    process.pipe = reinterpret_cast<std::intptr_t>(read_end);
    process.control = reinterpret_cast<std::intptr_t>(control_write);
    return true;
}

bool platform_child_start(const std::string& program,
                          const std::vector<std::pair<std::string, std::string>>& variables,
                          const std::string& input, platform_child& child, std::string& reason)
{
    // This process's environment with the variables set: a block of
    // NUL-terminated NAME=VALUE, ended by one more NUL.
    std::wstring block;
    if (wchar_t* current = GetEnvironmentStringsW(); current != nullptr) {
        for (const wchar_t* e = current; *e != L'\0'; e += std::wcslen(e) + 1) {
            const std::wstring entry = e;
            const std::wstring name = entry.substr(0, entry.find(L'=', 1));
            const bool replaced = std::any_of(variables.begin(), variables.end(), [&name](const auto& v) {
                return _wcsicmp(widen(v.first).c_str(), name.c_str()) == 0;
            });
            if (!replaced)
                block += entry + L'\0';
        }
        FreeEnvironmentStringsW(current);
    }
    for (const auto& [name, value] : variables)
        block += widen(name) + L'=' + widen(value) + L'\0';
    block += L'\0';

    SECURITY_ATTRIBUTES inherit {};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    // Room for the whole line: one that never reads holds up nothing.
    if (CreatePipe(&read_end, &write_end, &inherit, 65536) == 0) {
        reason = "cannot make a pipe: " + windows_error_text(GetLastError());
        return false;
    }
    (void)SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE error = inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = read_end;
    startup.hStdOutput = error;
    startup.hStdError = error;
    const std::wstring path = widen(program);
    std::wstring line;
    append_quoted(line, path);
    PROCESS_INFORMATION info {};
    // The path as given (no search, no shell); a process group of its own.
    const BOOL started = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr,
                                        &startup, &info);
    const DWORD failure = started == 0 ? GetLastError() : 0;
    CloseHandle(read_end);
    if (error != nullptr)
        CloseHandle(error);
    if (started == 0) {
        reason = windows_error_text(failure);
        CloseHandle(write_end);
        return false;
    }
    DWORD written = 0;
    (void)WriteFile(write_end, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
    CloseHandle(write_end);
    CloseHandle(info.hThread);
    child.id = reinterpret_cast<std::intptr_t>(info.hProcess);
    return true;
}

bool platform_child_wait(platform_child& child, int timeout_ms, int& status)
{
    const auto process = reinterpret_cast<HANDLE>(child.id);
    if (WaitForSingleObject(process, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    status = GetExitCodeProcess(process, &code) != 0 ? static_cast<int>(code) : -1;
    CloseHandle(process);
    child.id = -1;
    return true;
}

void platform_child_kill(platform_child& child)
{
    if (child.id == -1)
        return;
    const auto process = reinterpret_cast<HANDLE>(child.id);
    (void)TerminateProcess(process, 1);
    (void)WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    child.id = -1;
}

void platform_process_interrupt(platform_process& process)
{
    if (process.control == -1)
        return;
    DWORD written = 0;
    (void)WriteFile(reinterpret_cast<HANDLE>(process.control), "!", 1, &written, nullptr);
}

void platform_process_kill(platform_process& process)
{
    // Ends the worker with exit code 1, so a later wait reports 1 here, where the POSIX side
    // reports -1. The wait is still needed to close the handle.
    if (process.id != -1)
        (void)TerminateProcess(reinterpret_cast<HANDLE>(process.id), 1);
}

std::size_t platform_process_read(platform_process& process, char* into, std::size_t size)
{
    DWORD n = 0;
    // A worker that closes its end makes ReadFile fail with a broken pipe, so the normal end
    // arrives as a failure; 0 stands for both.
    if (ReadFile(reinterpret_cast<HANDLE>(process.pipe), into, static_cast<DWORD>(size), &n, nullptr) == 0)
        return 0;
    return n;
}

int platform_process_wait(platform_process& process)
{
    // The pipes go first, so that a worker blocked on a full output pipe fails its write and can
    // exit, rather than both sides waiting forever.
    if (process.pipe != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(process.pipe));
        process.pipe = -1;
    }
    if (process.control != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(process.control));
        process.control = -1;
    }
    const auto handle = reinterpret_cast<HANDLE>(process.id);
    process.id = -1;
    DWORD code = 0;
    const bool ended = WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(handle, &code) != 0;
    CloseHandle(handle);
    // Keeps the low byte, as POSIX exit statuses do: 0xFFFFFFFF becomes 255 and 0x103 becomes 3.
    // That leaves -1 free to mean that no code was obtained.
    return ended ? static_cast<int>(code & 0xFF) : -1;
}

bool platform_log_open(const std::string& utf8_path, platform_log& log, std::string& reason)
{
    log = {};
    // Shared for reading only: a second program that opens it to write is
    // refused while this one holds it. Read and written (not only appended
    // to), so that a torn last line is seen and a short write taken back.
    const HANDLE file = CreateFileW(widen(utf8_path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        reason = error == ERROR_SHARING_VIOLATION ? std::string("it is in use by another program")
                                                  : windows_error_text(error);
        return false;
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        reason = "not a file a log can be appended to";
        CloseHandle(file);
        return false;
    }
    log.handle = reinterpret_cast<std::intptr_t>(file);
    // A last line cut short (a full disk, a kill) stays alone on its line.
    LARGE_INTEGER size {};
    char last = '\n';
    DWORD got = 0;
    if (GetFileSizeEx(file, &size) != 0 && size.QuadPart > 0) {
        LARGE_INTEGER at {};
        at.QuadPart = size.QuadPart - 1;
        if (SetFilePointerEx(file, at, nullptr, FILE_BEGIN) == 0 || ReadFile(file, &last, 1, &got, nullptr) == 0 ||
            got != 1) {
            reason = windows_error_text(GetLastError());
            platform_log_close(log);
            return false;
        }
    }
    if (last != '\n' && !platform_log_append(log, "\n", reason)) {
        platform_log_close(log);
        return false;
    }
    return true;
}

bool platform_log_append(platform_log& log, const std::string& line, std::string& reason)
{
    const auto file = reinterpret_cast<HANDLE>(log.handle);
    LARGE_INTEGER end {};
    const LARGE_INTEGER none {};
    if (SetFilePointerEx(file, none, &end, FILE_END) == 0) {
        reason = windows_error_text(GetLastError());
        return false;
    }
    DWORD written = 0;
    if (WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) == 0 ||
        written != line.size()) {
        const DWORD error = GetLastError();
        reason = written != line.size() && error == 0 ? "the line was cut short (the disk is full?)"
                                                      : windows_error_text(error);
        // Taken back: no torn line for the next run to find.
        if (SetFilePointerEx(file, end, nullptr, FILE_BEGIN) != 0)
            (void)SetEndOfFile(file);
        return false;
    }
    if (FlushFileBuffers(file) == 0) {
        reason = windows_error_text(GetLastError());
        return false;
    }
    return true;
}

void platform_log_close(platform_log& log)
{
    if (log.handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(log.handle));
    log = {};
}

std::string platform_host_name()
{
    std::array<wchar_t, MAX_COMPUTERNAME_LENGTH + 1> name {};
    DWORD n = static_cast<DWORD>(name.size());
    if (GetComputerNameW(name.data(), &n) == 0)
        return {};
    std::string out;
    for (DWORD i = 0; i < n; ++i)
        out += name[i] < 0x80 ? static_cast<char>(name[i]) : '?';
    return out;
}

namespace {

constexpr UINT notice_message = WM_APP + 1;

struct notice_window {
    HANDLE told = nullptr;  // set by each notice
    HANDLE ready = nullptr; // the window exists (or could not be made)
    HWND window = nullptr;
};

LRESULT CALLBACK on_notice(HWND window, UINT message, WPARAM w, LPARAM l)
{
    if (message == notice_message) {
        auto* n = reinterpret_cast<notice_window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (n != nullptr)
            (void)SetEvent(n->told);
        return 0;
    }
    if (message == WM_CLOSE) {
        DestroyWindow(window);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

DWORD WINAPI notice_thread(void* context)
{
    auto* n = static_cast<notice_window*>(context);
    WNDCLASSW kind {};
    kind.lpfnWndProc = on_notice;
    kind.hInstance = GetModuleHandleW(nullptr);
    kind.lpszClassName = L"uacflash-notice";
    (void)RegisterClassW(&kind);
    n->window = CreateWindowExW(0, kind.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, kind.hInstance,
                                nullptr);
    if (n->window != nullptr)
        SetWindowLongPtrW(n->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(n));
    (void)SetEvent(n->ready);
    if (n->window == nullptr)
        return 1;
    MSG message {};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

} // namespace

bool platform_notice_open(platform_notice& notice, void*& window, std::uint32_t& message)
{
    notice = {};
    auto owned = std::make_unique<notice_window>();
    notice_window* n = owned.get();
    n->told = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    n->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE thread = n->told != nullptr && n->ready != nullptr
                              ? CreateThread(nullptr, 0, notice_thread, n, 0, nullptr)
                              : nullptr;
    if (thread != nullptr)
        (void)WaitForSingleObject(n->ready, INFINITE);
    if (thread == nullptr || n->window == nullptr) {
        if (thread != nullptr) {
            (void)WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        if (n->told != nullptr)
            CloseHandle(n->told);
        if (n->ready != nullptr)
            CloseHandle(n->ready);
        return false;
    }
    notice.read = reinterpret_cast<std::intptr_t>(owned.release());
    notice.write = reinterpret_cast<std::intptr_t>(n->window);
    notice.thread = reinterpret_cast<std::intptr_t>(thread);
    window = n->window;
    message = notice_message;
    return true;
}

bool platform_notice_wait(platform_notice& notice, int timeout_ms)
{
    if (notice.read == -1)
        return false;
    auto* n = reinterpret_cast<notice_window*>(notice.read);
    return WaitForSingleObject(n->told, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0;
}

void platform_notice_close(platform_notice& notice)
{
    if (notice.read == -1)
        return;
    const std::unique_ptr<notice_window> n(reinterpret_cast<notice_window*>(notice.read));
    const auto thread = reinterpret_cast<HANDLE>(notice.thread);
    (void)PostMessageW(n->window, WM_CLOSE, 0, 0);
    (void)WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
    CloseHandle(n->told);
    CloseHandle(n->ready);
    notice = {};
}
