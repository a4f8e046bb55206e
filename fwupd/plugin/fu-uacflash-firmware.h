/*
 * Copyright 2026 the uacflash developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#pragma once

#include <fwupdplugin.h>

#define FU_TYPE_UACFLASH_FIRMWARE (fu_uacflash_firmware_get_type())
G_DECLARE_FINAL_TYPE(FuUacflashFirmware, fu_uacflash_firmware, FU, UACFLASH_FIRMWARE, FuFirmware)

FuFirmware *
fu_uacflash_firmware_new(void);
guint32
fu_uacflash_firmware_get_code_end_offset(FuUacflashFirmware *self);
/* Returns a borrowed pointer: the firmware holds the reference and drops it at the next successful
   parse or at finalize. NULL before any parse. */
GBytes *
fu_uacflash_firmware_get_image(FuUacflashFirmware *self);
