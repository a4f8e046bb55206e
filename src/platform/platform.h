// The only interface to the operating system: library loading, the debugger
// channel, the current directory, image files, the key-press wait, terminal
// facts, interrupts, and (for the tool) arguments and worker processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/abi.h"

#ifdef _WIN32
using native_char = wchar_t;
#else
using native_char = char;
#endif

// Loads the driver library "<stem>.dll" or "lib<stem>.so"; null on failure,
// with the file's name and the system's reason in reason.
[[nodiscard]] void* platform_library_load(const char* stem, std::string& reason);
[[nodiscard]] void* platform_library_symbol(void* library, const char* name);
void platform_library_free(void* library);

// True where the driver library is this project's own (Linux, over libusb),
// whose properties record has the layout usb/README.md gives; the Windows
// driver's record is its maker's, and its layout is not known here.
[[nodiscard]] bool platform_driver_record_readable();

// Writes NUL-terminated UTF-16 text to the debugger output channel.
void platform_debug_output(const wide_char* text);

// One entry of the current directory, named as the file system names it.
struct platform_dir_entry {
    native_char name[1024];
};

// Starts listing the current directory; null when it cannot be listed.
[[nodiscard]] void* platform_find_first(platform_dir_entry& entry);
// Nonzero while another entry was stored.
[[nodiscard]] int platform_find_next(void* find, platform_dir_entry& entry);
void platform_find_close(void* find);
[[nodiscard]] std::size_t platform_name_length(const native_char* name);

// Opens a regular file for reading bytes; null for a directory or on failure.
[[nodiscard]] std::FILE* platform_open_read(const native_char* name);
// The system's words for why the last open failed on this thread.
[[nodiscard]] std::string platform_open_error();
// Its length in bytes; -1 when unknown.
[[nodiscard]] std::int64_t platform_file_size(std::FILE* fp);

// What says that an open file was changed: its length and the time of its
// last change. False when the system cannot tell.
struct platform_file_stamp {
    std::int64_t size = -1;
    std::int64_t modified = 0; // in the system's own units
    [[nodiscard]] bool operator==(const platform_file_stamp&) const = default;
};
[[nodiscard]] bool platform_file_stamp_of(std::FILE* fp, platform_file_stamp& stamp);

// Opens the null device onto each of the standard streams (input, output,
// error) that is closed, so that no pipe or file made later takes its place.
// Bit 0, 1, 2 set for each one that was closed.
[[nodiscard]] unsigned platform_standard_streams_fill();

// ---- one run per device ----------------------------------------------------
//
// A lock held from before the first request to a device until it is closed,
// shared by every program and user of this machine, and given up by the
// system when its holder dies. name: letters, digits, '-' and '_' (a file
// under /run/lock, a Global\ mutex).
struct platform_device_lock {
    std::intptr_t handle = -1;
};
enum class lock_result {
    taken,
    busy,         // another process holds it; holder says who, where the system can
    busy_reading, // as busy, and the holder only reads the device (uactool list)
    unavailable,  // there is no place for locks; reason says why
    refused,      // something at the lock's place is no lock this run may take; reason says what
};
[[nodiscard]] lock_result platform_device_lock_take(const std::string& name, platform_device_lock& lock,
                                                    std::string& holder_or_reason);
// On the thread that took it.
void platform_device_lock_release(platform_device_lock& lock);
// Removes the lock files no one holds whose names (without ".lock") ours
// accepts, safely against a run that takes one meanwhile; how many. Nothing
// to remove on Windows, whose locks are named mutexes.
std::size_t platform_device_locks_sweep(const std::function<bool(const std::string& name)>& ours);

// Flushes the console, then waits for a key press; an interrupt ends the
// wait too, and the terminal is given back as it was.
void platform_pause();

