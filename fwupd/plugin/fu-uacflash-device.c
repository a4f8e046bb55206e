/*
 * Copyright 2026 the uacflash developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#include "config.h"

#include "fu-uacflash-common.h"
#include "fu-uacflash-device.h"
#include "fu-uacflash-firmware.h"
#include "fu-uacflash-struct.h"

/* Room for the interface numbers that probe collects; it records no more than this many. */
#define FU_UACFLASH_DEVICE_STREAM_IFACES_MAX 8

/* the device answers no echo command: the install goes on without the test */
#define FU_UACFLASH_DEVICE_FLAG_NO_ECHO "no-echo"

/* What probe and the identity requests learned about one device. The interface numbers are fixed
   by probe and used by each claim and release; the two texts are replaced whenever they are read
   again. */
struct _FuUacflashDevice {
	FuUsbDevice parent_instance;
	/* The AudioControl interface: the target of every control request, and the one whose sound
	   card is looked up in sysfs. */
	guint8 iface_number;
	/* the other audio interfaces, which the kernel's audio driver holds as one card */
	guint8 stream_ifaces[FU_UACFLASH_DEVICE_STREAM_IFACES_MAX];
	/* Entries of stream_ifaces in use, from index 0. */
	guint stream_ifaces_cnt;
	/* As answered, zero-filled behind a shorter answer. A full-length answer leaves no NUL, so it
	   is always used together with its size. */
	guint8 product_string[FU_UACFLASH_PRODUCT_STRING_SIZE];
	guint8 time_stamp[FU_UACFLASH_TIME_STAMP_SIZE];
	gboolean left_bus; /* seen gone at the end of an install */
};

/* The parent type supplies the USB transfers and the probe and setup that the methods here chain
   up to. */
G_DEFINE_TYPE(FuUacflashDevice, fu_uacflash_device, FU_TYPE_USB_DEVICE)

#define FU_UACFLASH_DEVICE_TIMEOUT	 10000 /* ms, a block erase included */
#define FU_UACFLASH_DEVICE_POLL_INTERVAL 5000  /* ms, while the card is in use */

#define FU_UACFLASH_DEVICE_AUDIO_CLASS	 0x01
#define FU_UACFLASH_DEVICE_AUDIO_CONTROL 0x01
#define FU_UACFLASH_DEVICE_STATUS_OK	 0x00
#define FU_UACFLASH_DEVICE_INHIBIT_STAMP "time-stamp"
#define FU_UACFLASH_DEVICE_PCM_CLOSED	 "closed"

static void
fu_uacflash_device_to_string(FuDevice *device, guint idt, GString *str)
{
	FuUacflashDevice *self = FU_UACFLASH_DEVICE(device);
	g_autofree gchar *product = NULL;
	g_autofree gchar *stamp = NULL;

	/* Both fields are raw device bytes that need not end in a NUL, so they are turned into
	   printable strings by size before they are shown. */
	product = fu_strsafe((const gchar *)self->product_string, sizeof(self->product_string));
	stamp = fu_strsafe((const gchar *)self->time_stamp, sizeof(self->time_stamp));
	fwupd_codec_string_append_hex(str, idt, "IfaceNumber", self->iface_number);
	fwupd_codec_string_append_int(str, idt, "StreamIfaces", self->stream_ifaces_cnt);
	fwupd_codec_string_append(str, idt, "ProductString", product);
	fwupd_codec_string_append(str, idt, "TimeStamp", stamp);
}

/* The one way to the device for all commands. The interface must be claimed, so callers run
   between fu_uacflash_device_claim_cb and fu_uacflash_device_release_cb. With a NULL
   @actual_length a short answer goes unnoticed; fu_uacflash_device_update_get passes one because
   it has to know. */
static gboolean
fu_uacflash_device_request(FuUacflashDevice *self,
			   FuUsbDirection direction,
			   FuUacflashRequest request,
			   guint16 value,
			   guint8 *buf,
			   gsize bufsz,
			   gsize *actual_length,
			   GError **error)
{
	/* The entity goes in the high byte and the interface in the low one: interface 2 gives 0xFF02. */
	guint16 idx = (FU_UACFLASH_ENTITY_ID << 8) | self->iface_number;
	if (!fu_usb_device_control_transfer(FU_USB_DEVICE(self),
					    direction,
					    FU_USB_REQUEST_TYPE_CLASS,
					    FU_USB_RECIPIENT_INTERFACE,
					    request,
					    value,
					    idx,
					    buf,
					    bufsz,
					    actual_length,
					    FU_UACFLASH_DEVICE_TIMEOUT,
					    NULL,
					    error)) {
		g_prefix_error(error,
			       "%s request with value 0x%04x failed: ",
			       fu_uacflash_request_to_string(request),
			       value);
		return FALSE;
	}
	return TRUE;
}

/* Sends one update command. The selector goes in the high byte of the value and the low byte stays
   0; a command without data passes NULL and 0. Finalize needs another request and a value of its
   own, so it does not come through here. */
static gboolean
fu_uacflash_device_update_set(FuUacflashDevice *self,
			      FuUacflashUpdateSelector selector,
			      guint8 *buf,
			      gsize bufsz,
			      GError **error)
{
	if (!fu_uacflash_device_request(self,
					FU_USB_DIRECTION_HOST_TO_DEVICE,
					FU_UACFLASH_REQUEST_UPDATE,
					(guint16)selector << 8,
					buf,
					bufsz,
					NULL,
					error)) {
		g_prefix_error(error, "%s: ", fu_uacflash_update_selector_to_string(selector));
		return FALSE;
	}
	return TRUE;
}

/* answers that must carry every byte asked for */
static gboolean
fu_uacflash_device_update_get(FuUacflashDevice *self,
			      FuUacflashUpdateSelector selector,
			      guint8 *buf,
			      gsize bufsz,
			      GError **error)
{
	/* Filled in by the transfer; a transfer that succeeds with fewer bytes is turned into a read
	   error below. Callers can therefore compare or test the whole buffer without looking at a
	   length. */
	gsize actual_length = 0;
	if (!fu_uacflash_device_request(self,
					FU_USB_DIRECTION_DEVICE_TO_HOST,
					FU_UACFLASH_REQUEST_UPDATE,
					(guint16)selector << 8,
					buf,
					bufsz,
					&actual_length,
					error)) {
		g_prefix_error(error, "%s: ", fu_uacflash_update_selector_to_string(selector));
		return FALSE;
	}
	if (actual_length != bufsz) {
		g_set_error(error,
			    FWUPD_ERROR,
			    FWUPD_ERROR_READ,
			    "%s: the device answered 0x%x of 0x%x bytes",
			    fu_uacflash_update_selector_to_string(selector),
			    (guint)actual_length,
			    (guint)bufsz);
		return FALSE;
	}
	return TRUE;
}

