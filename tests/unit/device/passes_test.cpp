// The update passes in process against the simulated device: erase counts,
// page commits, padding past the region and the verify report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "device/binding.h"
#include "device/commands.h"
#include "device/request_gate.h"
#include "fake_platform.h"
#include "console/console.h"
#include "flash/passes.h"
#include "sim_control.h"
#include "update/update_sequence.h"

namespace {

// Image bytes: a deterministic pattern, code region at offset 0x100.
constexpr std::int32_t region_start = 0x100;

// The i / 251 term breaks the 256-byte period that i * 7 alone would have: offsets 0 and 256 hold
// 0 and 1. Data written to the wrong page or chunk therefore shows up in a comparison. The
// temporary file goes away when the test closes it.
std::FILE* image_of(std::size_t size)
{
    std::FILE* fp = std::tmpfile();
    for (std::size_t i = 0; i < size; ++i)
        std::fputc(static_cast<int>((i * 7 + i / 251) & 0xFF), fp);
    std::rewind(fp);
    return fp;
}

// The passes read the region from its snapshot, as the update takes it: the
// region and the bytes that fill its last page, as far as the file has them.
// The region of length bytes from region_start.
[[nodiscard]] code_region region(std::int64_t length)
{
    return {region_start, static_cast<std::int32_t>(region_start + length)};
}

// The passes read the region from its snapshot, as the update takes it: the
// region and the bytes that fill its last page, as far as the file has them.
image_snapshot region_of(std::FILE* fp, std::int64_t length)
{
    // Rounds up to whole 4096-byte pages: a length of 1 wants 4096 bytes, 4096 still wants 4096,
    // and 16385 wants 20480.
    const auto want = static_cast<std::size_t>((length + 4095) / 4096 * 4096);
    image_snapshot image;
    // At least one byte is asked for, since malloc(0) may return null.
    image.data.reset(static_cast<std::uint8_t*>(std::malloc(want > 0 ? want : 1)));
    std::fseek(fp, region_start, SEEK_SET);
    // The size is what the file really gave, so an image that ends early yields a snapshot shorter
    // than whole pages. Several tests depend on that.
    image.size = std::fread(image.data.get(), 1, want, fp);
    return image;
}

// Returns fewer than count bytes when the file ends first, so a comparison against flash covers
// only what was read.
std::vector<std::uint8_t> file_bytes(std::FILE* fp, long from, std::size_t count)
{
    std::vector<std::uint8_t> out(count);
    std::fseek(fp, from, SEEK_SET);
    out.resize(std::fread(out.data(), 1, count, fp));
    return out;
}

// Picks the simulator's log lines that contain the filter, in log order. Filters end in a space so
// that "sel=3 " cannot match a longer number starting with 3.
std::vector<std::string> log_requests(const char* selector_filter)
{
    std::vector<std::string> out;
    std::istringstream log(sim_log());
    for (std::string line; std::getline(log, line);)
        if (line.find(selector_filter) != std::string::npos)
            out.push_back(line);
    return out;
}

// Brings a device up to the point where a pass can run. The reset comes first so that the gate and
// the recorded state start afresh, and the simulator is configured before the load. Output of
// these steps is captured and dropped, which keeps it out of the text the tests compare.
device_handle ready_device(const char* config)
{
    fake_platform_reset();
    sim_configure(config);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sauac_api_load(test_line()), 0);
    device_handle handle = sauac_dev_open(0, test_line());
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(sauac_dev_update_init(handle, test_line()), 0);
    std::fflush(stdout);
    (void)testing::internal::GetCapturedStdout();
    return handle;
}

std::string run_program(std::FILE* fp, device_handle handle, std::int32_t length, int expected)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(program_image(region_of(fp, length), handle, region(length), test_line()), expected);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(Erase, CountsTheRegionsBlocksPlusTwo)
{
    const struct {
        std::int32_t length;
        std::size_t erases;
    } cases[] = {{0x10000, 3}, {0x10001, 4}, {1, 3}, {0x3FFF + 0x20, 3}, {0x30000, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        device_handle handle = ready_device(nullptr);
        EXPECT_EQ(erase_range(handle, {0x1000, static_cast<std::int32_t>(0x1000 + c.length)}, test_line()), 0);
        const auto erases = log_requests("sel=3 ");
        EXPECT_EQ(erases.size(), c.erases);
        const auto addresses = log_requests("sel=2 ");
        ASSERT_EQ(addresses.size(), c.erases);
        EXPECT_NE(addresses.front().find("data=00000100 "), std::string::npos);
        EXPECT_NE(addresses.back().find("data=0000" + std::string(c.erases == 3 ? "03" : c.erases == 4 ? "04" : "05") + "00 "),
                  std::string::npos)
            << addresses.back();
    }
}

// One byte past four pages makes a fifth page necessary. Five pages of 64 chunks, 64 bytes each,
// give the 320 buffer writes, and each page has one commit.
TEST(Program, PadsPastTheRegionToAWholePage)
{
    constexpr std::int32_t length = 4 * 4096 + 1;
    std::FILE* fp = image_of(region_start + 6 * 4096);
    device_handle handle = ready_device(nullptr);
    EXPECT_EQ(run_program(fp, handle, length, 0), "start program...\nprogram success. ^_^\n");
    EXPECT_EQ(log_requests("sel=4 ").size(), 320u);
    const auto commits = log_requests("sel=5 ");
    ASSERT_EQ(commits.size(), 5u);
    // The erases set addresses too, but they come before the writes, so the last entry belongs to
    // the last page. Its bytes 00 40 01 00 are 0x14000.
    const auto addresses = log_requests("sel=2 ");
    EXPECT_NE(addresses.back().find("data=00400100 "), std::string::npos) << "last page at 0x10000 + 4 * 4096";
    // Compares the five whole pages rather than just the region, which shows that the tail is
    // filled with the image's own following bytes.
    const auto expected = file_bytes(fp, region_start, 5 * 4096);
    const auto flash = sim_flash();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin() + 0x10000));
    std::fclose(fp);
}

