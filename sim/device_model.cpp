/*
 * Simulates in memory the device end of a control-request protocol that reports product data and
 * rewrites flash. device_model_control picks a handler by request code, and the handlers share one
 * model_device with the flash, the set address, the page buffers and the update-mode flag. An
 * update runs init, then set address and erase for a block, then set address, write buffer and
 * program page for a page; load page and read buffer read it back. Finalize leaves update mode and
 * can take a new time stamp from the flash. The overloads that name no device act on one shared
 * default_device.
 */
#include "device_model.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Request codes and selectors as the device decodes them.
constexpr std::uint8_t request_finalize = 0;
constexpr std::uint8_t request_update = 2;
constexpr std::uint8_t request_product = 3;
constexpr std::uint8_t request_time_stamp = 4;
constexpr std::uint8_t request_echo = 6;

constexpr std::uint8_t finalize_selector = 0xFF;
constexpr std::uint8_t finalize_channel = 0xFF;

// update_command checks a selector against the first and last of these, so the values must stay
// without gaps from update_init to update_read_status.
constexpr std::uint8_t update_init = 1;
constexpr std::uint8_t update_set_address = 2;
constexpr std::uint8_t update_erase = 3;
constexpr std::uint8_t update_write_buffer = 4;
constexpr std::uint8_t update_program_page = 5;
constexpr std::uint8_t update_load_page = 6;
constexpr std::uint8_t update_read_buffer = 7;
constexpr std::uint8_t update_exit = 8;
constexpr std::uint8_t update_read_status = 9;

constexpr std::uint8_t echo_write = 1;
constexpr std::uint8_t echo_read = 2;

constexpr std::uint8_t erased = 0xFF;
constexpr std::uint32_t address_size = 4;

static_assert(model_erase_block_size % model_page_size == 0, "a block is a whole number of pages");
// Only the largest size is checked here. device_model_reset takes a size as given, and
// unit_in_flash refuses a block or page that would run past the end.
static_assert(model_flash_size_max % model_erase_block_size == 0, "the largest flash is whole blocks");

// The device of the calls that name none.
model_device default_device {};

void report(std::uint32_t* transferred, std::uint32_t count)
{
    if (transferred != nullptr)
        *transferred = count;
}

// Copies what the device answers; a shorter request gets the front part.
[[nodiscard]] std::uint32_t answer(std::span<const std::uint8_t> source, std::uint8_t* data, std::uint32_t length,
                                   std::uint32_t* transferred)
{
    const auto n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(source.size()));
    // A request for no bytes succeeds even with a null buffer, because nothing is copied.
    if (n > 0 && data == nullptr)
        return model_status_null_buffer;
    if (n > 0)
        std::memcpy(data, source.data(), n);
    report(transferred, n);
    return model_ok;
}

// True when the unit of unit_size at the set address is aligned and inside flash.
[[nodiscard]] bool unit_in_flash(const model_device& device, std::uint32_t unit_size)
{
    // Added in 64 bits so the end can't wrap: 0xFFFFF000 + 0x1000 gives 0x100000000, which is past
    // the flash, where 32 bits would give 0 and pass.
    const std::uint64_t end = static_cast<std::uint64_t>(device.address) + unit_size;
    return device.address % unit_size == 0 && end <= device.flash.size();
}

// The address arrives low byte first: 00 10 02 00 gives 0x00021000. Alignment and range are left
// to erase, program and load, which each need a different unit. No command advances the address,
// so it must be set again for the next page.
[[nodiscard]] std::uint32_t set_address(model_device& device, const std::uint8_t* data, std::uint32_t length)
{
    if (length != address_size)
        return model_status_bad_length;
    if (data == nullptr)
        return model_status_null_buffer;
    device.address = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                     static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    return model_ok;
}

// The address must be the start of a block. One inside a block is refused, not rounded down.
[[nodiscard]] std::uint32_t erase_block(model_device& device)
{
    if (!unit_in_flash(device, model_erase_block_size))
        return model_status_bad_address;
    std::fill_n(device.flash.begin() + device.address, model_erase_block_size, erased);
    return model_ok;
}

// Collects a page in chunks; page_fill is both the count so far and the place of the next chunk. A
// chunk that doesn't fit is refused whole: with 4 bytes left, a chunk of 5 adds nothing and the
// earlier chunks stay.
[[nodiscard]] std::uint32_t write_buffer(model_device& device, const std::uint8_t* data, std::uint32_t length)
{
    if (length == 0 || length > model_chunk_max)
        return model_status_bad_length;
    if (data == nullptr)
        return model_status_null_buffer;
    if (device.page_fill + length > model_page_size)
        return model_status_page_buffer_full;
    std::memcpy(device.page_buffer.data() + device.page_fill, data, length);
    device.page_fill += length;
    return model_ok;
}