/* Tells the device which flash address the next command is about. The address is sent as four
   bytes, lowest first: 0x11000 goes out as 00 10 01 00. */
static gboolean
fu_uacflash_device_set_address(FuUacflashDevice *self, guint32 address, GError **error)
{
	guint8 buf[4] = {0};
	fu_memwrite_uint32(buf, address, G_LITTLE_ENDIAN);
	if (!fu_uacflash_device_update_set(self,
					   FU_UACFLASH_UPDATE_SELECTOR_SET_ADDRESS,
					   buf,
					   sizeof(buf),
					   error)) {
		g_prefix_error(error, "address 0x%x: ", address);
		return FALSE;
	}
	return TRUE;
}

/* the flash commands without data: the address, then the command */
static gboolean
fu_uacflash_device_command_at(FuUacflashDevice *self,
			      FuUacflashUpdateSelector selector,
			      guint32 address,
			      GError **error)
{
	/* The command itself carries no address and works on the one set just before, so no other
	   address may be sent between the two requests. */
	if (!fu_uacflash_device_set_address(self, address, error))
		return FALSE;
	if (!fu_uacflash_device_update_set(self, selector, NULL, 0, error)) {
		g_prefix_error(error, "address 0x%x: ", address);
		return FALSE;
	}
	return TRUE;
}

/* One status byte, 0 for success. An empty answer is an error and not a status, because
   fu_uacflash_device_update_get wants every byte. */
static gboolean
fu_uacflash_device_read_status(FuUacflashDevice *self, guint8 *status, GError **error)
{
	return fu_uacflash_device_update_get(self,
					     FU_UACFLASH_UPDATE_SELECTOR_READ_STATUS,
					     status,
					     1,
					     error);
}

/* a short answer is fine: the rest stays zero */
static gboolean
fu_uacflash_device_read_identity(FuUacflashDevice *self,
				 FuUacflashRequest request,
				 guint8 *buf,
				 gsize bufsz,
				 GError **error)
{
	/* Clearing first matters when a field is read again: a shorter answer would otherwise keep the
	   tail of the old one. For the time stamp such a tail behind the NUL would make the parser
	   refuse it. */
	memset(buf, 0, bufsz);
	return fu_uacflash_device_request(self,
					  FU_USB_DIRECTION_DEVICE_TO_HOST,
					  request,
					  0x0000,
					  buf,
					  bufsz,
					  NULL,
					  error);
}

/* Asks for the whole 255 bytes; how much of them serves as the key is decided later by
   fu_uacflash_product_key_size. */
static gboolean
fu_uacflash_device_read_product_string(FuUacflashDevice *self, GError **error)
{
	return fu_uacflash_device_read_identity(self,
						FU_UACFLASH_REQUEST_PRODUCT_STRING,
						self->product_string,
						sizeof(self->product_string),
						error);
}

/* Kept as raw bytes because it has two uses: it is parsed into the version, and it is searched for
   in an image, padding included, to tell whether that firmware already runs. */
static gboolean
fu_uacflash_device_read_time_stamp(FuUacflashDevice *self, GError **error)
{
	return fu_uacflash_device_read_identity(self,
						FU_UACFLASH_REQUEST_TIME_STAMP,
						self->time_stamp,
						sizeof(self->time_stamp),
						error);
}

/* the only version the running firmware tells */
static void
fu_uacflash_device_ensure_version(FuUacflashDevice *self)
{
	/* A stamp that does not parse leaves the device listed but inhibited, with the parser's
	   message as the reason and no version. The same inhibit id is used to lift this when a later
	   read gives a good stamp, so a reload can recover the device. */
	guint64 version_raw = 0;
	g_autoptr(GError) error_local = NULL;

	if (!fu_uacflash_time_stamp_to_version_raw(self->time_stamp,
						   sizeof(self->time_stamp),
						   &version_raw,
						   &error_local)) {
		fu_device_inhibit(FU_DEVICE(self),
				  FU_UACFLASH_DEVICE_INHIBIT_STAMP,
				  error_local->message);
		fu_device_set_version(FU_DEVICE(self), NULL); /* nocheck:set-version */
		return;
	}
	fu_device_uninhibit(FU_DEVICE(self), FU_UACFLASH_DEVICE_INHIBIT_STAMP);
	fu_device_set_version_raw(FU_DEVICE(self), version_raw);
}

/* the streaming interfaces go back first, so that the audio driver can claim them */
static void
fu_uacflash_device_release_streams(FuUacflashDevice *self, guint cnt)
{
	/* @cnt is a parameter because a claim that failed half way has only the first @cnt interfaces
	   to give back. A failure is logged and the loop goes on, so one interface that cannot be
	   released does not keep the others. */
	for (guint i = 0; i < cnt; i++) {
		g_autoptr(GError) error_local = NULL;
		if (!fu_usb_device_release_interface(FU_USB_DEVICE(self),
						     self->stream_ifaces[i],
						     FU_USB_DEVICE_CLAIM_FLAG_KERNEL_DRIVER,
						     &error_local))
			g_debug("ignoring: %s", error_local->message);
	}
}

/*
 * Taking only the AudioControl interface tears the card down while the
 * streaming interfaces stay with it, and the card made again when the control
 * interface goes back has no PCM: all of them are taken, and given back together.
 */
