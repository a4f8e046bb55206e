// usbip-device: puts the simulator's device model on a virtual USB bus.
//
// Runs in the test VM. It makes a socket pair, hands one end to the kernel's
// USB/IP host controller (vhci_hcd: "port sockfd devid speed" into its attach
// file) and answers the URBs that come through the other end: the standard
// requests of a USB audio class 1 device (so that snd-usb-audio binds), and
// the vendor commands to entity 0xFF, answered by the device model.
//
//   usbip-device --log FILE --flash-out FILE [--product TEXT] [--time-stamp TEXT]
//                [--port N] [--product-id HEX] [--hang-at N] [--unplug-at N]
//                [--unplug-by detach|close] [--restart-after-finalize 1] [--flash-in FILE]
//                [--reject-echo 1] [--gate-at N ... --gate-file FILE]
//                [--reenumerate-after-finalize 1]
//
// N counts the vendor requests (entity 0xFF), from 1. --hang-at: that request
// is never answered (the device stops answering). --unplug-at: instead of
// answering it the device is unplugged, by the port's detach file or by
// closing the socket. The flash is written to --flash-out when the device
// goes away or on SIGTERM. Isochronous audio is taken at the pace of a real
// device, one packet a millisecond, and counted ("ISO packets=N" in the log
// every 250 packets and at the end); --flash-in gives it the flash an earlier run left
// (a replug of the same device); --reject-echo 1 stalls the echo commands, as a
// device without them. --gate-at (repeatable): that request is done, but its
// answer held ("GATE N" in the log) until FILE-N exists, so that a scenario
// samples or signals a run at the point it means, however slow or fast the
// guest is; every other request is answered meanwhile, as a device would.
// --reenumerate-after-finalize 1: finalize is never answered: the device
// boots its new firmware, leaving the bus and coming back on the same port as
// a new USB device (with --restart-after-finalize, with the new time stamp).
// "ready" on stdout once attached.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device_model.h"

namespace {

constexpr std::uint32_t cmd_submit = 1;
constexpr std::uint32_t cmd_unlink = 2;
constexpr std::uint32_t ret_submit = 3;
constexpr std::uint32_t ret_unlink = 4;
constexpr int status_stall = -32;     // -EPIPE
constexpr int status_unlinked = -104; // -ECONNRESET
constexpr std::uint32_t speed_full = 2;
constexpr std::uint32_t flash_size = 0x100000;

struct options {
    std::string log = "/dev/null";
    std::string flash_out;
    std::string flash_in;
    std::string product = "USB Audio Demo";
    std::string time_stamp = "Dec 18 2026 10:00:00";
    int port = 0;
    long hang_at = 0;
    long unplug_at = 0;
    std::vector<long> gate_at;
    std::string gate_file;
    bool unplug_by_close = false;
    bool restart_after_finalize = false;
    bool reject_echo = false;
    bool reenumerate_after_finalize = false;
    unsigned long product_id = 0x5A01;
};

options opts;
std::FILE* log_file = nullptr;
model_device model;
volatile sig_atomic_t stop_now = 0;

// ---- descriptors: a USB audio class 1 speaker, as snd-usb-audio binds it ----

constexpr std::uint16_t vendor_id = 0xFFFE;
constexpr std::uint8_t control_interface = 0;

std::vector<std::uint8_t> device_descriptor()
{
    const auto product_id = static_cast<std::uint16_t>(opts.product_id);
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, vendor_id & 0xFF, vendor_id >> 8, static_cast<std::uint8_t>(product_id & 0xFF),
            static_cast<std::uint8_t>(product_id >> 8), 0x00, 0x01, 1, 2, 3, 1};
}

