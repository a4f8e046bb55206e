// Several simulated devices in one configuration: the [device N] sections,
// and each device's own identity, flash, faults, counters, log and dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim_config.h"
#include "sim_control.h"
#include "sim_entry_points.h"

namespace {

// Uses EXPECT, not ASSERT, because ASSERT cannot return a value; after a failed open the test goes
// on with a null handle.
device_handle open_index(std::uint32_t index)
{
    device_handle handle = nullptr;
    EXPECT_EQ(TUSBAUDIO_OpenDeviceByIndex(index, &handle), sim_status_ok) << index;
    EXPECT_NE(handle, nullptr);
    return handle;
}

// Returns the raw status so that callers can expect failures as well as success. The transferred
// count is dropped. Data is taken by value, so a call can pass a braced list; an empty list is
// sent as a null pointer with length 0.
driver_status set(device_handle handle, std::uint8_t request, std::uint8_t selector, std::vector<std::uint8_t> data)
{
    std::uint32_t bytes = 0;
    return TUSBAUDIO_AudioControlRequestSet(handle, 0xFF, request, selector, 0, data.empty() ? nullptr : data.data(),
                                            static_cast<std::uint32_t>(data.size()), &bytes, 0);
}

std::string get_text(device_handle handle, std::uint8_t request, std::uint32_t length)
{
    // One byte more than is asked for: if the device fills all of length, as a 32-byte time stamp
    // may, the last zero still ends the text.
    std::vector<std::uint8_t> data(length + 1, 0);
    std::uint32_t bytes = 0;
    EXPECT_EQ(TUSBAUDIO_AudioControlRequestGet(handle, 0xFF, request, 0, 0, data.data(), length, &bytes, 0),
              sim_status_ok);
    // Stops at the first NUL, so zero padding behind a short text does not get into the
    // comparison.
    return std::string(reinterpret_cast<const char*>(data.data()));
}

// Narrows character by character, which is enough for ASCII serials. The properties start zeroed,
// so if the call fails and writes nothing the loop ends at once and the result is an empty string.
std::string serial_of(device_handle handle)
{
    sim_device_properties properties {};
    EXPECT_EQ(TUSBAUDIO_GetDeviceProperties(handle, &properties), sim_status_ok);
    std::string out;
    for (const wide_char* c = properties.serial_number.data(); *c != 0; ++c)
        out += static_cast<char>(*c);
    return out;
}

// Programs one byte at 0x10000: update init, chunk, set address, program.
void program_byte(device_handle handle, std::uint8_t value)
{
    // ASSERT in a void helper leaves only the helper. The calling test goes on, and its own checks
    // on the flash content then fail too.
    ASSERT_EQ(set(handle, 2, 1, {}), sim_status_ok);
    ASSERT_EQ(set(handle, 2, 4, {value}), sim_status_ok);
    // The address goes out low byte first: {0, 0, 1, 0} is 1 * 65536 = 0x10000. The flash must
    // therefore be larger than 0x10000 bytes, which is why the tests that program use at least
    // 0x20000.
    ASSERT_EQ(set(handle, 2, 2, {0, 0, 1, 0}), sim_status_ok);
    ASSERT_EQ(set(handle, 2, 5, {}), sim_status_ok);
}

// Also reads flash dumps, hence the binary mode. A file that cannot be opened gives the text
// "(missing)", which shows up in a failed comparison and differs from an empty file.
std::string read_text_file(const std::filesystem::path& path)
{
    std::string text;
    std::FILE* file = std::fopen(path.string().c_str(), "rb");
    if (file == nullptr)
        return "(missing)";
    std::vector<char> block(4096);
    std::size_t n = 0;
    // Appends by count, so NUL bytes in a dump are kept and offsets in the string equal offsets in
    // the file.
    while ((n = std::fread(block.data(), 1, block.size(), file)) > 0)
        text.append(block.data(), n);
    std::fclose(file);
    return text;
}

// Owns a folder under the system's temporary path for the life of one test or one table row. The
// process id in the name keeps test processes that run at the same time apart.
struct scratch_dir {
    std::filesystem::path path;
    scratch_dir()
        : path(std::filesystem::temp_directory_path() / ("uacflash_sim_devices_" + std::to_string(::getpid())))
    {
        // Process ids are reused, and several tests of one process use the same name, so whatever
        // is left there goes first. Checks that a file does not exist depend on this.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    // Runs also when an ASSERT leaves the test early, so the simulator does not keep paths into
    // this folder. The configuration has to be replaced before the folder is removed.
    ~scratch_dir()
    {
        // Otherwise a dump at exit would write into the removed folder.
        sim_configure(nullptr);
        std::filesystem::remove_all(path);
    }
    // Builds the path as text for a configuration line; it does not create the file.
    [[nodiscard]] std::string file(const char* name) const { return (path / name).string(); }
};

// Parses without starting the simulator: sim_config_parse fills the object passed in and returns
// the number of bad lines, so 0 means that each line was accepted.
TEST(SimConfigSections, GoodSections)
{
    sim_config config = sim_config_defaults();
    std::string errors;
    // Section 2 comes before section 1, so the order of sections is free. The second header also
    // has extra blanks, a hexadecimal index and a carriage return, all of which must be accepted.
    const char* text = "product=Good\n"
                       "fail_cmd=2:3:1\n"
                       "[device 2]\n"
                       "product=Third\n"
                       "fail_cmd=6:1:2\n"
                       "  [ device  0x1 ]  \r\n"
                       "# a comment inside a section\n"
                       "time_stamp=Jan  1 2020\n"
                       "flash_size=0x20000\n";
    ASSERT_EQ(sim_config_parse(text, config, errors), 0) << errors;
    // The highest index is 2, so there are 3 devices, though only 2 of them have a section. Device
    // 0 exists without one.
    EXPECT_EQ(config.device_count, 3u) << "the highest section's index + 1";
    EXPECT_EQ(config.sections.size(), 2u);

    const sim_device_config& first = sim_config_device(config, 0);
    // Compares addresses, not values: a device without a section is answered with the base part of
    // the configuration itself, not with a copy of it.
    EXPECT_EQ(&first, static_cast<const sim_device_config*>(&config)) << "no section: the defaults";
    const sim_device_config& second = sim_config_device(config, 1);
    EXPECT_EQ(second.product, first.product) << "a section starts from the defaults";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.time_stamp.data())), "Jan  1 2020");
    EXPECT_EQ(second.flash_size, 0x20000u);
    EXPECT_EQ(config.flash_size, sim_config_defaults().flash_size) << "a section changes only its device";
    const sim_device_config& third = sim_config_device(config, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(third.product.data())), "Third");
    // The top-level 2:3:1 comes first and the section's 6:1:2 is added behind it, so the section's
    // own entry is at index 1.
    ASSERT_EQ(third.fail_cmd.size(), 2u) << "repeated keys add to the defaults'";
    EXPECT_EQ(third.fail_cmd[1].request, 6);
}

