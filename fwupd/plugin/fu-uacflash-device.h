/*
 * Copyright 2026 the uacflash developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#pragma once

#include <fwupdplugin.h>

#define FU_TYPE_UACFLASH_DEVICE (fu_uacflash_device_get_type())
G_DECLARE_FINAL_TYPE(FuUacflashDevice, fu_uacflash_device, FU, UACFLASH_DEVICE, FuUsbDevice)
