// The device list: which USB devices the library reports. One "VID:PID" in
// hexadecimal per line, '#' starts a comment; it plays the part of the audio
// class driver's ini file.
#pragma once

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

// Parses the whole text into ids (appended). 0 when every line is good, else
// the 1-based number of the first bad line; ids is then unchanged.
[[nodiscard]] int device_list_parse(std::string_view text, std::vector<usb_id>& ids);

// One side of an entry: 1 to 4 hexadecimal digits, either case, nothing else.
[[nodiscard]] bool device_list_parse_id(std::string_view text, std::uint16_t& value);

// Reads a whole list file. 0 when read, else errno with text empty; ENOENT
// (or ENOTDIR) means there is no such file.
[[nodiscard]] int device_list_read_file(const std::string& path, std::string& text);

[[nodiscard]] bool device_list_contains(const std::vector<usb_id>& ids, std::uint16_t vendor_id,
                                        std::uint16_t product_id);
