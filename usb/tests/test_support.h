// Small helpers of the emulated-device tests: the library's entry points,
// scratch folders and the device list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "device/driver_abi.h"

// The built library, loaded as the updater loads it, entry points by name.
using usb_library = driver_entries;

// Null slots when the library or a name is missing (the test then fails).
[[nodiscard]] const usb_library& usb_library_entries();
// The library's switch beside the twelve; null when it lacks it.
[[nodiscard]] fn_allow_card_in_use usb_library_allow_entry();

// A fresh folder under the system's temporary folder; removed with its
// contents by remove_tree.
[[nodiscard]] std::string make_scratch_dir();
void remove_tree(const std::string& path);

// Writes text to path, making the folders on the way. False on failure.
[[nodiscard]] bool write_file(const std::string& path, std::string_view text);
[[nodiscard]] std::string read_file(const std::string& path);

// The library's device list below a config folder: <config>/uacflash/devices.
[[nodiscard]] std::string device_list_path(const std::string& config_home);

// A UTF-16 text as UTF-8, for messages and comparisons (ASCII is enough here).
[[nodiscard]] std::string narrow(const wide_char* text);

// What a program left when it ended: its exit status (-1 when it did not
// exit), standard output and standard error.
struct program_run {
    int status;
    std::string out;
    std::string err;
};
// Runs args in cwd with env (a GLib environment list, which it frees);
// child_setup, when given, runs in the child before the program starts.
[[nodiscard]] program_run run_program(const std::vector<std::string>& args, const std::string& cwd, char** env,
                                      void (*child_setup)(void*) = nullptr);
