// The simulated driver library: the twelve entry points of the audio class
// driver's interface, carried to the device model, and the in-process
// control that tests steer and read it with. The jobs behind them have files
// of their own (sim_state.h).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "device/driver_abi.h"
#include "sim_control.h"
#include "sim_entry_points.h"
#include "sim_state.h"
#include "sim_status.h"

// The sparse build exports OpenDeviceByIndex alone, to show how the updater
// copes with a library that lacks entry points.
#ifndef UACFLASH_SIM_SPARSE
#define UACFLASH_SIM_SPARSE 0
#endif

#if UACFLASH_SIM_SPARSE
// With plain C linkage the other entry points are still compiled and callable within the library
// but are not marked for export; OpenDeviceByIndex names PLATFORM_EXPORT itself and so stays
// visible.
#define SIM_ENTRY extern "C"
#else
#define SIM_ENTRY PLATFORM_EXPORT
#endif

// A call that never returns, as from a driver or device that is stuck.
[[noreturn]] void hang(device_state* device, const char* call)
{
    log_call(device, "HANG %s", call);
    // Its handle is never used again: it keeps no configuration from being
    // read again (another thread's enumeration sees plugs as the bus would).
    if (device != nullptr)
        device->open = false;
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// The record's NUL-terminated text: the configured one (printable ASCII,
// 31 at most), or else the default with the device's number.
template <std::size_t n>
void put_text(std::array<wide_char, n>& into, bool given, const std::string& configured, const char* by_number,
              unsigned long number)
{
    std::array<char, 32> text {};
    if (given)
        (void)std::snprintf(text.data(), text.size(), "%s", configured.c_str());
    else
        (void)std::snprintf(text.data(), text.size(), by_number, number);
    for (std::size_t i = 0; text[i] != '\0'; ++i)
        into[i] = static_cast<wide_char>(text[i]);
}

// ---- entry points

SIM_ENTRY driver_status PLATFORM_CALL TUSBAUDIO_EnumerateDevices()
{
    ensure_configured();
    (void)reread_if_changed();
    presence_refresh();
    if (sim_hangs(driver.config, sim_call::enumerate_devices))
        hang(nullptr, "EnumerateDevices");
    const driver_status status = driver.config_good ? driver.config.enum_status : sim_status_bad_config;
    log_call(nullptr, "EnumerateDevices status=0x%08X", static_cast<unsigned>(status));
    return status;
}

SIM_ENTRY std::uint32_t PLATFORM_CALL TUSBAUDIO_GetDeviceCount()
{
    ensure_configured();
    if (sim_hangs(driver.config, sim_call::get_device_count))
        hang(nullptr, "GetDeviceCount");
    const auto count = static_cast<std::uint32_t>(driver.config_good ? driver.present.size() : 0);
    log_call(nullptr, "GetDeviceCount count=%u", static_cast<unsigned>(count));
    return count;
}

SIM_ENTRY const wide_char* PLATFORM_CALL TUSBAUDIO_StatusCodeStringW(driver_status status)
{
    ensure_configured();
    log_call(nullptr, "StatusCodeStringW code=0x%08X", static_cast<unsigned>(status));
    return text_of(status);
}

// Exported by the sparse build as well.
PLATFORM_EXPORT driver_status PLATFORM_CALL TUSBAUDIO_OpenDeviceByIndex(std::uint32_t index, device_handle* handle)
{
    ensure_configured();
    device_state* device = nullptr;
    driver_status status = sim_status_ok;
    std::uint32_t section = 0;
    if (driver.config_good && present_section(index, section))
        device = &device_at(section);
    if (device != nullptr && sim_hangs(*device->config, sim_call::open_device_by_index))
        hang(device, "OpenDeviceByIndex");
    if (handle == nullptr)
        status = sim_status_null_argument;
    else if (!driver.config_good)
        status = sim_status_bad_config;
    else if (device != nullptr && device->config->open_status == sim_status_ok &&
             !device->config->card_in_use.empty() && !driver.card_in_use_allowed)
        status = refuse_in_use(device->config->card_in_use);
    else if (device != nullptr)
        status = device->config->open_status;
    // The top-level open_status refuses an index that does not exist too,
    // as it did with one device.
    else if (driver.config.open_status != sim_status_ok)
        status = driver.config.open_status;
    else
        status = sim_status_no_such_device;
    if (handle != nullptr)
        *handle = status == sim_status_ok ? device : nullptr;
    if (status == sim_status_ok) {
        device->open = true;
    }
    log_call(device, "OpenDeviceByIndex index=%u status=0x%08X", static_cast<unsigned>(index),
             static_cast<unsigned>(status));
    return status;
}

#if !UACFLASH_SIM_SPARSE
// Beside the twelve, as the Linux library has it.
PLATFORM_EXPORT driver_status PLATFORM_CALL UACFLASH_AllowCardInUse(std::uint32_t allow)
{
    ensure_configured();
    driver.card_in_use_allowed = allow != 0;
    log_call(nullptr, "AllowCardInUse allow=%u", static_cast<unsigned>(allow));
    return sim_status_ok;
}
#endif

SIM_ENTRY driver_status PLATFORM_CALL TUSBAUDIO_CloseDevice(device_handle handle)
{
    ensure_configured();
    driver_status status = sim_status_invalid_handle;
    device_state* device = device_of(handle);
    // Only after this process sent it a request: a device that restarts at
    // finalize, not one that a probe opened.
    if (device != nullptr && device->open && device->opened && sim_hangs(*device->config, sim_call::close_device))
        hang(device, "CloseDevice");
    if (device != nullptr && device->open) {
        device->open = false;
        if (device->opened)
            dump_flash(*device);
        status = sim_status_ok;
    }
    log_call(device, "CloseDevice status=0x%08X", static_cast<unsigned>(status));
    return status;
}

SIM_ENTRY driver_status PLATFORM_CALL TUSBAUDIO_GetDeviceProperties(device_handle handle, void* properties)
{
    ensure_configured();
    device_state* device = device_of(handle);
    driver_status status = sim_status_ok;
    if (open_device_of(handle) == nullptr)
        status = sim_status_invalid_handle;
    else if (sim_hangs(*device->config, sim_call::get_device_properties))
        hang(device, "GetDeviceProperties");
    else if (properties == nullptr)
        status = sim_status_null_argument;
    if (status == sim_status_ok) {
        sim_device_properties record {};
        record.vendor_id = sim_vendor_id;
        record.product_id = sim_product_id;
        record.release_number = sim_release_number;
        const unsigned long number = static_cast<unsigned long>(device->index) + 1;
        // SIM0001 for device 0, SIM0002 for device 1, ..., unless configured.
        put_text(record.serial_number, device->config->serial_given, device->config->serial, "SIM%04lu", number);
        // Where it is plugged in, as the Linux library's record has it.
        put_text(record.bus_path, device->config->bus_path_given, device->config->bus_path, "1-%lu", number);
        *static_cast<sim_device_properties*>(properties) = record;
    }
    log_call(device, "GetDeviceProperties status=0x%08X", static_cast<unsigned>(status));
    return status;
}

SIM_ENTRY driver_status PLATFORM_CALL TUSBAUDIO_AudioControlRequestGet(device_handle handle, std::uint8_t entity,
                                                                       std::uint8_t request, std::uint8_t selector,
                                                                       std::uint8_t channel, void* data,
                                                                       std::uint32_t length,
                                                                       std::uint32_t* transferred,
                                                                       std::uint32_t timeout)
{
    // Get and Set differ only in this first argument; nothing is checked or logged here, that is
    // left to control_request.
    return control_request(true, handle, entity, request, selector, channel, data, length, transferred, timeout);
}

SIM_ENTRY driver_status PLATFORM_CALL TUSBAUDIO_AudioControlRequestSet(device_handle handle, std::uint8_t entity,
                                                                       std::uint8_t request, std::uint8_t selector,
                                                                       std::uint8_t channel, void* data,
                                                                       std::uint32_t length,
                                                                       std::uint32_t* transferred,
                                                                       std::uint32_t timeout)
{
    return control_request(false, handle, entity, request, selector, channel, data, length, transferred, timeout);
}

SIM_ENTRY driver_status PLATFORM_CALL TUSBAUDIO_GetCurrentSampleRate(device_handle handle, std::uint32_t* rate)
{
    ensure_configured();
    device_state* device = device_of(handle);
    driver_status status = sim_status_ok;
    if (open_device_of(handle) == nullptr)
        status = sim_status_invalid_handle;
    else if (rate == nullptr)
        status = sim_status_null_argument;
    else
        *rate = sim_sample_rate;
    // On failure the log shows a rate of 0, and *rate has not been written.
    log_call(device, "GetCurrentSampleRate rate=%u status=0x%08X",
             static_cast<unsigned>(status == 0 ? sim_sample_rate : 0), static_cast<unsigned>(status));
    return status;
}

SIM_ENTRY driver_status PLATFORM_CALL TUSBAUDIO_RegisterPnpNotification(void* arrival_event, void* removal_event,
                                                                        void* window, std::uint32_t message,
                                                                        std::uint32_t flags)
{
    (void)arrival_event;
    (void)removal_event;
    ensure_configured();
    // Without a window there is nobody to tell. With one it is told of each
    // change of the configuration file; refused when that cannot be watched
    // (no file, or a second registration), so that the caller polls.
    const driver_status status = window == nullptr ? sim_status_ok
                                 : driver.config.pnp_notify && notify_start(window, message)
                                     ? sim_status_ok
                                     : sim_status_not_supported;
    log_call(nullptr, "RegisterPnpNotification message=%u flags=%u status=0x%08X", static_cast<unsigned>(message),
             static_cast<unsigned>(flags), static_cast<unsigned>(status));
    return status;
}

SIM_ENTRY driver_status PLATFORM_CALL TUSBAUDIO_UnregisterPnpNotification()
{
    ensure_configured();
    notify_stop();
    log_call(nullptr, "UnregisterPnpNotification status=0x%08X", 0u);
    return sim_status_ok;
}

SIM_ENTRY std::uint32_t PLATFORM_CALL TUSBAUDIO_GetApiVersion()
{
    ensure_configured();
    // The version is given even when the configuration is bad, unlike the device count, which is
    // then 0.
    log_call(nullptr, "GetApiVersion version=0x%08X", static_cast<unsigned>(driver.config.version));
    return driver.config.version;
}

// The entry points have exactly the updater's function types.

// ---- in-process control

void sim_configure(const char* config_text)
{
    // Null becomes empty text, which leaves the defaults. The reset drops every device state, so
    // handles, spans from sim_flash and references from sim_device_log taken earlier must not be
    // used afterwards.
    apply_configuration(config_text == nullptr ? std::string_view {} : std::string_view(config_text), {});
}

bool sim_config_good()
{
    ensure_configured();
    return driver.config_good;
}

std::span<const std::uint8_t> sim_flash(std::uint32_t index)
{
    ensure_configured();
    // index is not held against device_count; device_at makes the state and model_of sets up the
    // model if this is the first use.
    return device_model_flash(model_of(device_at(index)));
}

const std::string& sim_log()
{
    // No configuration is triggered here, so the log is empty until another call has made one.
    return driver.memory_log;
}

const std::string& sim_device_log(std::uint32_t index)
{
    static const std::string none;
    // Using find instead of device_at keeps a mere look at the log from creating the device. none
    // is static because a reference to it is returned.
    const auto found = driver.devices.find(index);
    return found == driver.devices.end() ? none : found->second.memory_log;
}

void sim_dump(std::uint32_t index)
{
    ensure_configured();
    // Writes whether or not opened is set, unlike CloseDevice; without a flash_out path dump_flash
    // returns at once.
    dump_flash(device_at(index));
}

DRIVER_ENTRY_POINTS_CHECK();