// ---- interrupts ------------------------------------------------------------
//
// An update stopped half-way leaves a device without firmware, so the host's
// interrupts never end the process: SIGINT, SIGTERM, SIGHUP and SIGQUIT
// (Ctrl-C, Ctrl-\, Ctrl-Break, closing the console window) are counted, and
// the callers look at the count between requests; so are the fault signals
// (SIGABRT, SIGSEGV, ...) that another process sends, while a real fault
// keeps its default action. Every other signal that would end the process
// (SIGUSR1, SIGALRM, SIGPWR, the kernel's real-time ones from 32, ...) is
// ignored, and so is SIGPIPE: a reader that went away turns into a failed
// write. With from_parent (a worker, whose interrupts come from its parent
// through its standard input) none of the interrupts sent to the process
// itself, nor the console's own events, are counted, until
// platform_interrupts_direct() is called (the parent is gone).
void platform_interrupts_install(bool from_parent);
void platform_interrupts_direct();
[[nodiscard]] int platform_interrupt_count();
// Counts one more, as if a signal had come.
void platform_interrupt_raise();
// The run is over: a console window being closed need not wait any longer.
void platform_interrupts_release();

// True when standard output is an interactive console (a terminal, a console
// window) rather than a file or a pipe.
[[nodiscard]] bool platform_stdout_is_console();
// True when that console shows UTF-8 text, so GBK arrows need translating.
[[nodiscard]] bool platform_console_wants_utf8();
// Sets the console to show GBK for the run and restores what it found.
void platform_console_acquire();
void platform_console_release();

// ---- for the command-line tool -------------------------------------------

// The command line as UTF-8 strings, whatever the system's own form.
[[nodiscard]] std::vector<std::string> platform_arguments(int argc, char** argv);

// A UTF-8 path in the system's own form, for platform_open_read.
[[nodiscard]] std::basic_string<native_char> platform_native_path(const std::string& path);

// One GBK (code page 936) character: a lead byte 0x81-0xFE and a trail
// byte 0x40-0xFE but 0x7F. False when the pair names no character.
[[nodiscard]] bool platform_gbk_char(std::uint8_t lead, std::uint8_t trail, char32_t& c);

// True when the stream (stdout or stderr) is an interactive console.
[[nodiscard]] bool platform_stream_is_console(std::FILE* stream);
// Its height in rows and width in columns; 0 when unknown.
[[nodiscard]] std::size_t platform_console_rows(std::FILE* stream);
[[nodiscard]] std::size_t platform_console_columns(std::FILE* stream);
// Lets that console take cursor movement sequences; false when it cannot.
[[nodiscard]] bool platform_console_enable_escapes(std::FILE* stream);

// The standard output as a stream of the program's own, for its report
// (or a worker's lines to its parent). From then on descriptor 1, which the
// driver library or C's stdout may write to, goes to standard error, so that
// nothing else lands in the report. Once, after the command line is parsed
// (its help is printed on stdout); stdout itself is the fallback.
[[nodiscard]] std::FILE* platform_report_stream();

// A copy of an open image's bytes (all of them, from its start) that the
// processes this one starts open by name, and that no other program can
// change; it is gone when free is called or this process ends (on Windows,
// removed by free). False, with the reason, when it cannot be made, or when
// the file is longer than limit bytes (reason then empty).
struct platform_image_copy {
    std::intptr_t handle = -1;
    std::string name; // UTF-8, for platform_native_path in the other process
};
[[nodiscard]] bool platform_image_copy_make(std::FILE* from, std::int64_t limit, platform_image_copy& copy,
                                            std::string& reason);
void platform_image_copy_free(platform_image_copy& copy);

