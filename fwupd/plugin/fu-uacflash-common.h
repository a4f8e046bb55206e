/*
 * Copyright 2026 the uacflash developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#pragma once

#include <fwupdplugin.h>

/* every command is a class request to this entity */
#define FU_UACFLASH_ENTITY_ID 0xFF

/* finalize is sent with this selector and channel */
#define FU_UACFLASH_FINALIZE_VALUE 0xFFFF

#define FU_UACFLASH_PRODUCT_STRING_SIZE 255 /* bytes */
#define FU_UACFLASH_PRODUCT_KEY_MAX	64  /* bytes of the product string searched for */
#define FU_UACFLASH_TIME_STAMP_SIZE	32  /* bytes */

#define FU_UACFLASH_CHUNK_SIZE	     64	     /* bytes per data request */
#define FU_UACFLASH_PAGE_SIZE	     0x1000  /* bytes committed at once */
#define FU_UACFLASH_ERASE_BLOCK_SIZE 0x10000 /* bytes erased at once */
#define FU_UACFLASH_FLASH_BASE	     0x10000 /* address of the region's first byte */
#define FU_UACFLASH_ERASE_EXTRA	     2	     /* blocks erased past the region */

/* images are searched in blocks of this size; a short last block is not */
#define FU_UACFLASH_SEARCH_BLOCK_SIZE 0x1000 /* bytes */

/* the SDK header marker that brackets an image's code region */
#define FU_UACFLASH_MARKER_SIZE 48 /* bytes */

void
fu_uacflash_build_marker(guint8 *marker);

gboolean
fu_uacflash_find_block_wise(const guint8 *buf,
			    gsize bufsz,
			    gsize start,
			    const guint8 *needle,
			    gsize needlesz,
			    gint64 *offset);
gsize
fu_uacflash_product_key_size(const guint8 *product_string, gsize product_stringsz);
gboolean
fu_uacflash_check_product_key(GBytes *blob, const guint8 *key, gsize keysz, GError **error);
gboolean
fu_uacflash_check_not_running(GBytes *blob, const guint8 *time_stamp, GError **error);
gboolean
fu_uacflash_time_stamp_to_version_raw(const guint8 *time_stamp,
				      gsize time_stampsz,
				      guint64 *version_raw,
				      GError **error);
