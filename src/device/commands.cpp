// One function per vendor command. Each names its request fields: entity,
// request code, control selector, channel, data.
#include "device/commands.h"

#include <array>

#include "device/binding.h"
#include "tell/results.h"
#include "tell/tell.h"

namespace {

constexpr std::uint8_t vendor_entity = 0xFF;

constexpr std::uint8_t request_identity_product = 3;
constexpr std::uint8_t request_identity_time_stamp = 4;
constexpr std::uint8_t request_finalize = 0;
constexpr std::uint8_t request_update = 2;
constexpr std::uint8_t request_echo = 6;

// Control selectors of the update request.
constexpr std::uint8_t update_init = 1;
constexpr std::uint8_t update_set_address = 2;
constexpr std::uint8_t update_erase = 3;
constexpr std::uint8_t update_write_buffer = 4;
constexpr std::uint8_t update_program_page = 5;
constexpr std::uint8_t update_load_page = 6;
constexpr std::uint8_t update_read_buffer = 7;
constexpr std::uint8_t update_exit = 8;
constexpr std::uint8_t update_read_status = 9;

// Control selectors of the echo request.
constexpr std::uint8_t echo_write = 1;
constexpr std::uint8_t echo_read = 2;

// The transferred count is filled by the driver and deliberately not examined:
// callers compare data where it matters.
[[nodiscard]] driver_status set(device_handle handle, std::uint8_t request, std::uint8_t selector,
                                std::uint8_t channel, const void* data, std::uint32_t length, tell_line& line)
{
    std::uint32_t bytes = 0;
    return binding_request_set(handle, vendor_entity, request, selector, channel,
                               const_cast<void*>(data), length, &bytes, line);
}

[[nodiscard]] driver_status get(device_handle handle, std::uint8_t request, std::uint8_t selector,
                                std::uint8_t channel, void* data, std::uint32_t length, tell_line& line)
{
    std::uint32_t bytes = 0;
    return binding_request_get(handle, vendor_entity, request, selector, channel, data, length, &bytes, line);
}

// Reports a failing status to the debugger output and tells the step; -1
// on failure.
[[nodiscard]] int checked(driver_status status, step where, tell_line& line)
{
    if (status != driver_ok) {
        tell_failed(line, where, status);
        tell_driver_status(line, status);
        return step_failed;
    }
    return step_done;
}

// Set, request 2, selector 2: the flash address, 4 bytes little-endian; for
// the command of step that follows it.
[[nodiscard]] int set_address(device_handle handle, std::uint32_t address, step where, tell_line& line)
{
    const std::array<std::uint8_t, 4> addr_set = {
        static_cast<std::uint8_t>(address),
        static_cast<std::uint8_t>(address >> 8),
        static_cast<std::uint8_t>(address >> 16),
        static_cast<std::uint8_t>(address >> 24),
    };
    const driver_status status =
        set(handle, request_update, update_set_address, 0, addr_set.data(), addr_set.size(), line);
    if (status != driver_ok) {
        tell_failed_at(line, where, address, true, status);
        tell<message::set_addr_err>(line);
        return step_failed;
    }
    return step_done;
}

// An addressed command: set address, then Set, request 2, the selector.
template <message failed>
[[nodiscard]] int addressed(device_handle handle, std::uint32_t address, std::uint8_t selector, step where,
                            tell_line& line)
{
    if (set_address(handle, address, where, line) != 0)
        return step_failed;
    const driver_status status = set(handle, request_update, selector, 0, nullptr, 0, line);
    if (status != driver_ok) {
        tell_failed_at(line, where, address, true, status);
        tell<failed>(line);
        return step_failed;
    }
    return step_done;
}

} // namespace

// Get, request 3, selector 0, channel 0: the product name, up to 255 bytes.
int sauac_dev_get_product_string(device_handle handle, std::uint8_t* buffer, tell_line& line)
{
    return checked(get(handle, request_identity_product, 0, 0, buffer, product_string_request_size, line),
                   step::identify, line);
}

