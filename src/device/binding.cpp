// Run-time binding to the driver's interface library.
#include "device/binding.h"

#include <array>
#include <utility>

#include "platform/utf8.h"

#include "device/request_gate.h"
#include "platform/platform.h"
#include "tell/results.h"
#include "tell/tell.h"

namespace {

constexpr const char* library_stem = "tusbaudioapi";

// Reported for an entry point that the library lacks, so that a caller sees a
// failing request instead of a call through a null slot.
constexpr driver_status status_entry_missing = 0xE000FFFFu;
// A request the run did not send because it was interrupted; the driver has
// no text for it, and none is reported.
constexpr driver_status status_interrupted = 0xE000FFFEu;


// The binding is the process's: one library, one enumeration, one table. The
// runner runs one session at a time in a process for this reason, and gives
// a device that runs beside others a worker process of its own.
void* library = nullptr;
std::uint32_t device_count = 0;
// A slot can be empty, so each use in this file tests it before calling through it.
driver_entries entries {};
binding_load_result last_load {};

// Every call into the driver but the requests (which the gate sends) is
// watched the same way: any of them may never return.
class watched_call {
public:
    explicit watched_call(const char* name) { gate_call_begin(name); }
    ~watched_call() { gate_call_end(); }
    watched_call(const watched_call&) = delete;
    watched_call& operator=(const watched_call&) = delete;
};

} // namespace

void tell_driver_status(tell_line& line, driver_status status)
{
    if (status == status_interrupted)
        return;
    if (entries.status_code_string != nullptr) {
        // A null text still ends the line.
        tell_status_text(line, entries.status_code_string(status));
        line.status_text_told = true;
        line.told_status = status;
        return;
    }
    // Without the driver's texts, show the code itself.
    std::array<wide_char, 32> text {};
    constexpr char digits[] = "0123456789ABCDEF";
    const char* prefix = "driver status 0x";
    std::size_t n = 0;
    while (prefix[n] != '\0') {
        text[n] = static_cast<wide_char>(prefix[n]);
        ++n;
    }
    for (int shift = 28; shift >= 0; shift -= 4)
        text[n++] = static_cast<wide_char>(digits[(status >> shift) & 0xF]);
    tell_status_text(line, text.data());
}

int sauac_api_load(tell_line& line)
{
    last_load = {};
    last_load.library = library_stem;
    library = platform_library_load(library_stem, last_load.loader_reason);
    if (library == nullptr) {
        tell<message::load_lib_err>(line);
        return step_failed;
    }
    last_load.loaded = true;
    device_count = 0;

    // Looked up in this order; a missing name leaves its slot empty.
    driver_entries_look_up(entries, [](const char* name) { return platform_library_symbol(library, name); });

    if (entries.enumerate_devices != nullptr) {
        const driver_status status = [] {
            const watched_call call("EnumerateDevices");
            return entries.enumerate_devices();
        }();
        last_load.enumeration = status;
        if (status != driver_ok) {
            tell_driver_status(line, status);
            if (status == driver_status_no_ini) {
                tell<message::no_ini_found>(line);
                return step_failed;
            }
        }
    }
    if (entries.get_device_count != nullptr) {
        const watched_call call("GetDeviceCount");
        device_count = entries.get_device_count();
    }
    last_load.count = device_count;
    if (entries.get_api_version != nullptr) {
        const std::uint32_t version = [] {
            const watched_call call("GetApiVersion");
            return entries.get_api_version();
        }();
        tell<message::api_version>(line, static_cast<int>(static_cast<std::int16_t>(version >> 16)),
                      static_cast<int>(static_cast<std::int16_t>(version & 0xFFFFu)));
    }
    return step_done;
}

// The reference is to the process-wide record, which the next load overwrites; copy it to keep it.
const binding_load_result& sauac_api_load_result()
{
    return last_load;
}