static gboolean
fu_uacflash_device_claim_cb(FuDevice *device, GError **error)
{
	/* All or nothing: on success every recorded interface is held, and on failure those taken so
	   far are given back before returning. fu_uacflash_device_release_cb is the counterpart for
	   the success case. */
	FuUacflashDevice *self = FU_UACFLASH_DEVICE(device);
	if (!fu_usb_device_claim_interface(FU_USB_DEVICE(self),
					   self->iface_number,
					   FU_USB_DEVICE_CLAIM_FLAG_KERNEL_DRIVER,
					   error)) {
		g_prefix_error(error,
			       "failed to claim the AudioControl interface 0x%02x: ",
			       self->iface_number);
		return FALSE;
	}
	for (guint i = 0; i < self->stream_ifaces_cnt; i++) {
		if (!fu_usb_device_claim_interface(FU_USB_DEVICE(self),
						   self->stream_ifaces[i],
						   FU_USB_DEVICE_CLAIM_FLAG_KERNEL_DRIVER,
						   error)) {
			/* Interface i was not claimed, so the entries 0 to i - 1 are undone. With i = 2 that
			   is the first two streaming interfaces, and then the AudioControl one, in the same
			   order as a normal release. Failures here are only logged, so that @error keeps the
			   reason of the claim. */
			g_prefix_error(error,
				       "failed to claim the streaming interface 0x%02x: ",
				       self->stream_ifaces[i]);
			fu_uacflash_device_release_streams(self, i);
			if (!fu_usb_device_release_interface(FU_USB_DEVICE(self),
							     self->iface_number,
							     FU_USB_DEVICE_CLAIM_FLAG_KERNEL_DRIVER,
							     NULL))
				g_debug("ignoring the AudioControl release");
			return FALSE;
		}
	}
	return TRUE;
}

/* the kernel's audio driver gets the interfaces back, and makes the whole card again */
static gboolean
fu_uacflash_device_release_cb(FuDevice *device, GError **error)
{
	FuUacflashDevice *self = FU_UACFLASH_DEVICE(device);
	/* The streaming interfaces have to be free before the AudioControl interface goes back, since
	   the kernel makes the card at that moment. */
	fu_uacflash_device_release_streams(self, self->stream_ifaces_cnt);
	if (!fu_usb_device_release_interface(FU_USB_DEVICE(self),
					     self->iface_number,
					     FU_USB_DEVICE_CLAIM_FLAG_KERNEL_DRIVER,
					     error)) {
		/* Not found is taken to mean that the device has gone, as in fu_uacflash_device_finish.
		   @error is read here, so the caller must pass a place for it. */
		if (g_error_matches(*error, FWUPD_ERROR, FWUPD_ERROR_NOT_FOUND))
			self->left_bus = TRUE;
		g_prefix_error(error,
			       "failed to release the AudioControl interface 0x%02x: ",
			       self->iface_number);
		return FALSE;
	}
	return TRUE;
}

/* any PCM substream of card @number that is not closed */
static gboolean
fu_uacflash_device_card_in_use(guint64 number)
{
	/* Walks procfs, for example card1/pcm0p/sub0/status. A substream nobody has opened reads
	   "closed"; any other text means a stream is open, running or not, and the first such file
	   ends the search. */
	const gchar *name;
	g_autofree gchar *procfs = fu_path_from_kind(FU_PATH_KIND_PROCFS);
	g_autofree gchar *card = g_strdup_printf("card%u", (guint)number);
	g_autofree gchar *card_path = g_build_filename(procfs, "asound", card, NULL);
	g_autoptr(GDir) dir = g_dir_open(card_path, 0, NULL);

	/* No directory, no card: nothing can be playing on it. Entries that cannot be read further
	   down are passed over in the same way. */
	if (dir == NULL)
		return FALSE;
	while ((name = g_dir_read_name(dir)) != NULL) {
		const gchar *sub;
		g_autofree gchar *pcm_path = NULL;
		g_autoptr(GDir) pcm_dir = NULL;

		if (!g_str_has_prefix(name, "pcm"))
			continue;
		pcm_path = g_build_filename(card_path, name, NULL);
		pcm_dir = g_dir_open(pcm_path, 0, NULL);
		if (pcm_dir == NULL)
			continue;
		while ((sub = g_dir_read_name(pcm_dir)) != NULL) {
			g_autofree gchar *status = NULL;
			g_autofree gchar *status_path = NULL;

			if (!g_str_has_prefix(sub, "sub"))
				continue;
			status_path = g_build_filename(pcm_path, sub, "status", NULL);
			if (!g_file_get_contents(status_path, &status, NULL, NULL))
				continue;
			/* Compared as a prefix, because the file's text ends in a newline. */
			if (!g_str_has_prefix(status, FU_UACFLASH_DEVICE_PCM_CLOSED))
				return TRUE;
		}
	}
	return FALSE;
}

/* a number the kernel gives in a sysfs attribute file */
static gboolean
fu_uacflash_device_read_number(const gchar *path, guint64 max, FuIntegerBase base, guint64 *value)
{
	/* The base is left to the caller since the kernel writes bInterfaceNumber in hexadecimal and a
	   card number in decimal: "0a" is 10. A file that is missing, unreadable, not a number or
	   above @max gives FALSE without an error. */
	g_autofree gchar *text = NULL;
	if (!g_file_get_contents(path, &text, NULL, NULL))
		return FALSE;
	/* Sysfs ends the text with a newline, which is not part of the number. */
	g_strstrip(text);
	return fu_strtoull(text, value, 0x0, max, base, NULL);
}

/* the sound cards the kernel made on the AudioControl interface: its children
 * in the sound class, each known by its card number */
static gboolean
fu_uacflash_device_stream_open(FuUacflashDevice *self)
{
	/* Goes from the USB device's sysfs directory to the interface whose number is iface_number,
	   from there to its sound cards, and asks fu_uacflash_device_card_in_use about each card
	   number. Whatever is missing on the way counts as no open stream. */
	const gchar *sysfs_path = fu_udev_device_get_sysfs_path(FU_UDEV_DEVICE(self));
	const gchar *name;
	g_autoptr(GDir) dir = NULL;

	/* An emulated device has no kernel card behind it, so the host's own sound state must not hold
	   it up. */
	if (sysfs_path == NULL || fu_device_has_flag(FU_DEVICE(self), FWUPD_DEVICE_FLAG_EMULATED))
		return FALSE;
	dir = g_dir_open(sysfs_path, 0, NULL);
	if (dir == NULL)
		return FALSE;
	while ((name = g_dir_read_name(dir)) != NULL) {
		const gchar *card;
		/* Children without a bInterfaceNumber file, such as attributes and endpoint directories,
		   fail the read below and are skipped. */
		guint64 number = 0;
		g_autofree gchar *iface_path = g_build_filename(sysfs_path, name, NULL);
		g_autofree gchar *number_path =
		    g_build_filename(iface_path, "bInterfaceNumber", NULL);
		g_autofree gchar *sound_path = NULL;
		g_autoptr(GDir) sound_dir = NULL;

		/* the interfaces are the children that have an interface number */
		if (!fu_uacflash_device_read_number(number_path,
						    G_MAXUINT8,
						    FU_INTEGER_BASE_16,
						    &number) ||
		    number != self->iface_number)
			continue;
		sound_path = g_build_filename(iface_path, "sound", NULL);
		sound_dir = g_dir_open(sound_path, 0, NULL);
		/* An interface without a sound directory has no card at the moment, for instance while the
		   audio driver does not hold it. */
		if (sound_dir == NULL)
			continue;
		while ((card = g_dir_read_name(sound_dir)) != NULL) {
			guint64 card_number = 0;
			g_autofree gchar *card_number_path =
			    g_build_filename(sound_path, card, "number", NULL);
			if (fu_uacflash_device_read_number(card_number_path,
							   G_MAXUINT32,
							   FU_INTEGER_BASE_10,
							   &card_number) &&
			    fu_uacflash_device_card_in_use(card_number))
				return TRUE;
		}
	}
	return FALSE;
}

