// The audio class driver's twelve entry points over libusb-1.0, so that the
// unchanged updater reaches a real device on Linux. Requests go to the
// device's AudioControl interface, which the library claims while the device
// is open; the kernel's audio driver is detached from it for that time.
#include <libusb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "device/driver_abi.h"
#include "device_list.h"
#include "status.h"
#include "usb_driver.h"

namespace {

constexpr std::uint8_t audio_class = 1;
constexpr std::uint8_t audio_control_subclass = 1;

// Class request to an interface: host to device, device to host.
constexpr std::uint8_t request_type_set = 0x21;
constexpr std::uint8_t request_type_get = 0xA1;
static_assert(request_type_set == (+LIBUSB_REQUEST_TYPE_CLASS | +LIBUSB_RECIPIENT_INTERFACE | +LIBUSB_ENDPOINT_OUT));
static_assert(request_type_get == (+LIBUSB_REQUEST_TYPE_CLASS | +LIBUSB_RECIPIENT_INTERFACE | +LIBUSB_ENDPOINT_IN));

constexpr std::uint32_t control_length_max = 0xFFFF;
// USB allows hubs seven tiers deep.
constexpr std::size_t port_depth_max = 7;
// The updater opens one device; a few more leave room for other callers.
constexpr std::size_t open_slots = 8;
// String descriptors are at most 255 bytes.
constexpr std::size_t string_descriptor_max = 255;

struct listed_device {
    libusb_device* device; // one reference held while listed
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::uint16_t release_number;
    std::uint8_t bus;
    std::uint8_t address;
    std::array<std::uint8_t, port_depth_max> ports;
    std::uint8_t port_count;
    std::uint8_t interface_number;
};

struct open_device {
    bool in_use;
    libusb_device_handle* usb;
    listed_device info;
    // The kernel's driver was bound to the interface at open and goes back at close.
    bool driver_detached;
    // Read at the first GetDeviceProperties of this open, then kept: the
    // tools read the record more than once.
    bool serial_known;
    std::u16string serial;
};

libusb_context* context = nullptr;
std::vector<listed_device> listed;
std::array<open_device, open_slots> opened {};
// Text of the last device-list failure, which names the file and the line.
std::u16string list_text;

void append_utf16(std::u16string& out, char32_t c)
{
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

// Paths and system messages are UTF-8; anything malformed shows as U+FFFD.
void append_utf8(std::u16string& out, std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t c = lead;
        if (lead >= 0xF0 && lead < 0xF5) {
            extra = 3;
            c = lead & 0x07u;
        } else if (lead >= 0xE0) {
            extra = lead < 0xF0 ? 2 : 0;
            c = lead & 0x0Fu;
        } else if (lead >= 0xC2) {
            extra = 1;
            c = lead & 0x1Fu;
        }
        const bool bad_lead = lead >= 0x80 && extra == 0;
        std::size_t n = 0;
        while (!bad_lead && n < extra && i + 1 + n < text.size() &&
               (static_cast<unsigned char>(text[i + 1 + n]) & 0xC0u) == 0x80u) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + 1 + n]) & 0x3Fu);
            ++n;
        }
        const bool overlong = (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000);
        if (bad_lead || n < extra || overlong || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
            append_utf16(out, 0xFFFD);
            i += bad_lead ? 1 : 1 + n;
            continue;
        }
        append_utf16(out, c);
        i += 1 + extra;
    }
}

void forget_listed()
{
    for (const auto& d : listed)
        libusb_unref_device(d.device);
    listed.clear();
}