// Has no hexadecimal fallback, unlike tell_driver_status: an empty result leaves the wording to
// the caller.
std::string binding_status_text(driver_status status)
{
    if (entries.status_code_string == nullptr)
        return {};
    // Driver texts are short; a runaway one is cut.
    return utf8_from_utf16(entries.status_code_string(status), 4096);
}

std::uint32_t sauac_dev_count()
{
    return device_count;
}

int sauac_api_unload()
{
    // Clearing the pointer makes a second unload do nothing, and unloading after a failed load is
    // harmless for the same reason.
    if (library != nullptr) {
        platform_library_free(library);
        library = nullptr;
    }
    return step_done;
}

device_handle sauac_dev_open(std::uint32_t index, tell_line& line)
{
    device_handle handle = nullptr;
    if (entries.open_device_by_index != nullptr && gate_request_begin(line)) {
        const driver_status status = [&] {
            const watched_call call("OpenDeviceByIndex");
            return entries.open_device_by_index(index, &handle);
        }();
        gate_request_end();
        if (status != driver_ok) {
            tell_failed(line, step::open, status);
            tell_driver_status(line, status);
            handle = nullptr;
        }
    }
    return handle;
}

bool binding_allow_card_in_use(bool allow)
{
    // Looked up only when asked for: the updater never is, and looks up the
    // twelve alone.
    if (library == nullptr)
        return false;
    const auto entry =
        reinterpret_cast<fn_allow_card_in_use>(platform_library_symbol(library, allow_card_in_use_name));
    return entry != nullptr && entry(allow ? 1u : 0u) == driver_ok;
}

int sauac_dev_close(device_handle handle, tell_line& line)
{
    if (entries.close_device != nullptr) {
        const driver_status status = [handle] {
            const watched_call call("CloseDevice");
            return entries.close_device(handle);
        }();
        if (status != driver_ok) {
            tell_driver_status(line, status);
            return step_failed;
        }
    }
    return step_done;
}

int sauac_dev_get_properties(device_handle handle, void* properties, tell_line& line)
{
    const watched_call call("GetDeviceProperties");
    const driver_status status = entries.get_device_properties != nullptr
                                     ? entries.get_device_properties(handle, properties)
                                     : status_entry_missing;
    if (status != driver_ok) {
        tell_driver_status(line, status);
        return step_failed;
    }
    return step_done;
}

bool binding_properties_record(device_handle handle, std::vector<std::uint8_t>& identity)
{
    identity.clear();
    if (entries.get_device_properties == nullptr)
        return false;
    std::vector<std::uint8_t> first(identity_buffer_size, 0);
    std::vector<std::uint8_t> second(identity_buffer_size, 0);
    {
        const watched_call call("GetDeviceProperties");
        if (entries.get_device_properties(handle, first.data()) != driver_ok ||
            entries.get_device_properties(handle, second.data()) != driver_ok)
            return false;
    }
    std::size_t end = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (first[i] != second[i])
            first[i] = 0;
        if (first[i] != 0)
            end = i + 1;
    }
    first.resize(end);
    identity = std::move(first);
    return true;
}

namespace {

// The layout of usb/README.md: four 32-bit words, then the two texts.
constexpr std::size_t record_serial_at = 16;
constexpr std::size_t record_serial_units = 128;
constexpr std::size_t record_bus_path_at = record_serial_at + 2 * record_serial_units;
constexpr std::size_t record_bus_path_units = 32;

// A NUL-terminated little-endian UTF-16 field; the record's trailing zeros
// were left out, so it may end early.
[[nodiscard]] std::string record_text(const std::vector<std::uint8_t>& record, std::size_t at, std::size_t units)
{
    std::vector<wide_char> text;
    for (std::size_t i = 0; i < units; ++i) {
        const std::size_t lo = at + 2 * i;
        const auto unit = static_cast<wide_char>((lo < record.size() ? record[lo] : 0) |
                                                 (lo + 1 < record.size() ? record[lo + 1] << 8 : 0));
        if (unit == 0)
            break;
        text.push_back(unit);
    }
    text.push_back(0);
    return utf8_from_utf16(text.data(), units);
}

} // namespace

