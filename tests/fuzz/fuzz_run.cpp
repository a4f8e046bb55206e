// A whole run in process against the simulated driver, with the device's
// answers taken from the input and a small fixed image.
//
// The input is read front to back as the fields below, one byte each unless
// noted; bytes past its end read as zeros, and all zeros are a healthy device
// that takes the whole update. Counts are 1-based request positions.
//
//   image       what the image file holds: 0 all of it, 1 up to the region's
//               end, 2 part of the region, 3 up to a point inside the last page
//   product     keep (64 - b % 65) bytes of the image's 64-byte product text,
//   tail        then b bytes from the input (none: a NUL ends the name),
//               the whole answer cut to 255 bytes
//   stamp       0 the default, 1 the next 32 bytes, 2 the 32 image bytes at
//               the offset of the next 2 bytes
//   identity    bit 0 version from the next 4 bytes, bit 1 enumeration says
//               "no ini", bit 2 no device, bit 3 open fails
//   flash       flash size: 4, 5, 3, 2 or 1 blocks of 64 KiB
//   status      count (b % 5) of status bytes, then one byte each
//   fail        count (b % 4) of failing requests: 2-byte position, 1 byte
//               that picks the driver's status (0: the default)
//   command     count (b % 3) of failing commands: 1 byte for the command,
//               2-byte position among its kind, 1 byte status pick
//   echo        bit 0 echo rejected, bit 1 a corrupted echo (2-byte count)
//   readback    nonzero: a corrupted read-back, 2-byte count, 1-byte offset
//   short       nonzero: a request reporting 0 bytes, 2-byte position
//   overlong    nonzero: a request reporting 64 bytes too many, 2-byte position
//
// Invariants: the run ends (libFuzzer's -timeout), the image is closed when
// it was opened, and the exit status is 0 only if the flash at 0x10000 holds
// the image's code region as far as the file has it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "uacflash/run.h"
#include "fuzz_platform.h"
#include "sim_control.h"