/*
 * Usbfs only passes class requests to a claimed interface, so identifying the
 * device takes the AudioControl interface from the kernel's audio driver for a
 * moment. Never while a stream is open: the user keeps the sound, and the
 * device is identified at the next poll after the stream closed.
 */
static gboolean
fu_uacflash_device_ensure_identity(FuUacflashDevice *self, GError **error)
{
	g_autoptr(FuDeviceLocker) locker = NULL;

	/* This is success as far as setup is concerned: the device is added without a version and
	   marked as in use. The problem flag is also what tells fu_uacflash_device_poll that
	   identifying is still to be done. */
	if (fu_uacflash_device_stream_open(self)) {
		g_info("not identifying %s: a stream is open on its sound card",
		       fu_device_get_id_display(FU_DEVICE(self)));
		fu_device_add_problem(FU_DEVICE(self), FWUPD_DEVICE_PROBLEM_IN_USE);
		/* not the USB release: the running firmware is not known yet */
		fu_device_set_version(FU_DEVICE(self), NULL); /* nocheck:set-version */
		/* Starts the polling that comes back here every 5 seconds until the stream has closed. */
		fu_device_set_poll_interval(FU_DEVICE(self), FU_UACFLASH_DEVICE_POLL_INTERVAL);
		return TRUE;
	}

	/* If a read below fails, the locker's cleanup hands the interfaces back on return, so the
	   user's sound card does not stay away. */
	locker = fu_device_locker_new_full(FU_DEVICE(self),
					   fu_uacflash_device_claim_cb,
					   fu_uacflash_device_release_cb,
					   error);
	if (locker == NULL)
		return FALSE;
	if (!fu_uacflash_device_read_product_string(self, error))
		return FALSE;
	if (!fu_uacflash_device_read_time_stamp(self, error))
		return FALSE;
	/* Closed explicitly so that a failed release is reported as an error, and before the version
	   is set, so that the card is away no longer than the two reads take. */
	if (!fu_device_locker_close(locker, error))
		return FALSE;

	fu_uacflash_device_ensure_version(self);
	fu_device_remove_problem(FU_DEVICE(self), FWUPD_DEVICE_PROBLEM_IN_USE);
	/* An interval of 0 ends the polling: once identified, the device has nothing left to poll for. */
	fu_device_set_poll_interval(FU_DEVICE(self), 0);
	return TRUE;
}

/* Sorts the audio interfaces into the one that takes the commands and those that are merely
   claimed along with it. Interface 0 as AudioControl with streaming interfaces 1 and 2 gives
   iface_number 0 and stream_ifaces 1, 2; a HID interface beside them is left alone. */
static gboolean
fu_uacflash_device_probe(FuDevice *device, GError **error)
{
	FuUacflashDevice *self = FU_UACFLASH_DEVICE(device);
	gboolean found = FALSE;
	g_autoptr(GPtrArray) intfs = NULL;

	/* FuUsbDevice->probe */
	if (!FU_DEVICE_CLASS(fu_uacflash_device_parent_class)->probe(device, error))
		return FALSE;

	intfs = fu_usb_device_get_interfaces(FU_USB_DEVICE(self), error);
	if (intfs == NULL)
		return FALSE;
	/* Starts over on each probe, or a second one would append the same interfaces again. */
	self->stream_ifaces_cnt = 0;
	for (guint i = 0; i < intfs->len; i++) {
		FuUsbInterface *intf = g_ptr_array_index(intfs, i);
		guint8 number = fu_usb_interface_get_number(intf);
		/* Each alternate setting of an interface is listed separately. Taking setting 0 alone
		   counts an interface once, however many settings it has. */
		if (fu_usb_interface_get_class(intf) != FU_UACFLASH_DEVICE_AUDIO_CLASS ||
		    fu_usb_interface_get_alternate(intf) != 0)
			continue;
		/* The first AudioControl interface wins; a further one lands in the list with the
		   streaming interfaces. */
		if (!found &&
		    fu_usb_interface_get_subclass(intf) == FU_UACFLASH_DEVICE_AUDIO_CONTROL) {
			self->iface_number = number;
			found = TRUE;
		} else if (self->stream_ifaces_cnt < FU_UACFLASH_DEVICE_STREAM_IFACES_MAX) {
			self->stream_ifaces[self->stream_ifaces_cnt++] = number;
		}
	}
	/* Without this interface there is nothing to address a request to, so the device is not one
	   for this plugin. */
	if (!found) {
		g_set_error_literal(error,
				    FWUPD_ERROR,
				    FWUPD_ERROR_NOT_SUPPORTED,
				    "no AudioControl interface");
		return FALSE;
	}
	return TRUE;
}

/* The parent's setup comes first, then the identity. A stream that is open at this moment does not
   fail the setup; it postpones the identity to fu_uacflash_device_poll. */
static gboolean
fu_uacflash_device_setup(FuDevice *device, GError **error)
{
	FuUacflashDevice *self = FU_UACFLASH_DEVICE(device);

	/* FuUsbDevice->setup */
	if (!FU_DEVICE_CLASS(fu_uacflash_device_parent_class)->setup(device, error))
		return FALSE;
	return fu_uacflash_device_ensure_identity(self, error);
}

/* Finishes an identification that setup had to put off. It does nothing for a device already
   identified, and nothing while a stream is still open, so the device is opened only when there is
   a real chance to read it. */