bool binding_record_fields(const std::vector<std::uint8_t>& identity, record_fields& fields)
{
    fields = {};
    if (!platform_driver_record_readable() || identity.empty())
        return false;
    fields.serial = record_text(identity, record_serial_at, record_serial_units);
    fields.bus_path = record_text(identity, record_bus_path_at, record_bus_path_units);
    return true;
}

std::uint32_t sauac_dev_refresh_count()
{
    // Without the entry points the count stays what the last load found.
    if (entries.get_device_count == nullptr)
        return device_count;
    const watched_call call("GetDeviceCount");
    device_count = entries.get_device_count();
    if (device_count == 0 && entries.enumerate_devices != nullptr) {
        (void)entries.enumerate_devices();
        device_count = entries.get_device_count();
    }
    return device_count;
}

std::uint32_t sauac_dev_enumerate_again()
{
    if (entries.enumerate_devices == nullptr || entries.get_device_count == nullptr)
        return device_count;
    driver_status status = driver_ok;
    {
        const watched_call call("EnumerateDevices");
        status = entries.enumerate_devices();
    }
    if (status != driver_ok)
        return device_count;
    const watched_call call("GetDeviceCount");
    device_count = entries.get_device_count();
    return device_count;
}

std::uint32_t sauac_dev_get_sample_rate(device_handle handle)
{
    std::uint32_t rate = 0;
    const watched_call call("GetCurrentSampleRate");
    if (entries.get_current_sample_rate != nullptr)
        (void)entries.get_current_sample_rate(handle, &rate);
    return rate;
}

int sauac_pnp_register(void* window, std::uint32_t message, tell_line& line)
{
    const watched_call call("RegisterPnpNotification");
    const driver_status status = entries.register_pnp_notification != nullptr
                                     ? entries.register_pnp_notification(nullptr, nullptr, window, message, 0)
                                     : status_entry_missing;
    if (status != driver_ok) {
        tell_driver_status(line, status);
        return step_failed;
    }
    return step_done;
}

int sauac_pnp_unregister()
{
    const watched_call call("UnregisterPnpNotification");
    if (entries.unregister_pnp_notification != nullptr)
        (void)entries.unregister_pnp_notification();
    return step_done;
}

namespace {

// A control request through the gate, or the status that says why it was
// not sent.
[[nodiscard]] driver_status gated_request(fn_audio_control_request entry, device_handle handle,
                                          std::uint8_t entity, std::uint8_t request, std::uint8_t selector,
                                          std::uint8_t channel, void* data, std::uint32_t length,
                                          std::uint32_t* transferred, tell_line& line)
{
    if (entry == nullptr)
        return status_entry_missing;
    if (!gate_request_begin(line))
        return status_interrupted;
    // Time-out 0: the driver's default, which lets every request complete.
    const driver_status status = entry(handle, entity, request, selector, channel, data, length, transferred, 0);
    // The Linux library refuses a request to a card that plays before
    // sending it: nothing reached the device.
    gate_request_end(status != driver_status_card_in_use);
    return status;
}

} // namespace

// Hands back the bare status and tells nothing about a driver failure; reporting it is up to the
// caller.
driver_status binding_request_set(device_handle handle, std::uint8_t entity, std::uint8_t request,
                                  std::uint8_t selector, std::uint8_t channel, void* data,
                                  std::uint32_t length, std::uint32_t* transferred, tell_line& line)
{
    return gated_request(entries.request_set, handle, entity, request, selector, channel, data, length, transferred,
                         line);
}

// Differs from the set only in the slot it uses; data is here the buffer to be filled, with room
// for length bytes.
driver_status binding_request_get(device_handle handle, std::uint8_t entity, std::uint8_t request,
                                  std::uint8_t selector, std::uint8_t channel, void* data,
                                  std::uint32_t length, std::uint32_t* transferred, tell_line& line)
{
    return gated_request(entries.request_get, handle, entity, request, selector, channel, data, length, transferred,
                         line);
}
