// The device model on its own: command decoding, NOR flash behaviour and the
// buffers, driven the way a front end drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "device_model.h"

namespace {

// Sends control requests to the device model and checks the status, the bytes delivered and the
// flash left behind. Most of the work goes through request 2, whose selector picks the step: 1
// enters update mode, 2 sets the address, 3 erases, 4 fills the page buffer, 5 programs it, 6
// loads a page, 7 reads it, 8 leaves and 9 reads the status. The helpers talk to one default
// device that outlives a test, so a test using them resets it first. The last test makes a device
// of its own for each case.
constexpr std::uint32_t small_flash = 4 * model_erase_block_size;

// Empty data goes out as a null pointer with length 0, the form the commands without data expect.
// The channel and entity come last because few calls change them. The transferred count is
// dropped, so a test that needs it calls the model directly.
std::uint32_t set(std::uint8_t request, std::uint8_t selector, std::vector<std::uint8_t> data = {},
                  std::uint8_t channel = 0, std::uint8_t entity = model_entity)
{
    std::uint32_t transferred = 0;
    return device_model_control(false, entity, request, selector, channel, data.empty() ? nullptr : data.data(),
                                static_cast<std::uint32_t>(data.size()), &transferred);
}

// The size of data is the length asked for, so the caller sizes it beforehand. Bytes the model
// does not deliver keep their old values, which several tests use to see where a read stopped.
std::uint32_t get(std::uint8_t request, std::uint8_t selector, std::vector<std::uint8_t>& data,
                  std::uint32_t* transferred = nullptr)
{
    return device_model_control(true, model_entity, request, selector, 0, data.data(),
                                static_cast<std::uint32_t>(data.size()), transferred);
}

// The address travels lowest byte first: 0x11000 becomes 00 10 01 00.
std::vector<std::uint8_t> le32(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Set address, then the command.
std::uint32_t addressed(std::uint8_t selector, std::uint32_t address)
{
    // A refused address is returned at once and the command is not sent. A bad-address status can
    // therefore come from either step, and callers do not learn which.
    const std::uint32_t status = set(2, 2, le32(address));
    return status != model_ok ? status : set(2, selector);
}

// Fills the page buffer chunk by chunk, then programs it at address. The byte at offset k is
// first_value + k modulo 256. The model must be in update mode with an empty page buffer, and the
// target erased. A failed ASSERT leaves only this helper, and the calling test runs on.
void write_page(std::uint32_t address, std::uint8_t first_value, std::uint32_t size = model_page_size)
{
    for (std::uint32_t done = 0; done < size; done += model_chunk_max) {
        std::array<std::uint8_t, model_chunk_max> bytes {};
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(first_value + done + i);
        // The last chunk is cut to what remains: a size of 100 goes out as 64 and 36 bytes.
        const std::uint32_t n = std::min(model_chunk_max, size - done);
        ASSERT_EQ(set(2, 4, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + n)), model_ok);
    }
    // The address is needed only now, as collecting chunks does not use it.
    ASSERT_EQ(addressed(5, address), model_ok);
}

// One request that must fail. enter_update says whether update mode is entered first, which
// separates a request that is wrong in itself from one that merely comes too early. length is both
// the buffer size and the length sent.
struct rejected_case {
    const char* what;
    bool enter_update;
    bool get;
    std::uint8_t entity;
    std::uint8_t request;
    std::uint8_t selector;
    std::uint8_t channel;
    std::uint32_t length;
    std::uint32_t expected;
};

// Runs each bad request against a fresh model and expects the exact status and a transferred count
// of 0.
TEST(DeviceModel, RejectsWhatTheDeviceDoesNotDecode)
{
    device_model_reset(small_flash);
    const rejected_case cases[] = {
        {"other entity", true, true, 0x01, 3, 0, 0, 255, model_status_rejected},
        {"unknown request", true, false, 0xFF, 5, 0, 0, 0, model_status_rejected},
        {"product as Set", false, false, 0xFF, 3, 0, 0, 0, model_status_rejected},
        {"product on another selector", false, true, 0xFF, 3, 1, 0, 255, model_status_rejected},
        {"time stamp on another channel", false, true, 0xFF, 4, 0, 1, 32, model_status_rejected},
        {"finalize on channel 0", false, false, 0xFF, 0, 0xFF, 0, 0, model_status_rejected},
        {"finalize with data", false, false, 0xFF, 0, 0xFF, 0xFF, 4, model_status_bad_length},
        {"update selector 0", true, false, 0xFF, 2, 0, 0, 0, model_status_rejected},
        {"update selector 10", true, false, 0xFF, 2, 10, 0, 0, model_status_rejected},
        {"read buffer as Set", true, false, 0xFF, 2, 7, 0, 0, model_status_rejected},
        {"erase as Get", true, true, 0xFF, 2, 3, 0, 0, model_status_rejected},
        {"update on channel 1", true, false, 0xFF, 2, 1, 1, 0, model_status_rejected},
        {"erase before init", false, false, 0xFF, 2, 3, 0, 0, model_status_not_in_update},
        {"write buffer before init", false, false, 0xFF, 2, 4, 0, 4, model_status_not_in_update},
        {"program before init", false, false, 0xFF, 2, 5, 0, 0, model_status_not_in_update},
        {"load before init", false, false, 0xFF, 2, 6, 0, 0, model_status_not_in_update},
        {"read buffer before init", false, true, 0xFF, 2, 7, 0, 4, model_status_not_in_update},
        {"read status before init", false, true, 0xFF, 2, 9, 0, 1, model_status_not_in_update},
        {"init with data", false, false, 0xFF, 2, 1, 0, 4, model_status_bad_length},
        {"short address", true, false, 0xFF, 2, 2, 0, 3, model_status_bad_length},
        {"empty chunk", true, false, 0xFF, 2, 4, 0, 0, model_status_bad_length},
        {"65-byte chunk", true, false, 0xFF, 2, 4, 0, 65, model_status_bad_length},
        {"read status of 0 bytes", true, true, 0xFF, 2, 9, 0, 0, model_status_bad_length},
        {"read buffer with no page loaded", true, true, 0xFF, 2, 7, 0, 1, model_status_read_past_end},
        {"echo read as Set", false, false, 0xFF, 6, 2, 0, 0, model_status_rejected},
        {"echo selector 3", false, false, 0xFF, 6, 3, 0, 0, model_status_rejected},
    };
    for (const rejected_case& c : cases) {
        // Without a reset per row, update mode entered for one row would still be on for the next,
        // and the "before init" rows would get another status.
        device_model_reset(small_flash);
        if (c.enter_update) {
            ASSERT_EQ(set(2, 1), model_ok);
        }
        std::vector<std::uint8_t> data(c.length, 0xAB);
        // Starts at a value other than 0, so the check below proves that a failing request writes
        // the count.
        std::uint32_t transferred = 99;
        const std::uint32_t status = device_model_control(c.get, c.entity, c.request, c.selector, c.channel,
                                                          data.empty() ? nullptr : data.data(), c.length, &transferred);
        // EXPECT rather than ASSERT, so that one wrong row does not hide those after it. The row's
        // name tells which one failed.
        EXPECT_EQ(status, c.expected) << c.what;
        EXPECT_EQ(transferred, 0u) << c.what;
    }
}

// These three requests need no init before them, unlike erasing, programming, loading and reading.
// Exit and finalize succeed even with no update mode to end.
TEST(DeviceModel, SetAddressAndExitWorkOutsideUpdateMode)
{
    device_model_reset(small_flash);
    EXPECT_EQ(set(2, 2, le32(0x10000)), model_ok);
    EXPECT_EQ(set(2, 8), model_ok);
    EXPECT_EQ(set(0, 0xFF, {}, 0xFF), model_ok);
    EXPECT_FALSE(device_model_in_update_mode());
}

TEST(DeviceModel, UpdateModeEndsWithExitOrFinalize)
{
    device_model_reset(small_flash);
    ASSERT_EQ(set(2, 1), model_ok);
    EXPECT_TRUE(device_model_in_update_mode());
    ASSERT_EQ(set(2, 8), model_ok);
    // Setting the address works outside update mode, so this status comes from the erase itself.
    EXPECT_EQ(addressed(3, 0x10000), model_status_not_in_update);

    // Update mode is entered again because exit has just ended it. Otherwise the check below would
    // pass without finalize doing anything.
    ASSERT_EQ(set(2, 1), model_ok);
    ASSERT_EQ(set(0, 0xFF, {}, 0xFF), model_ok);
    EXPECT_EQ(addressed(3, 0x10000), model_status_not_in_update);
}

TEST(DeviceModel, ProgramsAnErasedPageAndReadsItBack)
{
    device_model_reset(small_flash);
    ASSERT_EQ(set(2, 1), model_ok);
    ASSERT_EQ(addressed(3, 0x10000), model_ok);
    // This is the second page of the block erased at 0x10000, so there are bytes on both sides to
    // check.
    write_page(0x11000, 7);

    const auto flash = device_model_flash();
    for (std::uint32_t i = 0; i < model_page_size; ++i)
        ASSERT_EQ(flash[0x11000 + i], static_cast<std::uint8_t>(7 + i)) << i;
    // The last byte before the page and the first one after it must still be erased, which shows
    // that programming stayed within its 4096 bytes.
    EXPECT_EQ(flash[0x10FFF], 0xFF);
    EXPECT_EQ(flash[0x12000], 0xFF);

    // Reads come from a loaded copy of the page, so the load has to precede them. It also sets the
    // position from which they start.
    ASSERT_EQ(addressed(6, 0x11000), model_ok);
    std::vector<std::uint8_t> chunk(64);
    std::uint32_t transferred = 0;
    ASSERT_EQ(get(2, 7, chunk, &transferred), model_ok);
    EXPECT_EQ(transferred, 64u);
    EXPECT_EQ(chunk[0], 7);
    ASSERT_EQ(get(2, 7, chunk), model_ok);
    // The second read starts at offset 64, where the pattern holds 7 + 64 = 71.
    EXPECT_EQ(chunk[0], static_cast<std::uint8_t>(7 + 64)) << "reads continue where the last stopped";
}

// Programming combines the new bytes with the old ones by AND, so a bit once cleared returns to 1
// only through an erase.
TEST(DeviceModel, ProgrammingWithoutEraseOnlyClearsBits)
{
    device_model_reset(small_flash);
    ASSERT_EQ(set(2, 1), model_ok);
    ASSERT_EQ(addressed(3, 0x10000), model_ok);
    ASSERT_EQ(set(2, 4, {0xF0, 0x0F, 0xAA}), model_ok);
    ASSERT_EQ(addressed(5, 0x10000), model_ok);
    // Programmed over the first three bytes: 0xF0 & 0x3C = 0x30, 0x0F & 0x3C = 0x0C and 0xAA &
    // 0x55 = 0x00.
    ASSERT_EQ(set(2, 4, {0x3C, 0x3C, 0x55}), model_ok);
    ASSERT_EQ(addressed(5, 0x10000), model_ok);

    const auto flash = device_model_flash();
    EXPECT_EQ(flash[0x10000], 0x30);
    EXPECT_EQ(flash[0x10001], 0x0C);
    EXPECT_EQ(flash[0x10002], 0x00);
    EXPECT_EQ(flash[0x10003], 0xFF) << "an incomplete page programs only the bytes collected";

    // Erasing the block brings the cleared bits back, whatever was programmed before.
    ASSERT_EQ(addressed(3, 0x10000), model_ok);
    EXPECT_EQ(device_model_flash()[0x10000], 0xFF);
}

TEST(DeviceModel, PageBufferHoldsOnePage)
{
    device_model_reset(small_flash);
    ASSERT_EQ(set(2, 1), model_ok);
    const std::vector<std::uint8_t> chunk(64, 0);
    // 64 chunks of 64 bytes make exactly 4096, one full page, so the single byte that follows is
    // already too much.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(set(2, 4, chunk), model_ok) << i;
    EXPECT_EQ(set(2, 4, {0}), model_status_page_buffer_full);
    // The refused byte does not spoil the full page, which can still be programmed.
    ASSERT_EQ(addressed(5, 0x10000), model_ok);
    EXPECT_EQ(set(2, 4, chunk), model_ok) << "a commit empties the buffer";
}

TEST(DeviceModel, AddressesMustBeAlignedAndInsideFlash)
{
    device_model_reset(small_flash);
    ASSERT_EQ(set(2, 1), model_ok);
    // Aligned to a page but not to an erase block, so it would do for programming and not for
    // erasing.
    EXPECT_EQ(addressed(3, 0x11000), model_status_bad_address);
    // The first address past the end is refused, while the last whole block just below it is
    // accepted.
    EXPECT_EQ(addressed(3, small_flash), model_status_bad_address);
    EXPECT_EQ(addressed(3, small_flash - model_erase_block_size), model_ok);
    EXPECT_EQ(addressed(5, 0x10001), model_status_bad_address);
    EXPECT_EQ(addressed(5, small_flash), model_status_bad_address);
    EXPECT_EQ(addressed(6, small_flash - model_page_size), model_ok);
    // Adding a page of 0x1000 to this address gives 0 in 32 bits, so a bounds check on that sum
    // alone would let it through.
    EXPECT_EQ(addressed(6, 0xFFFFF000u), model_status_bad_address) << "no wrap-around";
}

TEST(DeviceModel, ReadBufferEndsWithThePage)
{
    device_model_reset(small_flash);
    ASSERT_EQ(set(2, 1), model_ok);
    ASSERT_EQ(addressed(6, 0), model_ok);
    // Leaves exactly 10 bytes of the page unread.
    std::vector<std::uint8_t> rest(model_page_size - 10);
    ASSERT_EQ(get(2, 7, rest), model_ok);
    std::vector<std::uint8_t> chunk(11, 0x55);
    // Asking for 11 bytes with 10 left fails as a whole and is not cut to 10.
    EXPECT_EQ(get(2, 7, chunk), model_status_read_past_end);
    EXPECT_EQ(chunk[0], 0x55) << "a failed read delivers nothing";
    chunk.resize(10);
    // The 10 bytes are still there, so the failed read did not move the position.
    EXPECT_EQ(get(2, 7, chunk), model_ok);
}

TEST(DeviceModel, StatusReadsPopTheQueueThenZero)
{
    device_model_reset(small_flash);
    const std::array<std::uint8_t, 2> queue = {3, 0x80};
    // Queued before init, so this also shows that entering update mode keeps the queue.
    device_model_set_status_queue(queue);
    ASSERT_EQ(set(2, 1), model_ok);
    std::vector<std::uint8_t> byte(4, 0xEE);
    std::uint32_t transferred = 0;
    // Once both queued values are gone, reads keep succeeding and give 0.
    for (const std::uint8_t expected : {3, 0x80, 0, 0}) {
        ASSERT_EQ(get(2, 9, byte, &transferred), model_ok);
        EXPECT_EQ(byte[0], expected);
        EXPECT_EQ(transferred, 1u);
    }
    EXPECT_EQ(byte[1], 0xEE) << "one byte per read";
}

TEST(DeviceModel, EchoReturnsTheKeptBytesThenZeros)
{
    device_model_reset(small_flash);
    ASSERT_EQ(set(6, 1, {1, 2, 3}), model_ok);
    std::vector<std::uint8_t> back(5, 0xEE);
    // The echo works without update mode. Five bytes asked for against three kept come back filled
    // up with zeros.
    ASSERT_EQ(get(6, 2, back), model_ok);
    EXPECT_EQ(back, (std::vector<std::uint8_t> {1, 2, 3, 0, 0}));
    ASSERT_EQ(set(6, 1, {9}), model_ok);
    // back still holds 1, 2, 3 from the first read, so the zeros after 9 were written by the model
    // and are not leftovers.
    ASSERT_EQ(get(6, 2, back), model_ok);
    EXPECT_EQ(back, (std::vector<std::uint8_t> {9, 0, 0, 0, 0})) << "only the last write is kept";
}

TEST(DeviceModel, IdentityAnswersAtMostWhatIsStored)
{
    device_model_reset(small_flash);
    const std::string name = "Demo";
    // The + 1 stores the closing NUL too, which makes 5 bytes for "Demo". The string built from
    // the answer below relies on that NUL.
    device_model_set_product(std::vector<std::uint8_t>(name.c_str(), name.c_str() + name.size() + 1));
    std::vector<std::uint8_t> product(255, 0xEE);
    std::uint32_t transferred = 0;
    ASSERT_EQ(get(3, 0, product, &transferred), model_ok);
    EXPECT_EQ(transferred, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(product.data())), name);
    // Unlike the echo, a short answer is not padded: the byte after the stored 5 is untouched.
    EXPECT_EQ(product[5], 0xEE);