// A section raises the count to its index + 1 when no device_count is given: [device 3] makes 4
// devices. A given device_count stands, so 8 with [device 1] stays 8.
TEST(SimConfigSections, DeviceCount)
{
    struct count_case {
        const char* text;
        std::uint32_t count;
    };
    const count_case cases[] = {
        {"", 1},
        {"device_count=0", 0},
        {"device_count=5", 5},
        {"[device 0]", 1},
        {"[device 3]", 4},
        {"device_count=8\n[device 1]", 8},
    };
    for (const count_case& c : cases) {
        // A fresh configuration for each row, because the parser changes the object it is given
        // and an earlier count would carry over.
        sim_config config = sim_config_defaults();
        std::string errors;
        ASSERT_EQ(sim_config_parse(c.text, config, errors), 0) << c.text << ": " << errors;
        EXPECT_EQ(config.device_count, c.count) << c.text;
    }
}

// Each text is parsed on top of the defaults. Both the number of bad lines and the start of the
// error text are checked, so the line number in the message counts too.
TEST(SimConfigSections, BadLines)
{
    struct bad_case {
        const char* text;
        // The first bad line and why, and how many lines are bad.
        const char* first_error;
        int bad;
    };
    // The first rows break the form of the header: the word is case-sensitive and needs a blank
    // before the index. The next ones have a well-formed header with an unusable index. 0xFFFFFFFF
    // fits in 32 bits, but the count, index + 1, would wrap to 0.
    const bad_case cases[] = {
        {"[device]", "line 1: a section line is [device N]", 1},
        {"[device 1", "line 1: a section line is [device N]", 1},
        {"[devices 1]", "line 1: a section line is [device N]", 1},
        {"[device1]", "line 1: a section line is [device N]", 1},
        {"[Device 1]", "line 1: a section line is [device N]", 1},
        {"[device x]", "line 1: bad device index", 1},
        {"[device -1]", "line 1: bad device index", 1},
        {"[device 1 2]", "line 1: bad device index", 1},
        {"[device 0xFFFFFFFF]", "line 1: bad device index", 1},
        {"device_count=2\n[device 2]", "line 2: device index at or above device_count", 1},
        {"device_count=0\n[device 0]", "line 2: device index at or above device_count", 1},
        {"[device 0]\n[device 1]\n[device 0]", "line 3: second section for this device", 1},
        {"[device 0]\nversion=1", "line 2: global key inside a [device N] section", 1},
        {"[device 0]\nenum_status=0", "line 2: global key inside a [device N] section", 1},
        {"[device 1]\ndevice_count=3", "line 2: global key inside a [device N] section", 1},
        {"[device 0]\ncolour=red", "line 2: unknown key", 1},
        {"[device 0]\nflash_size=0x18000", "line 2: flash_size must be", 1},
        // The lines after a bad section line are still checked.
        {"[device x]\nproduct=fine\nfail_request=0", "line 1: bad device index", 2},
    };
    for (const bad_case& c : cases) {
        sim_config config = sim_config_defaults();
        std::string errors;
        EXPECT_EQ(sim_config_parse(c.text, config, errors), c.bad) << c.text << ": " << errors;
        // rfind from position 0 finds a match at the very start or none, so this is a "starts
        // with" test; the rest of the message is free to change.
        EXPECT_EQ(errors.rfind(c.first_error, 0), 0u) << c.text << ": " << errors;
    }

    // A bad line inside a section leaves the section as it was.
    sim_config config = sim_config_defaults();
    std::string errors;
    // Two of the four lines are bad: the flash size has a wrong value and version is a global key.
    // The good product line before them stays in force.
    EXPECT_EQ(sim_config_parse("[device 1]\nproduct=One\nflash_size=3\nversion=7\n", config, errors), 2);
    // ASSERT, because at(1) below throws when the section is missing.
    ASSERT_EQ(config.sections.size(), 1u);
    EXPECT_EQ(config.sections.at(1).flash_size, sim_config_defaults().flash_size);
    EXPECT_EQ(config.version, sim_config_defaults().version);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(config.sections.at(1).product.data())), "One");

    // The same kind of mistake through the running simulator: one bad line makes the whole
    // configuration unusable and no device is offered, not even one with defaults.
    sim_configure("[device 0]\nversion=7\n");
    EXPECT_FALSE(sim_config_good());
    EXPECT_EQ(TUSBAUDIO_GetDeviceCount(), 0u);
}

