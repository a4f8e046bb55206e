/*
 * Copyright 2026 the uacflash developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#include "config.h"

#include "fu-uacflash-common.h"

/*
 * The images in the field were made for these exact search rules: the file is
 * read in whole blocks counted from @start, a shorter last block is never
 * searched, each window carries the last @needlesz bytes of the block before
 * it (cleared for the first block), and a first match at the window's very
 * start counts as none for that window.
 */
gboolean
fu_uacflash_find_block_wise(const guint8 *buf,
			    gsize bufsz,
			    gsize start,
			    const guint8 *needle,
			    gsize needlesz,
			    gint64 *offset)
{
	gsize windowsz = needlesz + FU_UACFLASH_SEARCH_BLOCK_SIZE;
	g_autofree guint8 *window = g_malloc0(windowsz);

	if (needlesz == 0)
		return FALSE;
	for (gsize base = start; base < bufsz && bufsz - base >= FU_UACFLASH_SEARCH_BLOCK_SIZE;
	     base += FU_UACFLASH_SEARCH_BLOCK_SIZE) {
		if (!fu_memcpy_safe(window,
				    windowsz,
				    needlesz,
				    buf,
				    bufsz,
				    base,
				    FU_UACFLASH_SEARCH_BLOCK_SIZE,
				    NULL))
			return FALSE;
		for (gsize i = 0; i + needlesz <= windowsz; i++) {
			if (memcmp(window + i, needle, needlesz) != 0)
				continue;
			if (i == 0)
				break;
			if (offset != NULL)
				*offset = (gint64)base + (gint64)i - (gint64)needlesz;
			return TRUE;
		}
		memmove(window, window + FU_UACFLASH_SEARCH_BLOCK_SIZE, needlesz);
	}
	return FALSE;
}

/* only the product string up to its NUL, and at most this much, is the key */
gsize
fu_uacflash_product_key_size(const guint8 *product_string, gsize product_stringsz)
{
	gsize limit = MIN(product_stringsz, FU_UACFLASH_PRODUCT_KEY_MAX);
	for (gsize i = 0; i < limit; i++) {
		if (product_string[i] == '\0')
			return i;
	}
	return limit;
}

gboolean
fu_uacflash_check_product_key(GBytes *blob, const guint8 *key, gsize keysz, GError **error)
{
	gsize bufsz = 0;
	const guint8 *buf = g_bytes_get_data(blob, &bufsz);
	gint64 offset = -1;

	/* a key that only matches across the cleared front is not in the file */
	if (!fu_uacflash_find_block_wise(buf, bufsz, 0, key, keysz, &offset) || offset < 0) {
		g_autofree gchar *str = fu_strsafe((const gchar *)key, keysz);
		g_set_error(error,
			    FWUPD_ERROR,
			    FWUPD_ERROR_INVALID_FILE,
			    "firmware is not for this product: '%s' not found in the image",
			    str != NULL ? str : "");
		return FALSE;
	}
	return TRUE;
}

/* two NUL-padded texts, the second at offset 32 */
void
fu_uacflash_build_marker(guint8 *marker)
{
	const gchar *head = "Rockchip";
	const gchar *tail = "RKnano SDK 1.0";
	memset(marker, 0, FU_UACFLASH_MARKER_SIZE);
	for (gsize i = 0; head[i] != '\0'; i++)
		marker[i] = (guint8)head[i];
	for (gsize i = 0; tail[i] != '\0'; i++)
		marker[32 + i] = (guint8)tail[i];
}

gboolean
fu_uacflash_check_not_running(GBytes *blob, const guint8 *time_stamp, GError **error)
{
	gsize bufsz = 0;
	const guint8 *buf = g_bytes_get_data(blob, &bufsz);
	gint64 offset = -1;

	/* a match at offset 0 does not count */
	if (fu_uacflash_find_block_wise(buf,
					bufsz,
					0,
					time_stamp,
					FU_UACFLASH_TIME_STAMP_SIZE,
					&offset) &&
	    offset > 0) {
		g_set_error(error,
			    FWUPD_ERROR,
			    FWUPD_ERROR_NOTHING_TO_DO,
			    "the device already runs this firmware: its time stamp is at 0x%x",
			    (guint)offset);
		return FALSE;
	}
	return TRUE;
}

