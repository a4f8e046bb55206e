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
#include <vector>

extern char** environ;

namespace {

constexpr int listed = 0;
constexpr int not_listed = 1;
constexpr int usage = 2;

struct run_result {
    int status;
    std::string err;
};

class DeviceListed : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "device-listed-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        list = dir + "/devices";
        err_file = dir + "/stderr";
    }
    void TearDown() override
    {
        std::remove(list.c_str());
        std::remove(err_file.c_str());
        rmdir((dir + "/folder").c_str());
        rmdir(dir.c_str());
    }

    void write_list(const std::string& text) const
    {
        std::ofstream(list, std::ios::binary) << text;
    }

    [[nodiscard]] run_result run(std::vector<std::string> args) const
    {
        args.insert(args.begin(), DEVICE_LISTED_EXE);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return {-1, "cannot run " + args[0]};
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        std::ostringstream err;
        err << std::ifstream(err_file).rdbuf();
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
    const run_result missing = run({"fffe", "5a01", "--list", list});
    EXPECT_EQ(missing.status, not_listed);
    EXPECT_EQ(missing.err, "");

    const std::string folder = dir + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const run_result unreadable = run({"fffe", "5a01", "--list", folder});
    EXPECT_EQ(unreadable.status, not_listed);
    EXPECT_NE(unreadable.err.find("cannot read " + folder), std::string::npos) << unreadable.err;
}

TEST_F(DeviceListed, WrongArgumentsAreAUsageError)
{
    write_list("fffe:5a01\n");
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
