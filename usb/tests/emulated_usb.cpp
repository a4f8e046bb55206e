/*
 * Plays a USB bus with its devices in a umockdev test bed, so that libusb finds sysfs entries and
 * usbfs nodes without hardware. An ioctl on a node reaches on_ioctl on umockdev's thread; a
 * control URB then passes the planned faults, is answered by a string descriptor or the device
 * model, and waits in a queue until it is reaped. Detach, attach and claim requests change flags
 * of the device, and logs keep what came in. The handlers and the test share this state under one
 * mutex. emulated_usb_start must come first, and emulated_usb_stop releases what it made.
 */
#include "emulated_usb.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "device_model.h"

namespace {

constexpr std::uint8_t descriptor_device = 1;
constexpr std::uint8_t descriptor_config = 2;
constexpr std::uint8_t descriptor_string = 3;
constexpr std::uint8_t descriptor_interface = 4;
constexpr std::uint8_t get_descriptor = 6;
// descriptors_of puts this index into the device descriptor and string_request answers for it; the
// two must agree, or the host asks for a string that stalls.
constexpr std::uint8_t serial_index = 3;
constexpr std::uint16_t language_us_english = 0x0409;
// The buffer of a control URB starts with the setup packet; the data stage follows at this offset.
constexpr std::size_t setup_size = 8;
// The kernel's major number of usbfs device nodes.
constexpr int usb_device_major = 189;
// The name get_driver reports for a bound interface.
constexpr char kernel_audio_driver[] = "snd-usb-audio";

// One emulated device. The ioctl handler keeps the address of this object, so it must stay in
// place from add_device until the handler is detached.
struct device_state {
    emulated_device description;
    std::string syspath;
    std::string devnode;
    // The node in the test bed's folder.
    std::string node_file;
    // Holds a reference of its own, which emulated_usb_stop drops after detaching.
    UMockdevIoctlBase* handler;
    bool driver_bound;
    // The audio driver's probe on the control interface claims the
    // streaming one too; each is detached on its own.
    bool streaming_bound;
    // Tracks the usbfs claim on the control interface alone; claims on other interfaces are logged
    // but not remembered.
    bool claimed;
    // Answered URBs waiting to be reaped, and URBs the device never answers.
    std::deque<UMockdevIoctlData*> done;
    // Both queues own one reference for each URB in them. Moving a URB from here to done passes
    // the reference on.
    std::deque<UMockdevIoctlData*> unanswered;
    // Its own model; null for the shared one.
    model_device* model = nullptr;
    std::vector<setup_packet> setups;
};

// The ioctl handlers run on umockdev's thread; the test reads under this lock.
std::mutex lock;
// Null while no bus is up; emulated_usb_stop and emulated_usb_set_card test for that.
UMockdevTestbed* testbed = nullptr;
std::deque<device_state> devices; // stable addresses for the handlers
// Kept in the order added; when two faults fit the same request, the earlier one is used.
std::vector<request_fault> faults;
// Class requests seen so far, by request code << 8 | control selector.
std::map<unsigned, unsigned> class_requests;
// The setup packets of all devices in order of arrival; each device also keeps its own list.
std::vector<setup_packet> setups;
// Interface and driver requests as text, such as "claim 1" or "disconnect 1", plus an "unhandled
// ..." entry for what the emulation does not know.
std::vector<std::string> events;
bool claim_busy = false;

// USB sends the low byte first: 0x0409 becomes 09 04.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Nine bytes with alternate setting 0 and no endpoints, so control transfers are what these
// devices offer. descriptors_of relies on the nine when it counts interfaces.
void add_interface(std::vector<std::uint8_t>& out, std::uint8_t number, std::uint8_t cls, std::uint8_t subclass)
{
    out.insert(out.end(), {9, descriptor_interface, number, 0, 0, cls, subclass, 0, 0});
}

// The device descriptor and the one configuration, as sysfs shows them.
std::vector<std::uint8_t> descriptors_of(const emulated_device& d)
{
    constexpr std::uint8_t vendor_specific = 0xFF;
    constexpr std::uint8_t hub_class = 9;
    constexpr std::uint8_t audio = 1;
    // The first byte promises 18 bytes: eight here, six from the three put16 calls and four from
    // the insert after them. Adding a field means keeping that sum.
    std::vector<std::uint8_t> out = {18, descriptor_device, 0x00, 0x02, d.hub ? hub_class : std::uint8_t {0}, 0, 0,
                                     64};
    put16(out, d.vendor_id);
    put16(out, d.product_id);
    put16(out, 0x0100);
    out.insert(out.end(), {0, 0, d.serial != nullptr ? serial_index : std::uint8_t {0}, 1});

    std::vector<std::uint8_t> interfaces;
    add_interface(interfaces, 0, d.hub ? hub_class : vendor_specific, 0);
    // Without audio_control, a device that is no hub still gets an audio interface, but of
    // subclass 2. This tests that the search goes by AudioControl and not by the audio class
    // alone.
    if (d.audio_control) {
        add_interface(interfaces, emulated_control_interface, audio, 1);
        add_interface(interfaces, emulated_control_interface + 1, audio, 2);
    } else if (!d.hub) {
        add_interface(interfaces, 1, audio, 2);
    }
    // Three interfaces take 27 bytes, so the count is 3 and the total length written below is 9 +
    // 27 = 36. The total must cover the interfaces, as a parser uses it to find the end of the
    // configuration.
    const auto count = static_cast<std::uint8_t>(interfaces.size() / 9);
    out.insert(out.end(), {9, descriptor_config});
    put16(out, static_cast<std::uint16_t>(9 + interfaces.size()));
    out.insert(out.end(), {count, 1, 0, 0x80, 50});
    out.insert(out.end(), interfaces.begin(), interfaces.end());
    return out;
}

[[nodiscard]] std::uint16_t le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Copies what the device answers into an IN transfer; the rest is not sent.
std::uint32_t answer(std::span<const std::uint8_t> bytes, std::uint8_t* data, std::uint16_t length)
{
    // A host often asks for more or less than there is: 6 bytes against a length of 255 give 6,
    // against a length of 2 give the first 2. The caller provides room for length bytes at data.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), length));
    std::copy_n(bytes.begin(), n, data);
    return n;
}

// A standard GET_DESCRIPTOR for a string; false to stall.
[[nodiscard]] bool string_request(const device_state& d, const setup_packet& s, std::uint8_t* data,
                                  std::uint32_t& actual)
{
    const std::uint8_t index = static_cast<std::uint8_t>(s.value);
    std::vector<std::uint8_t> bytes = {0, descriptor_string};
    // Index 0 asks for the list of languages, not for a text; the host reads it first to learn
    // which language to request.
    if (index == 0) {
        put16(bytes, language_us_english);
    } else if (index == serial_index && d.description.serial != nullptr) {
        for (const char* c = d.description.serial; *c != '\0'; ++c)
            put16(bytes, static_cast<std::uint8_t>(*c));
    } else {
        return false;
    }
    // The length is known only now. A serial "AB" gives 06 03 41 00 42 00. One byte holds the
    // length, so a serial may have up to 126 characters.
    bytes[0] = static_cast<std::uint8_t>(bytes.size());
    actual = answer(bytes, data, s.length);
    return true;
}

// What the device does with one control transfer: 0, or the URB's error.
[[nodiscard]] int control_transfer(const device_state& d, const setup_packet& s, std::uint8_t* data,
                                   std::uint32_t& actual)
{
    actual = 0;
    // 0x80 is a standard request that reads from the device. Other standard requests fall through
    // to the stall below; the device and configuration descriptors are served from sysfs instead.
    if (s.request_type == 0x80 && s.request == get_descriptor && s.value >> 8 == descriptor_string)
        return string_request(d, s, data, actual) ? 0 : -EPIPE;
    // For a class request to an interface, the low byte of the index is the interface and the high
    // byte the entity within it.
    const bool to_control_interface = d.description.audio_control && (s.index & 0xFF) == emulated_control_interface;
    // 0x21 writes to and 0xA1 reads from a class interface. Anything else, or a request to another
    // interface, stalls before the model sees it.
    if ((s.request_type != 0x21 && s.request_type != 0xA1) || !to_control_interface)
        return -EPIPE;
    const bool get = s.request_type == 0xA1;
    const auto entity = static_cast<std::uint8_t>(s.index >> 8);
    // The value splits into selector and channel: 0x0102 is selector 1, channel 2.
    const auto selector = static_cast<std::uint8_t>(s.value >> 8);
    const auto channel = static_cast<std::uint8_t>(s.value);
    const std::uint32_t status =
        d.model != nullptr
            ? device_model_control(*d.model, get, entity, s.request, selector, channel, data, s.length, &actual)
            : device_model_control(get, entity, s.request, selector, channel, data, s.length, &actual);
    // A request the firmware cannot carry out ends in a stall.
    return status == model_ok ? 0 : -EPIPE;
}

// The fault that this class request meets, counting it; null for none.
[[nodiscard]] const request_fault* fault_for(const setup_packet& s)
{
    // Bits 5 and 6 of the request type tell standard from class requests. 0x21 and 0xA1 both give
    // 0x20 here; a string request with 0x80 gives 0 and is neither counted nor failed.
    if ((s.request_type & 0x60) != 0x20)
        return nullptr;
    const unsigned selector = s.value >> 8;
    // Counted before the comparison, so nth starts at 1. The count runs across all devices from
    // the start of the bus, whether or not a fault is planned: a fault added after two such
    // requests must name 3 to hit the next one.
    const unsigned n = ++class_requests[static_cast<unsigned>(s.request) << 8 | selector];
    for (const auto& f : faults) {
        if (f.request == s.request && f.selector == selector && f.nth == n)
            return &f;
    }
    return nullptr;
}

// Takes a positive errno value, or 0 for success; the caller's ioctl then returns -1 with that
// errno. Each request that a handler accepts must be completed once, on every path, because the
// program under test waits for the result.
void complete(UMockdevIoctlClient* client, int error)
{
    umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
}

// For ioctls whose success carries a number, such as the count of drivers bound.
void complete_with(UMockdevIoctlClient* client, long result)
{
    umockdev_ioctl_client_complete(client, result, 0);
}

// Resolves the ioctl's pointer argument to size bytes of the caller's memory.
[[nodiscard]] UMockdevIoctlData* argument(UMockdevIoctlClient* client, std::size_t size)
{
    // The result carries a reference that the caller must drop or hand on to a queue. Null means
    // the memory could not be read, and the handlers answer that with EFAULT.
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
    if (data == nullptr) {
        std::fprintf(stderr, "emulated usb: cannot read an ioctl argument: %s\n", error->message);
        g_error_free(error);
    }
    return data;
}

// Runs one control transfer to its end at submission. The outcome of the transfer goes into the
// URB and the ioctl itself succeeds, as with the kernel, where a stall shows up only at the reap.
void submit_urb(device_state& d, UMockdevIoctlClient* client)
{
    UMockdevIoctlData* urb_data = argument(client, sizeof(usbdevfs_urb));
    if (urb_data == nullptr)
        return complete(client, EFAULT);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    GError* error = nullptr;
    UMockdevIoctlData* buffer = nullptr;
    // Only a control URB with room for a setup packet gets a buffer; other types leave it null and
    // end in EINVAL with an entry in the event log.
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= static_cast<int>(setup_size))
        buffer = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                             static_cast<gsize>(urb->buffer_length), &error);
    if (buffer == nullptr) {
        if (error != nullptr)
            g_error_free(error);
        events.push_back("unhandled urb type " + std::to_string(urb->type));
        g_object_unref(urb_data);
        return complete(client, EINVAL);
    }
    const std::uint8_t* p = buffer->data;
    const setup_packet s {p[0], p[1], le16(p + 2), le16(p + 4), le16(p + 6)};
    // Logged before faults are looked up, so a test also sees the requests that were made to fail.
    setups.push_back(s);
    d.setups.push_back(s);

    const request_fault* fault = fault_for(s);
    int urb_status = 0;
    std::uint32_t actual = 0;
    // A lost device makes the submission itself fail with ENODEV. The URB enters no queue, so both
    // references end here.
    if (fault != nullptr && fault->kind == fault_kind::gone) {
        g_object_unref(buffer);
        g_object_unref(urb_data);
        return complete(client, ENODEV);
    }
    // The submission succeeds but nothing becomes reapable, so the host runs into its timeout. The
    // URB's reference stays in unanswered until it is discarded or the bus stops.
    if (fault != nullptr && fault->kind == fault_kind::no_answer) {
        g_object_unref(buffer);
        d.unanswered.push_back(urb_data);
        return complete(client, 0);
    }
    // The remaining kind of fault is a stall. The model is not called, so its state and flash stay
    // as they were.
    if (fault != nullptr)
        urb_status = -EPIPE;
    else
        urb_status = control_transfer(d, s, buffer->data + setup_size, actual);
    // The buffer goes back to the caller when the URB is reaped.
    g_object_unref(buffer);
    // The length counts the data stage without the eight setup bytes, and is 0 after a failure.
    urb->status = urb_status;
    urb->actual_length = urb_status == 0 ? static_cast<int>(actual) : 0;
    d.done.push_back(urb_data);
    complete(client, 0);
}

