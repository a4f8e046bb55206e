// The library's entry points called in-process against emulated devices,
// through the real libusb. Each test runs in a process of its own (one
// libusb context per process, one test bed per test).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "emulated_usb.h"
#include "test_support.h"
#include "usb_driver.h"

namespace {

// This pair and the "fffe:5a01" text in the tests' device lists must agree: enumeration keeps a
// device only when its vendor and product are listed.
constexpr std::uint16_t demo_vendor = 0xFFFE;
constexpr std::uint16_t demo_product = 0x5A01;
// Goes into the high byte of a request's index field, above the interface number: 0xFF with
// interface 1 gives 0xFF01.
constexpr std::uint8_t vendor_entity = 0xFF;

// The two true flags give the device an AudioControl interface and bind the kernel driver to it,
// so the first request on such a device has drivers to detach. A null serial means the device has
// none.
constexpr emulated_device audio_device(const char* sysfs_name, std::uint8_t address, const char* serial)
{
    return {demo_vendor, demo_product, sysfs_name, address, true, true, serial, false};
}

// A test bed and a device list in a scratch config folder, undone after each test.
struct UsbLibrary : ::testing::Test {
    // Root of everything a test writes, holding both the config folder and the home folder. Set in
    // SetUp and deleted in TearDown.
    std::string scratch;

    void SetUp() override
    {
        scratch = make_scratch_dir();
        ASSERT_FALSE(scratch.empty());
        // Both variables are redirected before any enumeration, so the list lookup meets the
        // scratch folders and not the user's own. HOME matters too, as the list under its .config
        // is used when XDG_CONFIG_HOME is unset or relative. setenv copies the strings, so the
        // temporaries may go.
        ASSERT_EQ(setenv("XDG_CONFIG_HOME", config().c_str(), 1), 0);
        ASSERT_EQ(setenv("HOME", (scratch + "/home").c_str(), 1), 0);
        // A fatal failure in SetUp keeps the test body from running, so the tests call through the
        // table without checking it again.
        ASSERT_NE(lib().enumerate_devices, nullptr) << "the library or its entry points are missing";
    }

    void TearDown() override
    {
        // TearDown also runs after a failed SetUp or an aborted test, so the stop can come when no
        // test bed was started.
        emulated_usb_stop();
        remove_tree(scratch);
    }

    [[nodiscard]] std::string config() const { return scratch + "/config"; }

    [[nodiscard]] static const usb_library& lib() { return usb_library_entries(); }

    // Starts the devices, writes the list and enumerates; the count.
    void start(std::span<const emulated_device> devices, std::string_view list)
    {
        // The order counts: enumeration looks at both the devices and the list, so both must be in
        // place first. A failed ASSERT returns from this helper only, not from the test that
        // called it.
        ASSERT_TRUE(emulated_usb_start(devices));
        ASSERT_TRUE(write_file(device_list_path(config()), list));
        ASSERT_EQ(lib().enumerate_devices(), driver_ok);
    }

