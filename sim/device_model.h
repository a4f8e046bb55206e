// The simulated device: its flash, its buffers and the vendor commands it
// answers. Pure state and logic, no operating-system calls, so that any front
// end (the driver library, an emulated USB device) can carry its requests.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

inline constexpr std::uint32_t model_ok = 0;
// Wrong entity, request, selector, channel or direction.
inline constexpr std::uint32_t model_status_rejected = 0xE0005001u;
// An update command other than set address and exit before update init.
inline constexpr std::uint32_t model_status_not_in_update = 0xE0005002u;
// A data length the command does not take.
inline constexpr std::uint32_t model_status_bad_length = 0xE0005003u;
// Address not aligned for the command, or the unit does not lie inside flash.
inline constexpr std::uint32_t model_status_bad_address = 0xE0005004u;
// A write-buffer chunk that would overfill the page buffer.
inline constexpr std::uint32_t model_status_page_buffer_full = 0xE0005005u;
// A read-buffer request beyond the loaded page, or with no page loaded.
inline constexpr std::uint32_t model_status_read_past_end = 0xE0005006u;
// Data length above 0 with no buffer.
inline constexpr std::uint32_t model_status_null_buffer = 0xE0005007u;

inline constexpr std::uint8_t model_entity = 0xFF;
inline constexpr std::uint32_t model_page_size = 4096;
inline constexpr std::uint32_t model_erase_block_size = 0x10000;
inline constexpr std::uint32_t model_chunk_max = 64;
inline constexpr std::uint32_t model_product_max = 255;
inline constexpr std::uint32_t model_time_stamp_size = 32;
// The echo keeps at most one page worth of bytes.
inline constexpr std::uint32_t model_echo_max = 4096;
inline constexpr std::uint32_t model_default_flash_size = 16u * 1024 * 1024;
// Flash sizes are whole erase blocks, up to this many bytes.
inline constexpr std::uint32_t model_flash_size_max = 1024u * 1024 * 1024;

// One device's whole state. Front ends that carry several devices keep one
// each; the calls without a device act on a single default device.
struct model_device {
    std::vector<std::uint8_t> flash;
    std::array<std::uint8_t, model_page_size> page_buffer;
    std::uint32_t page_fill;
    std::array<std::uint8_t, model_page_size> read_buffer;
    // model_page_size when nothing is loaded: every read is past the end.
    std::uint32_t read_position;
    std::array<std::uint8_t, model_echo_max> echo;
    std::uint32_t echo_size;
    std::vector<std::uint8_t> status_queue;
    std::size_t status_next;
    bool update_mode;
    std::uint32_t address;
    std::array<std::uint8_t, model_product_max> product;
    std::uint32_t product_size;
    std::array<std::uint8_t, model_time_stamp_size> time_stamp;
    // After finalize the device runs what it was given: its time stamp is
    // then the first build time stamp found in the region.
    bool restart_after_finalize;
    // Set at each finalize, for the driver front end.
    bool finalized;
};

// Back to power-on: flash_size bytes of erased flash (a whole number of
// erase blocks, checked by the caller), empty buffers, no status bytes, not
// in update mode, empty product string, zero time stamp.
void device_model_reset(std::uint32_t flash_size);

// Identity as the device answers it: up to 255 product bytes taken as they
// are (a text's NUL is the caller's to include) and the 32-byte time stamp.
void device_model_set_product(std::span<const std::uint8_t> product);
void device_model_set_time_stamp(std::span<const std::uint8_t, model_time_stamp_size> time_stamp);

// The bytes that successive status reads pop; 0 once they are used up.
void device_model_set_status_queue(std::span<const std::uint8_t> status_bytes);

// Initial flash contents from address 0; the rest stays as it is.
// Fails (nonzero) when they do not fit.
[[nodiscard]] int device_model_load_flash(std::span<const std::uint8_t> contents);

[[nodiscard]] std::span<const std::uint8_t> device_model_flash();
[[nodiscard]] bool device_model_in_update_mode();

// One audio class control request to the device. get: data flows to the host
// and *transferred (when not null) tells how many bytes were filled; Set:
// the bytes taken. Returns model_ok or one of the statuses above; a failed
// request changes nothing and transfers nothing.
[[nodiscard]] std::uint32_t device_model_control(bool get, std::uint8_t entity, std::uint8_t request,
                                                 std::uint8_t selector, std::uint8_t channel, std::uint8_t* data,
                                                 std::uint32_t length, std::uint32_t* transferred);

// The same calls on a given device.
void device_model_reset(model_device& device, std::uint32_t flash_size);
void device_model_set_product(model_device& device, std::span<const std::uint8_t> product);
void device_model_set_time_stamp(model_device& device, std::span<const std::uint8_t, model_time_stamp_size> time_stamp);
void device_model_set_status_queue(model_device& device, std::span<const std::uint8_t> status_bytes);
// Off after reset: a device that keeps reporting its old time stamp can be
// updated again with the same image.
void device_model_set_restart_after_finalize(model_device& device, bool restart);
// The device starts again from its flash: its time stamp is the first build
// time stamp found in the region.
void device_model_restart(model_device& device);
[[nodiscard]] int device_model_load_flash(model_device& device, std::span<const std::uint8_t> contents);
[[nodiscard]] std::span<const std::uint8_t> device_model_flash(const model_device& device);
[[nodiscard]] bool device_model_in_update_mode(const model_device& device);
[[nodiscard]] std::uint32_t device_model_control(model_device& device, bool get, std::uint8_t entity,
                                                 std::uint8_t request, std::uint8_t selector, std::uint8_t channel,
                                                 std::uint8_t* data, std::uint32_t length,
                                                 std::uint32_t* transferred);