// Reads the first device list that exists.
[[nodiscard]] driver_status load_device_list(std::vector<usb_id>& ids)
{
    for (const auto& path : device_list_candidates(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"))) {
        std::string text;
        const int error = device_list_read_file(path, text);
        if (error == ENOENT || error == ENOTDIR)
            continue;
        if (error != 0) {
            list_text = u"Cannot read the device list ";
            append_utf8(list_text, path);
            list_text += u": ";
            append_utf8(list_text, device_list_error_text(error));
            list_text += u".";
            return usb_status_device_list_unreadable;
        }
        const int bad_line = device_list_parse(text, ids);
        if (bad_line != 0) {
            list_text = u"Device list ";
            append_utf8(list_text, path);
            list_text += u", line ";
            append_utf8(list_text, std::to_string(bad_line));
            list_text += u": expected VID:PID in hexadecimal, such as 1d6b:0002, and nothing else but a "
                         u"# comment.";
            return usb_status_device_list_bad_line;
        }
        return driver_ok;
    }
    return usb_status_no_device_list;
}

// The first AudioControl interface of the active configuration.
[[nodiscard]] bool find_audio_control(libusb_device* device, std::uint8_t& interface_number)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS)
        return false;
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting && !found; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            if (alt.bInterfaceClass == audio_class && alt.bInterfaceSubClass == audio_control_subclass) {
                interface_number = alt.bInterfaceNumber;
                found = true;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

// Bus, then port path, so that index 0 names the same device on every run.
[[nodiscard]] bool listed_before(const listed_device& a, const listed_device& b)
{
    if (a.bus != b.bus)
        return a.bus < b.bus;
    const auto a_ports = std::span(a.ports).first(a.port_count);
    const auto b_ports = std::span(b.ports).first(b.port_count);
    if (!std::equal(a_ports.begin(), a_ports.end(), b_ports.begin(), b_ports.end()))
        return std::lexicographical_compare(a_ports.begin(), a_ports.end(), b_ports.begin(), b_ports.end());
    return a.address < b.address;
}

[[nodiscard]] driver_status scan_devices(const std::vector<usb_id>& ids)
{
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context, &devices);
    if (count < 0)
        return usb_status_from_libusb(static_cast<int>(count));
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* device = devices[i];
        libusb_device_descriptor descriptor {};
        if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS)
            continue;
        if (!device_list_contains(ids, descriptor.idVendor, descriptor.idProduct))
            continue;
        listed_device entry {};
        if (!find_audio_control(device, entry.interface_number))
            continue;
        const int ports = libusb_get_port_numbers(device, entry.ports.data(), static_cast<int>(entry.ports.size()));
        entry.port_count = static_cast<std::uint8_t>(std::max(ports, 0));
        entry.device = libusb_ref_device(device);
        entry.vendor_id = descriptor.idVendor;
        entry.product_id = descriptor.idProduct;
        entry.release_number = descriptor.bcdDevice;
        entry.bus = libusb_get_bus_number(device);
        entry.address = libusb_get_device_address(device);
        listed.push_back(entry);
    }
    libusb_free_device_list(devices, 1);
    std::sort(listed.begin(), listed.end(), listed_before);
    return driver_ok;
}

[[nodiscard]] open_device* find_open(device_handle handle)
{
    for (auto& slot : opened) {
        if (slot.in_use && static_cast<device_handle>(&slot) == handle)
            return &slot;
    }
    return nullptr;
}

// Detaches the kernel's driver when one is bound, then claims the interface.
[[nodiscard]] int take_interface(libusb_device_handle* usb, std::uint8_t interface_number, bool& detached)
{
    detached = false;
    const int active = libusb_kernel_driver_active(usb, interface_number);
    if (active == 1) {
        const int r = libusb_detach_kernel_driver(usb, interface_number);
        if (r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_NOT_FOUND)
            return r;
        detached = r == LIBUSB_SUCCESS;
    } else if (active < 0 && active != LIBUSB_ERROR_NOT_SUPPORTED) {
        return active;
    }
    const int r = libusb_claim_interface(usb, interface_number);
    if (r != LIBUSB_SUCCESS && detached) {
        (void)libusb_attach_kernel_driver(usb, interface_number);
        detached = false;
    }
    return r;
}

void copy_text(std::span<wide_char> out, std::u16string_view text)
{
    const std::size_t n = std::min(text.size(), out.size() - 1);
    std::copy_n(text.begin(), n, out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), wide_char {0});
}

[[nodiscard]] std::u16string bus_path(const listed_device& d)
{
    std::string path = std::to_string(d.bus);
    for (std::size_t i = 0; i < d.port_count; ++i) {
        path += i == 0 ? '-' : '.';
        path += std::to_string(d.ports[i]);
    }
    std::u16string out;
    append_utf8(out, path);
    return out;
}