TEST(SimDevices, EachDeviceHasItsOwnIdentityFlashAndFaults)
{
    // The top-level product applies to device 0, and the two sections replace it for their own
    // device. The third product is given as raw bytes and so has to bring its own NUL.
    sim_configure("product=Good\n"
                  "[device 1]\n"
                  "product=Bad\n"
                  "time_stamp=Jan  1 2020\n"
                  "flash_size=0x20000\n"
                  "fail_cmd=6:1:1\n"
                  "[device 2]\n"
                  "product_hex=41 42 43 00\n");
    // Shows the log on failure, since configuration errors are written there.
    ASSERT_TRUE(sim_config_good()) << sim_log();
    EXPECT_EQ(TUSBAUDIO_GetDeviceCount(), 3u);
    const device_handle good = open_index(0);
    const device_handle bad = open_index(1);
    const device_handle third = open_index(2);
    EXPECT_NE(good, bad);
    EXPECT_NE(bad, third);

    // Request 3 reads the product and request 4 the 32-byte time stamp. Device 1 answers both from
    // its section, device 0 from the top level.
    EXPECT_EQ(get_text(good, 3, 255), "Good");
    EXPECT_EQ(get_text(bad, 3, 255), "Bad");
    EXPECT_EQ(get_text(third, 3, 255), "ABC");
    EXPECT_EQ(get_text(good, 4, 32), "Dec 18 2026 10:00:00");
    EXPECT_EQ(get_text(bad, 4, 32), "Jan  1 2020");
    // No serial is configured here: the number in it is the device index + 1, which gives tools a
    // way to tell the devices apart.
    EXPECT_EQ(serial_of(good), "SIM0001");
    EXPECT_EQ(serial_of(bad), "SIM0002");

    // The first echo write of device 1 fails, whatever device 0 sent before:
    // each device counts its own requests.
    EXPECT_EQ(set(good, 6, 1, {1}), sim_status_ok);
    EXPECT_EQ(set(bad, 6, 1, {1}), sim_status_injected_fault);
    // The fault 6:1:1 names the first match only, so the same write now succeeds.
    EXPECT_EQ(set(bad, 6, 1, {1}), sim_status_ok);

    program_byte(bad, 0x5A);
    // ASSERT guards the index in the next line: offset 0x10000 lies outside a flash of 0x10000
    // bytes or less.
    ASSERT_EQ(sim_flash(1).size(), 0x20000u);
    EXPECT_EQ(sim_flash(1)[0x10000], 0x5A);
    // The default size of 16 MiB: the section's flash_size did not reach device 0.
    EXPECT_EQ(sim_flash(0).size(), 16u * 1024 * 1024);
    EXPECT_EQ(sim_flash(0)[0x10000], 0xFF) << "another device's flash";
    EXPECT_EQ(sim_flash(2)[0x10000], 0xFF);

    // Closing one device leaves the others open.
    EXPECT_EQ(TUSBAUDIO_CloseDevice(good), sim_status_ok);
    // A closed handle is refused for requests and for a second close alike, while the handles of
    // the other devices go on working below.
    EXPECT_EQ(set(good, 6, 1, {1}), sim_status_invalid_handle);
    EXPECT_EQ(TUSBAUDIO_CloseDevice(good), sim_status_invalid_handle);
    EXPECT_EQ(get_text(bad, 3, 255), "Bad");
    EXPECT_EQ(TUSBAUDIO_CloseDevice(bad), sim_status_ok);
    EXPECT_EQ(TUSBAUDIO_CloseDevice(third), sim_status_ok);
}

