// The driver binding and the vendor commands against the simulated driver,
// in process: every lookup, request field, report and message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "device/binding.h"
#include "device/commands.h"
#include "fake_platform.h"
#include "sim_control.h"

namespace {

// The REQ lines of the simulator's log, without their data and status.
std::vector<std::string> requests()
{
    // Parses the log afresh on each call and returns a new vector, so iterators from two calls
    // must not be mixed.
    std::vector<std::string> out;
    std::istringstream log(sim_log());
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("REQ ", 0) != 0)
            continue;
        // A line without a data field is kept whole, since find then returns npos and substr takes
        // everything.
        out.push_back(line.substr(0, line.find(" data=")));
    }
    return out;
}

std::string captured_stdout()
{
    // Ends a capture begun with CaptureStdout. The two must come in pairs, because gtest allows
    // only one stdout capture at a time and ends the program on a second.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Loads with the given simulator configuration; returns what load printed.
std::string load(const char* config, int expected = 0)
{
    // The configuration has to be in place before the load, which already asks the driver for its
    // version and its devices. The result is checked with EXPECT, so a wrong one is recorded and
    // the test goes on to compare the text.
    sim_configure(config);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sauac_api_load(test_line()), expected);
    return captured_stdout();
}

device_handle open_device()
{
    device_handle handle = sauac_dev_open(0, test_line());
    EXPECT_NE(handle, nullptr);
    return handle;
}

class Binding : public testing::Test {
protected:
    // The fake_ variables are globals that outlive a test. Because they are reset here, a test may
    // leave the library absent or entries omitted without restoring them. Within one test they
    // accumulate, so a test that loads twice clears or resets them itself.
    void SetUp() override { fake_platform_reset(); }
};

} // namespace

TEST_F(Binding, LooksUpTheTwelveEntryPointsInOrderAndPrintsTheVersion)
{
    EXPECT_EQ(load(nullptr), "api version:2.5\n");
    // ASSERT rather than EXPECT, because the loop below indexes twelve elements and must not run
    // on a shorter list.
    ASSERT_EQ(fake_lookups.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(fake_lookups[i], driver_entry_names[i]);
    EXPECT_TRUE(fake_debug_writes.empty());
}

TEST_F(Binding, VersionHalvesAreSigned16Bit)
{
    // The high half comes first in the text: 0xFFFF0003 splits into 0xFFFF, which is -1 as a
    // signed 16-bit value, and 3. The last case takes both limits, 0x8000 for -32768 and 0x7FFF
    // for 32767.
    EXPECT_EQ(load("version=0xFFFF0003\n"), "api version:-1.3\n");
    EXPECT_EQ(load("version=0x0001FFFF\n"), "api version:1.-1\n");
    EXPECT_EQ(load("version=0x80007FFF\n"), "api version:-32768.32767\n");
}

TEST_F(Binding, MissingLibrary)
{
    fake_library_present = false;
    EXPECT_EQ(load(nullptr, -1), "load lib err\n");
    // A missing library ends the load before the first symbol is asked for.
    EXPECT_TRUE(fake_lookups.empty());
}

TEST_F(Binding, NoIniFailsLoadOtherEnumerationFailuresDoNot)
{
    // The printed text is compared whole, so this also shows that no version line appears when the
    // load fails for this reason.
    EXPECT_EQ(load("enum_status=0xE0001006\n", -1), "no ini found\n");
    // One report makes two debug writes, the text and then a newline, which is why counts in these
    // tests are multiples of two.
    ASSERT_EQ(fake_debug_writes.size(), 2u);
    EXPECT_EQ(fake_debug_writes[1], "\n");

    // Without this the second load's two writes would be added to the first's and the count below
    // would be 4.
    fake_debug_writes.clear();
    EXPECT_EQ(load("enum_status=0xE0001234\n"), "api version:2.5\n");
    ASSERT_EQ(fake_debug_writes.size(), 2u) << "reported, then ignored";
    EXPECT_EQ(fake_debug_writes[1], "\n");
}

// The operations no front end calls are part of the layer's contract all the
// same: the count, the sample rate, plug-and-play registration, unloading,
// and the silent identity record.
TEST_F(Binding, TheCallsNoFrontEndMakesKeepTheirContract)
{
    EXPECT_EQ(load("[device 1]\n"), "api version:2.5\n");
    EXPECT_EQ(sauac_dev_count(), 2u);
    EXPECT_EQ(sauac_dev_refresh_count(), 2u);
    device_handle handle = open_device();
    EXPECT_EQ(sauac_dev_get_sample_rate(handle), sim_sample_rate);
    EXPECT_EQ(sauac_pnp_register(nullptr, 0, test_line()), 0);
    EXPECT_EQ(sauac_pnp_unregister(), 0);

    // The record: the simulator's, trailing zeros left out, nothing told.
    std::vector<std::uint8_t> identity;
    ASSERT_TRUE(binding_properties_record(handle, identity));
    const std::vector<std::uint8_t> head = {0xFE, 0xFF, 0, 0, 0x01, 0x5A, 0, 0, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 'S', 0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), identity.begin()));
    EXPECT_EQ(identity.size(), 16u + 256 + 2 * 3 - 1) << "SIM0001, then 1-1, its last byte's zero high half left out";
    EXPECT_TRUE(fake_debug_writes.empty());
    EXPECT_EQ(sauac_dev_close(handle, test_line()), 0);
    // A closed handle: no rate, no record.
    EXPECT_EQ(sauac_dev_get_sample_rate(handle), 0u);
    EXPECT_FALSE(binding_properties_record(handle, identity));
    EXPECT_TRUE(identity.empty());
    EXPECT_EQ(sauac_api_unload(), 0);
    EXPECT_EQ(sauac_api_unload(), 0) << "twice is harmless";

    // Without the entry points: the count stays the load's, registering
    // fails with the code shown, the record is absent and silent.
    fake_omitted_entries = {"TUSBAUDIO_GetDeviceCount", "TUSBAUDIO_RegisterPnpNotification",
                            "TUSBAUDIO_GetDeviceProperties", "TUSBAUDIO_GetCurrentSampleRate"};
    EXPECT_EQ(load(nullptr), "api version:2.5\n");
    EXPECT_EQ(sauac_dev_refresh_count(), 0u);
    handle = open_device();
    EXPECT_EQ(sauac_dev_get_sample_rate(handle), 0u);
    EXPECT_FALSE(binding_properties_record(handle, identity));
    EXPECT_TRUE(fake_debug_writes.empty());
    EXPECT_EQ(sauac_pnp_register(nullptr, 0, test_line()), -1);
    ASSERT_FALSE(fake_debug_writes.empty());
    EXPECT_NE(fake_debug_writes[0].find("E000FFFF"), std::string::npos) << fake_debug_writes[0];
    EXPECT_EQ(sauac_dev_close(handle, test_line()), 0);
}