// NOR flash only clears bits: programming over unerased bytes corrupts them,
// which is what a missing erase must show. An incomplete page programs only
// the bytes collected.
[[nodiscard]] std::uint32_t program_page(model_device& device)
{
    if (!unit_in_flash(device, model_page_size))
        return model_status_bad_address;
    // Writing 0xF0 over an erased 0xFF leaves 0xF0, but over 0x3C it leaves 0x30.
    for (std::uint32_t i = 0; i < device.page_fill; ++i)
        device.flash[device.address + i] &= device.page_buffer[i];
    // Reached only on success, so after a bad address the collected bytes are still there to
    // program once a good address is set.
    device.page_fill = 0;
    return model_ok;
}

// Copies the page into a buffer of its own, so reading back doesn't disturb bytes already
// collected for programming.
[[nodiscard]] std::uint32_t load_page(model_device& device)
{
    if (!unit_in_flash(device, model_page_size))
        return model_status_bad_address;
    std::memcpy(device.read_buffer.data(), device.flash.data() + device.address, model_page_size);
    device.read_position = 0;
    return model_ok;
}

// Hands out the loaded page in consecutive pieces. The position moves only when a piece was
// delivered, so a failed read can be repeated. After a reset or init the position is at the end of
// the page, and a read of one byte or more is refused until load_page rewinds it.
[[nodiscard]] std::uint32_t read_buffer(model_device& device, std::uint8_t* data, std::uint32_t length,
                                        std::uint32_t* transferred)
{
    // Compares with what is left instead of adding to the position, so a huge length can't
    // overflow. The position never exceeds the page size, so the subtraction can't wrap.
    if (length > model_page_size - device.read_position)
        return model_status_read_past_end;
    const std::span<const std::uint8_t> rest(device.read_buffer.data() + device.read_position, length);
    const std::uint32_t status = answer(rest, data, length, transferred);
    if (status == model_ok)
        device.read_position += length;
    return status;
}

// Takes one byte from the queue per call, whatever length was asked for, and answers 0 once the
// queue is used up: a queue of 1, 1 reads as 1, 1, 0, 0.
[[nodiscard]] std::uint32_t read_status(model_device& device, std::uint8_t* data, std::uint32_t length,
                                        std::uint32_t* transferred)
{
    if (length == 0)
        return model_status_bad_length;
    if (data == nullptr)
        return model_status_null_buffer;
    std::uint8_t status_byte = 0;
    if (device.status_next < device.status_queue.size())
        status_byte = device.status_queue[device.status_next++];
    data[0] = status_byte;
    report(transferred, 1);
    return model_ok;
}

// Checks selector range, direction, update mode and length in that order, before a handler can
// change state. The first check that fails decides the status.
[[nodiscard]] std::uint32_t update_command(model_device& device, bool get, std::uint8_t selector, std::uint8_t* data,
                                           std::uint32_t length, std::uint32_t* transferred)
{
    if (selector < update_init || selector > update_read_status)
        return model_status_rejected;
    const bool get_selector = selector == update_read_buffer || selector == update_read_status;
    if (get != get_selector)
        return model_status_rejected;
    // Init has to work outside update mode because it is the way in. An address may be set
    // beforehand, and exit may be repeated.
    const bool needs_update_mode = selector != update_init && selector != update_set_address && selector != update_exit;
    if (needs_update_mode && !device.update_mode)
        return model_status_not_in_update;
    // Set commands other than these two carry no data.
    if (!get && selector != update_set_address && selector != update_write_buffer && length != 0)
        return model_status_bad_length;

    std::uint32_t status = model_ok;
    switch (selector) {
    // Drops a half-collected page and marks the read buffer as used up, so leftovers of an earlier
    // session are neither programmed nor read. Flash, address and status queue are kept.
    case update_init:
        device.update_mode = true;
        device.page_fill = 0;
        device.read_position = model_page_size;
        break;
    case update_set_address:
        status = set_address(device, data, length);
        break;
    case update_erase:
        status = erase_block(device);
        break;
    case update_write_buffer:
        status = write_buffer(device, data, length);
        break;
    case update_program_page:
        status = program_page(device);
        break;
    case update_load_page:
        status = load_page(device);
        break;
    // Returns at once, as read status does, because these handlers report their own count. The
    // shared report below would give the length asked for, which is wrong for a one-byte status.
    case update_read_buffer:
        return read_buffer(device, data, length, transferred);
    case update_exit:
        device.update_mode = false;
        break;
    case update_read_status:
        return read_status(device, data, length, transferred);
    default:
        return model_status_rejected;
    }
    // For set commands the count is the length sent. After a failure it stays at the 0 that
    // device_model_control reported first.
    if (status == model_ok)
        report(transferred, length);
    return status;
}