TEST(SimDevices, OpenByIndex)
{
    struct open_case {
        const char* config;
        std::vector<driver_status> expected;  // for indexes 0, 1, 2
    };
    constexpr driver_status ok = sim_status_ok;
    constexpr driver_status none = sim_status_no_such_device;
    // open_status is inherited like other device keys. In the third row device 1 overrides it with
    // 0 and opens. Index 2 is past the count of 2, but still gets the top-level 0xE0000042: that
    // status wins over "no such device", which shows only where the top-level status is 0.
    const open_case cases[] = {
        {"device_count=2", {ok, ok, none}},
        {"[device 1]\nopen_status=0xE0000042", {ok, 0xE0000042, none}},
        {"open_status=0xE0000042\n[device 1]\nopen_status=0", {0xE0000042, ok, 0xE0000042}},
        {"device_count=3\nopen_status=7\n[device 2]\nopen_status=0", {7, 7, ok}},
        {"device_count=0", {none, none, none}},
    };
    for (const open_case& c : cases) {
        // The handles of the row before are still open here; reconfiguring must give the new
        // statuses all the same.
        sim_configure(c.config);
        ASSERT_TRUE(sim_config_good()) << c.config;
        std::vector<driver_status> statuses;
        for (std::uint32_t index = 0; index < 3; ++index) {
            // Starts as a non-null value, so the check below can see that a failed open stores
            // null and does not merely leave the variable alone.
            device_handle handle = reinterpret_cast<device_handle>(1);
            statuses.push_back(TUSBAUDIO_OpenDeviceByIndex(index, &handle));
            EXPECT_EQ(handle == nullptr, statuses.back() != ok) << c.config << " index " << index;
        }
        EXPECT_EQ(statuses, c.expected) << c.config;
    }
}

