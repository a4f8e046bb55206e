/*
 * Copyright 2026 the uacflash developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#pragma once

#include <fwupdplugin.h>

G_DECLARE_FINAL_TYPE(FuUacflashPlugin, fu_uacflash_plugin, FU, UACFLASH_PLUGIN, FuPlugin)
