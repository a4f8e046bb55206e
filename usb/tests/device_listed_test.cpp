// The udev rule's helper, run as udev runs it: its exit status and messages
// for the list files it may meet.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// POSIX leaves it to the program to declare this variable; run() reads it to build the child's
// environment.
extern char** environ;

namespace {

// These repeat the helper's exit codes, which sit in an unnamed namespace of its own program and
// cannot be included. A change there has to be made here too.
constexpr int listed = 0;
constexpr int not_listed = 1;
constexpr int usage = 2;

// The status is the child's exit code, or -1 when it could not be started or did not exit
// normally. In the first of these cases err holds a message from run() instead of the child's
// stderr.
struct run_result {
    int status;
    std::string err;
};

// Gives each test its own temporary folder, so lists, captured messages and the fake sysfs tree of
// one test cannot affect another.
class DeviceListed : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
        // real folder name is only known afterwards.
        std::string pattern = ::testing::TempDir() + "device-listed-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        list = dir + "/devices";
        err_file = dir + "/stderr";
    }
    void TearDown() override
    {
        // Files go before their folders and inner folders before outer ones, because rmdir removes
        // only empty folders. Failures are ignored, since most tests create just some of these
        // paths.
        std::remove(list.c_str());
        std::remove(err_file.c_str());
        std::remove((dir + "/sys/dev/descriptors").c_str());
        rmdir((dir + "/sys/dev").c_str());
        rmdir((dir + "/sys").c_str());
        rmdir((dir + "/folder").c_str());
        rmdir(dir.c_str());
    }

    // A device under dir/sys/dev with these descriptors; its DEVPATH.
    [[nodiscard]] std::string device_with(const std::string& descriptors) const
    {
        (void)mkdir((dir + "/sys").c_str(), 0755);
        (void)mkdir((dir + "/sys/dev").c_str(), 0755);
        // The temporary stream closes at the end of the statement, so the bytes are on file before
        // the child starts. A second call replaces the descriptors of the first.
        std::ofstream(dir + "/sys/dev/descriptors", std::ios::binary) << descriptors;
        return "/dev";
    }

    void write_list(const std::string& text) const
    {
        std::ofstream(list, std::ios::binary) << text;
    }

    // Starts the helper as a separate process, waits for it, and returns its exit status with what
    // it wrote to stderr. Without a devpath the child gets no DEVPATH at all, so it answers from
    // the list alone.
    [[nodiscard]] run_result run(std::vector<std::string> args, const std::string& devpath = "") const
    {
        std::vector<std::string> environment;
        // An inherited DEVPATH is dropped, otherwise the environment of the test run could switch
        // on the descriptor check.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string_view(*e).substr(0, 8) != "DEVPATH=")
                environment.emplace_back(*e);
        if (!devpath.empty())
            environment.push_back("DEVPATH=" + devpath);
        // These pointers refer into the strings of environment, which must not grow or change from
        // here until the spawn. The same holds for argv and args below.
        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), DEVICE_LISTED_EXE);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Truncating the file lets a test call run() several times and see only the messages of
        // the latest child.
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        // posix_spawn returns the error number itself instead of setting errno, so anything but 0
        // means that there is no child to wait for.
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return {-1, "cannot run " + args[0]};
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        std::ostringstream err;
        err << std::ifstream(err_file).rdbuf();
        // A child killed by a signal yields -1, which equals none of the three expected codes, so
        // a crash cannot pass as "not listed".
        return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, err.str()};
    }

    std::string dir;
    std::string list;
    std::string err_file;
};