void reap_urb(device_state& d, UMockdevIoctlClient* client)
{
    // EAGAIN tells libusb that nothing is finished yet and ends its reaping loop. The waiting form
    // of the ioctl is answered the same way, since blocking here would hold the lock against the
    // other handlers.
    if (d.done.empty())
        return complete(client, EAGAIN);
    // Resolved before the queue is touched, so a bad pointer loses no URB.
    UMockdevIoctlData* target = argument(client, sizeof(void*));
    if (target == nullptr)
        return complete(client, EFAULT);
    // First in, first out. The caller gets back the address of its own URB, by which libusb finds
    // the transfer it belongs to; the queue's reference is dropped after that.
    UMockdevIoctlData* urb_data = d.done.front();
    d.done.pop_front();
    (void)umockdev_ioctl_data_set_ptr(target, 0, urb_data);
    g_object_unref(urb_data);
    g_object_unref(target);
    complete(client, 0);
}

// libusb cancels a URB that timed out; the kernel then hands it back.
void discard_urb(device_state& d, UMockdevIoctlClient* client)
{
    // The argument is the URB's address in the caller's memory, used as a key and not followed. It
    // is compared with the address each waiting URB was resolved from.
    const UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    gulong address = 0;
    std::memcpy(&address, arg->data, sizeof address);
    const auto it = std::find_if(d.unanswered.begin(), d.unanswered.end(),
                                 [&](const UMockdevIoctlData* u) { return u->client_addr == address; });
    // A URB that was already answered sits in done, not here. Discarding it gives EINVAL, and the
    // host still reaps it in the normal way.
    if (it == d.unanswered.end())
        return complete(client, EINVAL);
    UMockdevIoctlData* urb_data = *it;
    d.unanswered.erase(it);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    // -ENOENT in the URB marks it as cancelled; libusb waits to reap it before it reports the
    // timeout, so it has to go into done.
    urb->status = -ENOENT;
    urb->actual_length = 0;
    d.done.push_back(urb_data);
    complete(client, 0);
}

