/*
 * Copyright 2026 the uacflash developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#include "config.h"

#include "fu-uacflash-common.h"
#include "fu-uacflash-firmware.h"

/* of the image tests/uacflash.builder.xml writes */
#define FU_UACFLASH_SELF_TEST_BUILDER_SHA1 "b6001768f4cdd1fce859952805d4bb9b22f0d63c"

/* an image of @bufsz bytes holding header markers at @markers */
static GBytes *
fu_uacflash_self_test_image(gsize bufsz, const gsize *markers, guint markers_len)
{
	/* The buffer starts zeroed, so whatever a parser finds in the image comes from @markers. The
	   GBytes takes the buffer over at the end; until then g_autofree owns it. */
	g_autofree guint8 *buf = g_malloc0(bufsz);
	guint8 marker[FU_UACFLASH_MARKER_SIZE] = {0};

	fu_uacflash_build_marker(marker);
	/* fu_memcpy_safe refuses a marker that would run past @bufsz, so a badly written case stops
	   here and not later in the parser. With no markers the image stays all zeros. */
	for (guint i = 0; i < markers_len; i++) {
		g_assert_true(fu_memcpy_safe(buf,
					     bufsz,
					     markers[i],
					     marker,
					     sizeof(marker),
					     0x0,
					     sizeof(marker),
					     NULL));
	}
	return g_bytes_new_take(g_steal_pointer(&buf), bufsz);
}

/* Each text goes through the parser in a full 32-byte stamp. The refused ones are an unknown
   month, hour 24, missing seconds, a trailing space, another layout and an empty text. */
static void
fu_uacflash_time_stamp_func(void)
{
	struct {
		const gchar *text;
		guint64 version_raw; /* 0 for refused */
	} cases[] = {
	    {"Dec 18 2026 10:00:00", 20261218100000},
	    {"Jan  5 2027 23:59:59", 20270105235959},
	    {"Feb 29 2028 00:00:00", 20280229000000},
	    {"Xyz 18 2026 10:00:00", 0},
	    {"Dec 18 2026 24:00:00", 0},
	    {"Dec 18 2026 10:00", 0},
	    {"Dec 18 2026 10:00:00 ", 0},
	    {"2026-12-18 10:00:00", 0},
	    {"", 0},
	};
	for (guint i = 0; i < G_N_ELEMENTS(cases); i++) {
		guint8 stamp[FU_UACFLASH_TIME_STAMP_SIZE] = {0};
		guint64 version_raw = 0;
		gboolean ret;
		g_autoptr(GError) error = NULL;

		/* g_strlcpy keeps the text NUL-terminated, and the zeroed array supplies the NUL padding
		   the parser insists on. */
		g_strlcpy((gchar *)stamp, cases[i].text, sizeof(stamp));
		ret = fu_uacflash_time_stamp_to_version_raw(stamp,
							    sizeof(stamp),
							    &version_raw,
							    &error);
		/* 0 can stand for refused because an accepted stamp has a month and a day of at least 1,
		   which makes its number larger than 0. */
		if (cases[i].version_raw == 0) {
			g_assert_error(error, FWUPD_ERROR, FWUPD_ERROR_INVALID_DATA);
			g_assert_false(ret);
			continue;
		}
		g_assert_no_error(error);
		g_assert_true(ret);
		g_assert_cmpuint(version_raw, ==, cases[i].version_raw);
	}
}

static void
fu_uacflash_time_stamp_trailing_func(void)
{
	guint8 stamp[FU_UACFLASH_TIME_STAMP_SIZE] = {0};
	gboolean ret;
	g_autoptr(GError) error = NULL;

	/* bytes after the NUL are not a time stamp's */
	g_strlcpy((gchar *)stamp, "Dec 18 2026 10:00:00", sizeof(stamp));
	/* The text takes bytes 0 to 19 and its NUL is byte 20, so byte 25 lies in the padding. Without
	   it the same text is accepted, as the first case of the test above shows. */
	stamp[25] = 'x';
	ret = fu_uacflash_time_stamp_to_version_raw(stamp, sizeof(stamp), NULL, &error);
	g_assert_error(error, FWUPD_ERROR, FWUPD_ERROR_INVALID_DATA);
	g_assert_false(ret);
}

