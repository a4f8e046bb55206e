/*
 * Copyright 2026 the uacflash developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#include "config.h"

#include "fu-uacflash-common.h"
#include "fu-uacflash-firmware.h"

/* the payload is the code region and the bytes after it that fill its last page
 * (as far as the file goes), at the firmware's address: the region's offset */
struct _FuUacflashFirmware {
	FuFirmware parent_instance;
	guint32 code_end_offset;
	GBytes *image; /* the whole file, which the checks against the device search */
};

G_DEFINE_TYPE(FuUacflashFirmware, fu_uacflash_firmware, FU_TYPE_FIRMWARE)

/* the region starts this far before a marker */
#define FU_UACFLASH_FIRMWARE_MARKER_LEAD 16
/* the second search starts this far past the region's start: inside the first marker */
#define FU_UACFLASH_FIRMWARE_SECOND_SEARCH_SKIP 48
/* the region ends this far past the second marker's offset - 16 */
#define FU_UACFLASH_FIRMWARE_CODE_END_TAIL 0x3FFF

static void
fu_uacflash_firmware_export(FuFirmware *firmware, FuFirmwareExportFlags flags, XbBuilderNode *bn)
{
	FuUacflashFirmware *self = FU_UACFLASH_FIRMWARE(firmware);
	fu_xmlb_builder_insert_kx(bn, "code_end_offset", self->code_end_offset);
}

static gboolean
fu_uacflash_firmware_build(FuFirmware *firmware, XbNode *n, GError **error)
{
	FuUacflashFirmware *self = FU_UACFLASH_FIRMWARE(firmware);
	const gchar *tmp;

	tmp = xb_node_query_text(n, "code_end_offset", NULL);
	if (tmp != NULL) {
		guint64 value = 0;
		if (!fu_strtoull(tmp, &value, 0x0, G_MAXINT32, FU_INTEGER_BASE_AUTO, error))
			return FALSE;
		self->code_end_offset = (guint32)value;
	}
	return TRUE;
}

/* the region at its offset, with nothing before it */
static GByteArray *
fu_uacflash_firmware_write(FuFirmware *firmware, GError **error)
{
	g_autoptr(GByteArray) buf = g_byte_array_new();
	g_autoptr(GBytes) blob = NULL;

	blob = fu_firmware_get_bytes_with_patches(firmware, error);
	if (blob == NULL)
		return NULL;
	fu_byte_array_set_size(buf, fu_firmware_get_addr(firmware), 0x00);
	fu_byte_array_append_bytes(buf, blob);
	return g_steal_pointer(&buf);
}