void get_driver(device_state& d, UMockdevIoctlClient* client)
{
    UMockdevIoctlData* data = argument(client, sizeof(usbdevfs_getdriver));
    if (data == nullptr)
        return complete(client, EFAULT);
    auto* request = reinterpret_cast<usbdevfs_getdriver*>(data->data);
    const bool bound = (d.driver_bound && request->interface == emulated_control_interface) ||
                       (d.streaming_bound && request->interface == emulated_control_interface + 1);
    if (bound)
        std::snprintf(request->driver, sizeof request->driver, "%s", kernel_audio_driver);
    g_object_unref(data);
    // ENODATA is the kernel's answer for an interface without a driver, which libusb reads as "no
    // kernel driver active" and not as a failure.
    complete(client, bound ? 0 : ENODATA);
}

// Detach and reattach of the kernel driver, as libusb asks for them.
void driver_ioctl(device_state& d, UMockdevIoctlClient* client)
{
    UMockdevIoctlData* data = argument(client, sizeof(usbdevfs_ioctl));
    if (data == nullptr)
        return complete(client, EFAULT);
    // Copied out so that the reference can be dropped here, ahead of the many returns below.
    const auto request = *reinterpret_cast<const usbdevfs_ioctl*>(data->data);
    g_object_unref(data);
    const bool control = request.ifno == emulated_control_interface && d.description.audio_control;
    const bool streaming = request.ifno == emulated_control_interface + 1 && d.description.audio_control;
    const std::string interface = std::to_string(request.ifno);
    if (request.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        events.push_back("disconnect " + interface);
        // An interface that is neither of the two also selects driver_bound, so the test on the
        // next line must come before anything is written through the reference.
        bool& bound = streaming ? d.streaming_bound : d.driver_bound;
        if (!(control || streaming) || !bound)
            return complete(client, ENODATA);
        bound = false;
        return complete(client, 0);
    }
    if (request.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        events.push_back("connect " + interface);
        // An interface that has its driver already is busy; binding it again would hide a reattach
        // done twice.
        if (streaming && d.streaming_bound)
            return complete(client, EBUSY);
        if (control && d.driver_bound)
            return complete(client, EBUSY);
        // The kernel binds no driver to an interface that usbfs still holds,
        // and the audio driver binds only to a control interface, claiming
        // the streaming one when it is free; the result counts the drivers
        // bound.
        const bool binds = control && !d.claimed;
        // A connect on the streaming interface alone binds nothing and gives 0. Connecting the
        // control interface brings both back, but only after its claim has been released, so the
        // order of release and connect matters to the code under test.
        if (binds) {
            d.driver_bound = true;
            d.streaming_bound = true;
        }
        return complete_with(client, binds ? 1 : 0);
    }
    events.push_back("unhandled driver ioctl " + std::to_string(request.ioctl_code));
    complete(client, ENOTTY);
}