static gboolean
fu_uacflash_device_poll(FuDevice *device, GError **error)
{
	FuUacflashDevice *self = FU_UACFLASH_DEVICE(device);
	g_autoptr(FuDeviceLocker) locker = NULL;

	if (!fu_device_has_problem(device, FWUPD_DEVICE_PROBLEM_IN_USE) ||
	    fu_uacflash_device_stream_open(self))
		return TRUE;
	/* The device is opened here for the time of the requests, and closed again by the locker on
	   each way out. */
	locker = fu_device_locker_new(device, error);
	if (locker == NULL)
		return FALSE;
	return fu_uacflash_device_ensure_identity(self, error);
}

/* after finalize a device may run the new firmware: only its time stamp tells */
static gboolean
fu_uacflash_device_reload(FuDevice *device, GError **error)
{
	/* Reads the time stamp alone, and the version and the inhibit follow from it. The product
	   string is not needed for the version and keeps its last value. */
	FuUacflashDevice *self = FU_UACFLASH_DEVICE(device);
	g_autoptr(FuDeviceLocker) locker = NULL;

	locker = fu_device_locker_new_full(device,
					   fu_uacflash_device_claim_cb,
					   fu_uacflash_device_release_cb,
					   error);
	if (locker == NULL)
		return FALSE;
	if (!fu_uacflash_device_read_time_stamp(self, error))
		return FALSE;
	if (!fu_device_locker_close(locker, error))
		return FALSE;
	fu_uacflash_device_ensure_version(self);
	return TRUE;
}

/* Turns the raw number into the text shown as the version. With the plain number format set in
   fu_uacflash_device_init, 20261218100000 stays those same digits. */
static gchar *
fu_uacflash_device_convert_version(FuDevice *device, guint64 version_raw)
{
	return fu_version_from_uint64(version_raw, fu_device_get_version_format(device));
}

/* the region's chunks as the echo test and the read-back send them: whole
 * chunks, the last one filled to its end from the bytes after the region */
static FuChunkArray *
fu_uacflash_device_region_chunks(GBytes *region, gsize regionsz, GError **error)
{
	g_autoptr(GBytes) blob = NULL;

	/* Checked before any chunk is made, so neither the echo test nor the read-back can pass on a
	   payload that lacks part of the region. */
	if (g_bytes_get_size(region) < regionsz) {
		g_set_error_literal(error,
				    FWUPD_ERROR,
				    FWUPD_ERROR_INVALID_FILE,
				    "the image ends inside its code region");
		return NULL;
	}
	/* Rounds the length up to 64 bytes but not past the payload. A region of 0x47FF bytes becomes
	   0x4800, which is 288 chunks, and the extra byte is the one that follows the region in the
	   payload. */
	blob = fu_bytes_new_offset(
	    region,
	    0x0,
	    MIN(g_bytes_get_size(region), fu_common_align_up(regionsz, FU_FIRMWARE_ALIGNMENT_64)),
	    error);
	if (blob == NULL)
		return NULL;
	/* No address offset: a chunk's address is its offset in the region, and callers that need a
	   flash address add the flash base. */
	return fu_chunk_array_new_from_bytes(blob,
					     FU_CHUNK_ADDR_OFFSET_NONE,
					     FU_CHUNK_PAGESZ_NONE,
					     FU_UACFLASH_CHUNK_SIZE);
}

/* the device must see the image as the host sends it */
static gboolean
fu_uacflash_device_echo_test(FuUacflashDevice *self,
			     GBytes *region,
			     gsize regionsz,
			     FuProgress *progress,
			     GError **error)
{
	g_autoptr(FuChunkArray) chunks = NULL;

	/* For devices already known to lack the command; others are found out by the first request
	   below. */
	if (fu_device_has_private_flag(FU_DEVICE(self), FU_UACFLASH_DEVICE_FLAG_NO_ECHO)) {
		g_debug("no echo test: the device has none");
		return TRUE;
	}
	chunks = fu_uacflash_device_region_chunks(region, regionsz, error);
	if (chunks == NULL)
		return FALSE;
	/* Each chunk is sent, asked back and compared before the next one goes out. All of this
	   happens before update init, so a failure leaves the flash as it was. */
	for (guint i = 0; i < fu_chunk_array_length(chunks); i++) {
		guint8 echo[FU_UACFLASH_CHUNK_SIZE] = {0};
		g_autoptr(FuChunk) chk = NULL;
		g_autoptr(GError) error_local = NULL;

		chk = fu_chunk_array_index(chunks, i, error);
		if (chk == NULL)
			return FALSE;
		if (!fu_uacflash_device_request(self,
						FU_USB_DIRECTION_HOST_TO_DEVICE,
						FU_UACFLASH_REQUEST_ECHO,
						(guint16)FU_UACFLASH_ECHO_SELECTOR_WRITE << 8,
						(guint8 *)fu_chunk_get_data(chk),
						fu_chunk_get_data_sz(chk),
						NULL,
						&error_local)) {
			/* only a refusal of the very first request means the device has no
			 * echo: fwupd reports a stalled control transfer as a read error,
			 * a time-out and an unplug have codes of their own */
			if (i == 0 && g_error_matches(error_local, FWUPD_ERROR, FWUPD_ERROR_READ)) {
				g_warning(
				    "echo test refused by the device, updating without it: %s",
				    error_local->message);
				return TRUE;
			}
			/* From the second chunk on a refusal is a real failure, since the device has already
			   shown that it knows the command. A first request that fails in another way than a
			   read error ends here too. */
			g_propagate_prefixed_error(error,
						   g_steal_pointer(&error_local),
						   "echo test at region offset 0x%x: ",
						   (guint)fu_chunk_get_address(chk));
			return FALSE;
		}
		if (!fu_uacflash_device_request(self,
						FU_USB_DIRECTION_DEVICE_TO_HOST,
						FU_UACFLASH_REQUEST_ECHO,
						(guint16)FU_UACFLASH_ECHO_SELECTOR_READ << 8,
						echo,
						fu_chunk_get_data_sz(chk),
						NULL,
						error)) {
			g_prefix_error(error,
				       "echo test at region offset 0x%x: ",
				       (guint)fu_chunk_get_address(chk));
			return FALSE;
		}
		/* Reported as busy and not as a bad image, because the data got mixed up on the way and a
		   new attempt may succeed. */
		if (memcmp(fu_chunk_get_data(chk), echo, fu_chunk_get_data_sz(chk)) != 0) {
			g_set_error(error,
				    FWUPD_ERROR,
				    FWUPD_ERROR_BUSY,
				    "echo test failed at region offset 0x%x: stop playback and "
				    "try again",
				    (guint)fu_chunk_get_address(chk));
			return FALSE;
		}
		fu_progress_set_percentage_full(progress, i + 1, fu_chunk_array_length(chunks));
	}
	return TRUE;
}