std::vector<std::uint8_t> config_descriptor()
{
    const std::vector<std::uint8_t> control_class = {
        // Header: UAC 1.0, one streaming interface (1).
        9, 0x24, 1, 0x00, 0x01, 30, 0, 1, 1,
        // Input terminal 1: USB streaming, two channels.
        12, 0x24, 2, 1, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0,
        // Output terminal 2: speaker, from terminal 1.
        9, 0x24, 3, 2, 0x01, 0x03, 0, 1, 0};
    std::vector<std::uint8_t> body = {9, 4, control_interface, 0, 0, 1, 1, 0, 0};
    body.insert(body.end(), control_class.begin(), control_class.end());
    const std::vector<std::uint8_t> streaming = {
        // Interface 1, alternate 0: no endpoint.
        9, 4, 1, 0, 0, 1, 2, 0, 0,
        // Alternate 1: 16-bit stereo PCM at 48 kHz through an isochronous OUT endpoint.
        9, 4, 1, 1, 1, 1, 2, 0, 0,
        7, 0x24, 1, 1, 1, 0x01, 0x00,
        11, 0x24, 2, 1, 2, 2, 16, 1, 0x80, 0xBB, 0x00,
        9, 5, 0x01, 0x09, 0xC0, 0x00, 1, 0, 0,
        7, 0x25, 1, 0x01, 0, 0, 0};
    body.insert(body.end(), streaming.begin(), streaming.end());
    std::vector<std::uint8_t> config = {9, 2, 0, 0, 2, 1, 0, 0x80, 50};
    config.insert(config.end(), body.begin(), body.end());
    config[2] = static_cast<std::uint8_t>(config.size() & 0xFF);
    config[3] = static_cast<std::uint8_t>(config.size() >> 8);
    return config;
}

std::vector<std::uint8_t> string_descriptor(std::uint8_t index)
{
    if (index == 0)
        return {4, 3, 0x09, 0x04};
    const std::string text = index == 1 ? "uacflash tests" : index == 2 ? opts.product : "VM0001";
    std::vector<std::uint8_t> out = {0, 3};
    for (const char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    out[0] = static_cast<std::uint8_t>(out.size());
    return out;
}

// ---- the wire ---------------------------------------------------------------

[[nodiscard]] std::uint32_t be32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

[[nodiscard]] bool read_all(int fd, std::uint8_t* into, std::size_t n)
{
    while (n > 0) {
        const ssize_t got = read(fd, into, n);
        if (got < 0 && errno == EINTR && stop_now == 0)
            continue;
        if (got <= 0)
            return false;
        into += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

[[nodiscard]] bool write_all(int fd, const std::vector<std::uint8_t>& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void write_flash()
{
    if (opts.flash_out.empty())
        return;
    std::FILE* out = std::fopen(opts.flash_out.c_str(), "wb");
    if (out == nullptr)
        return;
    const auto flash = device_model_flash(model);
    (void)std::fwrite(flash.data(), 1, flash.size(), out);
    std::fclose(out);
}

[[nodiscard]] bool load_flash(const std::string& path)
{
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr)
        return false;
    std::vector<std::uint8_t> contents(flash_size);
    const std::size_t n = std::fread(contents.data(), 1, contents.size(), in);
    std::fclose(in);
    contents.resize(n);
    return device_model_load_flash(model, contents) == 0;
}

void unplug_by_detach()
{
    const std::string path = "/sys/devices/platform/vhci_hcd.0/detach";
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return;
    const std::string port = std::to_string(opts.port);
    (void)!write(fd, port.data(), port.size());
    close(fd);
}

struct answer {
    int status = 0;
    std::vector<std::uint8_t> data; // IN data
    std::uint32_t out_taken = 0;
    bool hold = false; // never answered
    bool unplug = false;
    bool reenumerate = false; // leaves the bus instead of answering, and comes back
    long gate = 0; // answered once the gate opens
};

// Set when the device left the bus to come back.
bool reattach_pending = false;

long vendor_requests = 0;

// One control transfer on endpoint 0.
answer control(const std::uint8_t* setup, std::vector<std::uint8_t>& out_data, std::uint32_t length)
{
    const std::uint8_t type = setup[0];
    const std::uint8_t request = setup[1];
    const std::uint16_t value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
    const std::uint16_t index = static_cast<std::uint16_t>(setup[4] | setup[5] << 8);
    const std::uint16_t w_length = static_cast<std::uint16_t>(setup[6] | setup[7] << 8);
    answer a;
    auto give = [&](const std::vector<std::uint8_t>& bytes) {
        a.data.assign(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), std::min<std::uint32_t>(w_length, length)));
    };
    if (type == 0x80 && request == 6) {
        const std::uint8_t kind = static_cast<std::uint8_t>(value >> 8);
        if (kind == 1)
            give(device_descriptor());
        else if (kind == 2)
            give(config_descriptor());
        else if (kind == 3)
            give(string_descriptor(static_cast<std::uint8_t>(value & 0xFF)));
        else
            a.status = status_stall; // device qualifier, BOS, ...: a full-speed device has none
    } else if (type == 0x80 && request == 0) {
        give({0, 0});
    } else if (type == 0x80 && request == 8) {
        give({1});
    } else if ((type == 0x00 && request == 9) || (type == 0x01 && request == 11) || (type == 0x00 && request == 3) ||
               (type == 0x00 && request == 1) || (type == 0x02 && request == 1)) {
        // Set configuration, set interface, features: taken.
    } else if ((type == 0x22 || type == 0xA2) && (value >> 8) == 1) {
        // Sampling frequency of the streaming endpoint.
        if (type == 0xA2)
            give({0x80, 0xBB, 0x00});
    } else if ((type == 0x21 || type == 0xA1) && (index & 0xFF) == control_interface && (index >> 8) == 0xFF) {
        ++vendor_requests;
        if (vendor_requests == opts.hang_at) {
            a.hold = true;
            return a;
        }
        if (vendor_requests == opts.unplug_at) {
            a.unplug = true;
            return a;
        }
        if (std::find(opts.gate_at.begin(), opts.gate_at.end(), vendor_requests) != opts.gate_at.end())
            a.gate = vendor_requests;
        const bool get = type == 0xA1;
        // A device without the echo stalls it.
        if (opts.reject_echo && request == 6) {
            a.status = status_stall;
            return a;
        }
        std::vector<std::uint8_t> buffer(w_length);
        if (!get)
            std::memcpy(buffer.data(), out_data.data(), std::min<std::size_t>(out_data.size(), w_length));
        std::uint32_t moved = 0;
        const std::uint32_t status =
            device_model_control(model, get, 0xFF, request, static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value & 0xFF), w_length > 0 ? buffer.data() : nullptr,
                                 w_length, &moved);
        if (status == model_ok && !get && request == 0 && opts.reenumerate_after_finalize) {
            a.reenumerate = true;
            return a;
        }
        if (status != model_ok) {
            a.status = status_stall;
        } else if (get) {
            buffer.resize(moved);
            a.data = buffer;
        } else {
            a.out_taken = w_length;
        }
    } else {
        a.status = status_stall;
    }
    if (a.status == 0 && (type & 0x80) == 0)
        a.out_taken = w_length;
    return a;
}