static void
fu_uacflash_search_func(void)
{
	const guint8 key[] = "USB Audio Demo";
	/* 14 bytes: the string's NUL is not part of a product key. */
	gsize keysz = sizeof(key) - 1;
	g_autofree guint8 *buf = g_malloc0(0x3000);
	gint64 offset = -1;

	/* across two blocks */
	g_assert_true(fu_memcpy_safe(buf, 0x3000, 0xFFA, key, keysz, 0x0, keysz, NULL));
	/* Six bytes of the key end the first block and eight begin the second. The second window
	   starts with the last 14 bytes of the first block, so the match is at window index 8: 0x1000
	   + 8 - 14 = 0xFFA. */
	g_assert_true(fu_uacflash_find_block_wise(buf, 0x3000, 0, key, keysz, &offset));
	g_assert_cmpint(offset, ==, 0xFFA);

	/* the short last block is never searched */
	g_assert_false(fu_uacflash_find_block_wise(buf, 0x1800, 0x1000, key, keysz, &offset));
	/* The key at 0xFFA has to go, or the next search from 0 would find it. */
	memset(buf, 0, 0x3000);
	g_assert_true(fu_memcpy_safe(buf, 0x3000, 0x2100, key, keysz, 0x0, keysz, NULL));
	/* Of 0x2800 bytes the third block gets only 0x800, so the key at 0x2100 is not searched
	   although it lies within the size given. */
	g_assert_false(fu_uacflash_find_block_wise(buf, 0x2800, 0, key, keysz, &offset));

	/* blocks are counted from the start */
	g_assert_true(fu_uacflash_find_block_wise(buf, 0x3000, 0x800, key, keysz, &offset));
	/* From 0x800 the second block is 0x1800 to 0x27FF, whole, and holds the key. The offset still
	   counts from the start of the buffer, not from the start of the search. */
	g_assert_cmpint(offset, ==, 0x2100);

	/* an all-zero needle matches the cleared front first: that window counts as none */
	memset(buf, 0xAA, 0x3000);
	/* The 0xAA fill replaces the cleared front in the second window, so these 32 bytes are the
	   match there: window index 0x820, and 0x1000 + 0x820 - 32 = 0x1800. */
	memset(buf + 0x1800, 0, 32);
	{
		const guint8 zeros[32] = {0};
		g_assert_true(
		    fu_uacflash_find_block_wise(buf, 0x3000, 0, zeros, sizeof(zeros), &offset));
		g_assert_cmpint(offset, ==, 0x1800);
	}

	/* an empty key is never found */
	g_assert_false(fu_uacflash_find_block_wise(buf, 0x3000, 0, key, 0, &offset));
}

/* The accepted cases expect the region to start 0x10 before the first marker and to end 0x3FFF
   past the same point of the second: markers at 0x1010 and 0x1810 give 0x1000 and 0x57FF. By that
   rule markers at 0x100 and 0x200 end at 0x41EF, past the 0x4000 bytes of their image. */
static void
fu_uacflash_firmware_func(void)
{
	struct {
		gsize bufsz;
		gsize markers[2];
		guint markers_len;
		guint32 code_offset; /* 0 for refused */
		guint32 code_end_offset;
		FwupdError code; /* of the refusal */
	} cases[] = {
	    {0x6000, {0x1010, 0x1810}, 2, 0x1000, 0x1800 + 0x3FFF, 0},
	    {0x6000, {0xFF0, 0x1400}, 2, 0xFE0, 0x13F0 + 0x3FFF, 0},
	    /* no second marker */
	    {0x6000, {0x1010}, 1, 0, 0, FWUPD_ERROR_NOT_FOUND},
	    /* a first marker too close to the start */
	    {0x6000, {0x10}, 1, 0, 0, FWUPD_ERROR_INVALID_FILE},
	    {0x2000, {0}, 0, 0, 0, FWUPD_ERROR_INVALID_FILE},
	    /* ends inside its region */
	    {0x4000, {0x100, 0x200}, 2, 0, 0, FWUPD_ERROR_INVALID_DATA},
	    /* the second marker in the short last block */
	    {0x6800, {0x1010, 0x6100}, 2, 0, 0, FWUPD_ERROR_NOT_FOUND},
	};
	for (guint i = 0; i < G_N_ELEMENTS(cases); i++) {
		gboolean ret;
		g_autoptr(FuFirmware) firmware = fu_uacflash_firmware_new();
		g_autoptr(GBytes) blob = NULL;
		g_autoptr(GError) error = NULL;

		blob = fu_uacflash_self_test_image(cases[i].bufsz,
						   cases[i].markers,
						   cases[i].markers_len);
		ret = fu_firmware_parse_bytes(firmware,
					      blob,
					      0x0,
					      FU_FIRMWARE_PARSE_FLAG_NONE,
					      &error);
		/* The error code matters as much as the failure: the seeds test tells its verdicts apart
		   by it. */
		if (cases[i].code_offset == 0) {
			g_assert_error(error, FWUPD_ERROR, cases[i].code);
			g_assert_false(ret);
			continue;
		}
		g_assert_no_error(error);
		g_assert_true(ret);
		g_assert_cmpuint(fu_firmware_get_addr(firmware), ==, cases[i].code_offset);
		g_assert_cmpuint(
		    fu_uacflash_firmware_get_code_end_offset(FU_UACFLASH_FIRMWARE(firmware)),
		    ==,
		    cases[i].code_end_offset);
	}
}

