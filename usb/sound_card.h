// Whether the kernel's sound card of a USB device is playing or recording,
// and who holds it. The library takes nothing from the kernel's audio driver
// while a stream is open: doing so would end the stream and tear the card
// down under the program that plays to it.
#pragma once

#include <string>
#include <string_view>

struct card_holder {
    bool in_use = false;
    // "pipewire (pid 1234)", or a plain description when no process could be
    // named (another user's process, a kernel without per-substream files).
    std::string name;
};

// Looks at every ALSA card the kernel made for the USB device named
// `usb_name` as sysfs names it ("1-2.4"): sysfs under sys_root, procfs under
// proc_root ("/sys" and "/proc" outside tests). A PCM substream, playback or
// capture, counts as open from its open, running or not. Without
// proc_root/asound (no ALSA) nothing is in use.
[[nodiscard]] card_holder sound_card_holder(const std::string& sys_root, const std::string& proc_root,
                                            std::string_view usb_name);