// A length that is already a multiple of the page size must not gain a page: two pages make 128
// chunks and 2 commits, and the image holds nothing after them.
TEST(Program, ExactPagesReadNothingBeyond)
{
    std::FILE* fp = image_of(region_start + 2 * 4096);
    device_handle handle = ready_device(nullptr);
    EXPECT_EQ(run_program(fp, handle, 2 * 4096, 0), "start program...\nprogram success. ^_^\n");
    EXPECT_EQ(log_requests("sel=4 ").size(), 128u);
    EXPECT_EQ(log_requests("sel=5 ").size(), 2u);
    std::fclose(fp);
}

TEST(Program, ImageEndingInsideTheLastPageCommitsWhatItHas)
{
    // The region runs to the file's end, 100 bytes into a page.
    constexpr std::int32_t length = 4096 + 100;
    std::FILE* fp = image_of(region_start + length);
    device_handle handle = ready_device(nullptr);
    EXPECT_EQ(run_program(fp, handle, length, 0), "start program...\nprogram success. ^_^\n");
    const auto chunks = log_requests("sel=4 ");
    ASSERT_EQ(chunks.size(), 66u);
    EXPECT_NE(chunks.back().find("len=36 "), std::string::npos) << "no empty chunk";
    EXPECT_EQ(log_requests("sel=5 ").size(), 2u);
    EXPECT_NE(log_requests("sel=2 ").back().find("data=00100100 "), std::string::npos);
    testing::internal::CaptureStdout();
    EXPECT_EQ(verify_image(region_of(fp, length), handle, region(length), test_line()), 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "read back to verify...\nprogram verify ok ^_^\n");
    std::fclose(fp);
}

// Each case breaks one step of a single-page program and pins both the message and how far the
// writing got. The first three and the last fail once the page's 64 chunks are sent. In the first,
// the byte 0xFE is reported as the signed value -2.
TEST(Program, FinishAndFeedBackBytes)
{
    const struct {
        const char* config;
        const char* console;
        std::size_t chunks;
    } cases[] = {
        {"status=0,0xFE\n", "start program...\nprogram finish err \xA1\xFA_\xA1\xFAret:-2\n", 64},
        {"status=5\n", "start program...\nupdate err\xA1\xFA_\xA1\xFA\n", 64},
        {"fail_cmd=2:9:2\n", "start program...\nread status err\nread finish err\xA1\xFA_\xA1\xFA\n", 64},
        // A failing erase stops the pass before anything is written.
        {"fail_cmd=2:3:2\n", "start program...\nsauac_dev_erase err\n", 0},
        {"fail_cmd=2:4:3\n", "start program...\nsauac_dev_write_buf err\nfw program error\n", 3},
        {"fail_cmd=2:5:1\n", "start program...\nsauac_dev_write_buf err\nfw program addr error\n", 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        std::FILE* fp = image_of(region_start + 4096);
        device_handle handle = ready_device(c.config);
        EXPECT_EQ(run_program(fp, handle, 4096, -1), c.console);
        // A request that fails is logged as well, so failing the third buffer write leaves 3
        // entries, not 2.
        EXPECT_EQ(log_requests("sel=4 ").size(), c.chunks);
        std::fclose(fp);
    }
}

TEST(Verify, ReportsTheFirstDifferingChunk)
{
    const struct {
        const char* config;
        std::int32_t length;
        const char* index;
        const char* code_size;
    } cases[] = {
        {"corrupt_readback=1:5\n", 4096, "verify index:1\n", " code_size:4032\n"},
        // The last chunk runs 32 bytes past the region's end.
        {"corrupt_readback=3:40\n", 160, "verify index:3\n", " code_size:-32\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        std::FILE* fp = image_of(region_start + 8192);
        device_handle handle = ready_device(c.config);
        (void)run_program(fp, handle, c.length, 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(verify_image(region_of(fp, c.length), handle, region(c.length), test_line()), -1);
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string head = std::string("read back to verify...\n") + c.index + "verify err\xA1\xFA_\xA1\xFA" + c.code_size;
        EXPECT_EQ(out.substr(0, head.size()), head);
        // Two dumps of 64 bytes: heading, four lines, blank line each, and the rule between.
        const std::regex dump_line("[0-9A-F]{8}  ([0-9A-F]{2} ){16}.{16}\n");
        EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), dump_line), std::sregex_iterator()), 8);
        EXPECT_NE(out.find("\n\n---------\n ADDRESS"), std::string::npos);
        std::fclose(fp);
    }
}