static gboolean
fu_uacflash_firmware_parse(FuFirmware *firmware,
			   GInputStream *stream,
			   FuFirmwareParseFlags flags,
			   GError **error)
{
	FuUacflashFirmware *self = FU_UACFLASH_FIRMWARE(firmware);
	const guint8 *buf;
	gsize bufsz = 0;
	gsize streamsz = 0;
	gint64 first = -1;
	gint64 second = -1;
	gint64 code_offset;
	gint64 code_end_offset;
	gsize paddedsz;
	guint8 marker[FU_UACFLASH_MARKER_SIZE] = {0};
	g_autoptr(GBytes) blob = NULL;
	g_autoptr(GInputStream) payload = NULL;

	/* refused by its size before it is read: see fu_uacflash_firmware_init() */
	if (!fu_input_stream_size(stream, &streamsz, error))
		return FALSE;
	blob = fu_input_stream_read_bytes(stream, 0x0, streamsz, NULL, error);
	if (blob == NULL)
		return FALSE;
	buf = g_bytes_get_data(blob, &bufsz);

	/* the region starts before the first marker */
	fu_uacflash_build_marker(marker);
	if (!fu_uacflash_find_block_wise(buf, bufsz, 0, marker, sizeof(marker), &first) ||
	    first - FU_UACFLASH_FIRMWARE_MARKER_LEAD <= 0) {
		g_set_error_literal(error,
				    FWUPD_ERROR,
				    FWUPD_ERROR_INVALID_FILE,
				    "no code region: the first header marker was not found");
		return FALSE;
	}
	code_offset = first - FU_UACFLASH_FIRMWARE_MARKER_LEAD;

	/* and ends after the second */
	if (!fu_uacflash_find_block_wise(buf,
					 bufsz,
					 code_offset + FU_UACFLASH_FIRMWARE_SECOND_SEARCH_SKIP,
					 marker,
					 sizeof(marker),
					 &second) ||
	    second - FU_UACFLASH_FIRMWARE_MARKER_LEAD <= 0 ||
	    second - FU_UACFLASH_FIRMWARE_MARKER_LEAD + FU_UACFLASH_FIRMWARE_CODE_END_TAIL >
		G_MAXINT32) {
		g_set_error(error,
			    FWUPD_ERROR,
			    FWUPD_ERROR_NOT_FOUND,
			    "no code region end: the second header marker was not found "
			    "after 0x%x",
			    (guint)first);
		return FALSE;
	}
	code_end_offset =
	    second - FU_UACFLASH_FIRMWARE_MARKER_LEAD + FU_UACFLASH_FIRMWARE_CODE_END_TAIL;

	/* a cut-short image could never be programmed whole */
	if ((gint64)bufsz < code_end_offset) {
		g_set_error(error,
			    FWUPD_ERROR,
			    FWUPD_ERROR_INVALID_DATA,
			    "the image file ends at 0x%x, inside its code region 0x%x to 0x%x",
			    (guint)bufsz,
			    (guint)code_offset,
			    (guint)code_end_offset);
		return FALSE;
	}

	/* the payload, as programming sends it */
	paddedsz = MIN(fu_common_align_up(code_end_offset - code_offset, FU_FIRMWARE_ALIGNMENT_4K),
		       bufsz - (gsize)code_offset);
	payload = fu_partial_input_stream_new(stream, (gsize)code_offset, paddedsz, error);
	if (payload == NULL)
		return FALSE;
	if (!fu_firmware_set_stream(firmware, payload, error))
		return FALSE;
	fu_firmware_set_addr(firmware, (guint64)code_offset);
	self->code_end_offset = (guint32)code_end_offset;
	if (self->image != NULL)
		g_bytes_unref(self->image);
	self->image = g_steal_pointer(&blob);
	return TRUE;
}

/* the whole file as parsed, for the checks that search it: product and running firmware */
GBytes *
fu_uacflash_firmware_get_image(FuUacflashFirmware *self)
{
	g_return_val_if_fail(FU_IS_UACFLASH_FIRMWARE(self), NULL);
	return self->image;
}

guint32
fu_uacflash_firmware_get_code_end_offset(FuUacflashFirmware *self)
{
	g_return_val_if_fail(FU_IS_UACFLASH_FIRMWARE(self), 0);
	return self->code_end_offset;
}

static void
fu_uacflash_firmware_init(FuUacflashFirmware *self)
{
	/* offsets are signed 32 bit in the images' own tools */
	fu_firmware_set_size_max(FU_FIRMWARE(self), G_MAXINT32);
}

static void
fu_uacflash_firmware_finalize(GObject *object)
{
	FuUacflashFirmware *self = FU_UACFLASH_FIRMWARE(object);
	if (self->image != NULL)
		g_bytes_unref(self->image);
	G_OBJECT_CLASS(fu_uacflash_firmware_parent_class)->finalize(object);
}

static void
fu_uacflash_firmware_class_init(FuUacflashFirmwareClass *klass)
{
	GObjectClass *object_class = G_OBJECT_CLASS(klass);
	FuFirmwareClass *firmware_class = FU_FIRMWARE_CLASS(klass);
	object_class->finalize = fu_uacflash_firmware_finalize;
	firmware_class->parse = fu_uacflash_firmware_parse;
	firmware_class->export = fu_uacflash_firmware_export;
	firmware_class->build = fu_uacflash_firmware_build;
	firmware_class->write = fu_uacflash_firmware_write;
}

FuFirmware *
fu_uacflash_firmware_new(void)
{
	return FU_FIRMWARE(g_object_new(FU_TYPE_UACFLASH_FIRMWARE, NULL));
}
