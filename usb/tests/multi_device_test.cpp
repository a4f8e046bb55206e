// Two emulated devices updated at once by the real uactool: `update --all`
// starts one worker process per device, each loading the real library, which
// reaches its device through the real libusb. The ioctls of every process
// come back to this one over umockdev's sockets, where each device has a
// device model of its own.
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "device_model.h"
#include "emulated_usb.h"
#include "platform/hex.h"
#include "test_support.h"

#if !defined(UACTOOL_EXE) || !defined(MKIMAGE_EXE) || !defined(USB_LIBRARY_DIR)
#error "the tool, the image maker and the library folder are named by the build"
#endif

namespace {

// The JSON's product_hex: the text's bytes.
[[nodiscard]] std::string hex_of(const char* text)
{
    return hex_text(std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)));
}

constexpr char system_list[] = "/etc/uacflash/devices";
// umockdev names the socket that stands for a process's uevent socket after
// its descriptor number, the same in every worker: two workers that start at
// the same moment can collide there, and one of them then cannot start
// libusb. Real uevent sockets do not collide, so a run that meets this is
// run again from a fresh test bed.
constexpr char emulation_collision[] = "failed to enable the udev monitor";
constexpr int attempts = 3;
// Where the update writes the image's code region.
constexpr std::size_t flash_code_base = 0x10000;

// One model of its own per device; the handlers read them under the test
// bed's lock.
std::array<model_device, 2> models {};
// The firmware each emulated device runs, so that the tool's output tells
// which device it reached.
constexpr std::array<const char*, 2> time_stamps = {"Dec 18 2026 10:00:00", "Jan 05 2026 08:15:00"};

struct two_devices {
    const char* name;
    std::array<emulated_device, 2> devices;
    const char* list;
    // The tool's index of each device: by bus, then port path.
    std::array<unsigned, 2> tool_index;
};

void PrintTo(const two_devices& c, std::ostream* os)
{
    *os << c.name;
}

using run_result = program_run;

struct UsbUpdateAll : ::testing::TestWithParam<two_devices> {
    std::string scratch;

    void SetUp() override
    {
        if (g_file_test(system_list, G_FILE_TEST_EXISTS))
            GTEST_SKIP() << system_list << " exists on this machine and would be read";
        scratch = make_scratch_dir();
        ASSERT_FALSE(scratch.empty());
        ASSERT_TRUE(write_file(device_list_path(scratch + "/config"), GetParam().list));
        // A 16 KiB code region (0x1000 to 0x503F): the demo's third, for speed.
        const run_result r = run({MKIMAGE_EXE, image(), "--size", "0x6000", "--marker", "0x1010", "--marker", "0x1050",
                                  "--product", emulated_product});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void TearDown() override
    {
        emulated_usb_stop();
        if (!scratch.empty())
            remove_tree(scratch);
    }

    [[nodiscard]] std::string image() const { return scratch + "/firmware.img"; }

    // A test bed with these devices, device i answered by model i at
    // power-on with the demo product and its own firmware.
    static void start(std::span<const emulated_device> devices)
    {
        ASSERT_TRUE(emulated_usb_start(devices));
        for (std::size_t i = 0; i < devices.size(); ++i) {
            model_device& m = models[i];
            device_model_reset(m, model_default_flash_size);
            device_model_set_product(
                m, std::span(reinterpret_cast<const std::uint8_t*>(emulated_product), sizeof emulated_product));
            std::array<std::uint8_t, model_time_stamp_size> stamp {};
            std::memcpy(stamp.data(), time_stamps[i], std::strlen(time_stamps[i]));
            device_model_set_time_stamp(m, stamp);
            ASSERT_TRUE(emulated_usb_use_model(i, m));
        }
    }

    // In the scratch folder, the library found by the ordinary search; the
    // umockdev preload and test bed reach the workers through the environment.
    // libusb_errors: libusb prints its errors on stderr.
    [[nodiscard]] run_result run(const std::vector<std::string>& args, bool libusb_errors = false) const
    {
        gchar** env = g_get_environ();
        env = g_environ_setenv(env, "XDG_CONFIG_HOME", (scratch + "/config").c_str(), TRUE);
        env = g_environ_setenv(env, "HOME", (scratch + "/home").c_str(), TRUE);
        env = g_environ_setenv(env, "LD_LIBRARY_PATH", USB_LIBRARY_DIR, TRUE);
        env = g_environ_unsetenv(env, "UACFLASH_SIM_CONFIG");
        env = g_environ_unsetenv(env, "LIBUSB_DEBUG");
        if (libusb_errors)
            env = g_environ_setenv(env, "LIBUSB_DEBUG", "1", TRUE);
        return run_program(args, scratch, env);
    }
};

// Every result names its device by the library's record: its bus path at
// least, and the serial number where the device has one. Checked, then
// left out of the comparison.
void without_names(nlohmann::json& d)
{
    EXPECT_TRUE(d["identity"].is_string() && d["identity"].get<std::string>().size() > 32) << d;
    EXPECT_TRUE(d["bus_path"].is_string() && !d["bus_path"].get<std::string>().empty()) << d;
    d.erase("identity");
    d.erase("bus_path");
    d.erase("serial");
    // When and how long, and what it sent: every update sends requests.
    if (d.contains("started")) {
        EXPECT_TRUE(d["started"].is_string() && d["duration_ms"].is_number() && d["requests"].get<int>() > 0) << d;
        d.erase("started");
        d.erase("duration_ms");
        d.erase("requests");
    }
}

// The class requests a device got: the tools read the serial number (a
// standard request, where a device has one) for its identity besides.
[[nodiscard]] std::vector<setup_packet> class_setups_of(std::size_t i)
{
    std::vector<setup_packet> out;
    for (const setup_packet& p : emulated_usb_setups_of(i))
        if ((p.request_type & 0x60) == 0x20)
            out.push_back(p);
    return out;
}

[[nodiscard]] nlohmann::json parsed(const run_result& r)
{
    nlohmann::json document = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(document.is_object()) << r.out << r.err;
    return document;
}

TEST_P(UsbUpdateAll, UpdatesBothWithTheSingleDeviceSequence)
{
    const two_devices& c = GetParam();

    // The reference: the first device alone, updated in the tool's own process.
    ASSERT_NO_FATAL_FAILURE(start(std::span(c.devices.data(), 1)));
    const run_result single = run({UACTOOL_EXE, "update", image(), "--device", "0", "--json"});
    ASSERT_EQ(single.status, 0) << single.out << single.err;
    const std::vector<setup_packet> reference = class_setups_of(0);
    ASSERT_GT(reference.size(), 4u);
    emulated_usb_stop();

    run_result all {};
    std::array<std::size_t, 2> before {};
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        ASSERT_NO_FATAL_FAILURE(start(c.devices));
        // The library tells the two apart and orders them.
        const run_result listed = run({UACTOOL_EXE, "list", "--json"});
        ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
        const nlohmann::json list = parsed(listed);
        ASSERT_EQ(list["devices"].size(), 2u) << listed.out;
        for (std::size_t i = 0; i < 2; ++i) {
            nlohmann::json d = list["devices"][c.tool_index[i]];
            without_names(d);
            EXPECT_EQ(d, (nlohmann::json {{"index", c.tool_index[i]}, {"product", emulated_product},
                                          {"product_hex", hex_of(emulated_product)}, {"firmware", time_stamps[i]}}));
        }
        // Open, product string, time stamp, close: two packets each.
        before = {class_setups_of(0).size(), class_setups_of(1).size()};
        EXPECT_EQ(before, (std::array<std::size_t, 2> {2, 2}));

        all = run({UACTOOL_EXE, "update", image(), "--all", "--json"}, true);
        if (all.err.find(emulation_collision) == std::string::npos)
            break;
        std::fprintf(stderr, "attempt %d: two workers collided in the emulation's uevent sockets\n", attempt);
        emulated_usb_stop();
    }
    ASSERT_EQ(all.status, 0) << all.out << all.err;
    const nlohmann::json document = parsed(all);
    EXPECT_EQ(document["image"], image());
    ASSERT_TRUE(document["code_offset"].is_number_unsigned()) << all.out;
    ASSERT_TRUE(document["code_end_offset"].is_number_unsigned()) << all.out;
    ASSERT_EQ(document["devices"].size(), 2u) << all.out;
    for (std::size_t i = 0; i < 2; ++i) {
        nlohmann::json d = document["devices"][c.tool_index[i]];
        without_names(d);
        EXPECT_EQ(d, (nlohmann::json {{"index", c.tool_index[i]}, {"product", emulated_product},
                                      {"product_hex", hex_of(emulated_product)}, {"firmware", time_stamps[i]},
                                      {"result", "updated"}}));
    }