// The serial number string in the device's first language; empty if it has none.
[[nodiscard]] int read_serial(libusb_device_handle* usb, std::uint8_t index, std::u16string& serial)
{
    serial.clear();
    if (index == 0)
        return LIBUSB_SUCCESS;
    std::array<unsigned char, string_descriptor_max> buffer {};
    int n = libusb_get_string_descriptor(usb, 0, 0, buffer.data(), static_cast<int>(buffer.size()));
    if (n < 0)
        return n;
    if (n < 4)
        return LIBUSB_ERROR_IO;
    const auto language = static_cast<std::uint16_t>(buffer[2] | buffer[3] << 8);
    n = libusb_get_string_descriptor(usb, index, language, buffer.data(), static_cast<int>(buffer.size()));
    if (n < 0)
        return n;
    const int length = std::min<int>(n, buffer[0]);
    for (int i = 2; i + 1 < length; i += 2)
        serial += static_cast<char16_t>(buffer[static_cast<std::size_t>(i)] |
                                        buffer[static_cast<std::size_t>(i) + 1] << 8);
    return LIBUSB_SUCCESS;
}

[[nodiscard]] driver_status control_request(bool get, device_handle handle, std::uint8_t entity,
                                            std::uint8_t request, std::uint8_t selector, std::uint8_t channel,
                                            void* data, std::uint32_t length, std::uint32_t* transferred,
                                            std::uint32_t timeout)
{
    if (transferred != nullptr)
        *transferred = 0;
    const open_device* slot = find_open(handle);
    if (slot == nullptr)
        return usb_status_invalid_handle;
    if (length > control_length_max || (length > 0 && data == nullptr))
        return usb_status_invalid_argument;
    const auto value = static_cast<std::uint16_t>(selector << 8 | channel);
    const auto index = static_cast<std::uint16_t>(entity << 8 | slot->info.interface_number);
    // libusb takes 0 as "wait for ever"; the driver's 0 means its default.
    const unsigned timeout_ms = timeout == 0 ? usb_default_timeout_ms : timeout;
    const int r = libusb_control_transfer(slot->usb, get ? request_type_get : request_type_set, request, value,
                                          index, static_cast<unsigned char*>(data),
                                          static_cast<std::uint16_t>(length), timeout_ms);
    if (r < 0)
        return usb_status_from_libusb(r);
    if (transferred != nullptr)
        *transferred = static_cast<std::uint32_t>(r);
    return driver_ok;
}

} // namespace

PLATFORM_EXPORT driver_status PLATFORM_CALL TUSBAUDIO_EnumerateDevices()
{
    forget_listed();
    std::vector<usb_id> ids;
    const driver_status status = load_device_list(ids);
    if (status != driver_ok)
        return status;
    if (context == nullptr) {
        const int r = libusb_init(&context);
        if (r != LIBUSB_SUCCESS) {
            context = nullptr;
            return usb_status_from_libusb(r);
        }
    }
    return scan_devices(ids);
}

PLATFORM_EXPORT std::uint32_t PLATFORM_CALL TUSBAUDIO_GetDeviceCount()
{
    return static_cast<std::uint32_t>(listed.size());
}

PLATFORM_EXPORT const wide_char* PLATFORM_CALL TUSBAUDIO_StatusCodeStringW(driver_status status)
{
    if (status == usb_status_device_list_unreadable || status == usb_status_device_list_bad_line)
        return list_text.empty() ? u"The device list cannot be used." : list_text.c_str();
    const wide_char* text = usb_status_fixed_text(status);
    return text != nullptr ? text : u"Unknown status code.";
}

PLATFORM_EXPORT driver_status PLATFORM_CALL TUSBAUDIO_OpenDeviceByIndex(std::uint32_t index, device_handle* handle)
{
    if (handle == nullptr)
        return usb_status_invalid_argument;
    *handle = nullptr;
    if (index >= listed.size())
        return usb_status_no_such_device;
    const auto free_slot = std::find_if(opened.begin(), opened.end(), [](const open_device& s) { return !s.in_use; });
    if (free_slot == opened.end())
        return usb_status_too_many_open;

    const listed_device& info = listed[index];
    libusb_device_handle* usb = nullptr;
    int r = libusb_open(info.device, &usb);
    if (r != LIBUSB_SUCCESS)
        return usb_status_from_libusb(r);
    bool detached = false;
    r = take_interface(usb, info.interface_number, detached);
    if (r != LIBUSB_SUCCESS) {
        libusb_close(usb);
        return usb_status_from_libusb(r);
    }
    *free_slot = open_device {true, usb, info, detached, false, {}};
    free_slot->info.device = nullptr; // the handle keeps its own reference
    *handle = &*free_slot;
    return driver_ok;
}