/* Puts the device into update mode and asks whether it agrees. This has to come between the echo
   test and the first erase: it is the last point at which the device can decline with its firmware
   intact. */
static gboolean
fu_uacflash_device_update_init(FuUacflashDevice *self, GError **error)
{
	/* Starts as a value that does not mean success, so that only an answer from the device can
	   make it 0. */
	guint8 status = 0xFF;
	if (!fu_uacflash_device_update_set(self, FU_UACFLASH_UPDATE_SELECTOR_INIT, NULL, 0, error))
		return FALSE;
	if (!fu_uacflash_device_read_status(self, &status, error)) {
		g_prefix_error_literal(error, "after update init: ");
		return FALSE;
	}
	if (status != FU_UACFLASH_DEVICE_STATUS_OK) {
		g_set_error(error,
			    FWUPD_ERROR,
			    FWUPD_ERROR_NOT_SUPPORTED,
			    "the device refused the update with status 0x%02x; nothing was erased",
			    status);
		return FALSE;
	}
	return TRUE;
}

/* the blocks the region touches and two more past them */
static gboolean
fu_uacflash_device_erase(FuUacflashDevice *self,
			 gsize regionsz,
			 FuProgress *progress,
			 GError **error)
{
	/* Rounds up to whole blocks and adds the two extra. A region of 0x47FF bytes touches one
	   block, so three are erased: 0x10000, 0x20000 and 0x30000. A region of exactly 0x10000 bytes
	   gives the same three. */
	guint blocks =
	    (regionsz + FU_UACFLASH_ERASE_BLOCK_SIZE - 1) / FU_UACFLASH_ERASE_BLOCK_SIZE +
	    FU_UACFLASH_ERASE_EXTRA;
	for (guint i = 0; i < blocks; i++) {
		/* The flash base is itself a multiple of the block size, so each address is the start of a
		   block. */
		guint32 address = FU_UACFLASH_FLASH_BASE + i * FU_UACFLASH_ERASE_BLOCK_SIZE;
		if (!fu_uacflash_device_command_at(self,
						   FU_UACFLASH_UPDATE_SELECTOR_ERASE,
						   address,
						   error))
			return FALSE;
		fu_progress_set_percentage_full(progress, i + 1, blocks);
	}
	return TRUE;
}

/* each page's chunks, then its address, then the commit */
static gboolean
fu_uacflash_device_program(FuUacflashDevice *self,
			   GBytes *region,
			   FuProgress *progress,
			   GError **error)
{
	/* Works on the whole payload, including the bytes that fill the last page, while the echo test
	   and the read-back stop at the region's end rounded up to a chunk. */
	guint8 status = 0xFF;
	g_autoptr(FuChunkArray) pages = NULL;

	pages = fu_chunk_array_new_from_bytes(region,
					      FU_CHUNK_ADDR_OFFSET_NONE,
					      FU_CHUNK_PAGESZ_NONE,
					      FU_UACFLASH_PAGE_SIZE);
	for (guint i = 0; i < fu_chunk_array_length(pages); i++) {
		guint32 address;
		g_autoptr(FuChunk) page = NULL;
		g_autoptr(FuChunkArray) chunks = NULL;
		g_autoptr(GBytes) page_blob = NULL;

		page = fu_chunk_array_index(pages, i, error);
		if (page == NULL)
			return FALSE;
		/* The second page is at region offset 0x1000 and so goes to flash address 0x11000. */
		address = FU_UACFLASH_FLASH_BASE + fu_chunk_get_address(page);
		/* Cutting the page on its own makes the chunk addresses start at 0 again; the error
		   message below therefore adds the page's address. */
		page_blob = fu_chunk_get_bytes(page);
		chunks = fu_chunk_array_new_from_bytes(page_blob,
						       FU_CHUNK_ADDR_OFFSET_NONE,
						       FU_CHUNK_PAGESZ_NONE,
						       FU_UACFLASH_CHUNK_SIZE);
		/* A full page is 64 chunks of 64 bytes. They are sent without an address, so their order
		   is all that tells the device where each one belongs in its buffer. */
		for (guint j = 0; j < fu_chunk_array_length(chunks); j++) {
			g_autoptr(FuChunk) chk = fu_chunk_array_index(chunks, j, error);
			if (chk == NULL)
				return FALSE;
			if (!fu_uacflash_device_update_set(self,
							   FU_UACFLASH_UPDATE_SELECTOR_WRITE_BUFFER,
							   (guint8 *)fu_chunk_get_data(chk),
							   fu_chunk_get_data_sz(chk),
							   error)) {
				g_prefix_error(error,
					       "address 0x%x: ",
					       (guint)(address + fu_chunk_get_address(chk)));
				return FALSE;
			}
		}
		/* The buffer must be complete before this command, which commits it to the page's address.
		   The next page's chunks may follow only after it. */
		if (!fu_uacflash_device_command_at(self,
						   FU_UACFLASH_UPDATE_SELECTOR_PROGRAM_PAGE,
						   address,
						   error))
			return FALSE;
		fu_progress_set_percentage_full(progress, i + 1, fu_chunk_array_length(pages));
	}

	/* what the requests themselves could not report */
	if (!fu_uacflash_device_read_status(self, &status, error)) {
		g_prefix_error_literal(error, "after programming: ");
		return FALSE;
	}
	/* The status is read twice, and the two answers are judged separately: a bad first one is
	   reported as failed programming, a bad second one as programming that did not finish. Both
	   have to be 0. */
	if (status != FU_UACFLASH_DEVICE_STATUS_OK) {
		g_set_error(error,
			    FWUPD_ERROR,
			    FWUPD_ERROR_WRITE,
			    "programming failed with status 0x%02x",
			    status);
		return FALSE;
	}
	if (!fu_uacflash_device_read_status(self, &status, error)) {
		g_prefix_error_literal(error, "after programming: ");
		return FALSE;
	}
	/* Shown as a signed number: 0xFF appears as -1. */
	if (status != FU_UACFLASH_DEVICE_STATUS_OK) {
		g_set_error(error,
			    FWUPD_ERROR,
			    FWUPD_ERROR_WRITE,
			    "programming did not finish: status %d",
			    (gint8)status);
		return FALSE;
	}
	return TRUE;
}