namespace {

constexpr const char* target = "fuzz_run";

// The image made at build time: two markers close together, the product text
// inside the region, and enough bytes past the region for its last page.
constexpr std::int32_t marker_lead = 16;
constexpr std::int32_t end_tail = 0x3FFF;
constexpr std::int32_t code_offset = UACFLASH_FUZZ_RUN_FIRST_MARKER - marker_lead;
constexpr std::int32_t code_end_offset = UACFLASH_FUZZ_RUN_SECOND_MARKER - marker_lead + end_tail;
constexpr std::size_t image_size = UACFLASH_FUZZ_RUN_IMAGE_SIZE;
constexpr std::size_t product_at = UACFLASH_FUZZ_RUN_PRODUCT_AT;
constexpr std::size_t product_text_size = 64;
static_assert(code_offset > 0 && code_end_offset < static_cast<std::int32_t>(image_size));

// Where the device keeps region byte 0; spelled here, not taken from the
// updater, so that a wrong address map in the updater shows.
constexpr std::size_t region_flash_address = 0x10000;
constexpr std::size_t product_answer_max = 255;
constexpr std::size_t time_stamp_bytes = 32;
constexpr std::uint32_t erase_block = 0x10000;
// Beyond a whole run's count, so that some faults land after its end.
constexpr std::uint32_t request_span = 1300;
constexpr std::uint32_t status_read_span = 4;

std::array<std::uint8_t, image_size> image {};

// Every command the updater sends, as request code and selector.
constexpr std::array<std::array<unsigned, 2>, 14> commands = {{
    {3, 0}, {4, 0}, {0, 0xFF}, {2, 1}, {2, 2}, {2, 3}, {2, 4},
    {2, 5}, {2, 6}, {2, 7}, {2, 8}, {2, 9}, {6, 1}, {6, 2},
}};

// Failure statuses: the simulator's default fault, its device and driver
// codes, an unknown one, and "ini not found".
constexpr std::array<std::uint32_t, 6> fault_statuses = {
    0xE0005103u, 0xE0005001u, 0xE0005006u, 0xE0005101u, 0xE0001006u, 0x80000001u,
};

struct reader {
    std::span<const std::uint8_t> rest;
};

[[nodiscard]] unsigned next_byte(reader& in)
{
    if (in.rest.empty())
        return 0;
    const unsigned b = in.rest[0];
    in.rest = in.rest.subspan(1);
    return b;
}

[[nodiscard]] unsigned next_u16(reader& in)
{
    const unsigned low = next_byte(in);
    return low | next_byte(in) << 8;
}

[[nodiscard]] std::uint32_t next_u32(reader& in)
{
    const std::uint32_t low = next_u16(in);
    return low | static_cast<std::uint32_t>(next_u16(in)) << 16;
}

void add_line(std::string& config, const char* key, const std::string& value)
{
    config += key;
    config += '=';
    config += value;
    config += '\n';
}

[[nodiscard]] std::string number(std::uint32_t value)
{
    return std::to_string(value);
}

[[nodiscard]] std::string hex_bytes(std::span<const std::uint8_t> bytes)
{
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

[[nodiscard]] std::string fault_status(unsigned pick)
{
    if (pick == 0)
        return {};
    return ":" + number(fault_statuses[(pick - 1) % fault_statuses.size()]);
}

[[nodiscard]] std::size_t image_length(unsigned choice)
{
    switch (choice % 4) {
    case 1:
        return static_cast<std::size_t>(code_end_offset);
    case 2:
        return static_cast<std::size_t>(code_offset + (code_end_offset - code_offset) / 2);
    case 3:
        return static_cast<std::size_t>(code_end_offset) + 100;
    default:
        return image_size;
    }
}

// The simulator's configuration for the fields of the input.
[[nodiscard]] std::string device_config(reader& in, std::size_t length)
{
    std::string config;

    const std::size_t keep = product_text_size - next_byte(in) % (product_text_size + 1);
    const std::size_t tail = std::min<std::size_t>(next_byte(in), product_answer_max - keep);
    std::array<std::uint8_t, product_answer_max + 1> product {};
    std::copy_n(image.begin() + product_at, keep, product.begin());
    for (std::size_t i = 0; i < tail; ++i)
        product[keep + i] = static_cast<std::uint8_t>(next_byte(in));
    // The terminating NUL only when nothing follows the kept text.
    const std::size_t product_size = keep + (tail == 0 ? 1 : tail);
    add_line(config, "product_hex", hex_bytes(std::span(product).first(product_size)));

    const unsigned stamp = next_byte(in) % 3;
    if (stamp == 1) {
        std::array<std::uint8_t, time_stamp_bytes> bytes {};
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(next_byte(in));
        add_line(config, "time_stamp_hex", hex_bytes(bytes));
    } else if (stamp == 2) {
        const std::size_t at = next_u16(in) % (length - time_stamp_bytes + 1);
        add_line(config, "time_stamp_hex", hex_bytes(std::span(image).subspan(at, time_stamp_bytes)));
    }

    const unsigned identity = next_byte(in);
    if ((identity & 1) != 0)
        add_line(config, "version", number(next_u32(in)));
    if ((identity & 2) != 0)
        add_line(config, "enum_status", "0xE0001006");
    if ((identity & 4) != 0)
        add_line(config, "device_count", "0");
    if ((identity & 8) != 0)
        add_line(config, "open_status", "0xE0005102");

    constexpr std::array<std::uint32_t, 5> blocks = {4, 5, 3, 2, 1};
    add_line(config, "flash_size", number(blocks[next_byte(in) % blocks.size()] * erase_block));

    const unsigned statuses = next_byte(in) % (status_read_span + 1);
    if (statuses > 0) {
        std::string queue;
        for (unsigned i = 0; i < statuses; ++i)
            queue += (i == 0 ? "" : ",") + number(next_byte(in));
        add_line(config, "status", queue);
    }

    const unsigned fails = next_byte(in) % 4;
    for (unsigned i = 0; i < fails; ++i) {
        const std::uint32_t at = next_u16(in) % request_span + 1;
        add_line(config, "fail_request", number(at) + fault_status(next_byte(in)));
    }
    const unsigned command_fails = next_byte(in) % 3;
    for (unsigned i = 0; i < command_fails; ++i) {
        const auto& command = commands[next_byte(in) % commands.size()];
        const std::uint32_t at = next_u16(in) % request_span + 1;
        add_line(config, "fail_cmd",
                 number(command[0]) + ":" + number(command[1]) + ":" + number(at) + fault_status(next_byte(in)));
    }

    const unsigned echo = next_byte(in);
    if ((echo & 1) != 0)
        add_line(config, "reject_echo", "1");
    if ((echo & 2) != 0)
        add_line(config, "corrupt_echo", number(next_u16(in) % request_span + 1));
    if (next_byte(in) != 0) {
        const std::uint32_t at = next_u16(in) % request_span + 1;
        add_line(config, "corrupt_readback", number(at) + ":" + number(next_byte(in)));
    }
    if (next_byte(in) != 0)
        add_line(config, "short_transfer", number(next_u16(in) % request_span + 1));
    if (next_byte(in) != 0)
        add_line(config, "overlong_transfer", number(next_u16(in) % request_span + 1));
    return config;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::size_t size = 0;
    fuzz_read_build_file(UACFLASH_FUZZ_RUN_IMAGE, image, size);
    if (size != image.size())
        fuzz_fail(target, "run image has the built size");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    reader in {std::span(data, size)};
    const std::size_t length = image_length(next_byte(in));
    const std::string config = device_config(in, length);
    sim_configure(config.c_str());
    if (!sim_config_good())
        fuzz_fail(target, ("a configuration the simulator takes:\n" + config).c_str());

    const std::span<const std::uint8_t> file = std::span(image).first(length);
    fuzz_image_set(file);
    const int status = uacflash_run();

    const fuzz_stream_counts counts = fuzz_stream_counts_get();
    if (counts.opened > 1 || counts.closed != counts.opened)
        fuzz_fail(target, "the image is opened at most once and closed at the end");
    if (status == 0) {
        const auto region_end = std::min<std::size_t>(static_cast<std::size_t>(code_end_offset), length);
        const auto region = file.subspan(static_cast<std::size_t>(code_offset), region_end - static_cast<std::size_t>(code_offset));
        const std::span<const std::uint8_t> flash = sim_flash();
        if (flash.size() < region_flash_address + region.size() ||
            !std::equal(region.begin(), region.end(), flash.begin() + region_flash_address))
            fuzz_fail(target, "exit status 0 with the flash holding the region");
    }
    return 0;
}