TEST_F(Binding, AbsentEntryPoints)
{
    // Version absent: no version line, load still succeeds.
    fake_omitted_entries = {"TUSBAUDIO_GetApiVersion", "TUSBAUDIO_EnumerateDevices", "TUSBAUDIO_GetDeviceCount"};
    // This status makes a load fail when enumeration is present, as tested above. With the entry
    // absent it is never asked for, so the load succeeds and prints nothing.
    EXPECT_EQ(load("enum_status=0xE0001006\n"), "");

    // Open absent: no handle and no report.
    fake_omitted_entries = {"TUSBAUDIO_OpenDeviceByIndex"};
    // Assigning the list replaces the earlier one, so the version entry is back and its line is
    // printed again.
    EXPECT_EQ(load(nullptr), "api version:2.5\n");
    EXPECT_EQ(sauac_dev_open(0, test_line()), nullptr);
    EXPECT_TRUE(fake_debug_writes.empty());

    // Request entry points absent: the commands fail instead of calling null;
    // without the status texts the code itself is reported.
    fake_omitted_entries = {"TUSBAUDIO_AudioControlRequestGet", "TUSBAUDIO_AudioControlRequestSet",
                            "TUSBAUDIO_StatusCodeStringW", "TUSBAUDIO_CloseDevice"};
    EXPECT_EQ(load(nullptr), "api version:2.5\n");
    device_handle handle = open_device();
    std::array<std::uint8_t, 256> product {};
    EXPECT_EQ(sauac_dev_get_product_string(handle, product.data(), test_line()), -1);
    EXPECT_EQ(sauac_dev_update_init(handle, test_line()), -1);
    // Two failed commands at two writes each.
    ASSERT_EQ(fake_debug_writes.size(), 4u);
    EXPECT_EQ(fake_debug_writes[0].rfind("driver status 0x", 0), 0u) << fake_debug_writes[0];
    EXPECT_EQ(fake_debug_writes[1], "\n");
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(sauac_dev_close(handle, test_line()), 0) << "an absent close counts as closed";
}