/* Reads the flash back and compares it with what was sent. The device loads one page at a time
   into its buffer, and the chunks are then fetched from there in order. A region of 0x47FF bytes
   takes five page loads, from 0x10000 to 0x14000, and 288 reads. */
static gboolean
fu_uacflash_device_verify(FuUacflashDevice *self,
			  GBytes *region,
			  gsize regionsz,
			  FuProgress *progress,
			  GError **error)
{
	g_autoptr(FuChunkArray) chunks = NULL;

	chunks = fu_uacflash_device_region_chunks(region, regionsz, error);
	if (chunks == NULL)
		return FALSE;
	for (guint i = 0; i < fu_chunk_array_length(chunks); i++) {
		guint32 address;
		guint8 buf[FU_UACFLASH_CHUNK_SIZE] = {0};
		g_autoptr(FuChunk) chk = NULL;

		chk = fu_chunk_array_index(chunks, i, error);
		if (chk == NULL)
			return FALSE;
		address = FU_UACFLASH_FLASH_BASE + fu_chunk_get_address(chk);
		/* True for every 64th chunk, starting with the first. The load has to precede the reads of
		   that page, because a read names no address of its own. */
		if (fu_chunk_get_address(chk) % FU_UACFLASH_PAGE_SIZE == 0) {
			if (!fu_uacflash_device_command_at(self,
							   FU_UACFLASH_UPDATE_SELECTOR_LOAD_PAGE,
							   address,
							   error))
				return FALSE;
		}
		/* A short answer is an error of the transfer here, not a difference in the data. */
		if (!fu_uacflash_device_update_get(self,
						   FU_UACFLASH_UPDATE_SELECTOR_READ_BUFFER,
						   buf,
						   fu_chunk_get_data_sz(chk),
						   error)) {
			g_prefix_error(error, "address 0x%x: ", address);
			return FALSE;
		}
		/* The first difference ends the install before exit and finalize are sent. */
		if (memcmp(fu_chunk_get_data(chk), buf, fu_chunk_get_data_sz(chk)) != 0) {
			g_set_error(error,
				    FWUPD_ERROR,
				    FWUPD_ERROR_WRITE,
				    "read back differs from the image at address 0x%x",
				    address);
			return FALSE;
		}
		fu_progress_set_percentage_full(progress, i + 1, fu_chunk_array_length(chunks));
	}
	return TRUE;
}

/* a device that restarts here may not complete these: not examined, but a
 * device that left the bus at finalize is noted */
static void
fu_uacflash_device_finish(FuUacflashDevice *self)
{
	/* One error for each request, because a GError that is already set must not be passed to
	   another call. */
	g_autoptr(GError) error_exit = NULL;
	g_autoptr(GError) error_finalize = NULL;

	if (!fu_uacflash_device_update_set(self,
					   FU_UACFLASH_UPDATE_SELECTOR_EXIT,
					   NULL,
					   0,
					   &error_exit))
		g_debug("ignoring: %s", error_exit->message);
	/* Sent even if the exit command failed. The value is the fixed one for finalize and not a
	   shifted selector, hence the direct call. */
	if (!fu_uacflash_device_request(self,
					FU_USB_DIRECTION_HOST_TO_DEVICE,
					FU_UACFLASH_REQUEST_FINALIZE,
					FU_UACFLASH_FINALIZE_VALUE,
					NULL,
					0,
					NULL,
					&error_finalize)) {
		/* Not found means that the device was gone when the request was made.
		   fu_uacflash_device_write_firmware then waits for it to come back. */
		if (g_error_matches(error_finalize, FWUPD_ERROR, FWUPD_ERROR_NOT_FOUND))
			self->left_bus = TRUE;
		g_debug("ignoring: %s", error_finalize->message);
	}
}

/* the checks that need the device, on what it answers now */
static gboolean
fu_uacflash_device_check_image(FuUacflashDevice *self,
			       GBytes *blob,
			       gboolean allow_reinstall,
			       GError **error)
{
	gsize keysz;

	/* Read anew and not taken from setup, which may have left both fields empty because a stream
	   was open. */
	if (!fu_uacflash_device_read_product_string(self, error))
		return FALSE;
	if (!fu_uacflash_device_read_time_stamp(self, error))
		return FALSE;
	keysz = fu_uacflash_product_key_size(self->product_string, sizeof(self->product_string));
	/* Not subject to @allow_reinstall: an image for another product is refused in any case. An
	   empty product string is refused as well, since an empty key is never found. */
	if (!fu_uacflash_check_product_key(blob, self->product_string, keysz, error))
		return FALSE;
	/* Allowing a reinstall waives just the comparison with the running firmware. */
	if (allow_reinstall)
		return TRUE;
	return fu_uacflash_check_not_running(blob, self->time_stamp, error);
}

