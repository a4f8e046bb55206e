// The real updater, run as a user runs it, loading the real library, which
// reaches the emulated device through the real libusb. The device's answers
// come from the simulator's device model in this process.
#include <glib.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "device_model.h"
#include "emulated_usb.h"
#include "tell/messages.h"
#include "test_support.h"

#if !defined(UACFLASH_EXE) || !defined(MKIMAGE_EXE) || !defined(USB_LIBRARY_DIR) || !defined(USB_LIBRARY_FILE)
#error "the updater, the image maker, the library and its folder are named by the build"
#endif

namespace {

constexpr int exit_failed = 255; // -1
constexpr char prompt[] = "Press any key to continue . . . \n";
constexpr char open_failed[] = "api version:1.0\ndevice open failed." GBK_ARROW "_" GBK_ARROW "\n";
constexpr char system_list[] = "/etc/uacflash/devices";

constexpr emulated_device audio_device {0xFFFE, 0x5A01, "1-3", 4, true, true, "E2E", false};
constexpr emulated_device streaming_only {0xFFFE, 0x5A02, "1-4", 5, false, false, nullptr, false};

constexpr uid_t nobody = 65534;

// In the child, before the updater starts.
void become_nobody(gpointer)
{
    if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
        _exit(126);
}

// Whether nobody may run exe with the library from library and enter cwd:
// asked of the kernel in a child that has become nobody, so that every folder
// on the way counts.
[[nodiscard]] bool nobody_can_run(const std::string& exe, const std::string& library, const std::string& cwd)
{
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        const bool ok = setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0 &&
                        access(exe.c_str(), X_OK) == 0 && access(library.c_str(), R_OK) == 0 &&
                        access(cwd.c_str(), X_OK) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct run_result {
    int status;
    std::string out;
    std::string err;
    std::chrono::duration<double> seconds;
};

// A scratch folder with the run's current folder and its home and config.
struct UsbUpdate : ::testing::Test {
    std::string scratch;
    // What the updater runs from; a run as another user gets copies.
    std::string updater = UACFLASH_EXE;
    std::string library_dir = USB_LIBRARY_DIR;

    void SetUp() override
    {
        if (g_file_test(system_list, G_FILE_TEST_EXISTS))
            GTEST_SKIP() << system_list << " exists on this machine and would be read";
        scratch = make_scratch_dir();
        ASSERT_FALSE(scratch.empty());
        ASSERT_EQ(g_mkdir_with_parents(folder().c_str(), 0755), 0);
    }

    void TearDown() override
    {
        emulated_usb_stop();
        if (!scratch.empty())
            remove_tree(scratch);
    }

    [[nodiscard]] std::string folder() const { return scratch + "/run"; }
    [[nodiscard]] std::string config() const { return scratch + "/config"; }

    void write_list(std::string_view text) const { ASSERT_TRUE(write_file(device_list_path(config()), text)); }

    void make_image() const
    {
        const run_result r = spawn({MKIMAGE_EXE, folder() + "/firmware.img", "--demo"}, ".");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // For a run as another user: the build tree may lie in a folder only its
    // owner can enter (mktemp -d makes them so), so the updater and the
    // library run from copies in the scratch folder, opened to everyone.
    // Skips when that user still cannot reach them (a private TMPDIR).
    void open_to_other_user()
    {
        ASSERT_EQ(chmod(scratch.c_str(), 0755), 0);
        const std::string bin = scratch + "/bin";
        ASSERT_EQ(g_mkdir_with_parents(bin.c_str(), 0755), 0);
        namespace fs = std::filesystem;
        const fs::path library_file = USB_LIBRARY_FILE;
        const std::string library_copy = bin + "/" + library_file.filename().string();
        std::error_code error;
        fs::copy_file(UACFLASH_EXE, bin + "/uacflash", error);
        ASSERT_FALSE(error) << "cannot copy " << UACFLASH_EXE << ": " << error.message();
        fs::copy_file(library_file, library_copy, error);
        ASSERT_FALSE(error) << "cannot copy " << library_file << ": " << error.message();
        ASSERT_EQ(chmod((bin + "/uacflash").c_str(), 0755), 0);
        ASSERT_EQ(chmod(library_copy.c_str(), 0755), 0);
        updater = bin + "/uacflash";
        library_dir = bin;
        if (geteuid() == 0 && !nobody_can_run(updater, library_copy, folder()))
            GTEST_SKIP() << "user " << nobody << " cannot reach " << scratch
                         << " (a folder on the way is closed to others); set TMPDIR to one that is open";
    }

    // The updater in its folder, with stdin at end of file and the library
    // found by the ordinary search. other_user: as nobody when run as root.
    [[nodiscard]] run_result run_updater(bool other_user = false) const
    {
        return spawn({updater}, folder(), other_user);
    }

    // The run's environment; the caller frees it.
    [[nodiscard]] gchar** environment() const
    {
        gchar** env = g_get_environ();
        env = g_environ_setenv(env, "XDG_CONFIG_HOME", config().c_str(), TRUE);
        env = g_environ_setenv(env, "HOME", (scratch + "/home").c_str(), TRUE);
        env = g_environ_setenv(env, "LD_LIBRARY_PATH", library_dir.c_str(), TRUE);
        env = g_environ_unsetenv(env, "UACFLASH_SIM_CONFIG");
        env = g_environ_unsetenv(env, "LIBUSB_DEBUG");
        return env;
    }

    [[nodiscard]] run_result spawn(const std::vector<std::string>& args, const std::string& cwd,
                                   bool other_user = false) const
    {
        gchar** env = environment();
        const auto started = std::chrono::steady_clock::now();
        const bool drop = other_user && geteuid() == 0;
        program_run done = run_program(args, cwd, env, drop ? become_nobody : nullptr);
        return {done.status, std::move(done.out), std::move(done.err), std::chrono::steady_clock::now() - started};
    }
};

// What follows the build stamp, the first line.
std::string after_stamp(const std::string& out)
{
    const auto end = out.find('\n');
    return end == std::string::npos ? std::string {} : out.substr(end + 1);
}

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(UsbUpdate, NoDeviceListSaysNoIniFound)
{
    const std::array devices = {audio_device};
    ASSERT_TRUE(emulated_usb_start(devices));
    make_image();
    const run_result r = run_updater();
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(after_stamp(r.out), std::string("no ini found\ninit err" GBK_ARROW "_" GBK_ARROW "\n") + prompt);
    EXPECT_NE(r.err.find("No device list."), std::string::npos) << r.err;
    EXPECT_TRUE(emulated_usb_setups().empty());
    EXPECT_TRUE(emulated_usb_events().empty());
}

TEST_F(UsbUpdate, ListThatMatchesNoAudioDeviceSaysDeviceOpenFailed)
{
    const std::array devices = {audio_device, streaming_only};
    ASSERT_TRUE(emulated_usb_start(devices));
    make_image();
    struct list_case {
        const char* name;
        const char* list;
    };
    const std::array cases = {
        list_case {"an id of no device", "1234:5678\n"},
        list_case {"a device without audio control", "fffe:5a02\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_list(c.list);
        const run_result r = run_updater();
        EXPECT_EQ(r.status, exit_failed);
        EXPECT_EQ(after_stamp(r.out), std::string(open_failed) + prompt);
        EXPECT_NE(r.err.find("No listed USB audio device"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(emulated_usb_setups().empty());
    EXPECT_TRUE(emulated_usb_events().empty());
}

TEST_F(UsbUpdate, AccessDeniedNamesTheMissingUdevRule)
{
    open_to_other_user();
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::array devices = {audio_device};
    ASSERT_TRUE(emulated_usb_start(devices));
    make_image();
    write_list("fffe:5a01\n");
    ASSERT_TRUE(emulated_usb_restrict_nodes());
    const run_result r = run_updater(true);
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(after_stamp(r.out), std::string(open_failed) + prompt);
    EXPECT_NE(r.err.find("no udev rule gives you this device"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/lib/udev/rules.d/70-uacflash.rules"), std::string::npos) << r.err;
    EXPECT_TRUE(emulated_usb_events().empty());
}

// The command table: every request the updater may send, as the device sees it.
struct command_row {
    const char* name;
    std::uint8_t request_type;
    std::uint8_t request;
    std::uint16_t value; // control selector << 8 | channel
    int length;          // -1: a chunk of 1 to 64 bytes
};
constexpr std::array command_table = {
    command_row {"product string", 0xA1, 3, 0x0000, 255},
    command_row {"time stamp", 0xA1, 4, 0x0000, 32},
    command_row {"finalize", 0x21, 0, 0xFFFF, 0},
    command_row {"update init", 0x21, 2, 0x0100, 0},
    command_row {"set address", 0x21, 2, 0x0200, 4},
    command_row {"erase", 0x21, 2, 0x0300, 0},
    command_row {"write buffer", 0x21, 2, 0x0400, -1},
    command_row {"program page", 0x21, 2, 0x0500, 0},
    command_row {"load page", 0x21, 2, 0x0600, 0},
    command_row {"read buffer", 0xA1, 2, 0x0700, -1},
    command_row {"update exit", 0x21, 2, 0x0800, 0},
    command_row {"read status", 0xA1, 2, 0x0900, 1},
    command_row {"echo write", 0x21, 6, 0x0100, -1},
    command_row {"echo read", 0xA1, 6, 0x0200, -1},
};
// Entity 0xFF, at the AudioControl interface.
constexpr std::uint16_t command_index = 0xFF00 | emulated_control_interface;

// The row the packet is, or null.
const command_row* row_of(const setup_packet& s)
{
    for (const auto& row : command_table) {
        const bool length_fits = row.length < 0 ? s.length >= 1 && s.length <= 64 : s.length == row.length;
        if (row.request_type == s.request_type && row.request == s.request && row.value == s.value &&
            s.index == command_index && length_fits)
            return &row;
    }
    return nullptr;
}

unsigned hex_after(const std::string& out, const std::string& label)
{
    const auto at = out.find(label);
    if (at == std::string::npos)
        return 0;
    return static_cast<unsigned>(std::strtoul(out.c_str() + at + label.size(), nullptr, 16));
}

TEST_F(UsbUpdate, UpdatesTheListedDeviceEndToEnd)
{
    const std::array devices = {streaming_only, audio_device};
    ASSERT_TRUE(emulated_usb_start(devices));
    make_image();
    write_list("# the demo device\nfffe:5a02\nFFFE:5A01  # audio\n");
    const run_result r = run_updater();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(ends_with(r.out, std::string("program verify ok ^_^\n") + prompt)) << r.out;
    EXPECT_EQ(r.err, "");

    // The flash holds the image's code region at 0x10000.
    const std::string image = read_file(folder() + "/firmware.img");
    const unsigned code_offset = hex_after(r.out, "code offset:0x");
    const unsigned code_end = hex_after(r.out, "code end offset:0x");
    ASSERT_GT(code_offset, 0u);
    ASSERT_GT(code_end, code_offset);
    ASSERT_LE(code_end, image.size());
    const std::vector<std::uint8_t> flash = emulated_usb_flash();
    const std::vector<std::uint8_t> region(image.begin() + code_offset, image.begin() + code_end);
    const std::vector<std::uint8_t> written(flash.begin() + 0x10000, flash.begin() + 0x10000 + region.size());
    EXPECT_TRUE(written == region) << "the flash differs from the image's code region";
    EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 0x10000, [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_FALSE(device_model_in_update_mode());

    // Every packet is a row of the command table, and the update uses them
    // all; besides them only the serial number is read, for the identity.
    std::vector<setup_packet> setups;
    for (const setup_packet& p : emulated_usb_setups())
        if (!(p.request_type == 0x80 && p.request == 6 && (p.value >> 8) == 3))
            setups.push_back(p);
    ASSERT_GE(setups.size(), 4u);
    std::array<bool, command_table.size()> used {};
    for (std::size_t i = 0; i < setups.size(); ++i) {
        const command_row* row = row_of(setups[i]);
        ASSERT_NE(row, nullptr) << "packet " << i << ": type 0x" << std::hex << int {setups[i].request_type}
                                << " request 0x" << int {setups[i].request} << " value 0x" << setups[i].value
                                << " index 0x" << setups[i].index << " length 0x" << setups[i].length;
        used[static_cast<std::size_t>(row - command_table.data())] = true;
    }
    EXPECT_TRUE(std::all_of(used.begin(), used.end(), [](bool u) { return u; }));
    EXPECT_STREQ(row_of(setups[0])->name, "product string");
    EXPECT_STREQ(row_of(setups[1])->name, "time stamp");
    EXPECT_STREQ(row_of(setups[setups.size() - 2])->name, "update exit");
    EXPECT_STREQ(row_of(setups.back())->name, "finalize");

    // The kernel driver let go of the interface for the run and has it back.
    EXPECT_EQ(emulated_usb_events(), (std::vector<std::string> {"disconnect 1", "disconnect 2", "claim 1", "release 1", "connect 1", "connect 2"}));
    EXPECT_TRUE(emulated_usb_driver_bound(1));
}

// All a descriptor holds, to its end.
std::string drain(int fd)
{
    std::string text;
    std::array<char, 4096> block {};
    ssize_t n = 0;
    while ((n = read(fd, block.data(), block.size())) > 0)
        text.append(block.data(), static_cast<std::size_t>(n));
    close(fd);
    return text;
}

bool sent(const char* name)
{
    const std::vector<setup_packet> setups = emulated_usb_setups();
    return std::any_of(setups.begin(), setups.end(), [name](const setup_packet& s) {
        const command_row* row = row_of(s);
        return row != nullptr && std::strcmp(row->name, name) == 0;
    });
}

TEST_F(UsbUpdate, TwoInterruptsInTheFlashStopTheRunAndGiveTheInterfaceBack)
{
    const std::array devices = {audio_device};
    ASSERT_TRUE(emulated_usb_start(devices));
    make_image();
    write_list("fffe:5a01\n");
    gchar** env = environment();
    std::vector<gchar*> argv = {updater.data(), nullptr};
    GPid pid = 0;
    gint out = -1;
    gint err = -1;
    GError* error = nullptr;
    const gboolean started = g_spawn_async_with_pipes(folder().c_str(), argv.data(), env, G_SPAWN_DO_NOT_REAP_CHILD,
                                                      nullptr, nullptr, &pid, nullptr, &out, &err, &error);
    g_strfreev(env);
    ASSERT_TRUE(started) << error->message;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sent("write buffer") && std::chrono::steady_clock::now() < deadline)
        g_usleep(2000);
    ASSERT_TRUE(sent("write buffer"));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    g_usleep(20000);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int wait_status = 0;
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    const std::string stdout_text = drain(out);
    const std::string stderr_text = drain(err);

    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), exit_failed);
    // No key-press wait, and nothing printed of the requests it did not send.
    EXPECT_TRUE(ends_with(stdout_text, "start program...\n")) << stdout_text;
    EXPECT_NE(stderr_text.find("left in update mode"), std::string::npos) << stderr_text;
    EXPECT_FALSE(sent("load page"));
    EXPECT_FALSE(sent("update exit"));
    EXPECT_TRUE(device_model_in_update_mode());
    // The device was closed at once: the kernel's driver has the interface back.
    EXPECT_EQ(emulated_usb_events(), (std::vector<std::string> {"disconnect 1", "disconnect 2", "claim 1", "release 1", "connect 1", "connect 2"}));
    EXPECT_TRUE(emulated_usb_driver_bound(0));
}

struct fault_case {
    const char* name;
    request_fault fault;
    const char* stdout_tail; // before the pause prompt
    const char* stderr_text;
    double min_seconds;
};

struct UsbUpdateFault : UsbUpdate, ::testing::WithParamInterface<fault_case> {};

TEST_P(UsbUpdateFault, EndsTheRunWithTheStatusTextAndTheStepMessage)
{
    const fault_case& c = GetParam();
    const std::array devices = {audio_device};
    ASSERT_TRUE(emulated_usb_start(devices));
    make_image();
    write_list("fffe:5a01\n");
    emulated_usb_add_fault(c.fault);
    const run_result r = run_updater();
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_TRUE(ends_with(r.out, std::string(c.stdout_tail) + prompt)) << r.out;
    EXPECT_NE(r.err.find(c.stderr_text), std::string::npos) << r.err;
    EXPECT_GE(r.seconds.count(), c.min_seconds);
    EXPECT_LT(r.seconds.count(), c.min_seconds + 20);
    // Left open by the failed run; the library gave the interface back at exit.
    EXPECT_TRUE(emulated_usb_driver_bound(0));
}

// Time-out 0 waits the library's default of 10 s, and no longer.
INSTANTIATE_TEST_SUITE_P(
    Faults, UsbUpdateFault,
    ::testing::Values(
        fault_case {"stall_product_string", {3, 0, 1, fault_kind::stall},
                    "get product string err" GBK_ARROW "_" GBK_ARROW "\n", "The device refused the request", 0},
        fault_case {"no_answer_time_stamp", {4, 0, 1, fault_kind::no_answer},
                    "get time stamp err" GBK_ARROW "_" GBK_ARROW "\n", "The device did not answer in time", 9.5},
        fault_case {"stall_update_init", {2, 1, 1, fault_kind::stall}, "init error.\n",
                    "The device refused the request", 0},
        fault_case {"gone_read_status", {2, 9, 1, fault_kind::gone}, "read status err\ninit error.\n",
                    "The USB device is gone", 0},
        // No line end after the first message: the second continues its line.
        fault_case {"stall_read_buffer", {2, 7, 1, fault_kind::stall},
                    "sauac_dev_read_fw errread back err" GBK_ARROW "_" GBK_ARROW "\n", "The device refused the request",
                    0}),
    [](const ::testing::TestParamInfo<fault_case>& info) { return std::string(info.param.name); });

} // namespace