void claim_or_release(device_state& d, UMockdevIoctlClient* client, bool claim)
{
    UMockdevIoctlData* data = argument(client, sizeof(unsigned int));
    if (data == nullptr)
        return complete(client, EFAULT);
    unsigned int number = 0;
    std::memcpy(&number, data->data, sizeof number);
    g_object_unref(data);
    events.push_back((claim ? "claim " : "release ") + std::to_string(number));
    const bool control = number == emulated_control_interface && d.description.audio_control;
    // claim_busy refuses claims on each device and interface, as if another program held them.
    // Otherwise the control interface can be claimed once its kernel driver is detached.
    if (claim && (claim_busy || (control && d.driver_bound)))
        return complete(client, EBUSY);
    if (control)
        d.claimed = claim;
    complete(client, 0);
}

// The entry point for the ioctls of a node; user is the device_state given to g_signal_connect.
// The lock is held for the whole request, so the helpers must not take it again, nor call the
// emulated_usb_ functions that do: the mutex is not recursive.
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    auto& d = *static_cast<device_state*>(user);
    const std::lock_guard guard(lock);
    const gulong request = umockdev_ioctl_client_get_request(client);
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* data = argument(client, sizeof(std::uint32_t));
        if (data == nullptr) {
            complete(client, EFAULT);
            return TRUE;
        }
        const std::uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        std::memcpy(data->data, &caps, sizeof caps);
        g_object_unref(data);
        complete(client, 0);
        return TRUE;
    }
    case USBDEVFS_SUBMITURB:
        submit_urb(d, client);
        return TRUE;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        reap_urb(d, client);
        return TRUE;
    case USBDEVFS_DISCARDURB:
        discard_urb(d, client);
        return TRUE;
    case USBDEVFS_GETDRIVER:
        get_driver(d, client);
        return TRUE;
    case USBDEVFS_IOCTL:
        driver_ioctl(d, client);
        return TRUE;
    case USBDEVFS_CLAIMINTERFACE:
        claim_or_release(d, client, true);
        return TRUE;
    case USBDEVFS_RELEASEINTERFACE:
        claim_or_release(d, client, false);
        return TRUE;
    default: {
        // FALSE tells umockdev that the request was not handled here. The log entry lets a test
        // notice that libusb asked for something the emulation lacks.
        std::array<char, 32> text {};
        std::snprintf(text.data(), text.size(), "unhandled 0x%lx", static_cast<unsigned long>(request));
        events.emplace_back(text.data());
        return FALSE;
    }
    }
}