// Calls to both devices are interleaved with calls that belong to no device, then every log is
// compared whole. A line in the wrong log, or in the wrong order, fails the test.
TEST(SimDevices, EachDeviceLogsWhereItsSectionSays)
{
    const scratch_dir dir;
    const std::string top = dir.file("top-%p.log");
    const std::string own = dir.file("device1.log");
    sim_configure(("log=" + top + "\n[device 1]\nlog=" + own + "\n").c_str());
    ASSERT_TRUE(sim_config_good()) << sim_log();
    (void)TUSBAUDIO_EnumerateDevices();
    const device_handle first = open_index(0);
    const device_handle second = open_index(1);
    (void)get_text(second, 4, 32);
    (void)get_text(first, 4, 32);
    std::uint32_t rate = 0;
    EXPECT_EQ(TUSBAUDIO_GetCurrentSampleRate(second, &rate), sim_status_ok);
    (void)TUSBAUDIO_StatusCodeStringW(0);
    EXPECT_EQ(TUSBAUDIO_CloseDevice(second), sim_status_ok);
    // The handle is closed, yet the refused request is still expected in the log of the device it
    // belonged to.
    EXPECT_EQ(set(second, 6, 1, {}), sim_status_invalid_handle);
    (void)TUSBAUDIO_OpenDeviceByIndex(5, nullptr);

    // The data field shows the first 8 bytes sent or received: 44 65 63 20 31 38 20 32 is "Dec 18
    // 2", the start of the 32-byte stamp. Both devices have the default stamp, so the line serves
    // for both.
    const std::string stamp = "REQ Get entity=0xFF req=4 sel=0 ch=0 len=32 timeout=0 data=4465632031382032 "
                              "status=0x00000000\n";
    const std::string device0 = "CALL OpenDeviceByIndex index=0 status=0x00000000\n" + stamp;
    const std::string device1 = "CALL OpenDeviceByIndex index=1 status=0x00000000\n" + stamp +
                                "CALL GetCurrentSampleRate rate=48000 status=0x00000000\n"
                                "CALL CloseDevice status=0x00000000\n"
                                "REQ Set entity=0xFF req=6 sel=1 ch=0 len=0 timeout=0 data=- status=0xE0005101\n";
    // Device 0 has no log of its own: its lines go to the top-level log.
    const std::string top_lines = "CALL EnumerateDevices status=0x00000000\n" + device0 +
                                  "CALL StatusCodeStringW code=0x00000000\n"
                                  "CALL OpenDeviceByIndex index=5 status=0xE0005104\n";
    // The top-level log holds the calls without a device and those of device 0; nothing of device
    // 1 appears in it. The open of index 5 is here because no such device exists to log it.
    EXPECT_EQ(sim_log(), top_lines);
    // The log of one device leaves out the calls without a device, even where both go to the same
    // file.
    EXPECT_EQ(sim_device_log(0), device0);
    EXPECT_EQ(sim_device_log(1), device1);
    EXPECT_EQ(sim_device_log(2), "");
    EXPECT_EQ(read_text_file(dir.path / ("top-" + std::to_string(::getpid()) + ".log")), top_lines)
        << "%p is the process id";
    EXPECT_EQ(read_text_file(own), device1);
}

// An empty value in a section is a setting of its own, not a return to the inherited path. The
// lines of device 1 then go to no file, but sim_device_log still has them.
TEST(SimDevices, AnEmptyLogInASectionKeepsTheDeviceOutOfTheFiles)
{
    const scratch_dir dir;
    const std::string top = dir.file("top.log");
    sim_configure(("log=" + top + "\n[device 1]\nlog=\n").c_str());
    (void)open_index(1);
    (void)open_index(0);
    EXPECT_EQ(read_text_file(top), "CALL OpenDeviceByIndex index=0 status=0x00000000\n");
    EXPECT_EQ(sim_device_log(1), "CALL OpenDeviceByIndex index=1 status=0x00000000\n");
}