void on_signal(int)
{
    stop_now = 1;
}

using steady = std::chrono::steady_clock;

// Isochronous URBs complete when their packets would have been played: one
// per frame, a millisecond each, one after the other as the stream runs.
struct paced_reply {
    std::uint32_t seqnum;
    steady::time_point due;
    std::uint32_t packets;
    std::vector<std::uint8_t> reply;
};

std::vector<paced_reply> paced;

// Answers held until their gate opens.
struct gated_reply {
    std::uint32_t seqnum;
    long gate;
    std::vector<std::uint8_t> reply;
};
std::vector<gated_reply> gated;

[[nodiscard]] bool gate_open(long n)
{
    struct stat st {};
    return stat((opts.gate_file + "-" + std::to_string(n)).c_str(), &st) == 0;
}
steady::time_point stream_end {};
unsigned long long iso_packets = 0;
constexpr unsigned long long iso_log_every = 250;

void log_iso()
{
    std::fprintf(log_file, "ISO packets=%llu\n", iso_packets);
    std::fflush(log_file);
}

[[nodiscard]] steady::time_point pace(std::uint32_t packets)
{
    const auto now = steady::now();
    stream_end = std::max(stream_end, now) + std::chrono::milliseconds(packets);
    return stream_end;
}

// Sends what is due; false when the host is gone.
[[nodiscard]] bool send_due(int fd)
{
    for (auto g = gated.begin(); g != gated.end();) {
        if (!gate_open(g->gate)) {
            ++g;
            continue;
        }
        if (!write_all(fd, g->reply))
            return false;
        g = gated.erase(g);
    }
    const auto now = steady::now();
    while (!paced.empty() && paced.front().due <= now) {
        const paced_reply done = paced.front();
        paced.erase(paced.begin());
        const unsigned long long before = iso_packets / iso_log_every;
        iso_packets += done.packets;
        if (iso_packets / iso_log_every != before)
            log_iso();
        if (!write_all(fd, done.reply))
            return false;
    }
    return true;
}

// Waits for the host's next command, sending paced replies as they fall due.
[[nodiscard]] bool wait_command(int fd)
{
    for (;;) {
        if (stop_now != 0 || !send_due(fd))
            return false;
        // A held answer: the gate's file is looked for every few milliseconds.
        int timeout = gated.empty() ? -1 : 5;
        if (!paced.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(paced.front().due - steady::now());
            timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, timeout < 0 ? 1LL << 30 : timeout));
        }
        pollfd p {fd, POLLIN, 0};
        const int n = poll(&p, 1, timeout);
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            return true;
    }
}