    const std::string bytes = read_file(image());
    const auto code_offset = document["code_offset"].get<std::size_t>();
    const auto code_end = document["code_end_offset"].get<std::size_t>();
    EXPECT_EQ(code_offset, 0x1000u);
    EXPECT_EQ(code_end, 0x503Fu);
    ASSERT_LE(code_end, bytes.size());
    const std::vector<std::uint8_t> region(bytes.begin() + static_cast<std::ptrdiff_t>(code_offset),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(code_end));
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("emulated device " + std::to_string(i));
        const std::vector<setup_packet> setups = class_setups_of(i);
        const std::vector<setup_packet> update(setups.begin() + static_cast<std::ptrdiff_t>(before[i]), setups.end());
        EXPECT_TRUE(update == reference) << update.size() << " packets, " << reference.size() << " alone";
        const std::vector<std::uint8_t> flash = emulated_usb_flash_of(i);
        ASSERT_GE(flash.size(), flash_code_base + region.size());
        EXPECT_TRUE(std::equal(region.begin(), region.end(), flash.begin() + flash_code_base))
            << "the flash differs from the image's code region";
        EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + flash_code_base, [](std::uint8_t b) { return b == 0xFF; }));
        EXPECT_FALSE(device_model_in_update_mode(models[i]));
        // The kernel driver has the interface back.
        EXPECT_TRUE(emulated_usb_driver_bound(i));
    }
}

// Two IDs; then one ID on two ports, listed in the opposite order.
INSTANTIATE_TEST_SUITE_P(
    Devices, UsbUpdateAll,
    ::testing::Values(two_devices {"two_ids",
                                   {emulated_device {0xFFFE, 0x5A01, "1-3", 4, true, true, "A1", false},
                                    emulated_device {0xFFFE, 0x5A03, "1-5", 6, true, true, nullptr, false}},
                                   "fffe:5a01\nfffe:5a03\n",
                                   {0, 1}},
                      two_devices {"one_id_two_ports",
                                   {emulated_device {0xFFFE, 0x5A01, "1-4", 5, true, true, "B2", false},
                                    emulated_device {0xFFFE, 0x5A01, "1-2", 3, true, true, "B1", false}},
                                   "fffe:5a01\n",
                                   {1, 0}}),
    [](const ::testing::TestParamInfo<two_devices>& info) { return std::string(info.param.name); });

} // namespace
