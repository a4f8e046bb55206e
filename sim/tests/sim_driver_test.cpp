// The simulated driver's entry points in process: configuration, fault
// injection, handles and the call log that other tests parse.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim_config.h"
#include "sim_control.h"
#include "sim_entry_points.h"

namespace {

// Drives the simulated driver through its entry points in this process, then tests the
// configuration parser by itself. A driver test calls sim_configure, opens device 0, sends
// requests through set and get, and checks statuses, buffers and the log returned by sim_log. The
// driver counts requests per device, so adding or moving a request in a test changes which one an
// injected fault hits. open_device records a failure without ending the test, which then goes on
// with whatever handle it got.
device_handle open_device()
{
    device_handle handle = nullptr;
    EXPECT_EQ(TUSBAUDIO_OpenDeviceByIndex(0, &handle), sim_status_ok);
    EXPECT_NE(handle, nullptr);
    return handle;
}

// Data comes by value so that a test can pass a braced list; an empty one is sent as a null
// pointer with length 0. When the caller wants no count, a local takes it, so the entry point is
// never given a null transferred pointer from here.
driver_status set(device_handle handle, std::uint8_t request, std::uint8_t selector, std::vector<std::uint8_t> data,
                  std::uint32_t* transferred = nullptr)
{
    std::uint32_t bytes = 0;
    return TUSBAUDIO_AudioControlRequestSet(handle, 0xFF, request, selector, 0, data.empty() ? nullptr : data.data(),
                                            static_cast<std::uint32_t>(data.size()),
                                            transferred != nullptr ? transferred : &bytes, 0);
}

// The vector's size is the length asked for, and it is not resized afterwards. Bytes the device
// did not write keep the caller's fill, which is how tests detect a short answer or missing
// padding.
driver_status get(device_handle handle, std::uint8_t request, std::uint8_t selector, std::vector<std::uint8_t>& data,
                  std::uint32_t* transferred = nullptr)
{
    std::uint32_t bytes = 0;
    return TUSBAUDIO_AudioControlRequestGet(handle, 0xFF, request, selector, 0, data.data(),
                                            static_cast<std::uint32_t>(data.size()),
                                            transferred != nullptr ? transferred : &bytes, 0);
}

// Each unit is cut to one char, so the result is right for ASCII texts only. The text must be
// non-null and end in a zero.
std::string narrow(const wide_char* text)
{
    std::string out;
    for (; *text != 0; ++text)
        out += static_cast<char>(*text);
    return out;
}

// Compares the whole log at once, so an extra call, another order or a changed field fails it.
// Other tests parse these lines, so a change of format has to reach them too.
TEST(SimDriver, LogsEveryCallInTheDocumentedFormat)
{
    sim_configure("");
    (void)TUSBAUDIO_EnumerateDevices();
    (void)TUSBAUDIO_GetDeviceCount();
    (void)TUSBAUDIO_GetApiVersion();
    const device_handle handle = open_device();
    std::vector<std::uint8_t> product(255);
    EXPECT_EQ(get(handle, 3, 0, product), sim_status_ok);
    EXPECT_EQ(set(handle, 2, 2, {0x00, 0x00, 0x01, 0x00}), sim_status_ok);
    // Called directly because set would supply a transferred pointer; a null one must be accepted
    // here, along with null data of length 0.
    EXPECT_EQ(TUSBAUDIO_AudioControlRequestSet(handle, 0xFF, 0, 0xFF, 0xFF, nullptr, 0, nullptr, 0), sim_status_ok);
    std::vector<std::uint8_t> chunk(4);
    // No request with selector 1 has come first, so the read is refused and its log line shows no
    // data.
    EXPECT_EQ(get(handle, 2, 7, chunk), model_status_not_in_update);
    (void)TUSBAUDIO_StatusCodeStringW(model_status_not_in_update);
    EXPECT_EQ(TUSBAUDIO_CloseDevice(handle), sim_status_ok);

    // The product line has len=255, the length asked for, but only 8 data bytes: 55 53 42 20 41 75
    // 64 69 is "USB Audi", the start of the name. Set lines show the bytes sent, and "-" stands
    // for none.
    EXPECT_EQ(sim_log(),
              "CALL EnumerateDevices status=0x00000000\n"
              "CALL GetDeviceCount count=1\n"
              "CALL GetApiVersion version=0x00020005\n"
              "CALL OpenDeviceByIndex index=0 status=0x00000000\n"
              "REQ Get entity=0xFF req=3 sel=0 ch=0 len=255 timeout=0 data=5553422041756469 status=0x00000000\n"
              "REQ Set entity=0xFF req=2 sel=2 ch=0 len=4 timeout=0 data=00000100 status=0x00000000\n"
              "REQ Set entity=0xFF req=0 sel=255 ch=255 len=0 timeout=0 data=- status=0x00000000\n"
              "REQ Get entity=0xFF req=2 sel=7 ch=0 len=4 timeout=0 data=- status=0xE0005002\n"
              "CALL StatusCodeStringW code=0xE0005002\n"
              "CALL CloseDevice status=0x00000000\n");
}

TEST(SimDriver, DefaultIdentity)
{
    sim_configure(nullptr);
    const device_handle handle = open_device();
    // The 0xEE fill means that a NUL ending the text below must have come from the device.
    std::vector<std::uint8_t> product(255, 0xEE);
    std::uint32_t transferred = 0;
    ASSERT_EQ(get(handle, 3, 0, product, &transferred), sim_status_ok);
    // "USB Audio Demo" has 14 characters, and the NUL makes 15, although 255 bytes were asked for.
    EXPECT_EQ(transferred, 15u) << "the text and its NUL";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(product.data())), "USB Audio Demo");
    std::vector<std::uint8_t> stamp(32, 0xEE);
    ASSERT_EQ(get(handle, 4, 0, stamp), sim_status_ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stamp.data())), "Dec 18 2026 10:00:00");
    // The text takes 20 characters and a NUL, so the last byte would still be 0xEE if the device
    // wrote only the string.
    EXPECT_EQ(stamp[31], 0) << "zero-padded to 32 bytes";
    EXPECT_EQ(TUSBAUDIO_GetApiVersion(), 0x00020005u);
}