TEST_F(Binding, OpenFailureReportsOnceAndPrintsNothing)
{
    // The configured status concerns opening only, so the load before it still succeeds.
    EXPECT_EQ(load("open_status=0xE0002222\n"), "api version:2.5\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(sauac_dev_open(0, test_line()), nullptr);
    EXPECT_EQ(captured_stdout(), "");
    ASSERT_EQ(fake_debug_writes.size(), 2u);
    EXPECT_EQ(fake_debug_writes[1], "\n");
}

namespace {

struct command_case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; whatever they
    // need beyond the handle must be global or a literal.
    int (*call)(device_handle);
    std::vector<std::string> expected;
};

// Scratch space shared by the lambdas of both tables. It must hold the largest answer asked for,
// the 255 bytes of the product string.
std::array<std::uint8_t, 256> buffer {};

const std::vector<command_case>& command_cases()
{
    // Erase, write_nor and read_nor each expect two requests: the address goes first as a 4-byte
    // Set with selector 2, then an empty Set starts the operation. The order matters, as the
    // second request carries no address.
    static const std::vector<command_case> cases = {
        {"product", [](device_handle h) { return sauac_dev_get_product_string(h, buffer.data(), test_line()); },
         {"REQ Get entity=0xFF req=3 sel=0 ch=0 len=255 timeout=0"}},
        {"time_stamp", [](device_handle h) { return sauac_dev_get_time_stamp(h, buffer.data(), test_line()); },
         {"REQ Get entity=0xFF req=4 sel=0 ch=0 len=32 timeout=0"}},
        {"finalize", [](device_handle h) { return sauac_dev_finalize(h, test_line()); },
         {"REQ Set entity=0xFF req=0 sel=255 ch=255 len=0 timeout=0"}},
        {"update_init", [](device_handle h) { return sauac_dev_update_init(h, test_line()); },
         {"REQ Set entity=0xFF req=2 sel=1 ch=0 len=0 timeout=0"}},
        {"erase", [](device_handle h) { return sauac_dev_erase(h, 0x30000, test_line()); },
         {"REQ Set entity=0xFF req=2 sel=2 ch=0 len=4 timeout=0", "REQ Set entity=0xFF req=2 sel=3 ch=0 len=0 timeout=0"}},
        {"write_buf", [](device_handle h) { return sauac_dev_write_buf(h, buffer.data(), 64, test_line()); },
         {"REQ Set entity=0xFF req=2 sel=4 ch=0 len=64 timeout=0"}},
        {"write_nor", [](device_handle h) { return sauac_dev_write_nor(h, 0x10000, test_line()); },
         {"REQ Set entity=0xFF req=2 sel=2 ch=0 len=4 timeout=0", "REQ Set entity=0xFF req=2 sel=5 ch=0 len=0 timeout=0"}},
        {"read_nor", [](device_handle h) { return sauac_dev_read_nor(h, 0x11000, test_line()); },
         {"REQ Set entity=0xFF req=2 sel=2 ch=0 len=4 timeout=0", "REQ Set entity=0xFF req=2 sel=6 ch=0 len=0 timeout=0"}},
        {"read_fw", [](device_handle h) { return sauac_dev_read_fw(h, buffer.data(), 17, test_line()); },
         {"REQ Get entity=0xFF req=2 sel=7 ch=0 len=17 timeout=0"}},
        {"update_exit", [](device_handle h) { return sauac_dev_update_exit(h, test_line()); },
         {"REQ Set entity=0xFF req=2 sel=8 ch=0 len=0 timeout=0"}},
        {"read_status", [](device_handle h) { return sauac_dev_read_status(h, buffer.data(), 1, step::program, test_line()); },
         {"REQ Get entity=0xFF req=2 sel=9 ch=0 len=1 timeout=0"}},
        {"bw_write", [](device_handle h) { return sauac_dev_bw_write(h, buffer.data(), 5, test_line()); },
         {"REQ Set entity=0xFF req=6 sel=1 ch=0 len=5 timeout=0"}},
        {"bw_read", [](device_handle h) { return sauac_dev_bw_read(h, buffer.data(), 5, test_line()); },
         {"REQ Get entity=0xFF req=6 sel=2 ch=0 len=5 timeout=0"}},
    };
    return cases;
}

} // namespace

TEST_F(Binding, EveryCommandSendsItsRequestFields)
{
    for (const auto& c : command_cases()) {
        SCOPED_TRACE(c.name);
        (void)load(nullptr);
        device_handle handle = open_device();
        // Update mode and a loaded page, so the simulated device takes each command.
        ASSERT_EQ(sauac_dev_update_init(handle, test_line()), 0);
        ASSERT_EQ(sauac_dev_read_nor(handle, 0x10000, test_line()), 0);
        // The log already holds the requests of the preparation, one for update init and two for
        // read_nor, so only lines from this index on belong to the command under test.
        const std::size_t before = requests().size();
        EXPECT_EQ(c.call(handle), 0);
        // Copied once so that begin and end below come from the same vector.
        const auto all = requests();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.expected);
    }
}

