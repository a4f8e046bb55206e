// The device list's syntax and places, and the status codes, without a device.
#include <gtest/gtest.h>
#include <libusb.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "device_list.h"
#include "sound_card.h"
#include "status.h"
#include "usb_driver.h"

namespace {

// Pins the parser's contract: it returns 0 when the whole text is good, otherwise the number of
// the first bad line counted from 1, and a bad line leaves no IDs at all. In "fffe:5a01\nfffe
// 5a01\n" the first line is good, yet the result is 2 with an empty list.
TEST(UsbDeviceList, ParsesEntriesCommentsAndBlankLines)
{
    struct parse_case {
        const char* text;
        int bad_line;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> ids;
    };
    // A number may be shorter than four hex digits, so "1d6b:2" gives product 0x0002, but five
    // digits, a 0x prefix or anything after the second number except blanks and a comment makes
    // the line bad. A byte-order mark is accepted at the very start of the text only; before the
    // second line it makes that line bad.
    const std::vector<parse_case> cases = {
        {"", 0, {}},
        {"# only a comment\n\n   \n", 0, {}},
        {"fffe:5a01", 0, {{0xFFFE, 0x5A01}}},
        {"  FFFE:5A01  # the demo\r\n1d6b:2\n", 0, {{0xFFFE, 0x5A01}, {0x1D6B, 0x0002}}},
        {"\tabcd:ef01\t\n", 0, {{0xABCD, 0xEF01}}},
        {"fffe:5a01\nfffe 5a01\n", 2, {}},
        {"fffe:5a01x\n", 1, {}},
        {"1fffe:5a01\n", 1, {}},
        {":5a01\n", 1, {}},
        {"fffe:\n", 1, {}},
        {"0xfffe:0x5a01\n", 1, {}},
        {"fffe:5a01:1\n", 1, {}},
        {"# ok\nfffe:5a01 fffe:5a02\n", 2, {}},
        // Saved by a Windows editor: a byte-order mark first, CRLF line ends.
        {"\xEF\xBB\xBF" "fffe:5a01\r\n1d6b:2\r\n", 0, {{0xFFFE, 0x5A01}, {0x1D6B, 0x0002}}},
        {"fffe:5a01\n\xEF\xBB\xBF" "1d6b:2\n", 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<usb_id> ids;
        EXPECT_EQ(device_list_parse(c.text, ids), c.bad_line);
        // Has to stop the test on a mismatch, because the loop below indexes c.ids by the parsed
        // list's size.
        ASSERT_EQ(ids.size(), c.ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(ids[i].vendor_id, c.ids[i].first);
            EXPECT_EQ(ids[i].product_id, c.ids[i].second);
            EXPECT_TRUE(device_list_contains(ids, c.ids[i].first, c.ids[i].second));
        }
    }
}

// Builds raw descriptor bytes as a device would report them and checks that an interface of class
// 1, subclass 1 (audio control) is found by stepping over whatever comes before it, and that
// truncated or malformed bytes give false.
TEST(UsbDescriptors, AnAudioControlInterfaceIsFoundWhereverItIs)
{
    // A device descriptor is 18 bytes: the length 0x12, the type 1 and 16 more, left zero here
    // because the answer must not hang on them.
    const std::string device = "\x12\x01" + std::string(16, '\0');
    // The explicit length of 9 keeps the zero bytes, at which a plain C string would end. The
    // total length field says 0x40 (64) in each text built from it, although fewer bytes follow.
    const std::string config = std::string("\x09\x02\x40\x00\x02\x01\x00\x80\x32", 9);
    // Makes a 9-byte interface descriptor: five bytes up to the endpoint count, then class and
    // subclass, then protocol and string index.
    auto interface = [](char cls, char subclass) {
        return std::string("\x09\x04\x00\x00\x00", 5) + cls + subclass + std::string("\x00\x00", 2);
    };
    const std::string class_header = std::string("\x09\x24\x01\x00\x01\x09\x00\x01\x01", 9);
    struct descriptor_case {
        const char* name;
        std::string bytes;
        bool audio;
    };
    // The cut text keeps 32 of 18 + 9 + 9 = 36 bytes, so the interface descriptor ends after its
    // fifth byte, just before the class. A descriptor of length zero would hold a walk in place
    // for ever if it stepped by that length; the walk has to end there with false, even though an
    // audio control interface follows.
    const std::vector<descriptor_case> cases = {
        {"audio control first", device + config + interface(1, 1) + class_header, true},
        {"after a HID interface", device + config + interface(3, 0) + interface(1, 1), true},
        {"audio streaming only", device + config + interface(1, 2), false},
        {"mass storage", device + config + interface(8, 6), false},
        {"empty", "", false},
        {"cut inside the interface", (device + config + interface(1, 1)).substr(0, 32), false},
        {"a zero length", device + std::string("\x00\x04", 2) + interface(1, 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(usb_descriptors_have_audio_control(c.bytes), c.audio);
    }
}

// The two values are passed in as arguments, so the test needs no change to its own environment.
// The order of the result matters: the user's file comes before the system's.
TEST(UsbDeviceList, LooksInTheUserConfigThenTheSystem)
{
    struct place_case {
        const char* xdg_config_home;
        const char* home;
        std::vector<std::string> files;
    };
    // An empty or relative XDG_CONFIG_HOME counts as unset and falls back to .config below HOME. A
    // HOME that is unset or relative adds no file, which leaves the system list alone.
    const std::vector<place_case> cases = {
        {"/x/cfg", "/home/u", {"/x/cfg/uacflash/devices", "/etc/uacflash/devices"}},
        {nullptr, "/home/u", {"/home/u/.config/uacflash/devices", "/etc/uacflash/devices"}},
        {"", "/home/u", {"/home/u/.config/uacflash/devices", "/etc/uacflash/devices"}},
        {"relative/cfg", "/home/u", {"/home/u/.config/uacflash/devices", "/etc/uacflash/devices"}},
        {nullptr, nullptr, {"/etc/uacflash/devices"}},
        {nullptr, "relative", {"/etc/uacflash/devices"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.xdg_config_home ? c.xdg_config_home : "(unset)") + " " +
                     (c.home ? c.home : "(unset)"));
        EXPECT_EQ(device_list_candidates(c.xdg_config_home, c.home), c.files);
    }
}

// Puts the code and the text of each error into sets, which drop duplicates: if two errors shared
// a code or a text, that set would end up smaller than the list of errors.
TEST(UsbStatus, EachLibusbErrorHasItsOwnCodeAndText)
{
    constexpr std::array errors = {
        LIBUSB_ERROR_IO,       LIBUSB_ERROR_INVALID_PARAM, LIBUSB_ERROR_ACCESS,      LIBUSB_ERROR_NO_DEVICE,
        LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_BUSY,         LIBUSB_ERROR_TIMEOUT,     LIBUSB_ERROR_OVERFLOW,
        LIBUSB_ERROR_PIPE,     LIBUSB_ERROR_INTERRUPTED,   LIBUSB_ERROR_NO_MEM,      LIBUSB_ERROR_NOT_SUPPORTED,
        LIBUSB_ERROR_OTHER,
    };
    std::set<driver_status> codes;
    std::set<std::u16string> texts;
    for (const int error : errors) {
        SCOPED_TRACE(libusb_error_name(error));
        const driver_status status = usb_status_from_libusb(error);
        EXPECT_NE(status, driver_ok);
        EXPECT_NE(status, driver_status_no_ini);
        const wide_char* text = usb_status_fixed_text(status);
        // Stops the test on null, since building the string for the set below would read through
        // the pointer.
        ASSERT_NE(text, nullptr);
        codes.insert(status);
        texts.insert(text);
    }
    EXPECT_EQ(codes.size(), errors.size());
    EXPECT_EQ(texts.size(), errors.size());
    EXPECT_EQ(usb_status_from_libusb(LIBUSB_SUCCESS), driver_ok);
    // A number that libusb does not define still has to map to a failure, here the general one.
    EXPECT_EQ(usb_status_from_libusb(-1000), usb_status_usb_other);
}

TEST(UsbStatus, AccessDeniedNamesTheShippedUdevRule)
{
    // Goes through the error mapping and not straight to the text, so the test also fails if the
    // access error is mapped to another status.
    const std::u16string text = usb_status_fixed_text(usb_status_from_libusb(LIBUSB_ERROR_ACCESS));
    EXPECT_NE(text.find(u"udev rule"), std::u16string::npos);
    EXPECT_NE(text.find(u"/lib/udev/rules.d/70-uacflash.rules"), std::u16string::npos);
    EXPECT_NE(text.find(u"listed in /etc/uacflash/devices"), std::u16string::npos);
    EXPECT_NE(text.find(u"replug the device"), std::u16string::npos);
}

// A sysfs and procfs of the test's own: the device's interfaces, its cards,
// their substreams, and processes with their open files.
struct card_tree {
    std::filesystem::path root;

    card_tree()
    {
        // The process ID keeps test programs running side by side apart, and the counter keeps the
        // trees within one program apart.
        root = std::filesystem::temp_directory_path() /
               ("uacflash-card-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(root);
    }
    ~card_tree()
    {
        // The error_code form does not throw on a file system error, which in a destructor would
        // end the program.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    card_tree(const card_tree&) = delete;
    card_tree& operator=(const card_tree&) = delete;

    static unsigned& counter()
    {
        static unsigned n = 0;
        return n;
    }
    [[nodiscard]] std::string sys() const { return (root / "sys").string(); }
    [[nodiscard]] std::string proc() const { return (root / "proc").string(); }

    void write(const std::filesystem::path& relative, const std::string& text) const
    {
        std::filesystem::create_directories((root / relative).parent_path());
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before the code under test opens it.
        std::ofstream(root / relative, std::ios::binary) << text;
    }
    // Links a card to a USB interface in sysfs and gives it a folder in procfs. No substream
    // status exists until substream() writes one, and one test case relies on that.
    void card(const std::string& interface, unsigned number) const
    {
        std::filesystem::create_directories(root / "sys/bus/usb/devices" / interface / "sound" /
                                            ("card" + std::to_string(number)));
        std::filesystem::create_directories(root / "proc/asound" / ("card" + std::to_string(number)));
    }
    // With card 1 and "pcm0p" this writes proc/asound/card1/pcm0p/sub0/status.
    void substream(unsigned card, const std::string& pcm, const std::string& status) const
    {
        write(std::filesystem::path("proc/asound") / ("card" + std::to_string(card)) / pcm / "sub0" / "status",
              status);
    }
    // The open file is a symbolic link below fd, as in the real procfs. Its target need not exist,
    // so a test can name /dev/snd/pcmC1D0c on a machine without such a card. An empty open_file
    // leaves the fd folder empty.
    void process(unsigned pid, const std::string& comm, const std::string& open_file) const
    {
        const auto dir = std::filesystem::path("proc") / std::to_string(pid);
        write(dir / "comm", comm + "\n");
        std::filesystem::create_directories(root / dir / "fd");
        if (!open_file.empty())
            std::filesystem::create_symlink(open_file, root / dir / "fd" / "7");
    }
};

// Each case fills a fresh tree and asks for the holder of the device at bus path 1-2. The holder's
// name comes from the owner_pid in the status if there is one, otherwise from a process with the
// card's PCM node open; with neither, the stream still counts as in use.
TEST(UsbSoundCard, AnOpenSubstreamOfTheDevicesCardNamesItsHolder)
{
    struct card_case {
        const char* name;
        void (*make)(const card_tree&);
        bool in_use;
        const char* holder;
    };
    const std::array cases = {
        card_case {"no ALSA at all", [](const card_tree&) {}, false, ""},
        card_case {"a card whose substreams are closed",
                   [](const card_tree& t) {
                       t.card("1-2:1.0", 1);
                       t.substream(1, "pcm0p", "closed\n");
                       t.substream(1, "pcm0c", "closed\n");
                   },
                   false, ""},
        card_case {"playing, the status names the owner",
                   [](const card_tree& t) {
                       t.card("1-2:1.0", 1);
                       // The owner_pid 1234 leads to proc/1234/comm; that process has no open file
                       // here, so the status alone has to be enough.
                       t.substream(1, "pcm0p", "state: RUNNING\nowner_pid   : 1234\ntrigger_time: 1.0\n");
                       t.process(1234, "pipewire", "");
                   },
                   true, "pipewire (pid 1234)"},
        card_case {"recording, opened but not set up: the holder found by its open node",
                   [](const card_tree& t) {
                       t.card("1-2:1.0", 1);
                       t.substream(1, "pcm0p", "closed\n");
                       // This status carries no owner_pid. Process 77 holds only the control node
                       // and must be passed over; process 78 holds pcmC1D0c, the capture node of
                       // card 1, device 0.
                       t.substream(1, "pcm0c", "no setup\n");
                       t.process(77, "arecord", "/dev/snd/controlC1");
                       t.process(78, "arecord", "/dev/snd/pcmC1D0c");
                   },
                   true, "arecord (pid 78)"},
        card_case {"open by a process this user cannot see",
                   [](const card_tree& t) {
                       t.card("1-2:1.0", 1);
                       t.substream(1, "pcm0p", "no setup\n");
                   },
                   true, "another program"},
        card_case {"without substream files, an open PCM node is the stream",
                   [](const card_tree& t) {
                       t.card("1-2:1.0", 2);
                       t.process(9, "aplay", "/dev/snd/pcmC2D0p");
                   },
                   true, "aplay (pid 9)"},
        card_case {"a mixer holding only the control node is no stream",
                   [](const card_tree& t) {
                       t.card("1-2:1.0", 2);
                       t.process(9, "pulseaudio", "/dev/snd/controlC2");
                   },
                   false, ""},
        card_case {"another device's card, and a device whose name only begins the same",
                   [](const card_tree& t) {
                       t.card("1-3:1.0", 4);
                       t.substream(4, "pcm0p", "state: RUNNING\nowner_pid   : 5\n");
                       // 1-2.1 is a device behind a hub on port 1-2. A comparison of the first
                       // characters alone would take it for 1-2; the colon after the port path
                       // tells them apart.
                       t.card("1-2.1:1.0", 5);
                       t.substream(5, "pcm0p", "state: RUNNING\nowner_pid   : 5\n");
                   },
                   false, ""},
        card_case {"a name with control bytes is shown safely",
                   [](const card_tree& t) {
                       t.card("1-2:1.0", 1);
                       t.substream(1, "pcm0p", "state: PREPARED\nowner_pid   : 42\n");
                       // Printed raw, the escape byte and "[2J" would clear a terminal. Only the
                       // escape byte is replaced, so the name reads "a?[2Jb".
                       t.process(42, "a\033[2Jb", "");
                   },
                   true, "a?[2Jb (pid 42)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const card_tree tree;
        // The device has this interface in each case, and it never has a sound folder, so the
        // search must cope with interfaces that have no card.
        std::filesystem::create_directories(tree.root / "sys/bus/usb/devices/1-2:1.1");
        c.make(tree);
        const card_holder holder = sound_card_holder(tree.sys(), tree.proc(), "1-2");
        EXPECT_EQ(holder.in_use, c.in_use);
        EXPECT_EQ(holder.name, c.holder);
    }
}

} // namespace