/* the builder's image written, exported and built again: the same bytes */
static void
fu_uacflash_firmware_xml_func(void)
{
	/* The first object is built from the source XML, the second from the first one's export, and
	   the third is parsed from the bytes the first one writes. */
	gboolean ret;
	g_autofree gchar *filename = NULL;
	g_autofree gchar *csum1 = NULL;
	g_autofree gchar *csum2 = NULL;
	g_autofree gchar *xml_out = NULL;
	g_autofree gchar *xml_src = NULL;
	g_autoptr(FuFirmware) firmware1 = fu_uacflash_firmware_new();
	g_autoptr(FuFirmware) firmware2 = fu_uacflash_firmware_new();
	g_autoptr(FuFirmware) firmware3 = fu_uacflash_firmware_new();
	g_autoptr(GBytes) blob = NULL;
	g_autoptr(GError) error = NULL;

	/* build and write */
	filename = g_test_build_filename(G_TEST_DIST, "tests", "uacflash.builder.xml", NULL);
	ret = g_file_get_contents(filename, &xml_src, NULL, &error);
	g_assert_no_error(error);
	g_assert_true(ret);
	ret = fu_firmware_build_from_xml(firmware1, xml_src, &error);
	g_assert_no_error(error);
	g_assert_true(ret);
	/* A change to the XML or to the bytes written changes this sum, and the constant at the top
	   has to follow. */
	csum1 = fu_firmware_get_checksum(firmware1, G_CHECKSUM_SHA1, &error);
	g_assert_no_error(error);
	g_assert_cmpstr(csum1, ==, FU_UACFLASH_SELF_TEST_BUILDER_SHA1);

	/* ensure we can round-trip */
	xml_out = fu_firmware_export_to_xml(firmware1, FU_FIRMWARE_EXPORT_FLAG_NONE, &error);
	g_assert_no_error(error);
	ret = fu_firmware_build_from_xml(firmware2, xml_out, &error);
	g_assert_no_error(error);
	g_assert_true(ret);
	csum2 = fu_firmware_get_checksum(firmware2, G_CHECKSUM_SHA1, &error);
	g_assert_no_error(error);
	g_assert_cmpstr(csum1, ==, csum2);

	/* and what was written parses back to the same region */
	blob = fu_firmware_write(firmware1, &error);
	g_assert_no_error(error);
	g_assert_nonnull(blob);
	ret = fu_firmware_parse_bytes(firmware3, blob, 0x0, FU_FIRMWARE_PARSE_FLAG_NONE, &error);
	g_assert_no_error(error);
	g_assert_true(ret);
	g_assert_cmpuint(fu_firmware_get_addr(firmware3), ==, fu_firmware_get_addr(firmware1));
	g_assert_cmpuint(fu_uacflash_firmware_get_code_end_offset(FU_UACFLASH_FIRMWARE(firmware3)),
			 ==,
			 fu_uacflash_firmware_get_code_end_offset(FU_UACFLASH_FIRMWARE(firmware1)));
}