// One configuration and what five fixed requests return under it. expected needs exactly five
// entries, as the whole vectors are compared.
struct fault_case {
    const char* config;
    // Statuses of: echo write, echo read, echo write, echo read, product.
    std::vector<driver_status> expected;
};

TEST(SimDriver, InjectedFaultsHitTheCountedRequestOnly)
{
    constexpr driver_status ok = sim_status_ok;
    constexpr driver_status fault = sim_status_injected_fault;
    // fail_request counts all requests of the device, while fail_cmd counts only those with its
    // request and selector. So fail_cmd=6:1:2 hits the second echo write, which is the third
    // request overall. Without a status of its own a fault gives sim_status_injected_fault.
    // reject_echo leaves the product request alone.
    const fault_case cases[] = {
        {"", {ok, ok, ok, ok, ok}},
        {"fail_request=2", {ok, fault, ok, ok, ok}},
        {"fail_request=1:0x1234\nfail_request=5:7", {0x1234, ok, ok, ok, 7}},
        {"fail_cmd=6:1:2", {ok, ok, fault, ok, ok}},
        {"fail_cmd=6:2:1:0xE0000001\nfail_cmd=3:0:1", {ok, 0xE0000001, ok, ok, fault}},
        {"reject_echo=1", {model_status_rejected, model_status_rejected, model_status_rejected,
                           model_status_rejected, ok}},
    };
    for (const fault_case& c : cases) {
        // Configuring again for each case has to restart the request counters, or the numbers in
        // the later cases would point at the wrong requests.
        sim_configure(c.config);
        ASSERT_TRUE(sim_config_good()) << c.config;
        const device_handle handle = open_device();
        std::vector<std::uint8_t> back(2);
        std::vector<std::uint8_t> product(255);
        // A braced list is evaluated left to right, so the requests go out in the order written.
        // Function arguments would not guarantee that, and the counted faults depend on it.
        const std::vector<driver_status> statuses = {
            set(handle, 6, 1, {1, 2}), get(handle, 6, 2, back), set(handle, 6, 1, {3, 4}), get(handle, 6, 2, back),
            get(handle, 3, 0, product)};
        EXPECT_EQ(statuses, c.expected) << c.config;
    }
}

// An injected status is decided before the device model is called. The refused write of 2
// therefore leaves the 1 from the first write in place, and the read returns it.
TEST(SimDriver, AFailedRequestDoesNotReachTheDevice)
{
    sim_configure("fail_cmd=6:1:2");
    const device_handle handle = open_device();
    std::vector<std::uint8_t> back(1);
    ASSERT_EQ(set(handle, 6, 1, {1}), sim_status_ok);
    ASSERT_EQ(set(handle, 6, 1, {2}), sim_status_injected_fault);
    ASSERT_EQ(get(handle, 6, 2, back), sim_status_ok);
    EXPECT_EQ(back[0], 1);
}