// A log that one process appends lines to and that loses none: opened (made
// when missing, for this user alone) for appending, and locked for this
// process alone, so that a second program that opens it is refused and told
// who holds it. Each line is one write, made durable before the call
// returns; a torn last line gets its newline at the open. On POSIX a link
// is refused, so is a file of another user's, the lock is a file beside it
// (LOG.lock) that only this user can open, and each append checks that the
// path still names the file.
struct platform_log {
    std::intptr_t handle = -1;
    std::intptr_t lock = -1; // POSIX: the lock file beside a regular log
    // POSIX: a regular log's path and file, checked at each append.
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
[[nodiscard]] bool platform_log_open(const std::string& utf8_path, platform_log& log, std::string& reason);
// False, with the system's reason, when the whole line could not be written
// and made durable (a full disk).
[[nodiscard]] bool platform_log_append(platform_log& log, const std::string& line, std::string& reason);
void platform_log_close(platform_log& log);

// A channel a driver library tells plugs and unplugs on: the window
// argument its registration takes (on POSIX the write end of a pipe, as a
// pointer-sized integer; on Windows a message-only window on a thread of its
// own) and the message it sends. False when none can be made.
struct platform_notice {
    std::intptr_t read = -1;  // POSIX: the pipe's read end; Windows: the event
    std::intptr_t write = -1; // POSIX: its write end; Windows: the window
    std::intptr_t thread = -1;
};
[[nodiscard]] bool platform_notice_open(platform_notice& notice, void*& window, std::uint32_t& message);
// Waits at most timeout_ms for a notice; true when one came (every one that
// came meanwhile is taken with it).
[[nodiscard]] bool platform_notice_wait(platform_notice& notice, int timeout_ms);
void platform_notice_close(platform_notice& notice);

// Writes a file whole: the text to a new file beside it, then renamed over
// it, so that a reader sees the old text or the new, never a part. False
// with the system's reason.
[[nodiscard]] bool platform_file_replace(const std::string& utf8_path, const std::string& text, std::string& reason);

// This machine's name, for a log; empty when it cannot be told.
[[nodiscard]] std::string platform_host_name();

// Sets a variable of this process's environment, which the processes it
// starts inherit.
void platform_set_environment(const char* name, const char* value);

// A copy of this program, started with other arguments; its standard output
// comes back through a pipe, its standard error is this process's, its
// standard input is empty.
//
// Its standard input is a control pipe instead: each byte written there by
// platform_process_interrupt is an interrupt, its end means the parent is
// gone. It runs in a process group of its own, so that the terminal's
// interrupts reach only the parent, which passes them on.
struct platform_process {
    std::intptr_t id = -1;      // process id or handle
    std::intptr_t pipe = -1;    // read end of its standard output
    std::intptr_t control = -1; // write end of its standard input
};
// False with the system's reason when it cannot be started.
[[nodiscard]] bool platform_spawn_self(const std::vector<std::string>& arguments, platform_process& process,
                                       std::string& reason);
// Passes one interrupt on to it.
void platform_process_interrupt(platform_process& process);
// Ends it at once (a worker whose device no longer answers).
void platform_process_kill(platform_process& process);
// Bytes of its output; 0 at its end or on error.
[[nodiscard]] std::size_t platform_process_read(platform_process& process, char* into, std::size_t size);
// Waits for it to end; its exit status, or -1 when it was killed or lost.
[[nodiscard]] int platform_process_wait(platform_process& process);

// Another program (a hook): the path as given, no shell and no arguments,
// these variables added to its environment, input on its standard input
// (then closed), its standard output and error this process's standard
// error, in a process group of its own (an interrupt at the terminal is the
// station's, not its). False with the system's reason when it cannot start.
struct platform_child {
    std::intptr_t id = -1;
};
[[nodiscard]] bool platform_child_start(const std::string& program,
                                        const std::vector<std::pair<std::string, std::string>>& variables,
                                        const std::string& input, platform_child& child, std::string& reason);
// Waits at most timeout_ms: true once it ended, with its exit status (-1
// when a signal ended it).
[[nodiscard]] bool platform_child_wait(platform_child& child, int timeout_ms, int& status);
// Ends it at once, and waits for it.
void platform_child_kill(platform_child& child);
