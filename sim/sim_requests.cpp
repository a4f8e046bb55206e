// A control request on its way to the device model: counted, logged, and
// made to fail, hang, come back short or corrupted as the configuration says.
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "sim_state.h"
#include "sim_status.h"

namespace {

constexpr std::uint8_t request_update = 2;
constexpr std::uint8_t request_echo = 6;
constexpr std::uint8_t selector_read_buffer = 7;
constexpr std::uint8_t selector_echo_read = 2;
// An overlong transfer reports this much more than was asked for.
constexpr std::uint32_t overlong_excess = 64;

// The status a fault injection gives this request, or 0. Every request
// advances the device's counters, whatever its outcome.
[[nodiscard]] driver_status injected_status(device_state& device, std::uint32_t number, std::uint8_t request,
                                            std::uint8_t selector)
{
    const sim_device_config& config = *device.config;
    driver_status status = sim_status_ok;
    for (const sim_request_fault& fault : config.fail_request)
        if (status == sim_status_ok && fault.n == number)
            status = fault.status;
    for (std::size_t i = 0; i < config.fail_cmd.size(); ++i) {
        const sim_command_fault& fault = config.fail_cmd[i];
        if (fault.request != request || fault.selector != selector)
            continue;
        ++device.command_fault_seen[i];
        if (status == sim_status_ok && device.command_fault_seen[i] == fault.n)
            status = fault.status;
    }
    // A device without the echo function.
    if (status == sim_status_ok && config.reject_echo && request == request_echo)
        status = model_status_rejected;
    return status;
}

} // namespace

driver_status control_request(bool get, device_handle handle, std::uint8_t entity,
                                            std::uint8_t request, std::uint8_t selector, std::uint8_t channel,
                                            void* data, std::uint32_t length, std::uint32_t* transferred,
                                            std::uint32_t timeout)
{
    ensure_configured();
    auto* bytes = static_cast<std::uint8_t*>(data);
    if (transferred != nullptr)
        *transferred = 0;
    // A handle of no device reaches nothing and counts nowhere; a closed
    // device's handle still counts and logs on that device.
    device_state* device = device_of(handle);
    driver_status status = sim_status_invalid_handle;
    std::uint32_t delivered = 0;
    if (device != nullptr) {
        const sim_device_config& config = *device->config;
        const std::uint32_t number = ++device->requests;
        const bool echo_read = get && request == request_echo && selector == selector_echo_read;
        const bool readback = get && request == request_update && selector == selector_read_buffer;
        if (echo_read)
            ++device->echo_reads;
        if (readback)
            ++device->readback_reads;
        const driver_status injected = injected_status(*device, number, request, selector);
        if (device->open) {
            status = injected;
            device->opened = true;
        }
        if (device->open && injected == sim_status_ok) {
            if (number == config.hang_request) {
                // A device that stops answering: the request never returns.
                log_call(device, "HANG request=%u", static_cast<unsigned>(number));
                for (;;)
                    std::this_thread::sleep_for(std::chrono::hours(1));
            }
            if (config.latency_us > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(config.latency_us));
            model_device& model = model_of(*device);
            const bool short_one = number == config.short_transfer;
            std::uint32_t count = 0;
            if (get && short_one && bytes != nullptr) {
                // The device answers, but nothing reaches the caller's buffer.
                std::vector<std::uint8_t> scratch(length);
                status = device_model_control(model, get, entity, request, selector, channel, scratch.data(), length,
                                              &count);
            } else {
                status = device_model_control(model, get, entity, request, selector, channel, bytes, length, &count);
                if (get)
                    delivered = count;
            }
            if (status == sim_status_ok && model.finalized) {
                model.finalized = false;
                if (config.restart_after_finalize_ms > 0)
                    restart_begin(*device);
            }
            if (status == sim_status_ok) {
                if (echo_read && device->echo_reads == config.corrupt_echo && delivered > 0)
                    bytes[0] ^= 0x01;
                if (readback && device->readback_reads == config.corrupt_readback &&
                    config.corrupt_readback_offset < delivered)
                    bytes[config.corrupt_readback_offset] ^= 0x01;
                std::uint32_t reported = count;
                if (short_one)
                    reported = 0;
                else if (number == config.overlong_transfer)
                    reported = length > std::numeric_limits<std::uint32_t>::max() - overlong_excess
                                   ? std::numeric_limits<std::uint32_t>::max()
                                   : length + overlong_excess;
                if (transferred != nullptr)
                    *transferred = reported;
            }
        }
    }
    // Set shows what the caller sent, Get what reached the caller's buffer.
    if (get)
        log_request(device, get, entity, request, selector, channel, length, timeout, bytes, delivered, status);
    else
        log_request(device, get, entity, request, selector, channel, length, timeout, bytes, length, status);
    return status;
}