/* @n decimal digits, already checked to be digits */
static guint64
fu_uacflash_decimal(const gchar *text, guint n)
{
	guint64 value = 0;
	for (guint i = 0; i < n; i++)
		value = value * 10 + (guint64)(text[i] - '0');
	return value;
}

/* C's __DATE__ and __TIME__: "Mmm dd yyyy hh:mm:ss", the day padded with a space */
static gboolean
fu_uacflash_time_stamp_parse_text(const gchar *text, guint64 *version_raw)
{
	const gchar *months[] =
	    {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	/* a: a letter, 9: a digit, _: a digit or the day's padding space */
	const gchar *pattern = "aaa _9 9999 99:99:99";
	guint64 month = 0;
	guint64 day;
	guint64 year;
	guint64 hour;
	guint64 minute;
	guint64 second;

	if (strlen(text) != strlen(pattern))
		return FALSE;
	for (gsize i = 0; pattern[i] != '\0'; i++) {
		gboolean ok;
		if (pattern[i] == 'a')
			ok = g_ascii_isalpha(text[i]);
		else if (pattern[i] == '9')
			ok = g_ascii_isdigit(text[i]);
		else if (pattern[i] == '_')
			ok = g_ascii_isdigit(text[i]) || text[i] == ' ';
		else
			ok = text[i] == pattern[i];
		if (!ok)
			return FALSE;
	}
	for (guint i = 0; i < G_N_ELEMENTS(months); i++) {
		if (strncmp(text, months[i], 3) == 0)
			month = i + 1;
	}
	day = text[4] == ' ' ? fu_uacflash_decimal(text + 5, 1) : fu_uacflash_decimal(text + 4, 2);
	year = fu_uacflash_decimal(text + 7, 4);
	hour = fu_uacflash_decimal(text + 12, 2);
	minute = fu_uacflash_decimal(text + 15, 2);
	second = fu_uacflash_decimal(text + 18, 2);
	if (month == 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
		return FALSE;

	/* YYYYMMDDhhmmss compares as a number */
	*version_raw = year;
	*version_raw = *version_raw * 100 + month;
	*version_raw = *version_raw * 100 + day;
	*version_raw = *version_raw * 100 + hour;
	*version_raw = *version_raw * 100 + minute;
	*version_raw = *version_raw * 100 + second;
	return TRUE;
}

/* the text, then NULs to the end of the time stamp */
gboolean
fu_uacflash_time_stamp_to_version_raw(const guint8 *time_stamp,
				      gsize time_stampsz,
				      guint64 *version_raw,
				      GError **error)
{
	gsize textsz = 0;
	guint64 value = 0;
	g_autofree gchar *text = NULL;

	while (textsz < time_stampsz && time_stamp[textsz] != '\0')
		textsz++;
	for (gsize i = textsz; i < time_stampsz; i++) {
		if (time_stamp[i] != '\0') {
			textsz = time_stampsz;
			break;
		}
	}
	text = g_strndup((const gchar *)time_stamp, textsz);
	if (textsz == time_stampsz || !fu_uacflash_time_stamp_parse_text(text, &value)) {
		g_autofree gchar *str = fu_strsafe((const gchar *)time_stamp, time_stampsz);
		g_set_error(error,
			    FWUPD_ERROR,
			    FWUPD_ERROR_INVALID_DATA,
			    "time stamp '%s' is not of the form 'Mmm dd yyyy hh:mm:ss'",
			    str != NULL ? str : "");
		return FALSE;
	}
	if (version_raw != NULL)
		*version_raw = value;
	return TRUE;
}
