/*
 * Copyright 2026 the uacflash developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#include "config.h"

#include "fu-uacflash-device.h"
#include "fu-uacflash-firmware.h"
#include "fu-uacflash-plugin.h"

/* Registers the USB device type and the firmware parser with fwupd while the plugin object is
   being constructed; the plugin keeps no state of its own. */
struct _FuUacflashPlugin {
	FuPlugin parent_instance;
};

G_DEFINE_TYPE(FuUacflashPlugin, fu_uacflash_plugin, FU_TYPE_PLUGIN)

static void
fu_uacflash_plugin_init(FuUacflashPlugin *self)
{
}

static void
fu_uacflash_plugin_constructed(GObject *obj)
{
	FuPlugin *plugin = FU_PLUGIN(obj);
	fu_plugin_add_udev_subsystem(plugin, "usb");
	fu_plugin_add_device_gtype(plugin, FU_TYPE_UACFLASH_DEVICE);
	/* With a NULL id fwupd derives the parser's name from the GType name. */
	fu_plugin_add_firmware_gtype(plugin, NULL, FU_TYPE_UACFLASH_FIRMWARE);
}

static void
fu_uacflash_plugin_class_init(FuUacflashPluginClass *klass)
{
	FuPluginClass *plugin_class = FU_PLUGIN_CLASS(klass);
	plugin_class->constructed = fu_uacflash_plugin_constructed;
}
