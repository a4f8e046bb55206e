/*
 * Finds the ALSA cards that belong to one USB device and tells whether a PCM stream on one of them
 * is open, and by whom. Card numbers come from sysfs, the state of each card's substreams from
 * procfs; when a status names no owner, or no status file could be read, the open files of the
 * running processes are searched instead. The first card found busy ends the search. Nothing is
 * kept between calls, and entries that cannot be read are passed over, so the answer is a snapshot
 * of a system that may change meanwhile.
 */
#include "sound_card.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct open_stream {
    unsigned card;
    unsigned device;
    char direction; // 'p' playback, 'c' capture
    long owner_pid; // 0 when the status does not say
};

// A decimal number that is the whole of text.
[[nodiscard]] bool whole_number(std::string_view text, unsigned long& value)
{
    if (text.empty())
        return false;
    // from_chars takes no leading space or plus sign and reports overflow as an error; the end
    // test then refuses a tail, so "12" passes and "12p" does not.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

[[nodiscard]] bool read_text(const fs::path& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // Reads to the end instead of asking for the size first: procfs files report a size of 0
    // although they have content.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// snd-usb-audio makes its card a child of the AudioControl interface
// ("1-2.4:1.0/sound/card1"); any interface of the device is looked at.
[[nodiscard]] std::vector<unsigned> cards_of(const std::string& sys_root, std::string_view usb_name)
{
    std::vector<unsigned> cards;
    const std::string prefix = std::string(usb_name) + ":";
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(sys_root) / "bus/usb/devices", ec), end; !ec && it != end;
         it.increment(ec)) {
        // The colon in the prefix keeps other devices out: "1-2:" matches the interface "1-2:1.0"
        // but not "1-2.4:1.0", a device behind a hub on that port.
        if (it->path().filename().string().rfind(prefix, 0) != 0)
            continue;
        std::error_code inner;
        // Most interfaces have no "sound" folder; opening it then sets inner, the loop body does
        // not run and the search goes on with the next interface.
        for (fs::directory_iterator card(it->path() / "sound", inner), last; !inner && card != last;
             card.increment(inner)) {
            const std::string name = card->path().filename().string();
            unsigned long number = 0;
            if (name.rfind("card", 0) == 0 && whole_number(std::string_view(name).substr(4), number))
                cards.push_back(static_cast<unsigned>(number));
        }
    }
    return cards;
}

// The kernel writes "closed" for a substream nobody has open, "no setup"
// for one opened but not yet configured, and the state with "owner_pid"
// once it is set up.
[[nodiscard]] bool substream_open(const std::string& status, long& owner_pid)
{
    owner_pid = 0;
    if (status.rfind("closed", 0) == 0)
        return false;
    // The line reads like "owner_pid   : 1234". A missing field, colon or number leaves owner_pid
    // at 0, and the substream still counts as open.
    const std::size_t at = status.find("owner_pid");
    if (at != std::string::npos) {
        std::size_t p = status.find(':', at);
        if (p != std::string::npos) {
            ++p;
            while (p < status.size() && status[p] == ' ')
                ++p;
            std::size_t e = p;
            while (e < status.size() && status[e] >= '0' && status[e] <= '9')
                ++e;
            unsigned long pid = 0;
            if (whole_number(std::string_view(status).substr(p, e - p), pid))
                owner_pid = static_cast<long>(pid);
        }
    }
    return true;
}