TEST(Verify, FailedReadBackContinuesTheLine)
{
    std::FILE* fp = image_of(region_start + 8192);
    device_handle handle = ready_device("fail_cmd=2:7:2\n");
    (void)run_program(fp, handle, 4096, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(verify_image(region_of(fp, 4096), handle, region(4096), test_line()), -1);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "read back to verify...\nsauac_dev_read_fw errread back err\xA1\xFA_\xA1\xFA\n");
    std::fclose(fp);
}

TEST(BandWidth, EchoOutcomes)
{
    const struct {
        const char* config;
        int result;
        const char* console;
    } cases[] = {
        {nullptr, 0, "start band width test...\n"},
        {"reject_echo=1\n", 1, "start band width test...\n"},
        {"corrupt_echo=2\n", -1, "start band width test...\nband width test failed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        std::FILE* fp = image_of(region_start + 4096);
        device_handle handle = ready_device(c.config);
        testing::internal::CaptureStdout();
        EXPECT_EQ(echo_test(region_of(fp, 1000), handle, region(1000), test_line()), c.result);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
        std::fclose(fp);
    }
    EXPECT_EQ(log_requests("req=6 sel=1 ").size(), 2u) << "no chunk after the corrupt one";
    // The image ends inside the region.
    std::FILE* fp = image_of(region_start + 100);
    device_handle handle = ready_device(nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(echo_test(region_of(fp, 1000), handle, region(1000), test_line()), -1);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "start band width test...\nread fw err\xA1\xFA_\xA1\xFA\nband width test failed\n");
    std::fclose(fp);
}

namespace {

// Filled by the callback below, which ignores its context, so every case has to clear it before it
// starts.
std::vector<gate_event> gate_events;

void record_gate_event(void*, gate_event event)
{
    gate_events.push_back(event);
}

} // namespace

TEST(Interrupts, TheFlashIsFinishedAfterOneAndStoppedAtTheNextRequestAfterTwo)
{
    // Requests counted from the open: 1 open, 2..257 the echo test of 128
    // chunks, 258 and 259 update init and its status, then the erases.
    constexpr std::int32_t length = 2 * 4096;
    const struct {
        const char* name;
        std::vector<std::uint64_t> after;
        std::int8_t result;
        gate_stop stopped;
        std::vector<gate_event> events;
    } cases[] = {
        {"none", {}, 0, gate_stop::none, {}},
        {"one in the echo test", {10}, -1, gate_stop::before_flash, {gate_event::stopped_before_flash}},
        {"one in the flash", {300}, 0, gate_stop::none, {gate_event::finishing}},
        {"two in the flash", {300, 310}, -1, gate_stop::in_flash,
         {gate_event::finishing, gate_event::stopped_in_flash}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* fp = image_of(region_start + length);
        fake_platform_reset();
        fake_interrupts_after = c.after;
        gate_events.clear();
        teller recorded = *console_teller();
        recorded.gate = record_gate_event;
        test_line().to = &recorded;
        sim_configure("flash_size=0x100000\n");
        testing::internal::CaptureStdout();
        ASSERT_EQ(sauac_api_load(test_line()), 0);
        const device_handle handle = sauac_dev_open(0, test_line());
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(update_device(region_of(fp, length), handle, region(length), test_line()), c.result);
        std::fflush(stdout);
        (void)testing::internal::GetCapturedStdout();
        EXPECT_EQ(gate_stopped(), c.stopped);
        EXPECT_EQ(gate_events, c.events);
        const std::size_t sent = log_requests("REQ ").size();
        if (c.stopped == gate_stop::none) {
            const std::vector<std::uint8_t> region = file_bytes(fp, region_start, length);
            const auto flash = sim_flash();
            EXPECT_TRUE(std::equal(region.begin(), region.end(), flash.begin() + 0x10000));
        } else {
            // Not one request past the one the interrupt followed.
            EXPECT_EQ(sent + 1, c.after.back());
        }
        if (c.stopped == gate_stop::before_flash) {
            EXPECT_TRUE(log_requests("req=2 ").empty());
        }
        std::fclose(fp);
    }
}