// Sysfs values end in a newline: 7 becomes "7\n".
std::string attribute(unsigned value)
{
    return std::to_string(value) + "\n";
}

// The sysfs entry, the usbfs node and its ioctl handler of one device.
[[nodiscard]] bool add_device(const emulated_device& description)
{
    // The name must start with the bus number and a dash: "1-2.4" gives bus 1. A name that does
    // not begin with a number makes stoul throw.
    const std::string name = description.sysfs_name;
    const std::string bus = name.substr(0, name.find('-'));
    const unsigned bus_number = static_cast<unsigned>(std::stoul(bus));
    std::array<char, 32> node {};
    std::snprintf(node.data(), node.size(), "/dev/bus/usb/%03u/%03u", bus_number, static_cast<unsigned>(description.address));
    // The kernel gives each bus 128 minor numbers and counts both from 1: bus 2, address 3 is (2 -
    // 1) * 128 + 3 - 1 = 130.
    std::array<char, 16> major_minor {};
    std::snprintf(major_minor.data(), major_minor.size(), "%d:%u", usb_device_major,
                  (bus_number - 1) * 128 + description.address - 1u);

    // A port below a hub hangs from the hub's sysfs entry.
    const char* parent = nullptr;
    // The last dot splits off the port: "1-2.4.1" hangs from "1-2.4". Without a dot the device
    // sits directly on the bus and gets no parent.
    const auto dot = name.rfind('.');
    if (dot != std::string::npos) {
        const std::string parent_name = name.substr(0, dot);
        // Only devices added before are found, so a hub must stand ahead of its children in the
        // list passed to emulated_usb_start.
        for (const auto& d : devices) {
            if (parent_name == d.description.sysfs_name)
                parent = d.syspath.c_str();
        }
    }
    const std::string busnum = attribute(bus_number);
    const std::string devnum = attribute(description.address);
    const std::string bus_text = std::to_string(bus_number);
    const std::string dev_text = std::to_string(description.address);
    // Names and values alternate and a null ends the list. The values are C strings, which is why
    // the descriptors, with their zero bytes, are set separately below.
    const gchar* attributes[] = {"busnum", busnum.c_str(), "devnum", devnum.c_str(), "speed", "480\n",
                                 "bConfigurationValue", "1\n", "dev", major_minor.data(), nullptr};
    const gchar* properties[] = {"DEVNAME", node.data(), "DEVTYPE", "usb_device", "BUSNUM", bus_text.c_str(),
                                 "DEVNUM", dev_text.c_str(), nullptr};
    gchar* syspath = umockdev_testbed_add_devicev(testbed, "usb", description.sysfs_name, parent,
                                                  const_cast<gchar**>(attributes), const_cast<gchar**>(properties));
    if (syspath == nullptr) {
        std::fprintf(stderr, "emulated usb: cannot add %s\n", description.sysfs_name);
        return false;
    }
    std::vector<std::uint8_t> descriptors = descriptors_of(description);
    umockdev_testbed_set_attribute_binary(testbed, syspath, "descriptors", descriptors.data(),
                                          static_cast<gint>(descriptors.size()));

    // The test bed makes no node file for a device added this way.
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    const std::string node_file = std::string(root) + node.data();
    g_free(root);
    const std::string node_dir = node_file.substr(0, node_file.rfind('/'));
    if (g_mkdir_with_parents(node_dir.c_str(), 0755) != 0 || !g_file_set_contents(node_file.c_str(), "", 0, nullptr)) {
        std::fprintf(stderr, "emulated usb: cannot make %s\n", node_file.c_str());
        g_free(syspath);
        return false;
    }

    // Added before the handler is connected, because the handler needs the final address. If
    // attaching fails, the entry stays in the list and emulated_usb_stop cleans it up.
    device_state& d = devices.emplace_back();
    d.description = description;
    d.syspath = syspath;
    d.devnode = node.data();
    d.node_file = node_file;
    // A device without a control interface has nothing for the audio driver to bind to, so the
    // wish in the description is ignored there.
    d.driver_bound = description.audio_control && description.driver_bound;
    d.streaming_bound = d.driver_bound;
    g_free(syspath);
    d.handler = umockdev_ioctl_base_new();
    g_signal_connect(d.handler, "handle-ioctl", G_CALLBACK(on_ioctl), &d);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, d.devnode.c_str(), d.handler, &error)) {
        std::fprintf(stderr, "emulated usb: cannot attach to %s: %s\n", d.devnode.c_str(), error->message);
        g_error_free(error);
        return false;
    }
    return true;
}