TEST(SimDevices, CloseDumpsOnlyThatDevice)
{
    const scratch_dir dir;
    const std::string out0 = dir.file("flash0.bin");
    const std::string out1 = dir.file("flash1.bin");
    // flash_size stands at the top level, so both devices inherit it and the dumps stay at 128
    // KiB. Each device has its own flash_out; with a shared path the test could not tell whose
    // dump it sees.
    sim_configure(("flash_size=0x20000\nflash_out=" + out0 + "\n[device 1]\nflash_out=" + out1 + "\n").c_str());
    const device_handle first = open_index(0);
    const device_handle second = open_index(1);
    // Only the second device is sent requests, which decides below which close writes a dump.
    program_byte(second, 0x42);
    EXPECT_EQ(TUSBAUDIO_CloseDevice(second), sim_status_ok);
    EXPECT_FALSE(std::filesystem::exists(out0));
    // Checked before the next line indexes the content at 0x10000.
    ASSERT_EQ(std::filesystem::file_size(out1), 0x20000u);
    // char may be signed, so the cast makes the byte compare as 0 to 255.
    EXPECT_EQ(static_cast<unsigned char>(read_text_file(out1)[0x10000]), 0x42);
    // Sent nothing by this process: its close leaves the dump to the one
    // that works on it.
    EXPECT_EQ(TUSBAUDIO_CloseDevice(first), sim_status_ok);
    EXPECT_FALSE(std::filesystem::exists(out0));
}

// Opens a device and, when asked, sends it one request (its product string).
void open_and_ask(std::uint32_t index, bool request)
{
    // The handle is left open on purpose: a close could write the dump itself, and the callers
    // test the dump at process end.
    const device_handle handle = open_index(index);
    std::array<std::uint8_t, 32> product {};
    std::uint32_t n = 0;
    if (request)
        (void)TUSBAUDIO_AudioControlRequestGet(handle, 0xFF, 3, 0, 0, product.data(), 32, &n, 0);
}

// At process end only the devices this process sent a request are dumped,
// also when they were never closed: another process may be updating the
// others, and one that only opened a device (an identity probe, a run that
// found it busy) must not overwrite that process's dump.
TEST(SimDevicesDeathTest, AtExitOnlyOpenedDevicesAreDumped)
{
    struct exit_case {
        const char* sections;
        std::vector<std::uint32_t> opened;
        std::vector<bool> dumped;  // for devices 0, 1, 2
        bool request = true;       // each opened device is sent one
    };
    // The last two rows differ only in whether a request is sent, so they show that opening alone
    // does not cause a dump. Devices without a section share the top-level path flash0.bin, so a
    // row may open only device 0 or devices that have a section.
    const exit_case cases[] = {
        {"", {}, {false, false, false}},
        {"", {0}, {true, false, false}},
        {"[device 1]\n[device 2]\n", {1}, {false, true, false}},
        {"[device 2]\n", {0, 2}, {true, false, true}},
        {"[device 2]\n", {0, 2}, {false, false, false}, false},
    };
    for (const exit_case& c : cases) {
        // A new folder for each row, so a dump from the row before cannot count for this one.
        const scratch_dir dir;
        std::string config = "flash_size=0x10000\nflash_out=" + dir.file("flash0.bin") + "\n" + c.sections;
        // Each section gets its own dump path, after the lines it has.
        for (std::uint32_t index = 1; index < 3; ++index) {
            const std::string header = "[device " + std::to_string(index) + "]\n";
            // Inserts behind the header line found here. With "[device 2]\n", index 1 finds no
            // header and is skipped, and index 2 gets flash2.bin.
            const auto at = config.find(header);
            if (at != std::string::npos)
                config.insert(at + header.size(),
                              "flash_out=" + dir.file(("flash" + std::to_string(index) + ".bin").c_str()) + "\n");
        }
        // The statement runs in a child process, so its exit handlers write the dumps while this
        // process goes on to look for them. std::exit does not destroy local objects, so the child
        // leaves the folder in place. The empty pattern accepts whatever the child prints.
        EXPECT_EXIT(
            {
                sim_configure(config.c_str());
                for (std::uint32_t index : c.opened)
                    open_and_ask(index, c.request);
                std::exit(0);
            },
            testing::ExitedWithCode(0), "")
            << config;
        // Collects the three answers first, so a failure prints the whole pattern and not just one
        // device.
        std::vector<bool> dumped;
        for (std::uint32_t index = 0; index < 3; ++index)
            dumped.push_back(std::filesystem::exists(dir.path / ("flash" + std::to_string(index) + ".bin")));
        EXPECT_EQ(dumped, c.dumped) << config;
    }
}

} // namespace