// The faults count separately: short_transfer and overlong_transfer go by request number,
// corrupt_echo by echo reads. Request 1 is the write, request 2 the first echo read, and request 3
// the second echo read, which is both overlong and corrupted.
TEST(SimDriver, TransferFaults)
{
    sim_configure("short_transfer=2\noverlong_transfer=3\ncorrupt_echo=2\n");
    const device_handle handle = open_device();
    std::uint32_t transferred = 0;
    ASSERT_EQ(set(handle, 6, 1, {0x10, 0x20}, &transferred), sim_status_ok);
    EXPECT_EQ(transferred, 2u);

    std::vector<std::uint8_t> back(2, 0xEE);
    // The request still succeeds: the model answers into a scratch buffer, so the status is ok,
    // the reported count is 0 and the 0xEE fill stays.
    ASSERT_EQ(get(handle, 6, 2, back, &transferred), sim_status_ok);
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(back, (std::vector<std::uint8_t> {0xEE, 0xEE})) << "a short Get delivers nothing";

    // The count reported is 2 + 64 = 66 though only two bytes arrive. The flipped bit turns 0x10
    // into 0x11.
    ASSERT_EQ(get(handle, 6, 2, back, &transferred), sim_status_ok);
    EXPECT_EQ(transferred, 2u + 64u);
    EXPECT_EQ(back, (std::vector<std::uint8_t> {0x11, 0x20})) << "the second echo read, its first byte flipped";
    // The log shows what reached the buffer, so the short read is logged with "-" and a good
    // status.
    EXPECT_NE(sim_log().find("REQ Get entity=0xFF req=6 sel=2 ch=0 len=2 timeout=0 data=- status=0x00000000\n"),
              std::string::npos);
}