// Drops the queue's references to URBs that were never reaped. Call it with the lock held.
void release_urbs(std::deque<UMockdevIoctlData*>& urbs)
{
    for (UMockdevIoctlData* u : urbs)
        g_object_unref(u);
    urbs.clear();
}

} // namespace

// Starts from a fresh state even when a bus is still up. On false the test bed may be partly
// built; emulated_usb_stop, or the next start, releases it.
bool emulated_usb_start(std::span<const emulated_device> descriptions)
{
    emulated_usb_stop();
    device_model_reset(model_default_flash_size);
    const auto* product = reinterpret_cast<const std::uint8_t*>(emulated_product);
    device_model_set_product(std::span(product, sizeof emulated_product));
    // Starts as zeros, so a time stamp shorter than the field is padded; it must not be longer
    // than model_time_stamp_size.
    std::array<std::uint8_t, model_time_stamp_size> time_stamp {};
    std::memcpy(time_stamp.data(), emulated_time_stamp, sizeof emulated_time_stamp);
    device_model_set_time_stamp(time_stamp);

    testbed = umockdev_testbed_new();
    // Answers only once the test bed has set its folder.
    if (!umockdev_in_mock_environment()) {
        std::fprintf(stderr, "emulated usb: not under the umockdev preload; run with umockdev-wrapper\n");
        return false;
    }
    for (const auto& description : descriptions) {
        if (!add_device(description))
            return false;
    }
    return true;
}