PLATFORM_EXPORT driver_status PLATFORM_CALL TUSBAUDIO_CloseDevice(device_handle handle)
{
    open_device* slot = find_open(handle);
    if (slot == nullptr)
        return usb_status_invalid_handle;
    // Everything is undone even when a step fails; the first failure is reported.
    int r = libusb_release_interface(slot->usb, slot->info.interface_number);
    // The kernel's audio driver gets the interface back whoever took it: a run
    // killed earlier (SIGKILL, a crash) left it with none, and the sound card
    // would stay gone until a replug. Only where none is bound: a device that
    // never had one is simply asked to probe, and that it finds none is no error.
    const int bound = libusb_kernel_driver_active(slot->usb, slot->info.interface_number);
    if (slot->driver_detached || bound == 0) {
        const int attached = libusb_attach_kernel_driver(slot->usb, slot->info.interface_number);
        if (r == LIBUSB_SUCCESS && (slot->driver_detached || attached != LIBUSB_ERROR_NOT_FOUND))
            r = attached;
    }
    libusb_close(slot->usb);
    *slot = open_device {};
    return usb_status_from_libusb(r);
}

PLATFORM_EXPORT driver_status PLATFORM_CALL TUSBAUDIO_GetDeviceProperties(device_handle handle, void* properties)
{
    open_device* slot = find_open(handle);
    if (slot == nullptr)
        return usb_status_invalid_handle;
    if (properties == nullptr)
        return usb_status_invalid_argument;
    if (!slot->serial_known) {
        libusb_device_descriptor descriptor {};
        int r = libusb_get_device_descriptor(libusb_get_device(slot->usb), &descriptor);
        if (r == LIBUSB_SUCCESS)
            r = read_serial(slot->usb, descriptor.iSerialNumber, slot->serial);
        if (r != LIBUSB_SUCCESS)
            return usb_status_from_libusb(r);
        slot->serial_known = true;
    }
    const std::u16string& serial = slot->serial;
    usb_device_properties record {};
    record.vendor_id = slot->info.vendor_id;
    record.product_id = slot->info.product_id;
    record.release_number = slot->info.release_number;
    record.interface_number = slot->info.interface_number;
    copy_text(record.serial_number, serial);
    copy_text(record.bus_path, bus_path(slot->info));
    std::memcpy(properties, &record, sizeof record);
    return driver_ok;
}

PLATFORM_EXPORT driver_status PLATFORM_CALL TUSBAUDIO_AudioControlRequestGet(
    device_handle handle, std::uint8_t entity, std::uint8_t request, std::uint8_t selector, std::uint8_t channel,
    void* data, std::uint32_t length, std::uint32_t* transferred, std::uint32_t timeout)
{
    return control_request(true, handle, entity, request, selector, channel, data, length, transferred, timeout);
}

PLATFORM_EXPORT driver_status PLATFORM_CALL TUSBAUDIO_AudioControlRequestSet(
    device_handle handle, std::uint8_t entity, std::uint8_t request, std::uint8_t selector, std::uint8_t channel,
    void* data, std::uint32_t length, std::uint32_t* transferred, std::uint32_t timeout)
{
    return control_request(false, handle, entity, request, selector, channel, data, length, transferred, timeout);
}

// The streaming side belongs to the kernel's audio driver.
PLATFORM_EXPORT driver_status PLATFORM_CALL TUSBAUDIO_GetCurrentSampleRate(device_handle, std::uint32_t* rate)
{
    if (rate != nullptr)
        *rate = 0;
    return usb_status_not_supported;
}

// Window messages have no counterpart here.
PLATFORM_EXPORT driver_status PLATFORM_CALL TUSBAUDIO_RegisterPnpNotification(void*, void*, void*, std::uint32_t,
                                                                             std::uint32_t)
{
    return usb_status_not_supported;
}

PLATFORM_EXPORT driver_status PLATFORM_CALL TUSBAUDIO_UnregisterPnpNotification()
{
    return driver_ok;
}

PLATFORM_EXPORT std::uint32_t PLATFORM_CALL TUSBAUDIO_GetApiVersion()
{
    return usb_api_version;
}

// The updater leaves a device open when a run fails; give the kernel's audio
// driver its interface back on the way out, so that the device plays again
// without a replug.
[[gnu::destructor]] static void close_left_open()
{
    for (auto& slot : opened) {
        if (slot.in_use)
            (void)TUSBAUDIO_CloseDevice(&slot);
    }
}

DRIVER_ENTRY_POINTS_CHECK();
