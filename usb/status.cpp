/*
 * Turns libusb's error codes into the library's own statuses and gives the fixed message for a
 * status. The two halves meet in the status value: a caller first maps what libusb returned, then
 * looks the status up in a constant table. The table also holds statuses that no libusb error maps
 * to, such as a missing device list or a sound card in use. Nothing here changes at run time, so
 * both functions may be called from different threads.
 */
#include "status.h"

#include <libusb.h>

#include <array>

#include "usb_driver.h"

#ifndef UACFLASH_UDEV_RULE
#error "UACFLASH_UDEV_RULE names the installed udev rule"
#endif
#ifndef UACFLASH_UDEV_RULE_HINT
// Unlike the rule's name, the hint may be left undefined by the build. A build that sets it must
// give a string literal: the compiler joins it to the neighbouring u"..." pieces of the access
// text, and a plain literal takes on their prefix.
#define UACFLASH_UDEV_RULE_HINT ""
#endif

namespace {

// One row of the table. The text is a string literal, so a pointer to it stays valid for the whole
// run and must not be freed.
struct status_text {
    driver_status status;
    const wide_char* text;
};

// Each text says what happened and what to do about it.
constexpr std::array status_texts = {
    status_text {driver_ok, u"Success."},
    status_text {usb_status_no_device_list,
                 u"No device list. Write the USB ID of your device as VID:PID in hexadecimal (as lsusb shows "
                 u"it), one per line, to ~/.config/uacflash/devices ($XDG_CONFIG_HOME/uacflash/devices when "
                 u"that is set) or to /etc/uacflash/devices."},
    status_text {usb_status_invalid_handle,
                 u"Invalid device handle: the device was never opened or is already closed."},
    status_text {usb_status_invalid_argument,
                 u"Invalid argument: a needed pointer is null or a data length is above 65535 bytes."},
    status_text {usb_status_no_such_device,
                 u"No listed USB audio device at this index. Check that the device is plugged in, that its "
                 u"VID:PID (lsusb) is in the device list, and that it has a USB audio control interface."},
    status_text {usb_status_too_many_open, u"Too many devices open at once: close one first."},
    status_text {usb_status_not_supported, u"Not supported by the libusb driver library."},
    status_text {usb_status_card_in_use,
                 u"The device's sound card is in use: taking it would cut the sound. Nothing was sent to the "
                 u"device. Stop playback and recording to the device, then try again."},
    status_text {usb_status_io, u"USB input/output error. Check the cable and the hub, replug the device and "
                                u"run again."},
    status_text {usb_status_invalid_param, u"libusb rejected a parameter of the request."},
    status_text {usb_status_access,
                 u"Access to the USB device was denied: no udev rule gives you this device. The rule "
                 UACFLASH_UDEV_RULE UACFLASH_UDEV_RULE_HINT u" gives the user at the seat each device listed "
                 u"in /etc/uacflash/devices: add your device's VID:PID (as lsusb shows it) to that file as "
                 u"root, then replug the device."},
    status_text {usb_status_no_device,
                 u"The USB device is gone: it was unplugged or has reset itself. Replug it and run again."},
    status_text {usb_status_not_found,
                 u"The device's audio control interface was not found. Replug the device and run again."},
    status_text {usb_status_busy,
                 u"Another program is using the device: its audio control interface is in use by another "
                 u"program (an update already running on it, or a player or mixer that claimed it). Let an "
                 u"update finish, close the other programs that use the device, and run again."},
    status_text {usb_status_timeout,
                 u"The device did not answer in time. Replug it and run again; if this recurs, power the "
                 u"device off and on."},
    status_text {usb_status_overflow, u"The device sent more data than was asked for."},
    status_text {usb_status_pipe,
                 u"The device refused the request (stall): it does not support this command in its current "
                 u"state."},
    status_text {usb_status_interrupted, u"A USB request was interrupted. Run again."},
    status_text {usb_status_no_memory, u"Out of memory."},
    status_text {usb_status_usb_not_supported,
                 u"libusb cannot do this on this system. Check that /dev/bus/usb exists."},
    status_text {usb_status_usb_other, u"Unexpected USB error. Replug the device and run again."},
};

} // namespace

// Expects 0 or a negative code. Some libusb calls return a positive byte count on success; such a
// count would fall through to the default and read as an error, so a caller must sort it out
// first.
driver_status usb_status_from_libusb(int error)
{
    switch (error) {
    case LIBUSB_SUCCESS:
        return driver_ok;
    case LIBUSB_ERROR_IO:
        return usb_status_io;
    // Some pairs of statuses sound alike but stay apart: this one means that libusb refused a
    // parameter, while usb_status_invalid_argument has a text about null pointers and data
    // lengths. In the same way, usb_status_no_device below is a device that went away, not an
    // index with no device behind it.
    case LIBUSB_ERROR_INVALID_PARAM:
        return usb_status_invalid_param;
    case LIBUSB_ERROR_ACCESS:
        return usb_status_access;
    case LIBUSB_ERROR_NO_DEVICE:
        return usb_status_no_device;
    case LIBUSB_ERROR_NOT_FOUND:
        return usb_status_not_found;
    case LIBUSB_ERROR_BUSY:
        return usb_status_busy;
    case LIBUSB_ERROR_TIMEOUT:
        return usb_status_timeout;
    case LIBUSB_ERROR_OVERFLOW:
        return usb_status_overflow;
    case LIBUSB_ERROR_PIPE:
        return usb_status_pipe;
    case LIBUSB_ERROR_INTERRUPTED:
        return usb_status_interrupted;
    case LIBUSB_ERROR_NO_MEM:
        return usb_status_no_memory;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return usb_status_usb_not_supported;
    // Takes LIBUSB_ERROR_OTHER and codes with no case of their own, so an unknown error still
    // becomes a failure with a text and cannot pass for success.
    default:
        return usb_status_usb_other;
    }
}

// A linear search that returns the first match. A new status needs a row in the table, or its
// lookup ends in null.
const wide_char* usb_status_fixed_text(driver_status status)
{
    for (const auto& entry : status_texts) {
        if (entry.status == status)
            return entry.text;
    }
    // Callers must test for null before they print: a status without a row is an expected case,
    // not an error.
    return nullptr;
}
