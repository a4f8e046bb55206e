// The library's status codes: from libusb's errors, and the texts a person
// reads when the updater reports one.
#pragma once

#include "device/driver_abi.h"

// A libusb error code (negative) as the library's status; 0 stays 0.
[[nodiscard]] driver_status usb_status_from_libusb(int error);

// The fixed text of a status; null for the statuses whose text is made per
// call (the device-list ones) and for codes the library never returns.
[[nodiscard]] const wide_char* usb_status_fixed_text(driver_status status);