void emulated_usb_stop()
{
    if (testbed == nullptr)
        return;
    // Detaching comes first and without the lock, since the handler takes that same lock and uses
    // the device's address. The URBs are released next, and the devices go last.
    for (auto& d : devices) {
        (void)umockdev_testbed_detach_ioctl(testbed, d.devnode.c_str(), nullptr);
        g_object_unref(d.handler);
        const std::lock_guard guard(lock);
        release_urbs(d.done);
        release_urbs(d.unanswered);
    }
    g_object_unref(testbed);
    testbed = nullptr;
    const std::lock_guard guard(lock);
    devices.clear();
    faults.clear();
    class_requests.clear();
    setups.clear();
    events.clear();
    claim_busy = false;
}

// Needs a started bus, and returns false as soon as one permission cannot be set.
bool emulated_usb_restrict_nodes()
{
    // Without a rule the kernel's nodes are writable by root and its group
    // only; a user who is neither may not open them for writing.
    const bool root = geteuid() == 0;
    for (const auto& d : devices) {
        // Run as root, the nodes get the kernel's usual mode and the test can switch to another
        // user. Run as a normal user, who owns the files, write permission has to go for the owner
        // too, hence 0444.
        if (chmod(d.node_file.c_str(), root ? 0664 : 0444) != 0)
            return false;
    }
    if (!root)
        return true;
    // The other user makes its uevent socket in the root folder and talks to
    // the ioctl handlers through their sockets.
    gchar* root_dir = umockdev_testbed_get_root_dir(testbed);
    const std::string root_path = root_dir;
    g_free(root_dir);
    // The sticky bit lets the other user create files in the folder without being able to remove
    // those of others.
    if (chmod(root_path.c_str(), 01777) != 0)
        return false;
    for (const auto& d : devices) {
        // Connecting to a socket file needs write permission on it. The path is the root folder,
        // "/ioctl" and then the node, such as "/ioctl/dev/bus/usb/001/002".
        if (chmod((root_path + "/ioctl" + d.devnode).c_str(), 0777) != 0)
            return false;
    }
    return true;
}

