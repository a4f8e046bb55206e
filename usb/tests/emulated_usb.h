// USB devices emulated with umockdev: sysfs entries that libusb enumerates and
// usbfs nodes whose ioctls are answered here, in the test process, for this
// process and for the programs it starts. Class requests to the AudioControl
// interface go to the simulator's device model.
//
// Needs the umockdev preload (run under umockdev-wrapper).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "device_model.h"

// Interface 0 of every device is vendor-specific. An audio device has its
// AudioControl interface as number 1 and an AudioStreaming interface as 2;
// any other has only the AudioStreaming one, as number 1.
inline constexpr std::uint8_t emulated_control_interface = 1;

struct emulated_device {
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    // As the kernel names it: bus, then the port path ("1-3", "1-1.2"). A
    // device below a hub needs the hub listed before it.
    const char* sysfs_name;
    std::uint8_t address;
    bool audio_control;
    // The kernel's audio driver holds the AudioControl interface.
    bool driver_bound;
    // Null for none.
    const char* serial;
    bool hub;
};

enum class fault_kind {
    stall,     // the device answers with a stall
    no_answer, // the device never answers; libusb gives up at its time-out
    gone,      // the device has been unplugged
};

// The nth class request (from 1) with this request code and control selector.
struct request_fault {
    std::uint8_t request;
    std::uint8_t selector;
    unsigned nth;
    fault_kind kind;
};

struct setup_packet {
    std::uint8_t request_type;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::uint16_t length;
    bool operator==(const setup_packet&) const = default;
};

// The product and time stamp the model answers until a test sets others.
inline constexpr char emulated_product[] = "USB Audio Demo";
inline constexpr char emulated_time_stamp[] = "Dec 18 2026 10:00:00";

// A fresh test bed with these devices, and the device model back at power-on
// with the identity above. False (with a message on stderr) when the test
// bed cannot be made.
[[nodiscard]] bool emulated_usb_start(std::span<const emulated_device> devices);
void emulated_usb_stop();

void emulated_usb_add_fault(const request_fault& fault);
// Claiming any interface fails as if another program held it.
void emulated_usb_set_claim_busy(bool busy);

// Makes the device nodes refuse a run by another user, as they do without a
// udev rule: as root, the nodes get the kernel's modes and the test bed is
// opened to everyone (the run then drops to another user); otherwise the
// nodes become read-only. False on failure.
[[nodiscard]] bool emulated_usb_restrict_nodes();

// Every control setup packet so far, of all devices, in order.
[[nodiscard]] std::vector<setup_packet> emulated_usb_setups();
// Interface events so far, in order: "claim 1", "release 1", "disconnect 1"
// (kernel driver detached), "connect 1" (reattached), and "unhandled ..."
// for ioctls the emulation does not know.
[[nodiscard]] std::vector<std::string> emulated_usb_events();
// Whether the kernel driver holds the AudioControl interface of device i.
[[nodiscard]] bool emulated_usb_driver_bound(std::size_t i);
// Whether it holds the AudioStreaming interface (claimed by its probe of the
// control one).
[[nodiscard]] bool emulated_usb_streaming_bound(std::size_t i);
void emulated_usb_set_streaming_bound(std::size_t i, bool bound);
// Gives device i the sound card `card` in sysfs and procfs, whose one
// playback substream reads `status` ("closed\n", or a state and owner_pid).
[[nodiscard]] bool emulated_usb_set_card(std::size_t i, unsigned card, const char* status);

// The model's flash, copied under the lock the ioctl thread takes.
[[nodiscard]] std::vector<std::uint8_t> emulated_usb_flash();

// A device model of one device's own. The shared model holds one device's
// state, so devices updated at the same time each need one of these.
// Device i's class requests go to this model until the test bed stops.
// False when there is no device i.
[[nodiscard]] bool emulated_usb_use_model(std::size_t i, model_device& model);
// Device i's setup packets so far, in order.
[[nodiscard]] std::vector<setup_packet> emulated_usb_setups_of(std::size_t i);
// Device i's flash: of its own model, or of the shared one.
[[nodiscard]] std::vector<std::uint8_t> emulated_usb_flash_of(std::size_t i);