    [[nodiscard]] device_handle open(std::uint32_t index)
    {
        // Starts as null so that a failed open gives the caller null to test for. The check below
        // is an EXPECT because ASSERT cannot be used in a function that returns a value; callers
        // therefore assert on the handle themselves.
        device_handle handle = nullptr;
        const driver_status status = lib().open_device_by_index(index, &handle);
        EXPECT_EQ(status, driver_ok) << narrow(lib().status_code_string(status));
        return handle;
    }
};

TEST_F(UsbLibrary, ListsOnlyListedAudioDevicesInBusAndPortOrder)
{
    // Added out of order; a hub, an unlisted audio device and a listed device
    // with only an AudioStreaming interface are left out.
    const std::array devices = {
        audio_device("2-1", 5, "B2-1"),
        emulated_device {0x05E3, 0x0608, "1-1", 2, false, false, nullptr, true},
        audio_device("1-3", 3, "B1-3"),
        audio_device("1-1.2", 7, "B1-1.2"),
        emulated_device {demo_vendor, 0x5A02, "1-2", 4, false, false, "NOAC", false},
        emulated_device {0x1234, 0x0001, "1-4", 6, true, true, "UNLISTED", false},
    };
    // The list mixes letter case, leading blanks, a comment after an entry and an empty line, all
    // of which must parse. 0x5A02 is listed on purpose: its absence from the result then comes
    // from the missing AudioControl interface, not from the list.
    start(devices, "# devices to update\nfffe:5a01\n  FFFE:5A02   # no audio control\n\n");

    ASSERT_EQ(lib().get_device_count(), 3u);
    // Bus comes first, then the port path: "1-1.2" precedes "1-3" because port 1 is below port 3,
    // and "2-1" is last though it was added first.
    const std::array<const char*, 3> expected_paths = {"1-1.2", "1-3", "2-1"};
    for (std::uint32_t i = 0; i < expected_paths.size(); ++i) {
        SCOPED_TRACE(expected_paths[i]);
        const device_handle handle = open(i);
        ASSERT_NE(handle, nullptr);
        usb_device_properties record {};
        ASSERT_EQ(lib().get_device_properties(handle, &record), driver_ok);
        EXPECT_EQ(record.vendor_id, demo_vendor);
        EXPECT_EQ(record.product_id, demo_product);
        EXPECT_EQ(record.release_number, 0x0100u);
        EXPECT_EQ(record.interface_number, emulated_control_interface);
        EXPECT_EQ(narrow(record.bus_path.data()), expected_paths[i]);
        // Each serial was built as "B" plus the path, so this shows that the serial and the path
        // in one record belong to the same device.
        EXPECT_EQ(narrow(record.serial_number.data()), std::string("B") + expected_paths[i]);
        EXPECT_EQ(lib().close_device(handle), driver_ok);
    }
}

TEST_F(UsbLibrary, DeviceListProblemsAreStatusesWithTheirPlace)
{
    const std::array devices = {audio_device("1-1", 2, nullptr)};
    // Started directly and not through start(), which writes one list and demands driver_ok. Here
    // one test bed serves all the cases, and only the list and the environment change.
    ASSERT_TRUE(emulated_usb_start(devices));
    const std::string xdg_list = device_list_path(config());
    // Matches the HOME that SetUp sets, with .config below it.
    const std::string home_list = device_list_path(scratch + "/home/.config");

    // The cases keep the pointer from c_str(), so the string needs a name that outlives the table;
    // the temporary returned by config() would leave them dangling.
    const std::string xdg = config();
    struct list_case {
        const char* name;
        const char* xdg_config_home; // null: unset
        std::string list_path;       // where the list is written, empty for none
        const char* text;            // null: a folder in the list's place
        driver_status status;
        std::uint32_t count;
        std::vector<std::string> text_has;
    };
    // In "bad second line" the first line is valid, yet the count is 0: one bad line rejects the
    // whole list. The later cases accept a CR before the line end and a last line without a line
    // end, and pass over a relative XDG_CONFIG_HOME in favour of the home list.
    const std::vector<list_case> cases = {
        {"no list anywhere", xdg.c_str(), "", "", usb_status_no_device_list, 0, {"No device list", "VID:PID"}},
        {"bad second line", xdg.c_str(), xdg_list, "fffe:5a01\nfffe-5a01\n", usb_status_device_list_bad_line, 0,
         {xdg_list, "line 2"}},
        {"a folder in its place", xdg.c_str(), xdg_list, nullptr, usb_status_device_list_unreadable, 0, {xdg_list}},
        {"comments only", xdg.c_str(), xdg_list, "# none yet\n", driver_ok, 0, {}},
        {"xdg list", xdg.c_str(), xdg_list, "fffe:5a01\r\n", driver_ok, 1, {}},
        {"home list without XDG_CONFIG_HOME", nullptr, home_list, "fffe:5a01", driver_ok, 1, {}},
        {"home list past a relative XDG_CONFIG_HOME", "config", home_list, "fffe:5a01", driver_ok, 1, {}},
    };
    // The machine's own list would be read where the case expects none.
    constexpr char system_list[] = "/etc/uacflash/devices";
    const bool system_list_exists = std::filesystem::exists(system_list);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only this case depends on there being no list at all. The others put something at a user
        // path, and the skip is printed so that it does not pass unnoticed.
        if (c.status == usb_status_no_device_list && system_list_exists) {
            std::printf("note: case \"%s\" not run: %s exists on this machine\n", c.name, system_list);
            continue;
        }
        // Both folders go before each case, or a list left by an earlier one could answer for a
        // later one. It also lets create_directories below return true, which it does only when it
        // makes a new folder.
        remove_tree(scratch + "/config");
        remove_tree(scratch + "/home");
        const int set = c.xdg_config_home == nullptr ? unsetenv("XDG_CONFIG_HOME")
                                                      : setenv("XDG_CONFIG_HOME", c.xdg_config_home, 1);
        ASSERT_EQ(set, 0);
        std::error_code error;
        // The null text is tested first and makes a folder at the list's path, an empty path
        // writes nothing, and any other case writes its text.
        const bool made = c.text == nullptr    ? std::filesystem::create_directories(c.list_path, error)
                          : c.list_path.empty() ? true
                                                : write_file(c.list_path, c.text);
        ASSERT_TRUE(made);

        const driver_status status = lib().enumerate_devices();
        EXPECT_EQ(status, c.status);
        // Also asked after a failed enumeration, which must leave no devices to open.
        EXPECT_EQ(lib().get_device_count(), c.count);
        // The text carries details of this very failure, such as the list's path and the line
        // number, so it is read before the next enumeration.
        const std::string text = narrow(lib().status_code_string(status));
        for (const auto& piece : c.text_has)
            EXPECT_NE(text.find(piece), std::string::npos) << text;
    }
}