// corrupt_readback=2:3 means the second read-back and the byte at offset 3, counted from 0. The
// first read must come through untouched, which shows that reads are counted.
TEST(SimDriver, CorruptReadbackFlipsTheChosenByte)
{
    sim_configure("corrupt_readback=2:3");
    const device_handle handle = open_device();
    // The read-back with selector 7 needs this sequence of selectors 1, 2 and 6 before it; without
    // selector 1 it is answered with model_status_not_in_update.
    ASSERT_EQ(set(handle, 2, 1, {}), sim_status_ok);
    ASSERT_EQ(set(handle, 2, 2, {0, 0, 1, 0}), sim_status_ok);
    ASSERT_EQ(set(handle, 2, 6, {}), sim_status_ok);
    // Starts as zeros, so the 0xFF bytes expected below can only come from the device.
    std::vector<std::uint8_t> chunk(4);
    ASSERT_EQ(get(handle, 2, 7, chunk), sim_status_ok);
    EXPECT_EQ(chunk, (std::vector<std::uint8_t> {0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(get(handle, 2, 7, chunk), sim_status_ok);
    // 0xFF with its lowest bit flipped is 0xFE; the other three bytes stay as they were.
    EXPECT_EQ(chunk, (std::vector<std::uint8_t> {0xFF, 0xFF, 0xFF, 0xFE}));
}

// Covers handles that were never given out, indexes past the end, and use after closing. None of
// them may reach a device.
TEST(SimDriver, HandlesAndOpening)
{
    sim_configure("device_count=2");
    std::vector<std::uint8_t> product(255);
    // Its address serves as a non-null pointer that is no device's handle.
    int token = 0;
    EXPECT_EQ(get(&token, 3, 0, product), sim_status_invalid_handle) << "never opened";
    device_handle handle = nullptr;
    // With two devices the valid indexes are 0 and 1, so 2 is the first one refused. The handle
    // must stay null.
    EXPECT_EQ(TUSBAUDIO_OpenDeviceByIndex(2, &handle), sim_status_no_such_device);
    EXPECT_EQ(handle, nullptr);
    handle = open_device();
    // Repeated now that a device is open, to catch a lookup that would take any pointer once one
    // device is open.
    EXPECT_EQ(get(&token, 3, 0, product), sim_status_invalid_handle) << "not the handle given out";
    std::uint32_t rate = 0;
    EXPECT_EQ(TUSBAUDIO_GetCurrentSampleRate(handle, &rate), sim_status_ok);
    EXPECT_EQ(rate, 48000u);
    sim_device_properties properties {};
    EXPECT_EQ(TUSBAUDIO_GetDeviceProperties(handle, &properties), sim_status_ok);
    EXPECT_EQ(properties.vendor_id, sim_vendor_id);
    EXPECT_EQ(narrow(properties.serial_number.data()), sim_serial_number);
    EXPECT_EQ(narrow(properties.bus_path.data()), "1-1");
    EXPECT_EQ(TUSBAUDIO_CloseDevice(handle), sim_status_ok);
    // The handle still leads to its device after closing, but that device is no longer open, so
    // the request keeps the invalid-handle status.
    EXPECT_EQ(get(handle, 3, 0, product), sim_status_invalid_handle) << "closed";
    EXPECT_EQ(TUSBAUDIO_CloseDevice(handle), sim_status_invalid_handle);

    // The configured open_status must come back from the open call unchanged.
    sim_configure("open_status=0xE0000042");
    EXPECT_EQ(TUSBAUDIO_OpenDeviceByIndex(0, &handle), 0xE0000042u);
}

// One bad line refuses the whole configuration: the valid product line before it does not leave a
// device behind. Enumeration and opening both report sim_status_bad_config, and the count is 0.
TEST(SimDriver, ABadConfigurationLeavesNoDevice)
{
    sim_configure("product=fine\nflash_size=12345\n");
    EXPECT_FALSE(sim_config_good());
    EXPECT_EQ(TUSBAUDIO_EnumerateDevices(), sim_status_bad_config);
    EXPECT_EQ(TUSBAUDIO_GetDeviceCount(), 0u);
    device_handle handle = nullptr;
    EXPECT_EQ(TUSBAUDIO_OpenDeviceByIndex(0, &handle), sim_status_bad_config);
    EXPECT_EQ(sim_log().rfind("CONFIG error line 2: ", 0), 0u) << sim_log();
}

TEST(SimDriver, StatusTexts)
{
    sim_configure("");
    EXPECT_EQ(narrow(TUSBAUDIO_StatusCodeStringW(model_status_rejected)), "simulated device: request rejected");
    EXPECT_EQ(narrow(TUSBAUDIO_StatusCodeStringW(0xE0001006)), "simulated driver: ini file not found");
    // This code is in no table, so its text is built in the buffer shared by all unknown codes;
    // narrow copies it out at once.
    EXPECT_EQ(narrow(TUSBAUDIO_StatusCodeStringW(0x0BAD0001)), "simulated driver: unknown status 0x0BAD0001");
}

// Follows a flash image from file to device and back: flash_in fills the start, one byte is
// written through requests, and closing dumps the whole flash to flash_out.
TEST(SimDriver, FlashComesInAndGoesOut)
{
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    const auto dir = std::filesystem::temp_directory_path() / ("uacflash_sim_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string in = (dir / "in.bin").string();
    const std::string out = (dir / "out.bin").string();
    std::FILE* file = std::fopen(in.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::uint8_t initial[] = {1, 2, 3};
    ASSERT_EQ(std::fwrite(initial, 1, sizeof initial, file), sizeof initial);
    std::fclose(file);

    sim_configure(("flash_size=0x20000\nflash_in=" + in + "\nflash_out=" + out + "\n").c_str());
    ASSERT_TRUE(sim_config_good()) << sim_log();
    ASSERT_EQ(sim_flash().size(), 0x20000u);
    // The file has three bytes: index 2 is its last, and from index 3 on the flash reads 0xFF.
    EXPECT_EQ(sim_flash()[2], 3);
    EXPECT_EQ(sim_flash()[3], 0xFF);

    const device_handle handle = open_device();
    ASSERT_EQ(set(handle, 2, 1, {}), sim_status_ok);
    ASSERT_EQ(set(handle, 2, 4, {0x0F}), sim_status_ok);
    // The address goes low byte first: 00 00 01 00 is 0x00010000, where the dump must hold the
    // 0x0F sent just before.
    ASSERT_EQ(set(handle, 2, 2, {0, 0, 1, 0}), sim_status_ok);
    ASSERT_EQ(set(handle, 2, 5, {}), sim_status_ok);
    EXPECT_EQ(TUSBAUDIO_CloseDevice(handle), sim_status_ok) << "closing writes flash_out";

    file = std::fopen(out.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // One byte more than the flash size, so that a dump that is too long shows up in the size
    // check instead of being cut to the right length.
    std::vector<std::uint8_t> dumped(0x20001);
    dumped.resize(std::fread(dumped.data(), 1, dumped.size(), file));
    std::fclose(file);
    ASSERT_EQ(dumped.size(), 0x20000u);
    // The byte from flash_in must outlast the write at 0x10000.
    EXPECT_EQ(dumped[0], 1);
    EXPECT_EQ(dumped[0x10000], 0x0F);
    // Otherwise the dump at exit would write into the removed folder.
    sim_configure(nullptr);
    std::filesystem::remove_all(dir);
}

TEST(SimConfig, BadLinesAreReportedAndChangeNothing)
{
    // Among the limits tried: 0x1FFFFFFFF needs 33 bits, 256 does not fit a byte, and the long
    // time_stamp has 33 characters for a field of 32. Request numbers start at 1, so 0 is refused
    // for fail_request and short_transfer.
    const char* const cases[] = {
        "nonsense",
        "colour=red",
        "version=0x1FFFFFFFF",
        "device_count=-1",
        "device_count=12abc",
        "flash_size=0",
        "flash_size=0x18000",
        "product_hex=4",
        "product_hex=zz",
        "time_stamp=123456789012345678901234567890123",
        "time_stamp_hex=00",
        "status=1,256",
        "status=1,,2",
        "fail_request=0",
        "fail_request=1:2:3",
        "fail_cmd=2:3",
        "fail_cmd=256:1:1",
        "reject_echo=2",
        "restart_after_finalize=2",
        "corrupt_readback=1:4096",
        "short_transfer=0",
    };
    for (const char* line : cases) {
        sim_config config = sim_config_defaults();
        std::string errors;
        EXPECT_EQ(sim_config_parse(std::string(line) + "\n", config, errors), 1) << line;
        // Checks only the start of the message, so its wording may change but the line number may
        // not.
        EXPECT_EQ(errors.rfind("line 1: ", 0), 0u) << line << ": " << errors;
        const sim_config defaults = sim_config_defaults();
        EXPECT_EQ(config.version, defaults.version) << line;
        EXPECT_EQ(config.device_count, defaults.device_count) << line;
        EXPECT_EQ(config.flash_size, defaults.flash_size) << line;
        EXPECT_EQ(config.product, defaults.product) << line;
        EXPECT_TRUE(config.status_queue.empty()) << line;
        EXPECT_TRUE(config.fail_request.empty() && config.fail_cmd.empty()) << line;
    }
}

// Mixes what the parser has to tolerate: a comment, an empty line, CRLF endings, and spaces around
// keys, values and hex pairs. Repeated fail_cmd lines add up in file order instead of replacing
// each other.
TEST(SimConfig, GoodLines)
{
    sim_config config = sim_config_defaults();
    std::string errors;
    const char* text = "# a comment\r\n"
                       "\n"
                       "  version = 0x00030001\r\n"
                       "product_hex=41 42FF\n"
                       "time_stamp=Jan  1 2020\n"
                       "status=0, 3,0x80\n"
                       "fail_cmd=2:3:1\n"
                       "fail_cmd=0x02:0x05:4:9\n"
                       "log=/tmp/a b.log\n";
    ASSERT_EQ(sim_config_parse(text, config, errors), 0) << errors;
    EXPECT_EQ(config.version, 0x00030001u);
    EXPECT_EQ(config.product, (std::vector<std::uint8_t> {0x41, 0x42, 0xFF})) << "raw bytes, no NUL added";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(config.time_stamp.data())), "Jan  1 2020");
    // The text is shorter than the 32-byte field, so the last byte must be zero.
    EXPECT_EQ(config.time_stamp[31], 0);
    EXPECT_EQ(config.status_queue, (std::vector<std::uint8_t> {0, 3, 0x80}));
    ASSERT_EQ(config.fail_cmd.size(), 2u);
    EXPECT_EQ(config.fail_cmd[0].status, sim_status_injected_fault);
    // The second line, 0x02:0x05:4:9, reads as request 2, selector 5, fourth occurrence, status 9;
    // hex and decimal may be mixed.
    EXPECT_EQ(config.fail_cmd[1].selector, 5);
    EXPECT_EQ(config.fail_cmd[1].n, 4u);
    EXPECT_EQ(config.fail_cmd[1].status, 9u);
    // Only the spaces around a value are dropped; the one inside the path stays.
    EXPECT_EQ(config.log, "/tmp/a b.log");
}

} // namespace