/* the checks in the order a device sees them: product, running firmware, the image alone */
static const gchar *
fu_uacflash_self_test_verdict(GBytes *seed)
{
	/* A seed may fail several checks; the first failure is its verdict, so the order of the checks
	   is part of the result. */
	gsize seedsz = 0;
	const guint8 *buf = g_bytes_get_data(seed, &seedsz);
	gsize keylen;
	gsize keysz;
	gsize offset;
	g_autoptr(FuFirmware) firmware = fu_uacflash_firmware_new();
	g_autoptr(GBytes) blob = NULL;
	g_autoptr(GError) error = NULL;

	/* one length byte, the key, the device's time stamp, then the file */
	g_assert_cmpuint(seedsz, >, 0);
	/* The modulo turns any first byte into a key length of 0 to 64. A 70 gives 5: the key at
	   offset 1, the time stamp at 6 and the file from 38. */
	keylen = buf[0] % (FU_UACFLASH_PRODUCT_KEY_MAX + 1);
	offset = 1 + keylen + FU_UACFLASH_TIME_STAMP_SIZE;
	g_assert_cmpuint(seedsz, >=, offset);
	blob = g_bytes_new_from_bytes(seed, offset, seedsz - offset);

	/* A NUL among the key bytes shortens the key, but the time stamp's place still follows from
	   keylen. An empty key is not found, which makes the seed "foreign". */
	keysz = fu_uacflash_product_key_size(buf + 1, keylen);
	if (!fu_uacflash_check_product_key(blob, buf + 1, keysz, NULL))
		return "foreign";
	if (!fu_uacflash_check_not_running(blob, buf + 1 + keylen, NULL))
		return "current";
	if (!fu_firmware_parse_bytes(firmware, blob, 0x0, FU_FIRMWARE_PARSE_FLAG_NONE, &error)) {
		if (g_error_matches(error, FWUPD_ERROR, FWUPD_ERROR_NOT_FOUND))
			return "no_code_end";
		if (g_error_matches(error, FWUPD_ERROR, FWUPD_ERROR_INVALID_DATA))
			return "short";
		/* A code other than these three fails the test and does not pass for a verdict. */
		g_assert_error(error, FWUPD_ERROR, FWUPD_ERROR_INVALID_FILE);
		return "no_code";
	}
	return "ready";
}

/* seeds with the verdicts another implementation of the checks gave them */
static void
fu_uacflash_seeds_func(void)
{
	const gchar *dir = g_getenv("FU_UACFLASH_SEED_DIR");
	gboolean ret;
	g_autofree gchar *verdicts_fn = NULL;
	g_autofree gchar *verdicts = NULL;
	g_auto(GStrv) lines = NULL;
	g_autoptr(GError) error = NULL;

	/* Skipped, not failed, so that a plain run needs no seeds. */
	if (dir == NULL) {
		g_test_skip("FU_UACFLASH_SEED_DIR not set");
		return;
	}
	verdicts_fn = g_build_filename(dir, "verdicts", NULL);
	ret = g_file_get_contents(verdicts_fn, &verdicts, NULL, &error);
	g_assert_no_error(error);
	g_assert_true(ret);
	lines = g_strsplit(verdicts, "\n", -1);
	for (guint i = 0; lines[i] != NULL; i++) {
		/* A line is a file name, a space and the verdict. The empty piece after a final newline
		   has no fields and is passed over. */
		g_auto(GStrv) fields = g_strsplit(lines[i], " ", 2);
		g_autofree gchar *fn = NULL;
		g_autoptr(GBytes) seed = NULL;

		if (g_strv_length(fields) != 2)
			continue;
		fn = g_build_filename(dir, fields[0], NULL);
		seed = fu_bytes_get_contents(fn, &error);
		g_assert_no_error(error);
		g_assert_nonnull(seed);
		g_debug("%s: %s", fields[0], fields[1]);
		g_assert_cmpstr(fu_uacflash_self_test_verdict(seed), ==, fields[1]);
	}
}

int
main(int argc, char **argv)
{
	(void)g_setenv("G_TEST_SRCDIR", SRCDIR, FALSE);
	/* g_test_init reads G_TEST_SRCDIR, so it is set before; a value already in the environment is
	   kept. */
	g_test_init(&argc, &argv, NULL);
	g_log_set_fatal_mask(NULL, G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL);
	g_test_add_func("/uacflash/time-stamp", fu_uacflash_time_stamp_func);
	g_test_add_func("/uacflash/time-stamp{trailing}", fu_uacflash_time_stamp_trailing_func);
	g_test_add_func("/uacflash/search", fu_uacflash_search_func);
	g_test_add_func("/uacflash/firmware", fu_uacflash_firmware_func);
	g_test_add_func("/uacflash/firmware{xml}", fu_uacflash_firmware_xml_func);
	g_test_add_func("/uacflash/seeds", fu_uacflash_seeds_func);
	return g_test_run();
}