// Any request to the control interface; the product string is harmless.
driver_status send_one(const usb_library& lib, device_handle handle)
{
    std::array<std::uint8_t, 255> data {};
    std::uint32_t transferred = 0;
    return lib.request_get(handle, vendor_entity, 3, 0, 0, data.data(), data.size(), &transferred, 0);
}

using events = std::vector<std::string>;

TEST_F(UsbLibrary, OnlyTheFirstRequestTakesTheAudioInterfacesAndCloseGivesThemBackTogether)
{
    const std::array devices = {audio_device("1-1", 2, "S1")};
    // The events add up over the whole test bed, so each expected list below repeats what came
    // before it.
    start(devices, "fffe:5a01\n");
    // An identity probe, as list and the lock's name make it: the card is
    // not touched, the serial number descriptor included.
    device_handle handle = open(0);
    ASSERT_NE(handle, nullptr);
    std::array<std::uint8_t, sizeof(usb_device_properties)> record {};
    ASSERT_EQ(lib().get_device_properties(handle, record.data()), driver_ok);
    EXPECT_EQ(lib().close_device(handle), driver_ok);
    EXPECT_EQ(emulated_usb_events(), events {});
    EXPECT_TRUE(emulated_usb_driver_bound(0) && emulated_usb_streaming_bound(0));

    handle = open(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(emulated_usb_events(), events {});
    // The first request detaches the drivers and claims the interface. The second must add no
    // events, which shows that the handle keeps its claim between requests.
    ASSERT_EQ(send_one(lib(), handle), driver_ok);
    ASSERT_EQ(send_one(lib(), handle), driver_ok);
    // The control interface first: the card is torn down once, then the
    // streaming interface lets go of it, and no half card is left.
    EXPECT_EQ(emulated_usb_events(), (events {"disconnect 1", "disconnect 2", "claim 1"}));
    EXPECT_FALSE(emulated_usb_driver_bound(0) || emulated_usb_streaming_bound(0));
    // Interface 1 is released before the driver is reattached, as the kernel cannot bind a driver
    // to an interface that is still claimed. Interface 2 was detached but not claimed, so it has
    // no release.
    EXPECT_EQ(lib().close_device(handle), driver_ok);
    // The control interface's probe claims the streaming one again.
    EXPECT_EQ(emulated_usb_events(),
              (events {"disconnect 1", "disconnect 2", "claim 1", "release 1", "connect 1", "connect 2"}));
    EXPECT_TRUE(emulated_usb_driver_bound(0) && emulated_usb_streaming_bound(0));
}

TEST_F(UsbLibrary, CloseGivesTheKernelTheFunctionAKilledRunLeftBehind)
{
    struct left_case {
        const char* name;
        bool streaming_bound; // still held by the card the killed run tore down
        events expected;
    };
    // With the streaming interface free, one "connect 1" is enough, since the driver's probe
    // claims the streaming one as well. When the old card still holds it, it must be detached
    // before the control interface is connected, and "connect 2" follows.
    const std::array cases = {
        left_case {"both interfaces free", false, events {"connect 1"}},
        left_case {"the streaming one held by the old card", true, events {"disconnect 2", "connect 1", "connect 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Here driver_bound is false, unlike in audio_device: the control interface starts without
        // its driver, as a killed run leaves it.
        const std::array devices = {emulated_device {demo_vendor, demo_product, "1-1", 2, true, false, nullptr, false}};
        // Starting anew in each turn empties the event list, so each expected list is complete in
        // itself.
        start(devices, "fffe:5a01\n");
        // Must follow start(), which makes the device, and precede the open, so that the library
        // meets this state.
        emulated_usb_set_streaming_bound(0, c.streaming_bound);
        const device_handle handle = open(0);
        ASSERT_NE(handle, nullptr);
        // No request was sent on this handle, so the drivers come back without the library ever
        // having claimed anything.
        EXPECT_EQ(lib().close_device(handle), driver_ok);
        EXPECT_EQ(emulated_usb_events(), c.expected);
        EXPECT_TRUE(emulated_usb_driver_bound(0) && emulated_usb_streaming_bound(0));
    }
}

TEST_F(UsbLibrary, BusyInterfaceFailsTheFirstRequestAndGivesTheDriversBack)
{
    const std::array devices = {audio_device("1-1", 2, nullptr)};
    start(devices, "fffe:5a01\n");
    // The open below still succeeds, because nothing is claimed until the first request.
    emulated_usb_set_claim_busy(true);
    const device_handle handle = open(0);
    ASSERT_NE(handle, nullptr);
    const driver_status status = send_one(lib(), handle);
    EXPECT_EQ(status, usb_status_busy);
    EXPECT_NE(narrow(lib().status_code_string(status)).find("in use by another program"), std::string::npos);
    // The failed claim is logged too, but with nothing claimed there is no "release 1". Both
    // drivers are back before the handle is closed.
    EXPECT_EQ(emulated_usb_events(), (events {"disconnect 1", "disconnect 2", "claim 1", "connect 1", "connect 2"}));
    EXPECT_TRUE(emulated_usb_driver_bound(0) && emulated_usb_streaming_bound(0));
    // The claim failed before any control transfer, so the device saw nothing of the request.
    EXPECT_TRUE(emulated_usb_setups().empty());
    EXPECT_EQ(lib().close_device(handle), driver_ok);
}

TEST_F(UsbLibrary, APlayingCardIsNeverTakenUnlessTheCallerAllowsIt)
{
    const std::array devices = {audio_device("1-1", 2, nullptr)};
    start(devices, "fffe:5a01\n");
    // The test's own process id serves as the owner: it surely belongs to a running process, and
    // the message can be checked for it.
    const std::string playing = "state: RUNNING\nowner_pid   : " + std::to_string(getpid()) + "\n";
    const std::string holder = "(pid " + std::to_string(getpid()) + ")";

    // Playing at open: refused, naming the process; nothing is touched.
    ASSERT_TRUE(emulated_usb_set_card(0, 3, playing.c_str()));
    // Any non-null value will do here; it makes the null check below prove that a refused open
    // clears the handle.
    device_handle handle = &handle;
    driver_status status = lib().open_device_by_index(0, &handle);
    EXPECT_EQ(status, usb_status_card_in_use);
    EXPECT_EQ(handle, nullptr);
    const std::string text = narrow(lib().status_code_string(status));
    EXPECT_NE(text.find(holder), std::string::npos) << text;
    EXPECT_NE(text.find("Stop playback"), std::string::npos) << text;

    // A stream that opens after the open: the first request is refused.
    ASSERT_TRUE(emulated_usb_set_card(0, 3, "closed\n"));
    handle = open(0);
    ASSERT_NE(handle, nullptr);
    // The stream is open but not running, and it still counts as in use; of the states tried here
    // only "closed" lets a request through without leave.
    ASSERT_TRUE(emulated_usb_set_card(0, 3, "no setup\n"));
    EXPECT_EQ(send_one(lib(), handle), usb_status_card_in_use);
    EXPECT_EQ(lib().close_device(handle), driver_ok);
    EXPECT_EQ(emulated_usb_events(), events {});
    EXPECT_TRUE(emulated_usb_setups().empty());

    // Allowed before the open: the caller was told and goes ahead.
    const fn_allow_card_in_use allow = usb_library_allow_entry();
    ASSERT_NE(allow, nullptr);
    // The switch belongs to the library, not to a handle, and takes effect at the open. It is off
    // again before the request below, which still succeeds while the card reads "no setup", so the
    // handle keeps the leave it was opened with.
    ASSERT_EQ(allow(1), driver_ok);
    handle = open(0);
    ASSERT_EQ(allow(0), driver_ok);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(send_one(lib(), handle), driver_ok);
    EXPECT_EQ(lib().close_device(handle), driver_ok);
    EXPECT_EQ(emulated_usb_events(),
              (events {"disconnect 1", "disconnect 2", "claim 1", "release 1", "connect 1", "connect 2"}));
}

TEST_F(UsbLibrary, RequestsGoOutAsClassRequestsToTheControlInterface)
{
    const std::array devices = {audio_device("1-1", 2, nullptr)};
    start(devices, "fffe:5a01\n");
    const device_handle handle = open(0);
    ASSERT_NE(handle, nullptr);

    struct request_case {
        const char* name;
        bool get;
        std::uint8_t entity, request, selector, channel;
        std::uint32_t length;
        setup_packet setup;
        driver_status status;
        std::uint32_t transferred;
    };
    // The entity sits in the high byte and the interface number in the low one: 0xFF and 1 give
    // 0xFF01.
    constexpr std::uint16_t to_control = vendor_entity << 8 | emulated_control_interface;
    // A get goes out with request type 0xA1, a set with 0x21. The value field holds the selector
    // above the channel: 0x56 and 0x78 give 0x5678. The product string counts its closing zero, so
    // 15 of the 255 bytes asked for arrive.
    const std::array cases = {
        // The device answers fewer bytes than asked for: the count says how many.
        request_case {"product string", true, vendor_entity, 3, 0, 0, 255, {0xA1, 3, 0x0000, to_control, 255},
                      driver_ok, sizeof emulated_product},
        request_case {"set address", false, vendor_entity, 2, 2, 0, 4, {0x21, 2, 0x0200, to_control, 4},
                      driver_ok, 4},
        request_case {"finalize", false, vendor_entity, 0, 0xFF, 0xFF, 0, {0x21, 0, 0xFFFF, to_control, 0},
                      driver_ok, 0},
        // Every field in its place; the device refuses what it does not know.
        request_case {"unknown get", true, 0x12, 0x34, 0x56, 0x78, 7, {0xA1, 0x34, 0x5678, 0x1201, 7},
                      usb_status_pipe, 0},
        request_case {"unknown set", false, 0x9A, 0xBC, 0xDE, 0xF0, 3, {0x21, 0xBC, 0xDEF0, 0x9A01, 3},
                      usb_status_pipe, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<std::uint8_t, 256> data {};
        // Not a count any case expects, so a call that leaves it unwritten is caught; the refused
        // requests must set it to 0.
        std::uint32_t transferred = 0xDEAD;
        const auto call = c.get ? lib().request_get : lib().request_set;
        // Counted before each call to show that it sends exactly one setup packet, so a refused
        // request is not tried again.
        const auto before = emulated_usb_setups().size();
        // With length 0 the data pointer may be null, as "finalize" has it; a null with a length
        // above 0 is refused.
        EXPECT_EQ(call(handle, c.entity, c.request, c.selector, c.channel, c.length == 0 ? nullptr : data.data(),
                       c.length, &transferred, 0),
                  c.status);
        EXPECT_EQ(transferred, c.transferred);
        const auto setups = emulated_usb_setups();
        ASSERT_EQ(setups.size(), before + 1);
        EXPECT_EQ(setups.back(), c.setup);
    }

    // Data goes both ways: what the echo keeps comes back.
    std::array<std::uint8_t, 64> sent {};
    // The bytes run 1, 8, 15 and so on, modulo 256. All 64 differ and none is 0, so a lost, moved
    // or uncopied byte shows against the zeroed receive buffer.
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::array<std::uint8_t, 64> received {};
    std::uint32_t transferred = 0;
    // Selector 1 stores the data and selector 2 of the same request reads it back.
    ASSERT_EQ(lib().request_set(handle, vendor_entity, 6, 1, 0, sent.data(), 64, &transferred, 0), driver_ok);
    EXPECT_EQ(transferred, 64u);
    ASSERT_EQ(lib().request_get(handle, vendor_entity, 6, 2, 0, received.data(), 64, &transferred, 0), driver_ok);
    EXPECT_EQ(transferred, 64u);
    EXPECT_EQ(received, sent);
    EXPECT_EQ(lib().close_device(handle), driver_ok);
}

TEST_F(UsbLibrary, RequestFailuresBecomeTheirStatuses)
{
    const std::array devices = {audio_device("1-1", 2, nullptr)};
    start(devices, "fffe:5a01\n");
    struct failure_case {
        fault_kind kind;
        std::uint32_t timeout_ms;
        driver_status status;
    };
    const std::array cases = {
        failure_case {fault_kind::stall, 0, usb_status_pipe},
        failure_case {fault_kind::no_answer, 300, usb_status_timeout},
        failure_case {fault_kind::gone, 0, usb_status_no_device},
    };
    // One test bed: the nth product-string request meets the nth fault.
    for (unsigned n = 1; n <= cases.size(); ++n)
        emulated_usb_add_fault({3, 0, n, cases[n - 1].kind});
    const device_handle handle = open(0);
    ASSERT_NE(handle, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        std::array<std::uint8_t, 255> data {};
        // Preset so that the check for 0 proves that a failed request writes its count.
        std::uint32_t transferred = 0xDEAD;
        const auto start_time = std::chrono::steady_clock::now();
        const driver_status status =
            lib().request_get(handle, vendor_entity, 3, 0, 0, data.data(), 255, &transferred, c.timeout_ms);
        const auto elapsed = std::chrono::steady_clock::now() - start_time;
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(transferred, 0u);
        EXPECT_FALSE(narrow(lib().status_code_string(status)).empty());
        if (c.timeout_ms != 0) {
            // The lower bound shows that the call waited the full 300 ms, the wide upper one that
            // it used the caller's time-out, with room for a slow machine.
            EXPECT_GE(elapsed, std::chrono::milliseconds(c.timeout_ms));
            EXPECT_LT(elapsed, std::chrono::seconds(5));
        }
    }
    // The emulated device failed one request only and is still there.
    EXPECT_EQ(lib().close_device(handle), driver_ok);
}

TEST_F(UsbLibrary, BadHandlesAndArgumentsAreRefusedBeforeTheDevice)
{
    const std::array devices = {audio_device("1-1", 2, nullptr)};
    start(devices, "fffe:5a01\n");
    std::array<std::uint8_t, 4> data {};
    std::uint32_t transferred = 0;
    // Starts non-null, so the check below shows that a failed open clears it. Index 1 is the first
    // one out of range with a single device.
    device_handle handle = &data;
    EXPECT_EQ(lib().open_device_by_index(1, &handle), usb_status_no_such_device);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(lib().open_device_by_index(0, nullptr), usb_status_invalid_argument);

    handle = open(0);
    ASSERT_NE(handle, nullptr);
    usb_device_properties record {};
    EXPECT_EQ(lib().get_device_properties(handle, nullptr), usb_status_invalid_argument);
    EXPECT_EQ(lib().request_set(handle, vendor_entity, 2, 2, 0, nullptr, 4, &transferred, 0),
              usb_status_invalid_argument);
    // 0x10000 is 65536, one more than the 16-bit length field of a setup packet can hold. Cut to
    // 16 bits it would become 0, so it must be refused. The buffer really has that size, which
    // leaves the length as the only thing wrong.
    std::vector<std::uint8_t> big(0x10000);
    EXPECT_EQ(lib().request_get(handle, vendor_entity, 3, 0, 0, big.data(), 0x10000, &transferred, 0),
              usb_status_invalid_argument);
    EXPECT_EQ(lib().close_device(handle), driver_ok);

    // Three kinds of bad handle: null, one already closed, and an address that was never a handle.
    // The closed one is still in the variable because close_device takes it by value.
    for (const device_handle bad : {device_handle {nullptr}, handle, device_handle {&data}}) {
        EXPECT_EQ(lib().request_get(bad, vendor_entity, 3, 0, 0, data.data(), 4, &transferred, 0),
                  usb_status_invalid_handle);
        EXPECT_EQ(lib().get_device_properties(bad, &record), usb_status_invalid_handle);
        EXPECT_EQ(lib().close_device(bad), usb_status_invalid_handle);
    }
    // Covers the whole test: neither the refused calls nor the open and close sent a control
    // request.
    EXPECT_TRUE(emulated_usb_setups().empty());
}

TEST_F(UsbLibrary, VersionAndTheUnsupportedEntryPoints)
{
    const std::array devices = {audio_device("1-1", 2, nullptr)};
    start(devices, "fffe:5a01\n");
    EXPECT_EQ(lib().get_api_version(), 0x00010000u);
    const device_handle handle = open(0);
    ASSERT_NE(handle, nullptr);
    // Starts non-zero so that the 0 expected below shows that the refused call still writes its
    // output.
    std::uint32_t rate = 44100;
    EXPECT_EQ(lib().get_current_sample_rate(handle, &rate), usb_status_not_supported);
    EXPECT_EQ(rate, 0u);
    EXPECT_EQ(lib().register_pnp_notification(nullptr, nullptr, nullptr, 0, 0), usb_status_not_supported);
    // Succeeds although the registration above was refused, so a caller may unregister with
    // nothing registered.
    EXPECT_EQ(lib().unregister_pnp_notification(), driver_ok);
    // A code the library does not know still gets readable text, not null or an empty string.
    EXPECT_EQ(narrow(lib().status_code_string(0x12345678u)), "Unknown status code.");
    EXPECT_EQ(lib().close_device(handle), driver_ok);
}

} // namespace