// A set with echo_write stores bytes and a get with echo_read returns them; other pairs are
// rejected. Update mode doesn't matter here.
[[nodiscard]] std::uint32_t echo_command(model_device& device, bool get, std::uint8_t selector, std::uint8_t* data,
                                         std::uint32_t length, std::uint32_t* transferred)
{
    if (!get && selector == echo_write) {
        if (length > model_echo_max)
            return model_status_bad_length;
        if (length > 0 && data == nullptr)
            return model_status_null_buffer;
        if (length > 0)
            std::memcpy(device.echo.data(), data, length);
        // Stored even when 0, so an empty write makes later reads all zeros. Bytes of a longer
        // earlier write may remain in the array, but reads stop at echo_size.
        device.echo_size = length;
        report(transferred, length);
        return model_ok;
    }
    if (get && selector == echo_read) {
        if (length > 0 && data == nullptr)
            return model_status_null_buffer;
        // The kept bytes, then zeros to the length asked for.
        const std::uint32_t kept = std::min(length, device.echo_size);
        if (kept > 0)
            std::memcpy(data, device.echo.data(), kept);
        if (length > kept)
            std::memset(data + kept, 0, length - kept);
        // The zeros count as sent: 3 kept bytes read with length 8 report 8, whereas answer()
        // would report 3.
        report(transferred, length);
        return model_ok;
    }
    return model_status_rejected;
}

} // namespace

namespace {

// C's __DATE__ " " __TIME__, "Mmm dd yyyy hh:mm:ss", NUL-padded to the field.
constexpr std::string_view build_stamp_shape = "Aaa 99 9999 99:99:99";

// In the shape, 9 stands for a digit, A or a for a letter of either case, and other characters for
// themselves. Only the form is checked, so month 'Xyz' or hour 99 passes.
[[nodiscard]] bool is_build_stamp(std::span<const std::uint8_t> field)
{
    for (std::size_t i = 0; i < field.size(); ++i) {
        const unsigned char c = field[i];
        // Past the 20 characters of the shape only NUL is accepted, so a stamp that runs on into
        // other text doesn't match.
        if (i >= build_stamp_shape.size()) {
            if (c != 0)
                return false;
            continue;
        }
        const char want = build_stamp_shape[i];
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        // Index 4 is the first digit of the day, which __DATE__ writes as a space for days below
        // 10.
        if ((want == '9' && !(digit || (i == 4 && c == ' '))) || ((want == 'A' || want == 'a') && !letter) ||
            (want != '9' && want != 'A' && want != 'a' && c != static_cast<unsigned char>(want)))
            return false;
    }
    return true;
}

// The code the boot loader starts after finalize is the region's: the time
// stamp the device reports from then on is the first one the region holds.
void restart_into_region(model_device& device)
{
    // Leaves the old stamp when no stamp could fit after the first block, and keeps the
    // subtraction below from wrapping.
    if (device.flash.size() < model_erase_block_size + model_time_stamp_size)
        return;
    // The region begins one erase block into the flash, so a stamp in the first block is not
    // considered.
    const std::span<const std::uint8_t> region(device.flash.data() + model_erase_block_size,
                                               device.flash.size() - model_erase_block_size);
    for (std::size_t at = 0; at + model_time_stamp_size <= region.size(); ++at) {
        // A quick test before the full one: a stamp starts with a letter, and no ASCII letter is
        // below 'A'. Erased 0xFF bytes get past it and fail in is_build_stamp.
        if (region[at] < 'A' || !is_build_stamp(region.subspan(at, model_time_stamp_size)))
            continue;
        // The first match wins. If the loop ends without one, the device keeps its former stamp.
        std::copy_n(region.begin() + static_cast<std::ptrdiff_t>(at), model_time_stamp_size,
                    device.time_stamp.begin());
        return;
    }
}

} // namespace

// Replaces the whole state, including product, time stamp, status queue and restart setting, so
// those must be set after the reset.
void device_model_reset(model_device& device, std::uint32_t flash_size)
{
    device = model_device {};
    device.flash.assign(flash_size, erased);
    device.read_position = model_page_size;
}