void emulated_usb_add_fault(const request_fault& fault)
{
    const std::lock_guard guard(lock);
    faults.push_back(fault);
}

void emulated_usb_set_claim_busy(bool busy)
{
    const std::lock_guard guard(lock);
    claim_busy = busy;
}

// Returns a copy made under the lock, as the handler thread may append while the test reads; the
// same holds for the events.
std::vector<setup_packet> emulated_usb_setups()
{
    const std::lock_guard guard(lock);
    return setups;
}

std::vector<std::string> emulated_usb_events()
{
    const std::lock_guard guard(lock);
    return events;
}

// i counts the devices in the order given to emulated_usb_start. An index past the end gives
// false, the same as an unbound driver.
bool emulated_usb_driver_bound(std::size_t i)
{
    const std::lock_guard guard(lock);
    return i < devices.size() && devices[i].driver_bound;
}

bool emulated_usb_streaming_bound(std::size_t i)
{
    const std::lock_guard guard(lock);
    return i < devices.size() && devices[i].streaming_bound;
}

// Sets up states that the ioctls do not reach alone, such as a streaming interface whose driver
// differs from the control interface's state. An index past the end is ignored.
void emulated_usb_set_streaming_bound(std::size_t i, bool bound)
{
    const std::lock_guard guard(lock);
    if (i < devices.size())
        devices[i].streaming_bound = bound;
}

// Makes the two places that the sound card search reads: the card's folder under the control
// interface in sysfs, and the status of playback device 0, substream 0 in procfs. status is
// written as it stands, such as "closed"; a second call for the same card replaces it.
bool emulated_usb_set_card(std::size_t i, unsigned card, const char* status)
{
    const std::lock_guard guard(lock);
    if (testbed == nullptr || i >= devices.size())
        return false;
    gchar* root_dir = umockdev_testbed_get_root_dir(testbed);
    const std::string root = root_dir;
    g_free(root_dir);
    const std::string name = devices[i].description.sysfs_name;
    const std::string sound = root + "/sys/bus/usb/devices/" + name + ":1." +
                              std::to_string(emulated_control_interface) + "/sound/card" + std::to_string(card);
    const std::string sub = root + "/proc/asound/card" + std::to_string(card) + "/pcm0p/sub0";
    return g_mkdir_with_parents(sound.c_str(), 0755) == 0 && g_mkdir_with_parents(sub.c_str(), 0755) == 0 &&
           g_file_set_contents((sub + "/status").c_str(), status, -1, nullptr);
}

// Copies the flash of the shared model; a device with its own model is read through
// emulated_usb_flash_of.
std::vector<std::uint8_t> emulated_usb_flash()
{
    const std::lock_guard guard(lock);
    const auto flash = device_model_flash();
    return {flash.begin(), flash.end()};
}

// Keeps a pointer and takes no ownership: the model must live until emulated_usb_stop or until
// another one replaces it. Requests that arrive after this call go to the new model.
bool emulated_usb_use_model(std::size_t i, model_device& model)
{
    const std::lock_guard guard(lock);
    if (i >= devices.size())
        return false;
    devices[i].model = &model;
    return true;
}

std::vector<setup_packet> emulated_usb_setups_of(std::size_t i)
{
    const std::lock_guard guard(lock);
    return i < devices.size() ? devices[i].setups : std::vector<setup_packet> {};
}

// Follows the same choice of model as control_transfer. Devices without their own model share one
// flash, so a write to one of them shows up in the others. An index past the end gives an empty
// result.
std::vector<std::uint8_t> emulated_usb_flash_of(std::size_t i)
{
    const std::lock_guard guard(lock);
    if (i >= devices.size())
        return {};
    const auto flash = devices[i].model != nullptr ? device_model_flash(*devices[i].model) : device_model_flash();
    return {flash.begin(), flash.end()};
}