// Get, request 4, selector 0, channel 0: the running firmware's 32-byte time stamp.
int sauac_dev_get_time_stamp(device_handle handle, std::uint8_t* buffer, tell_line& line)
{
    return checked(get(handle, request_identity_time_stamp, 0, 0, buffer, time_stamp_size, line), step::identify,
                   line);
}

// Set, request 0, selector 0xFF, channel 0xFF, no data.
int sauac_dev_finalize(device_handle handle, tell_line& line)
{
    return checked(set(handle, request_finalize, 0xFF, 0xFF, nullptr, 0, line), step::finish, line);
}

// Set, request 2, selector 1, no data.
int sauac_dev_update_init(device_handle handle, tell_line& line)
{
    return checked(set(handle, request_update, update_init, 0, nullptr, 0, line), step::init, line);
}

// Set, request 2, selector 8, no data.
int sauac_dev_update_exit(device_handle handle, tell_line& line)
{
    return checked(set(handle, request_update, update_exit, 0, nullptr, 0, line), step::finish, line);
}

// Set address, then Set, request 2, selector 3: erase the 64 KiB block there.
int sauac_dev_erase(device_handle handle, std::uint32_t address, tell_line& line)
{
    return addressed<message::erase_err>(handle, address, update_erase, step::erase, line);
}

// Set address, then Set, request 2, selector 5: program the collected page there.
int sauac_dev_write_nor(device_handle handle, std::uint32_t address, tell_line& line)
{
    return addressed<message::write_buf_err>(handle, address, update_program_page, step::program, line);
}

// Set address, then Set, request 2, selector 6: load that page into the read buffer.
int sauac_dev_read_nor(device_handle handle, std::uint32_t address, tell_line& line)
{
    return addressed<message::read_nor_err>(handle, address, update_load_page, step::verify, line);
}

// Set, request 2, selector 4: one chunk into the page buffer.
int sauac_dev_write_buf(device_handle handle, const std::uint8_t* data, std::uint32_t n, tell_line& line)
{
    const driver_status status = set(handle, request_update, update_write_buffer, 0, data, n, line);
    if (status != driver_ok) {
        tell_failed(line, step::program, status);
        tell<message::write_buf_err>(line);
        return step_failed;
    }
    return step_done;
}

// Get, request 2, selector 7: the next n bytes of the loaded page.
int sauac_dev_read_fw(device_handle handle, std::uint8_t* buffer, std::uint32_t n, tell_line& line)
{
    const driver_status status = get(handle, request_update, update_read_buffer, 0, buffer, n, line);
    if (status != driver_ok) {
        tell_failed(line, step::verify, status);
        tell_driver_status(line, status);
        tell<message::read_fw_err>(line); // no line end: the caller's message follows
        return step_failed;
    }
    return step_done;
}

// Get, request 2, selector 9: status bytes, 0 meaning good.
int sauac_dev_read_status(device_handle handle, std::uint8_t* buffer, std::uint32_t n, step status_step,
                          tell_line& line)
{
    const driver_status status = get(handle, request_update, update_read_status, 0, buffer, n, line);
    if (status != driver_ok) {
        tell_failed(line, status_step, status);
        tell_driver_status(line, status);
        tell<message::read_status_err>(line);
        return step_failed;
    }
    return step_done;
}

// Set, request 6, selector 1: echo write. A device without the echo rejects it.
int sauac_dev_bw_write(device_handle handle, const std::uint8_t* data, std::uint32_t n, tell_line& line)
{
    // A device without the echo rejects it: not a failure, the test says so.
    return set(handle, request_echo, echo_write, 0, data, n, line) == driver_ok ? step_done : step_failed;
}

// Get, request 6, selector 2: echo read of the bytes last written.
int sauac_dev_bw_read(device_handle handle, std::uint8_t* buffer, std::uint32_t n, tell_line& line)
{
    return get(handle, request_echo, echo_read, 0, buffer, n, line) == driver_ok ? step_done : step_failed;
}