    std::vector<std::uint8_t> two(2);
    // A buffer smaller than the stored name gets its first 2 bytes and a success status.
    ASSERT_EQ(get(3, 0, two, &transferred), model_ok);
    EXPECT_EQ(transferred, 2u);

    std::array<std::uint8_t, model_time_stamp_size> stamp {};
    stamp.fill(0x41);
    device_model_set_time_stamp(stamp);
    std::vector<std::uint8_t> field(32);
    ASSERT_EQ(get(4, 0, field, &transferred), model_ok);
    EXPECT_EQ(transferred, 32u);
    EXPECT_EQ(field, std::vector<std::uint8_t>(32, 0x41));
}

TEST(DeviceModel, InitialFlashMustFit)
{
    device_model_reset(small_flash);
    // One byte more than the flash holds is refused with a nonzero result.
    EXPECT_NE(device_model_load_flash(std::vector<std::uint8_t>(small_flash + 1)), 0);
    EXPECT_EQ(device_model_load_flash(std::vector<std::uint8_t>(3, 0x11)), 0);
    // A shorter image is accepted, and the flash behind it reads as erased.
    EXPECT_EQ(device_model_flash()[2], 0x11);
    EXPECT_EQ(device_model_flash()[3], 0xFF);
}

} // namespace

// Finalizing makes the model take over the time stamp found in flash, but only with the restart
// switched on and a properly padded stamp in place. In the other cases the configured stamp stays.
TEST(DeviceModel, RestartAfterFinalizeReportsTheRegionsTimeStamp)
{
    const std::string old_stamp = "Dec 18 2026 10:00:00";
    const std::string new_stamp = "Jan  2 2027 08:15:00";
    struct {
        const char* name;
        bool restart;
        std::string in_region; // placed at 0x10000 + 0x2000, NUL-padded to 32 bytes
        std::string after;
    } cases[] = {
        {"off: the configured stamp stays", false, new_stamp, old_stamp},
        {"on: the region's stamp", true, new_stamp, new_stamp},
        {"on, no stamp in the region: unchanged", true, "", old_stamp},
        {"on, text without its NUL padding is no stamp", true, new_stamp + "xx", old_stamp},
    };
    for (const auto& c : cases) {
        // A new device per case, passed explicitly, so neither the default device nor an earlier
        // case has a say.
        model_device device;
        device_model_reset(device, small_flash);
        // The text has 20 characters, so 12 NULs follow it in the 32-byte field.
        std::array<std::uint8_t, model_time_stamp_size> stamp {};
        std::copy(old_stamp.begin(), old_stamp.end(), stamp.begin());
        device_model_set_time_stamp(device, stamp);
        device_model_set_restart_after_finalize(device, c.restart);
        // The image reaches 0x1000 bytes past the start of the stamp at 0x12000, so the whole
        // field lies inside it.
        std::vector<std::uint8_t> flash(model_erase_block_size + 0x3000, 0xFF);
        // The field is zeroed before the text goes in, as the 0xFF around it would not count as
        // padding. With an empty in_region it stays all zeros, the case of no stamp.
        std::fill_n(flash.begin() + model_erase_block_size + 0x2000, model_time_stamp_size, 0);
        std::copy(c.in_region.begin(), c.in_region.end(), flash.begin() + model_erase_block_size + 0x2000);
        ASSERT_EQ(device_model_load_flash(device, flash), 0) << c.name;
        // Finalize needs no init, and a null transferred pointer is accepted.
        ASSERT_EQ(device_model_control(device, false, model_entity, 0, 0xFF, 0xFF, nullptr, 0, nullptr), model_ok)
            << c.name;
        std::array<std::uint8_t, model_time_stamp_size> now {};
        ASSERT_EQ(device_model_control(device, true, model_entity, 4, 0, 0, now.data(), model_time_stamp_size,
                                       nullptr),
                  model_ok)
            << c.name;
        // The string ends at the first NUL, so only the text is compared and not the padding.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(now.data())), c.after) << c.name;
    }
}