TEST_F(Binding, AddressIsSentLittleEndian)
{
    (void)load(nullptr);
    device_handle handle = open_device();
    ASSERT_EQ(sauac_dev_update_init(handle, test_line()), 0);
    testing::internal::CaptureStdout();
    // The four address bytes are not all alike, so the byte order shows: 0x01230000 goes out as 00
    // 00 23 01. The address request itself is accepted and the erase after it fails, which is why
    // the text is the erase's and not "set addr err".
    EXPECT_EQ(sauac_dev_erase(handle, 0x01230000, test_line()), -1); // outside the 16 MiB flash
    EXPECT_EQ(captured_stdout(), "sauac_dev_erase err\n");
    EXPECT_NE(sim_log().find("sel=2 ch=0 len=4 timeout=0 data=00002301 "), std::string::npos) << sim_log();
}

namespace {

struct failure_case {
    const char* name;
    const char* config;
    int (*call)(device_handle);
    const char* console;
    // Debug writes expected: 2 where the command reports the driver's status, 0 where it only
    // prints or stays silent.
    std::size_t debug_writes;
    // Requests expected in the log, the failing one included.
    std::size_t requests;
};

} // namespace

TEST_F(Binding, FailingCommandsPrintAndReportAsTheirTableSays)
{
    // A fail_cmd value is request code, selector and position among requests of that kind. For an
    // erase, 2:2:1 fails the address request, so one request is logged; 2:3:1 lets the address
    // through and fails the erase itself, so two are. A rejected echo neither prints nor reports
    // at this layer.
    const failure_case cases[] = {
        {"product", "fail_cmd=3:0:1\n", [](device_handle h) { return sauac_dev_get_product_string(h, buffer.data(), test_line()); },
         "", 2, 1},
        {"update_init", "fail_cmd=2:1:1\n", [](device_handle h) { return sauac_dev_update_init(h, test_line()); }, "", 2, 1},
        {"finalize", "fail_cmd=0:255:1\n", [](device_handle h) { return sauac_dev_finalize(h, test_line()); }, "", 2, 1},
        {"read_status", "fail_cmd=2:9:1\n",
         [](device_handle h) { return sauac_dev_read_status(h, buffer.data(), 1, step::program, test_line()); }, "read status err\n", 2, 1},
        {"read_fw", "fail_cmd=2:7:1\n", [](device_handle h) { return sauac_dev_read_fw(h, buffer.data(), 64, test_line()); },
         "sauac_dev_read_fw err", 2, 1},
        {"write_buf", "fail_cmd=2:4:1\n", [](device_handle h) { return sauac_dev_write_buf(h, buffer.data(), 64, test_line()); },
         "sauac_dev_write_buf err\n", 0, 1},
        {"erase_address", "fail_cmd=2:2:1\n", [](device_handle h) { return sauac_dev_erase(h, 0x10000, test_line()); },
         "set addr err\n", 0, 1},
        {"erase", "fail_cmd=2:3:1\n", [](device_handle h) { return sauac_dev_erase(h, 0x10000, test_line()); },
         "sauac_dev_erase err\n", 0, 2},
        {"write_nor_address", "fail_cmd=2:2:1\n", [](device_handle h) { return sauac_dev_write_nor(h, 0x10000, test_line()); },
         "set addr err\n", 0, 1},
        {"write_nor", "fail_cmd=2:5:1\n", [](device_handle h) { return sauac_dev_write_nor(h, 0x10000, test_line()); },
         "sauac_dev_write_buf err\n", 0, 2},
        {"read_nor_address", "fail_cmd=2:2:1\n", [](device_handle h) { return sauac_dev_read_nor(h, 0x10000, test_line()); },
         "set addr err\n", 0, 1},
        {"read_nor", "fail_cmd=2:6:1\n", [](device_handle h) { return sauac_dev_read_nor(h, 0x10000, test_line()); },
         "sauac_dev_read_nor err\n", 0, 2},
        {"bw_write", "reject_echo=1\n", [](device_handle h) { return sauac_dev_bw_write(h, buffer.data(), 8, test_line()); }, "",
         0, 1},
        {"bw_read", "reject_echo=1\n", [](device_handle h) { return sauac_dev_bw_read(h, buffer.data(), 8, test_line()); }, "", 0,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so each row resets the fakes itself; otherwise the
        // debug writes of earlier rows would be counted again.
        fake_platform_reset();
        (void)load(c.config);
        device_handle handle = open_device();
        // Starts after the load, whose version line went into its own capture, so only the
        // command's text is compared.
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(handle), -1);
        EXPECT_EQ(captured_stdout(), c.console);
        EXPECT_EQ(fake_debug_writes.size(), c.debug_writes);
        // Rows that expect no report have no second element to look at.
        if (c.debug_writes == 2) {
            EXPECT_EQ(fake_debug_writes[1], "\n");
        }
        EXPECT_EQ(requests().size(), c.requests) << "a failed set-address sends nothing more";
    }
}
