// The audio class driver's twelve entry points over libusb-1.0, so that the
// unchanged updater reaches a real device on Linux. Requests go to the
// device's AudioControl interface. Opening a device takes nothing from the
// kernel's audio driver; the first request does, and only while no stream
// plays or records on the device's sound card: then every audio interface
// is detached at once, and all are given back together at close, so that the
// kernel builds the card anew, PCM included.
#include <libusb.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "device/driver_abi.h"
#include "device_list.h"
#include "sound_card.h"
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
// A configuration has at most 32 interfaces.
constexpr std::size_t audio_interfaces_max = 32;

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
    // Every audio class interface of the active configuration, the
    // AudioControl one first: the kernel's audio driver holds them as one.
    std::array<std::uint8_t, audio_interfaces_max> audio_interfaces;
    std::uint8_t audio_count;
};

struct open_device {
    bool in_use;
    libusb_device_handle* usb;
    listed_device info;
    // Opened while a stream played, as the caller asked: the card may be taken.
    bool card_in_use_allowed;
    // The AudioControl interface is claimed (from the first request on).
    bool claimed;
    // Which audio interfaces the kernel's driver was detached from.
    std::array<bool, audio_interfaces_max> detached;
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
// Text of the last refusal of a device whose card is in use: names the holder.
std::u16string in_use_text;
// Set by UACFLASH_AllowCardInUse; each open keeps the value it saw.
bool card_in_use_allowed = false;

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
void append_as_utf16(std::u16string& out, std::string_view text)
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
            append_as_utf16(list_text, path);
            list_text += u": ";
            append_as_utf16(list_text, device_list_error_text(error));
            list_text += u".";
            return usb_status_device_list_unreadable;
        }
        const int bad_line = device_list_parse(text, ids);
        if (bad_line != 0) {
            list_text = u"Device list ";
            append_as_utf16(list_text, path);
            list_text += u", line ";
            append_as_utf16(list_text, std::to_string(bad_line));
            list_text += u": expected VID:PID in hexadecimal, such as 1d6b:0002, and nothing else but a "
                         u"# comment.";
            return usb_status_device_list_bad_line;
        }
        return driver_ok;
    }
    return usb_status_no_device_list;
}

// The first AudioControl interface of the active configuration, and every
// audio class interface beside it (streaming, MIDI), which the kernel's audio
// driver claims when it binds to the control one.
[[nodiscard]] bool find_audio_control(libusb_device* device, listed_device& entry)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS)
        return false;
    bool found = false;
    std::uint8_t others = 0;
    std::array<std::uint8_t, audio_interfaces_max> other {};
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (interface.num_altsetting < 1)
            continue;
        const libusb_interface_descriptor& alt = interface.altsetting[0];
        if (alt.bInterfaceClass != audio_class)
            continue;
        if (!found && alt.bInterfaceSubClass == audio_control_subclass) {
            entry.interface_number = alt.bInterfaceNumber;
            found = true;
        } else if (others < other.size()) {
            other[others++] = alt.bInterfaceNumber;
        }
    }
    libusb_free_config_descriptor(config);
    if (!found)
        return false;
    entry.audio_interfaces[0] = entry.interface_number;
    entry.audio_count = 1;
    for (std::uint8_t i = 0; i < others && entry.audio_count < entry.audio_interfaces.size(); ++i)
        entry.audio_interfaces[entry.audio_count++] = other[i];
    return true;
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
        if (!find_audio_control(device, entry))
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

void copy_text(std::span<wide_char> out, std::u16string_view text)
{
    const std::size_t n = std::min(text.size(), out.size() - 1);
    std::copy_n(text.begin(), n, out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), wide_char {0});
}

// As the kernel names the device in sysfs: "1-2.4".
[[nodiscard]] std::string sysfs_name(const listed_device& d)
{
    std::string path = std::to_string(d.bus);
    for (std::size_t i = 0; i < d.port_count; ++i) {
        path += i == 0 ? '-' : '.';
        path += std::to_string(d.ports[i]);
    }
    return path;
}