void device_model_set_product(model_device& device, std::span<const std::uint8_t> product)
{
    // A longer product is cut without an error. Bytes of an earlier, longer one may stay in the
    // array, but product_size keeps them out of answers.
    const auto n = std::min<std::size_t>(product.size(), model_product_max);
    std::copy_n(product.begin(), n, device.product.begin());
    device.product_size = static_cast<std::uint32_t>(n);
}

void device_model_set_time_stamp(model_device& device, std::span<const std::uint8_t, model_time_stamp_size> time_stamp)
{
    std::copy(time_stamp.begin(), time_stamp.end(), device.time_stamp.begin());
}

// Looks for the region's stamp at once, whatever restart_after_finalize says, and leaves update
// mode and the finalized flag alone.
void device_model_restart(model_device& device)
{
    restart_into_region(device);
}

// Only stored here; it takes effect at the next finalize request.
void device_model_set_restart_after_finalize(model_device& device, bool restart)
{
    device.restart_after_finalize = restart;
}

void device_model_set_status_queue(model_device& device, std::span<const std::uint8_t> status_bytes)
{
    device.status_queue.assign(status_bytes.begin(), status_bytes.end());
    // Without this, the position reached in the old queue would skip bytes of the new one.
    device.status_next = 0;
}

// Overwrites from the start of flash without the bit-clearing of program_page, so no erase is
// needed. Bytes after the contents keep their values; contents that are too large give -1 and
// change nothing.
int device_model_load_flash(model_device& device, std::span<const std::uint8_t> contents)
{
    if (contents.size() > device.flash.size())
        return -1;
    std::copy(contents.begin(), contents.end(), device.flash.begin());
    return 0;
}

// A view, not a copy: later erases and programming show through it, and it must not be used after
// a reset replaces the flash.
std::span<const std::uint8_t> device_model_flash(const model_device& device)
{
    return device.flash;
}

bool device_model_in_update_mode(const model_device& device)
{
    return device.update_mode;
}

std::uint32_t device_model_control(model_device& device, bool get, std::uint8_t entity, std::uint8_t request,
                                   std::uint8_t selector, std::uint8_t channel, std::uint8_t* data,
                                   std::uint32_t length, std::uint32_t* transferred)
{
    // Done first, so a refused request leaves 0 with the caller.
    report(transferred, 0);
    if (entity != model_entity)
        return model_status_rejected;

    switch (request) {
    case request_product:
        if (!get || selector != 0 || channel != 0)
            return model_status_rejected;
        return answer(std::span(device.product.data(), device.product_size), data, length, transferred);
    case request_time_stamp:
        if (!get || selector != 0 || channel != 0)
            return model_status_rejected;
        return answer(device.time_stamp, data, length, transferred);
    case request_finalize:
        if (get || selector != finalize_selector || channel != finalize_channel)
            return model_status_rejected;
        if (length != 0)
            return model_status_bad_length;
        // Finalize is accepted outside update mode too. Of the functions here, only a reset clears
        // the finalized flag again.
        device.update_mode = false;
        device.finalized = true;
        if (device.restart_after_finalize)
            restart_into_region(device);
        return model_ok;
    case request_update:
        if (channel != 0)
            return model_status_rejected;
        return update_command(device, get, selector, data, length, transferred);
    case request_echo:
        if (channel != 0)
            return model_status_rejected;
        return echo_command(device, get, selector, data, length, transferred);
    default:
        return model_status_rejected;
    }
}

// ---- the default device

void device_model_reset(std::uint32_t flash_size)
{
    device_model_reset(default_device, flash_size);
}

void device_model_set_product(std::span<const std::uint8_t> product)
{
    device_model_set_product(default_device, product);
}

void device_model_set_time_stamp(std::span<const std::uint8_t, model_time_stamp_size> time_stamp)
{
    device_model_set_time_stamp(default_device, time_stamp);
}

void device_model_set_status_queue(std::span<const std::uint8_t> status_bytes)
{
    device_model_set_status_queue(default_device, status_bytes);
}

int device_model_load_flash(std::span<const std::uint8_t> contents)
{
    return device_model_load_flash(default_device, contents);
}

std::span<const std::uint8_t> device_model_flash()
{
    return device_model_flash(default_device);
}

bool device_model_in_update_mode()
{
    return device_model_in_update_mode(default_device);
}

// Shares its state with the other overloads that name no device, so what one caller leaves behind
// is seen by the next until device_model_reset.
std::uint32_t device_model_control(bool get, std::uint8_t entity, std::uint8_t request, std::uint8_t selector,
                                   std::uint8_t channel, std::uint8_t* data, std::uint32_t length,
                                   std::uint32_t* transferred)
{
    return device_model_control(default_device, get, entity, request, selector, channel, data, length, transferred);
}