static gboolean
fu_uacflash_device_write_firmware(FuDevice *device,
				  FuFirmware *firmware,
				  FuProgress *progress,
				  FwupdInstallFlags flags,
				  GError **error)
{
	/* The whole install under one claim: check the image, echo, init, erase, program, verify,
	   finish. The order puts everything that can refuse the image before the first erase, and exit
	   and finalize behind a read-back that matched. */
	FuUacflashDevice *self = FU_UACFLASH_DEVICE(device);
	/* An image with its code from 0x1000 to an end offset of 0x57FF has a region of 0x47FF bytes.
	   The erase, the echo test and the read-back go by this length, the programming by the
	   payload's own size. */
	FuUacflashFirmware *firmware_uac = FU_UACFLASH_FIRMWARE(firmware);
	/* the region's length; the payload holds it and the bytes that fill its last page */
	gsize regionsz =
	    fu_uacflash_firmware_get_code_end_offset(firmware_uac) - fu_firmware_get_addr(firmware);
	g_autoptr(FuDeviceLocker) locker = NULL;
	g_autoptr(GBytes) region = NULL;

	/* progress, by the number of requests */
	fu_progress_set_id(progress, G_STRLOC);
	/* The weights add up to 100. For a full page the echo test makes 128 requests, two a chunk,
	   while writing and reading back make 66 each: 64 chunks, an address and a command. That is
	   about 48 to 25 to 25. */
	fu_progress_add_step(progress, FWUPD_STATUS_DEVICE_BUSY, 1, "identify");
	fu_progress_add_step(progress, FWUPD_STATUS_DEVICE_VERIFY, 48, "echo");
	fu_progress_add_step(progress, FWUPD_STATUS_DEVICE_ERASE, 1, "erase");
	fu_progress_add_step(progress, FWUPD_STATUS_DEVICE_WRITE, 25, "write");
	fu_progress_add_step(progress, FWUPD_STATUS_DEVICE_VERIFY, 25, "verify");

	/* Cleared for each install, or a device that left the bus in an earlier one would be waited
	   for again. */
	self->left_bus = FALSE;
	region = fu_firmware_get_bytes(firmware, error);
	if (region == NULL)
		return FALSE;
	/* Held until the device is finished. A failure at any step returns early, and the locker's
	   cleanup then gives the interfaces back to the audio driver. */
	locker = fu_device_locker_new_full(device,
					   fu_uacflash_device_claim_cb,
					   fu_uacflash_device_release_cb,
					   error);
	if (locker == NULL)
		return FALSE;
	if (!fu_uacflash_device_check_image(self,
					    fu_uacflash_firmware_get_image(firmware_uac),
					    (flags & FWUPD_INSTALL_FLAG_ALLOW_REINSTALL) > 0,
					    error))
		return FALSE;
	fu_progress_step_done(progress);

	/* The fwupd progress steps have to be finished in the order they were added, also when the
	   echo test returns at once because the device has none. */
	if (!fu_uacflash_device_echo_test(self,
					  region,
					  regionsz,
					  fu_progress_get_child(progress),
					  error))
		return FALSE;
	fu_progress_step_done(progress);

	/* from here on the device is in update mode until the end: a new install finishes it */
	if (!fu_uacflash_device_update_init(self, error))
		return FALSE;
	if (!fu_uacflash_device_erase(self, regionsz, fu_progress_get_child(progress), error))
		return FALSE;
	fu_progress_step_done(progress);
	if (!fu_uacflash_device_program(self, region, fu_progress_get_child(progress), error))
		return FALSE;
	fu_progress_step_done(progress);
	if (!fu_uacflash_device_verify(self,
				       region,
				       regionsz,
				       fu_progress_get_child(progress),
				       error))
		return FALSE;
	/* Cannot fail the install: the flash has already been read back and matches, and a restarting
	   device may well drop these requests. */
	fu_uacflash_device_finish(self);
	fu_progress_step_done(progress);

	/* the kernel's audio driver gets the interface back */
	if (!fu_device_locker_close(locker, error))
		return FALSE;

	/* a device that boots its new firmware may leave the bus and come back as a
	 * new USB device: the engine waits for it, and the reload reads its version */
	if (self->left_bus) {
		/* The flag is set only for a device that was seen to go. One that stays on the bus would
		   never be replugged, and the engine would wait for it in vain. */
		g_debug("the device re-enumerates after finalize");
		fu_device_add_flag(device, FWUPD_DEVICE_FLAG_WAIT_FOR_REPLUG);
	}
	return TRUE;
}

static void
fu_uacflash_device_set_progress(FuDevice *device, FuProgress *progress)
{
	/* The phases of the engine's install, in the order it runs them. All the weight is on the
	   write, whose share is divided further by the steps that fu_uacflash_device_write_firmware
	   adds. */
	fu_progress_set_id(progress, G_STRLOC);
	fu_progress_add_step(progress, FWUPD_STATUS_DECOMPRESSING, 0, "prepare-fw");
	fu_progress_add_step(progress, FWUPD_STATUS_DEVICE_RESTART, 0, "detach");
	fu_progress_add_step(progress, FWUPD_STATUS_DEVICE_WRITE, 100, "write");
	fu_progress_add_step(progress, FWUPD_STATUS_DEVICE_RESTART, 0, "attach");
	fu_progress_add_step(progress, FWUPD_STATUS_DEVICE_BUSY, 0, "reload");
}

static void
fu_uacflash_device_init(FuUacflashDevice *self)
{
	/* Suits the version built from the time stamp: one number that grows with the build time, so a
	   later build compares as newer. */
	fu_device_set_version_format(FU_DEVICE(self), FWUPD_VERSION_FORMAT_NUMBER);
	fu_device_add_protocol(FU_DEVICE(self), "org.uacflash.uac");
	fu_device_add_icon(FU_DEVICE(self), FU_DEVICE_ICON_AUDIO_CARD);
	fu_device_add_flag(FU_DEVICE(self), FWUPD_DEVICE_FLAG_UPDATABLE);
	/* Tells clients that the payload itself carries no signature. */
	fu_device_add_flag(FU_DEVICE(self), FWUPD_DEVICE_FLAG_UNSIGNED_PAYLOAD);
	/* The engine parses an image with this type before it is written, which is what the cast in
	   fu_uacflash_device_write_firmware relies on. */
	fu_device_set_firmware_gtype(FU_DEVICE(self), FU_TYPE_UACFLASH_FIRMWARE);
	/* Registered by name so that a quirk entry can set it for a device;
	   fu_uacflash_device_echo_test looks at it. */
	fu_device_register_private_flag(FU_DEVICE(self), FU_UACFLASH_DEVICE_FLAG_NO_ECHO);
	/* kept while it re-enumerates after finalize */
	fu_device_set_remove_delay(FU_DEVICE(self), FU_DEVICE_REMOVE_DELAY_RE_ENUMERATE);
}

static void
fu_uacflash_device_class_init(FuUacflashDeviceClass *klass)
{
	/* Probe and setup replace the parent's versions, so they call those themselves. The engine
	   calls these hooks; in this plugin the identity is read from setup and poll, and the version
	   again from reload. */
	FuDeviceClass *device_class = FU_DEVICE_CLASS(klass);
	device_class->to_string = fu_uacflash_device_to_string;
	device_class->probe = fu_uacflash_device_probe;
	device_class->setup = fu_uacflash_device_setup;
	device_class->poll = fu_uacflash_device_poll;
	device_class->reload = fu_uacflash_device_reload;
	device_class->write_firmware = fu_uacflash_device_write_firmware;
	device_class->set_progress = fu_uacflash_device_set_progress;
	device_class->convert_version = fu_uacflash_device_convert_version;
}
