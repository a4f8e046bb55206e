/*
 * Loads the built library once per test process and looks up its entry points by name, makes and
 * removes the folders and files the tests work in, and runs a program to its end while capturing
 * its output. Both entry lookups share one handle that is not closed here, so the pointers they
 * give stay usable for the rest of the process. Scratch folder and write failures come back as an
 * empty string or false, while a program that cannot be started is recorded as a gtest failure.
 */
#include "test_support.h"

#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "device/binding.h"

#ifndef USB_LIBRARY_FILE
#error "USB_LIBRARY_FILE names the built library"
#endif

namespace {

void* library_handle()
{
    // A failed load is kept too: later calls get the same null without another try.
    static void* library = dlopen(USB_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    return library;
}

usb_library load()
{
    void* library = library_handle();
    if (library == nullptr)
        std::fprintf(stderr, "cannot load %s: %s\n", USB_LIBRARY_FILE, dlerror());
    usb_library entries {};
    // The lookup runs even without a library; the lambda then answers null for each name.
    driver_entries_look_up(entries, [library](const char* name) {
        return library != nullptr ? dlsym(library, name) : nullptr;
    });
    return entries;
}

} // namespace

const usb_library& usb_library_entries()
{
    static const usb_library entries = load();
    return entries;
}

fn_allow_card_in_use usb_library_allow_entry()
{
    void* library = library_handle();
    return library != nullptr ? reinterpret_cast<fn_allow_card_in_use>(dlsym(library, allow_card_in_use_name))
                              : nullptr;
}

std::string make_scratch_dir()
{
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("uacflash-usb-XXXXXX", &error);
    if (dir == nullptr) {
        std::fprintf(stderr, "cannot make a scratch folder: %s\n", error->message);
        g_error_free(error);
        return {};
    }
    std::string path = dir;
    g_free(dir);
    return path;
}

void remove_tree(const std::string& path)
{
    std::error_code error;
    std::filesystem::remove_all(path, error);
}

bool write_file(const std::string& path, std::string_view text)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string device_list_path(const std::string& config_home)
{
    return config_home + "/uacflash/devices";
}

std::string narrow(const wide_char* text)
{
    std::string out;
    // Works per UTF-16 unit, so a character stored as a surrogate pair becomes two question marks.
    for (; text != nullptr && *text != 0; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

program_run run_program(const std::vector<std::string>& args, const std::string& cwd, char** env,
                        void (*child_setup)(void*))
{
    std::vector<gchar*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint wait_status = 0;
    GError* error = nullptr;
    // The default flags do not search PATH, so args[0] has to be a path to the program.
    const gboolean ran = g_spawn_sync(cwd.c_str(), argv.data(), env, G_SPAWN_DEFAULT, child_setup, nullptr, &out,
                                      &err, &wait_status, &error);
    // Freed before the result is looked at, so both returns below leave nothing for the caller to
    // free.
    g_strfreev(env);
    program_run r {-1, {}, {}};
    if (!ran) {
        ADD_FAILURE() << "cannot run " << args[0] << ": " << error->message;
        g_error_free(error);
        return r;
    }
    r.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    r.out = out;
    r.err = err;
    g_free(out);
    g_free(err);
    return r;
}