int serve(int fd)
{
    std::vector<std::uint32_t> held; // seqnums never to be answered
    for (;;) {
        std::array<std::uint8_t, 48> header {};
        if (!wait_command(fd) || !read_all(fd, header.data(), header.size()))
            return 0;
        const std::uint32_t command = be32(&header[0]);
        const std::uint32_t seqnum = be32(&header[4]);
        const std::uint32_t direction = be32(&header[12]);
        const std::uint32_t ep = be32(&header[16]);
        if (command == cmd_unlink) {
            const std::uint32_t victim = be32(&header[20]);
            std::vector<std::uint8_t> reply;
            put32(reply, ret_unlink);
            put32(reply, seqnum);
            put32(reply, 0);
            put32(reply, 0);
            put32(reply, 0);
            bool was_held = false;
            for (const std::uint32_t h : held)
                was_held = was_held || h == victim;
            const auto queued = std::find_if(paced.begin(), paced.end(),
                                             [victim](const paced_reply& r) { return r.seqnum == victim; });
            if (queued != paced.end()) {
                was_held = true;
                paced.erase(queued);
            }
            const auto waiting = std::find_if(gated.begin(), gated.end(),
                                              [victim](const gated_reply& r) { return r.seqnum == victim; });
            if (waiting != gated.end()) {
                was_held = true;
                gated.erase(waiting);
            }
            put32(reply, static_cast<std::uint32_t>(was_held ? status_unlinked : 0));
            reply.resize(48, 0);
            std::fprintf(log_file, "UNLINK seq=%u\n", static_cast<unsigned>(victim));
            std::fflush(log_file);
            if (!write_all(fd, reply))
                return 0;
            continue;
        }
        if (command != cmd_submit)
            return 1;
        const std::uint32_t length = be32(&header[24]);
        const std::uint32_t packets = be32(&header[32]);
        const std::uint8_t* setup = &header[40];
        std::vector<std::uint8_t> out_data;
        if (direction == 0 && length > 0) {
            out_data.resize(length);
            if (!read_all(fd, out_data.data(), length))
                return 0;
        }
        std::vector<std::uint8_t> iso(static_cast<std::size_t>(packets == 0xFFFFFFFF ? 0 : packets) * 16);
        if (!iso.empty() && direction == 0 && !read_all(fd, iso.data(), iso.size()))
            return 0;
        answer a;
        if (ep == 0) {
            a = control(setup, out_data, length);
            std::fprintf(log_file, "SETUP %02x %02x %04x %04x %u status=%d in=%zu\n", setup[0], setup[1],
                         setup[2] | setup[3] << 8, setup[4] | setup[5] << 8,
                         static_cast<unsigned>(setup[6] | setup[7] << 8), a.status, a.data.size());
            std::fflush(log_file);
        } else {
            // Audio data: taken as sent, nothing to give.
            a.out_taken = direction == 0 ? length : 0;
        }
        if (a.hold) {
            std::fprintf(log_file, "HANG seq=%u\n", static_cast<unsigned>(seqnum));
            std::fflush(log_file);
            held.push_back(seqnum);
            continue;
        }
        if (a.reenumerate) {
            std::fprintf(log_file, "REENUMERATE\n");
            std::fflush(log_file);
            reattach_pending = true;
            unplug_by_detach();
            continue;
        }
        if (a.unplug) {
            std::fprintf(log_file, "UNPLUG by %s\n", opts.unplug_by_close ? "close" : "detach");
            std::fflush(log_file);
            if (opts.unplug_by_close)
                return 0;
            unplug_by_detach();
            continue;
        }
        std::vector<std::uint8_t> reply;
        put32(reply, ret_submit);
        put32(reply, seqnum);
        put32(reply, 0);
        put32(reply, 0);
        put32(reply, 0);
        put32(reply, static_cast<std::uint32_t>(a.status));
        put32(reply, direction == 1 ? static_cast<std::uint32_t>(a.data.size()) : a.out_taken);
        put32(reply, 0);
        put32(reply, packets == 0xFFFFFFFF ? 0 : packets);
        put32(reply, 0);
        reply.resize(48, 0);
        if (direction == 1)
            reply.insert(reply.end(), a.data.begin(), a.data.end());
        if (!iso.empty()) {
            // Every packet played whole.
            for (std::size_t i = 0; i + 16 <= iso.size(); i += 16) {
                std::memcpy(&iso[i + 8], &iso[i + 4], 4);
                std::memset(&iso[i + 12], 0, 4);
            }
            reply.insert(reply.end(), iso.begin(), iso.end());
            const auto count = static_cast<std::uint32_t>(iso.size() / 16);
            paced.push_back({seqnum, pace(count), count, std::move(reply)});
            continue;
        }
        if (a.gate != 0) {
            std::fprintf(log_file, "GATE %ld\n", a.gate);
            std::fflush(log_file);
            gated.push_back({seqnum, a.gate, std::move(reply)});
            continue;
        }
        if (!write_all(fd, reply))
            return 0;
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--log")
            opts.log = value;
        else if (key == "--flash-out")
            opts.flash_out = value;
        else if (key == "--reject-echo")
            opts.reject_echo = value == "1";
        else if (key == "--flash-in")
            opts.flash_in = value;
        else if (key == "--product")
            opts.product = value;
        else if (key == "--time-stamp")
            opts.time_stamp = value;
        else if (key == "--port")
            opts.port = std::atoi(value.c_str());
        else if (key == "--hang-at")
            opts.hang_at = std::atol(value.c_str());
        else if (key == "--unplug-at")
            opts.unplug_at = std::atol(value.c_str());
        else if (key == "--gate-at")
            opts.gate_at.push_back(std::atol(value.c_str()));
        else if (key == "--gate-file")
            opts.gate_file = value;
        else if (key == "--product-id")
            opts.product_id = std::strtoul(value.c_str(), nullptr, 16);
        else if (key == "--unplug-by")
            opts.unplug_by_close = value == "close";
        else if (key == "--restart-after-finalize")
            opts.restart_after_finalize = value == "1";
        else if (key == "--reenumerate-after-finalize")
            opts.reenumerate_after_finalize = value == "1";
        else {
            std::fprintf(stderr, "usbip-device: unknown option %s\n", key.c_str());
            return 2;
        }
    }
    log_file = std::fopen(opts.log.c_str(), "w");
    if (log_file == nullptr)
        return 1;
    device_model_reset(model, flash_size);
    device_model_set_product(model, std::span(reinterpret_cast<const std::uint8_t*>(opts.product.c_str()),
                                              opts.product.size() + 1));
    std::array<std::uint8_t, model_time_stamp_size> stamp {};
    std::memcpy(stamp.data(), opts.time_stamp.data(), std::min(opts.time_stamp.size(), stamp.size()));
    device_model_set_time_stamp(model, stamp);
    device_model_set_restart_after_finalize(model, opts.restart_after_finalize);
    if (!opts.flash_in.empty() && !load_flash(opts.flash_in))
        return 1;

    struct sigaction on_term {};
    on_term.sa_handler = on_signal;
    (void)sigaction(SIGTERM, &on_term, nullptr);

    int result = 0;
    for (bool first = true;; first = false) {
        std::array<int, 2> pair {};
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()) != 0)
            return 1;
        const int attach = open("/sys/devices/platform/vhci_hcd.0/attach", O_WRONLY);
        if (attach < 0) {
            std::perror("usbip-device: vhci_hcd attach");
            return 1;
        }
        const std::string line = std::to_string(opts.port) + " " + std::to_string(pair[1]) + " " +
                                 std::to_string((1 << 16) | (opts.port + 2)) + " " + std::to_string(speed_full);
        // Back on the port it left: the kernel may take a moment to free it.
        bool attached = false;
        for (int tries = 0; !attached && tries < 50; ++tries) {
            attached = write(attach, line.data(), line.size()) >= 0;
            if (!attached)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        close(attach);
        close(pair[1]);
        if (!attached) {
            std::perror("usbip-device: attach");
            return 1;
        }
        if (first) {
            std::puts("ready");
            std::fflush(stdout);
        } else {
            std::fprintf(log_file, "ATTACHED again\n");
            std::fflush(log_file);
        }
        result = serve(pair[0]);
        close(pair[0]);
        if (!reattach_pending || stop_now != 0)
            break;
        reattach_pending = false;
        paced.clear();
        gated.clear();
    }
    write_flash();
    log_iso();
    std::fprintf(log_file, "END\n");
    std::fclose(log_file);
    return result;
}