TEST_F(DeviceListed, AnswersAsTheListSays)
{
    struct list_case {
        const char* text;
        const char* vendor;
        const char* product;
        int status;
    };
    // IDs are compared as numbers, so "2" in the list matches "0002" on the command line, and
    // letter case is ignored. The long row mixes a comment, a blank line, indentation, a CRLF
    // ending and a last line without a newline. The swapped pair shows that vendor and product are
    // not interchangeable.
    const std::vector<list_case> cases = {
        {"fffe:5a01\n", "fffe", "5a01", listed},
        {"fffe:5a01\n", "FFFE", "5A01", listed},
        {"FFFE:5a01\n", "fffe", "5a01", listed},
        {"1d6b:2\n", "1d6b", "0002", listed},
        {"# mine\n\n  fffe:5a01  # the demo\r\n1d6b:0002", "1d6b", "0002", listed},
        {"fffe:5a01\n", "fffe", "5a02", not_listed},
        {"fffe:5a01\n", "5a01", "fffe", not_listed},
        {"# fffe:5a01\n", "fffe", "5a01", not_listed},
        {"", "fffe", "5a01", not_listed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " | " + c.vendor + ":" + c.product);
        write_list(c.text);
        const run_result r = run({c.vendor, c.product, "--list", list});
        EXPECT_EQ(r.status, c.status);
        // Being absent from a good list is a normal answer, so nothing may be printed in that case
        // either.
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(DeviceListed, ABadLineListsNothingAndSaysWhere)
{
    write_list("fffe:5a01\nfffe 5a02\n");
    const run_result r = run({"fffe", "5a01", "--list", list});
    EXPECT_EQ(r.status, not_listed);
    EXPECT_NE(r.err.find(list + ", line 2: expected VID:PID"), std::string::npos) << r.err;
}

TEST_F(DeviceListed, AMissingListIsQuietAnUnreadableOneSaysSo)
{
    // No list has been written yet, so the path does not exist.
    const run_result missing = run({"fffe", "5a01", "--list", list});
    EXPECT_EQ(missing.status, not_listed);
    EXPECT_EQ(missing.err, "");

    // A folder exists but is no regular file, so it takes the path that reports an error.
    const std::string folder = dir + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const run_result unreadable = run({"fffe", "5a01", "--list", folder});
    EXPECT_EQ(unreadable.status, not_listed);
    EXPECT_NE(unreadable.err.find("cannot read " + folder), std::string::npos) << unreadable.err;
}

TEST_F(DeviceListed, AListThatIsNoRegularFileOrTooLargeIsRefusedAtOnce)
{
    // A FIFO without a writer, and an endless device, must not hang udev.
    ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
    const run_result fifo = run({"fffe", "5a01", "--list", list});
    EXPECT_EQ(fifo.status, not_listed);
    EXPECT_NE(fifo.err.find("not a regular file"), std::string::npos) << fifo.err;
    // The FIFO has to go before write_list below, since opening it for writing would block without
    // a reader.
    std::remove(list.c_str());
    const run_result zero = run({"fffe", "5a01", "--list", "/dev/zero"});
    EXPECT_EQ(zero.status, not_listed);
    EXPECT_NE(zero.err.find("not a regular file"), std::string::npos) << zero.err;

    // The list is 10 + 71680 = 71690 bytes, above the limit of 65536. Its first line is valid and
    // the rest is a comment, so only the size can cause the refusal.
    write_list("fffe:5a01\n" + std::string(70 * 1024, '#'));
    const run_result large = run({"fffe", "5a01", "--list", list});
    EXPECT_EQ(large.status, not_listed);
    EXPECT_NE(large.err.find("too large"), std::string::npos) << large.err;
}

TEST_F(DeviceListed, UnderUdevOnlyAnAudioDeviceIsGranted)
{
    write_list("fffe:5a01\n");
    // An 18-byte device descriptor: length 0x12, type 1, and zeros for the remaining 16 bytes.
    const std::string device = "\x12\x01" + std::string(16, '\0');
    // The explicit length 9 is needed because the data contains zero bytes, at which a plain C
    // string would end.
    const std::string config = std::string("\x09\x02\x40\x00\x02\x01\x00\x80\x32", 9);
    // The sixth and seventh bytes are class and subclass: 1 and 1 here, against 8 and 6 in the
    // storage interface below. The two inputs differ in what the interface says it is, not in the
    // list.
    const std::string audio_control = std::string("\x09\x04\x00\x00\x00\x01\x01\x00\x00", 9);
    const std::string mass_storage = std::string("\x09\x04\x00\x00\x02\x08\x06\x50\x00", 9);
    const std::string sysfs = dir + "/sys";

    const run_result audio = run({"fffe", "5a01", "--list", list, "--sysfs", sysfs},
                                 device_with(device + config + audio_control));
    EXPECT_EQ(audio.status, listed);
    EXPECT_EQ(audio.err, "");

    const run_result storage = run({"fffe", "5a01", "--list", list, "--sysfs", sysfs},
                                   device_with(device + config + mass_storage));
    EXPECT_EQ(storage.status, not_listed);
    EXPECT_NE(storage.err.find("no AudioControl interface"), std::string::npos) << storage.err;

    // Gone already (an unplug): nothing to grant.
    const run_result gone = run({"fffe", "5a01", "--list", list, "--sysfs", sysfs}, "/elsewhere");
    // No descriptors file exists under that path, so the helper works with empty descriptors and
    // finds no AudioControl interface.
    EXPECT_EQ(gone.status, not_listed);
}

TEST_F(DeviceListed, WrongArgumentsAreAUsageError)
{
    write_list("fffe:5a01\n");
    // The first three rows and the one with "extra" have a wrong argument count, the next two an
    // empty value or unknown option, and the rest a malformed ID: a stray letter, five digits, an
    // empty side, or a 0x prefix.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"fffe"},
        {"fffe", "5a01", "--list"},
        {"fffe", "5a01", "--list", ""},
        {"fffe", "5a01", "--file", list},
        {"fffe", "5a01", "--list", list, "extra"},
        {"fffe", "5a01x", "--list", list},
        {"1fffe", "5a01", "--list", list},
        {"", "5a01", "--list", list},
        {"0xfffe", "5a01", "--list", list},
        {"fffe:5a01", "", "--list", list},
    };
    for (const auto& args : cases) {
        // The brackets keep empty arguments visible in a failure message.
        std::string joined;
        for (const auto& a : args)
            joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        const run_result r = run(args);
        EXPECT_EQ(r.status, usage);
        EXPECT_NE(r.err.find("usage: device-listed VID PID"), std::string::npos) << r.err;
    }
}

} // namespace