[[nodiscard]] std::u16string bus_path(const listed_device& d)
{
    std::u16string out;
    append_as_utf16(out, sysfs_name(d));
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

// Refuses a device whose card plays or records, and says who holds it.
[[nodiscard]] driver_status check_card(const listed_device& d, bool allowed)
{
    if (allowed)
        return driver_ok;
    const card_holder holder = sound_card_holder("/sys", "/proc", sysfs_name(d));
    if (!holder.in_use)
        return driver_ok;
    in_use_text = u"The device's sound card is in use by ";
    append_as_utf16(in_use_text, holder.name);
    in_use_text += u": taking it would cut the sound. Nothing was sent to the device. Stop playback and "
                   u"recording to the device, then try again.";
    return usb_status_card_in_use;
}

// Gives the kernel's audio driver back every audio interface at once: the
// control one first, whose probe claims the others and builds a whole card.
// Also where none of this process took them: a run killed earlier (SIGKILL,
// a crash) left the control interface with no driver, and possibly the
// others held by the card it tore down, which must go before a new card can
// be made. Where the control interface has a driver, nothing is touched.
[[nodiscard]] int give_back(open_device& slot)
{
    const listed_device& info = slot.info;
    const int bound = libusb_kernel_driver_active(slot.usb, info.interface_number);
    if (bound != 0 && !slot.detached[0])
        return LIBUSB_SUCCESS;
    if (!slot.detached[0]) {
        for (std::size_t i = 1; i < info.audio_count; ++i)
            if (libusb_kernel_driver_active(slot.usb, info.audio_interfaces[i]) == 1 &&
                libusb_detach_kernel_driver(slot.usb, info.audio_interfaces[i]) == LIBUSB_SUCCESS)
                slot.detached[i] = true;
    }
    int r = libusb_attach_kernel_driver(slot.usb, info.interface_number);
    // A device that never had a driver is simply asked to probe; that none
    // binds is no error, nor that another program holds the interface.
    if (!slot.detached[0] && (r == LIBUSB_ERROR_NOT_FOUND || r == LIBUSB_ERROR_BUSY))
        r = LIBUSB_SUCCESS;
    // The others normally come back with the control one's probe (BUSY).
    for (std::size_t i = 1; i < info.audio_count; ++i)
        if (slot.detached[i])
            (void)libusb_attach_kernel_driver(slot.usb, info.audio_interfaces[i]);
    slot.detached.fill(false);
    return r;
}

// Before the first request: the card checked once more (a stream may have
// opened since the open), then every audio interface detached, the control
// one first, and the control one claimed. Undone on failure.
[[nodiscard]] driver_status take_function(open_device& slot)
{
    const driver_status card = check_card(slot.info, slot.card_in_use_allowed);
    if (card != driver_ok)
        return card;
    const listed_device& info = slot.info;
    int r = LIBUSB_SUCCESS;
    for (std::size_t i = 0; i < info.audio_count && r == LIBUSB_SUCCESS; ++i) {
        const int active = libusb_kernel_driver_active(slot.usb, info.audio_interfaces[i]);
        if (active == 1) {
            r = libusb_detach_kernel_driver(slot.usb, info.audio_interfaces[i]);
            slot.detached[i] = r == LIBUSB_SUCCESS;
            if (r == LIBUSB_ERROR_NOT_FOUND)
                r = LIBUSB_SUCCESS;
        } else if (active < 0 && active != LIBUSB_ERROR_NOT_SUPPORTED) {
            r = active;
        }
    }
    if (r == LIBUSB_SUCCESS)
        r = libusb_claim_interface(slot.usb, info.interface_number);
    if (r != LIBUSB_SUCCESS) {
        if (std::find(slot.detached.begin(), slot.detached.end(), true) != slot.detached.end())
            (void)give_back(slot);
        return usb_status_from_libusb(r);
    }
    slot.claimed = true;
    return driver_ok;
}

[[nodiscard]] driver_status control_request(bool get, device_handle handle, std::uint8_t entity,
                                            std::uint8_t request, std::uint8_t selector, std::uint8_t channel,
                                            void* data, std::uint32_t length, std::uint32_t* transferred,
                                            std::uint32_t timeout)
{
    if (transferred != nullptr)
        *transferred = 0;
    open_device* slot = find_open(handle);
    if (slot == nullptr)
        return usb_status_invalid_handle;
    if (length > control_length_max || (length > 0 && data == nullptr))
        return usb_status_invalid_argument;
    if (!slot->claimed) {
        const driver_status taken = take_function(*slot);
        if (taken != driver_ok)
            return taken;
    }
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
    if (status == usb_status_card_in_use && !in_use_text.empty())
        return in_use_text.c_str();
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
    // Seen at open, so that every program finds a playing device one it
    // cannot open; looked at again before the first request.
    const driver_status card = check_card(info, card_in_use_allowed);
    if (card != driver_ok) {
        libusb_close(usb);
        return card;
    }
    *free_slot = open_device {true, usb, info, card_in_use_allowed, false, {}, false, {}};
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
    int r = slot->claimed ? libusb_release_interface(slot->usb, slot->info.interface_number) : LIBUSB_SUCCESS;
    const int given = give_back(*slot);
    if (r == LIBUSB_SUCCESS)
        r = given;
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

namespace {

// Plugs and unplugs, from libusb's hot-plug events on a context and a thread
// of their own: each event writes the message's low byte to the descriptor
// the caller gave as its window.
struct hotplug_watch {
    libusb_context* context = nullptr;
    libusb_hotplug_callback_handle handle = 0;
    std::thread thread;
    std::atomic<bool> stopping {false};
    int fd = -1;
    unsigned char byte = 0;

    void stop()
    {
        if (!thread.joinable())
            return;
        stopping = true;
        libusb_hotplug_deregister_callback(context, handle);
        thread.join();
        libusb_exit(context);
        context = nullptr;
    }
    hotplug_watch() = default;
    hotplug_watch(const hotplug_watch&) = delete;
    hotplug_watch& operator=(const hotplug_watch&) = delete;
    ~hotplug_watch() { stop(); }
};
hotplug_watch hotplug;

int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void*)
{
    // Never blocking: a byte that waits unread is a notice already.
    (void)!write(hotplug.fd, &hotplug.byte, 1);
    return 0;
}

} // namespace

// The window argument is a file descriptor, passed as a pointer-sized
// integer (see README.md, "Plug notification").
PLATFORM_EXPORT driver_status PLATFORM_CALL TUSBAUDIO_RegisterPnpNotification(void*, void*, void* window,
                                                                             std::uint32_t message, std::uint32_t)
{
    hotplug.stop();
    // No window: no notification.
    if (window == nullptr || libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0)
        return usb_status_not_supported;
    const int r = libusb_init(&hotplug.context);
    if (r != LIBUSB_SUCCESS) {
        hotplug.context = nullptr;
        return usb_status_from_libusb(r);
    }
    hotplug.fd = static_cast<int>(reinterpret_cast<std::intptr_t>(window));
    hotplug.byte = static_cast<unsigned char>(message & 0xFFu);
    const int registered = libusb_hotplug_register_callback(
        hotplug.context,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, nullptr, &hotplug.handle);
    if (registered != LIBUSB_SUCCESS) {
        libusb_exit(hotplug.context);
        hotplug.context = nullptr;
        return usb_status_from_libusb(registered);
    }
    hotplug.stopping = false;
    hotplug.thread = std::thread([] {
        while (!hotplug.stopping.load()) {
            timeval wait {0, 200000};
            (void)libusb_handle_events_timeout_completed(hotplug.context, &wait, nullptr);
        }
    });
    return driver_ok;
}

PLATFORM_EXPORT driver_status PLATFORM_CALL TUSBAUDIO_UnregisterPnpNotification()
{
    hotplug.stop();
    return driver_ok;
}

PLATFORM_EXPORT std::uint32_t PLATFORM_CALL TUSBAUDIO_GetApiVersion()
{
    return usb_api_version;
}

// Not one of the twelve: a caller that was told who holds a card and means to
// go ahead anyway (uactool --allow-in-use) opens the device after this.
PLATFORM_EXPORT driver_status PLATFORM_CALL UACFLASH_AllowCardInUse(std::uint32_t allow)
{
    card_in_use_allowed = allow != 0;
    return driver_ok;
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