[[nodiscard]] std::vector<open_stream> open_streams(const fs::path& card_dir, unsigned card, bool& looked)
{
    std::vector<open_stream> found;
    // Set once a status file has been read, so that the caller can tell "looked and found nothing
    // open" from "could not look"; both return an empty list.
    looked = false;
    std::error_code ec;
    for (fs::directory_iterator pcm(card_dir, ec), end; !ec && pcm != end; pcm.increment(ec)) {
        const std::string name = pcm->path().filename().string();
        unsigned long device = 0;
        // The shortest name is "pcm0p", five characters. The number lies between "pcm" and the
        // direction letter: "pcm10c" has six characters, so two are taken from offset 3, which
        // gives device 10, capture.
        if (name.size() < 5 || name.rfind("pcm", 0) != 0 || (name.back() != 'p' && name.back() != 'c') ||
            !whole_number(std::string_view(name).substr(3, name.size() - 4), device))
            continue;
        std::error_code inner;
        for (fs::directory_iterator sub(pcm->path(), inner), last; !inner && sub != last; sub.increment(inner)) {
            if (sub->path().filename().string().rfind("sub", 0) != 0)
                continue;
            std::string status;
            if (!read_text(sub->path() / "status", status))
                continue;
            looked = true;
            long pid = 0;
            if (substream_open(status, pid))
                found.push_back({card, static_cast<unsigned>(device), name.back(), pid});
        }
    }
    return found;
}

// A process that holds one of the card's PCM device nodes open. Without the
// substreams' status files (a kernel built without them), finding one is
// also how a stream is found at all.
[[nodiscard]] long process_holding(const std::string& proc_root, unsigned card, const open_stream* stream)
{
    // The closing "D" ends the card number, so card 1 does not match the nodes of card 10.
    const std::string node = "/dev/snd/pcmC" + std::to_string(card) + "D";
    std::error_code ec;
    for (fs::directory_iterator process(proc_root, ec), end; !ec && process != end; process.increment(ec)) {
        unsigned long pid = 0;
        if (!whole_number(process->path().filename().string(), pid))
            continue;
        std::error_code inner;
        for (fs::directory_iterator fd(process->path() / "fd", inner), last; !inner && fd != last;
             fd.increment(inner)) {
            std::error_code link_error;
            const std::string target = fs::read_symlink(fd->path(), link_error).string();
            // The link of a descriptor cannot be read when the process has closed it meanwhile or
            // belongs to another user; the search goes on without it.
            if (link_error || target.rfind(node, 0) != 0)
                continue;
            // For a known stream the whole node name must match, such as "/dev/snd/pcmC1D0p"; with
            // a null stream, one open PCM node of the card is enough.
            if (stream != nullptr &&
                target != node + std::to_string(stream->device) + std::string(1, stream->direction))
                continue;
            return static_cast<long>(pid);
        }
    }
    return 0;
}

// The process may have ended since its number was found. Its name is then unreadable and the
// result is "a process (pid 1234)".
[[nodiscard]] std::string process_name(const std::string& proc_root, long pid)
{
    std::string comm;
    if (!read_text(fs::path(proc_root) / std::to_string(pid) / "comm", comm))
        comm.clear();
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r'))
        comm.pop_back();
    // A process may name itself anything: only what reads as a name is kept.
    for (char& c : comm)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return (comm.empty() ? std::string("a process") : comm) + " (pid " + std::to_string(pid) + ")";
}

} // namespace

card_holder sound_card_holder(const std::string& sys_root, const std::string& proc_root, std::string_view usb_name)
{
    card_holder holder;
    const fs::path asound = fs::path(proc_root) / "asound";
    std::error_code ec;
    if (!fs::is_directory(asound, ec))
        return holder;
    for (const unsigned card : cards_of(sys_root, usb_name)) {
        bool looked = false;
        const std::vector<open_stream> streams =
            open_streams(asound / ("card" + std::to_string(card)), card, looked);
        long pid = 0;
        if (!streams.empty()) {
            pid = streams.front().owner_pid;
            // Only the first stream listed is followed up: one open stream is enough to call the
            // card busy.
            if (pid == 0)
                pid = process_holding(proc_root, card, &streams.front());
        } else if (!looked) {
            // With no status files to go by, an open device node is the only sign of a stream, so
            // finding no process means the card counts as free.
            pid = process_holding(proc_root, card, nullptr);
            if (pid == 0)
                continue;
        } else {
            continue;
        }
        holder.in_use = true;
        holder.name = pid != 0 ? process_name(proc_root, pid) : "another program";
        return holder;
    }
    return holder;
}
