// The device list: which USB devices the library reports. One "VID:PID" in
// hexadecimal per line, '#' starts a comment; it plays the part of the audio
// class driver's ini file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct usb_id {
    std::uint16_t vendor_id;
    std::uint16_t product_id;
};

// The files to try, first one that exists wins: $XDG_CONFIG_HOME (when set
// and absolute, else $HOME/.config) /uacflash/devices, then /etc/uacflash/devices.
// Null or empty values count as unset.
[[nodiscard]] std::vector<std::string> device_list_candidates(const char* xdg_config_home, const char* home);

// Parses the whole text into ids (appended); a UTF-8 byte-order mark before
// the first line (a list saved by a Windows editor) is skipped. 0 when every line is good, else
// the 1-based number of the first bad line; ids is then unchanged.
[[nodiscard]] int device_list_parse(std::string_view text, std::vector<usb_id>& ids);

// One side of an entry: 1 to 4 hexadecimal digits, either case, nothing else.
[[nodiscard]] bool device_list_parse_id(std::string_view text, std::uint16_t& value);

// A list is short; one larger than this is not a list.
inline constexpr std::size_t device_list_size_max = 64 * 1024;

// Reads a whole list file, which must be a regular file of at most
// device_list_size_max bytes (a FIFO or /dev/zero would never end). 0 when
// read, else an errno value with text empty: ENOENT (or ENOTDIR) means there
// is no such file, EINVAL that it is not a regular file, EFBIG that it is
// too large; device_list_error_text says so.
[[nodiscard]] int device_list_read_file(const std::string& path, std::string& text);
[[nodiscard]] std::string device_list_error_text(int error);

// True when raw USB descriptors (a device's sysfs "descriptors": the device
// descriptor, then its configurations) hold an AudioControl interface
// (class 1, subclass 1).
[[nodiscard]] bool usb_descriptors_have_audio_control(std::string_view descriptors);

[[nodiscard]] bool device_list_contains(const std::vector<usb_id>& ids, std::uint16_t vendor_id,
                                        std::uint16_t product_id);
