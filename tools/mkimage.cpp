// mkimage: writes a firmware image for tests and demos.
//
//   mkimage OUT --size N [--marker OFF]... [--product TEXT [--product-at OFF]]
//               [--time-stamp TEXT [--time-stamp-at OFF]] [--seed S]
//   mkimage OUT --demo [--time-stamp TEXT [--time-stamp-at OFF]]
//
// Numbers are decimal or 0x-prefixed hexadecimal. The filler between the
// placed items comes from the seed and never forms a marker, the product or
// the time stamp, so every occurrence in the image is one that was asked for.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Exit codes: 0 when the image is written, 1 when the filler or the file fails, 2 for a bad
// command line.
constexpr int exit_usage = 2;
constexpr int exit_io = 1;

constexpr std::size_t marker_size = 48;
constexpr std::size_t time_stamp_size = 32;
// Test images are small; a size beyond this is a typo.
constexpr std::uint64_t size_max = 256u << 20;

constexpr std::uint64_t default_product_at = 0x40;
constexpr std::uint64_t default_time_stamp_at = 0x100;

// Image for the simulated device's defaults: a small region (0x1000 to
// 0xCFFF) in a file that holds every page the update reads.
constexpr std::uint64_t demo_size = 0x10000;
constexpr std::array<std::uint64_t, 2> demo_markers = {0x1010, 0x9010};
constexpr std::string_view demo_product = "USB Audio Demo";
// Inside the demo's region, where a device that runs the image finds it.
constexpr std::uint64_t demo_time_stamp_at = 0x2000;

// Builds the 48 bytes once, at compile time: head text at 0 to 7, tail text at 32 to 45, zeros in
// the gaps. The zeros belong to the pattern too, so a match needs all 48 bytes.
constexpr std::array<std::uint8_t, marker_size> make_marker()
{
    std::array<std::uint8_t, marker_size> m {};
    constexpr std::string_view head = "Rockchip";
    constexpr std::string_view tail = "RKnano SDK 1.0";
    for (std::size_t i = 0; i < head.size(); ++i)
        m[i] = static_cast<std::uint8_t>(head[i]);
    for (std::size_t i = 0; i < tail.size(); ++i)
        m[32 + i] = static_cast<std::uint8_t>(tail[i]);
    return m;
}
constexpr std::array<std::uint8_t, marker_size> marker = make_marker();

// What parse_args gathers and the later steps read. The _given flags tell an option that was
// passed from a default, so an explicit value equal to the default, or an empty text, still counts
// as given.
struct options {
    const char* out = nullptr;
    std::uint64_t size = 0;
    bool size_given = false;
    std::vector<std::uint64_t> markers;
    std::string product;
    bool product_given = false;
    std::uint64_t product_at = default_product_at;
    std::string time_stamp;
    bool time_stamp_given = false;
    std::uint64_t time_stamp_at = default_time_stamp_at;
    bool time_stamp_at_given = false;
    std::uint64_t seed = 1;
    bool demo = false;
};

// One placed byte string and where it goes.
struct item {
    // Offset from the start of the image.
    std::uint64_t at;
    std::vector<std::uint8_t> bytes;
    // Points to a string literal, so copying or sorting items leaves it valid. It is used in error
    // messages.
    const char* what;
};

void usage()
{
    std::fputs("usage: mkimage OUT --size N [--marker OFF]... [--product TEXT [--product-at OFF]]\n"
               "               [--time-stamp TEXT [--time-stamp-at OFF]] [--seed S]\n"
               "       mkimage OUT --demo [--time-stamp TEXT [--time-stamp-at OFF]]\n",
               stderr);
}

// Returns the usage exit code so that a caller can report and leave in one statement. The detail
// must not be null; an empty one drops the colon as well.
[[nodiscard]] int usage_error(const char* message, const char* detail)
{
    std::fprintf(stderr, "mkimage: %s%s%s\n", message, detail[0] != '\0' ? ": " : "", detail);
    usage();
    return exit_usage;
}

// Decimal or 0x-hexadecimal, whole string, no sign; false on anything else.
[[nodiscard]] bool parse_number(const char* text, std::uint64_t& value)
{
    std::string_view s = text;
    unsigned base = 10;
    // A bare "0x" fails the length test, stays decimal and is then refused at the 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    // Sixteen characters hold any 64-bit hexadecimal value. The same cap applies to decimal, where
    // 9999999999999999 is the largest number accepted.
    if (s.empty() || s.size() > 16)
        return false;
    value = 0;
    for (const char c : s) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // Tests before multiplying, since unsigned overflow would wrap silently. For sixteen f
        // digits the value before the last one equals the limit, 0x0FFFFFFFFFFFFFFF, so the
        // largest 64-bit number still passes.
        if (value > (UINT64_MAX - digit) / base)
            return false;
        value = value * base + digit;
    }
    return true;
}

// Returns 0 or the exit code to leave with, after printing the reason. The checks across options
// wait until the loop is done, so options may come in any order.
[[nodiscard]] int parse_args(int argc, char** argv, options& opt)
{
    if (argc < 2 || argv[1][0] == '-')
        return usage_error("missing output file", "");
    opt.out = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--demo") {
            opt.demo = true;
            continue;
        }
        // Comes before the name is looked at, so an unknown option in last place is reported as
        // lacking a value.
        if (i + 1 >= argc)
            return usage_error("option needs a value", argv[i]);
        // Takes the next argument whatever it looks like, even one that begins with a dash.
        const char* value = argv[++i];
        std::uint64_t number = 0;
        // Parsed before the option is known; the text options ignore the result, so a product
        // named "123" is fine.
        const bool numeric = parse_number(value, number);
        if (arg == "--product") {
            opt.product = value;
            opt.product_given = true;
        } else if (arg == "--time-stamp") {
            opt.time_stamp = value;
            opt.time_stamp_given = true;
        } else if (arg != "--size" && arg != "--marker" && arg != "--product-at" && arg != "--time-stamp-at"
                   && arg != "--seed") {
            // The index already stands on the value, so the option's name is one back.
            return usage_error("unknown option", argv[i - 1]);
        } else if (!numeric) {
            return usage_error("not a number", value);
        } else if (arg == "--size") {
            opt.size = number;
            opt.size_given = true;
        } else if (arg == "--marker") {
            // Repeats add up here, while for the other options the last value wins.
            opt.markers.push_back(number);
        } else if (arg == "--product-at") {
            opt.product_at = number;
        } else if (arg == "--time-stamp-at") {
            opt.time_stamp_at = number;
            opt.time_stamp_at_given = true;
        } else {
            opt.seed = number;
        }
    }
    if (opt.demo) {
        if (opt.size_given || !opt.markers.empty() || opt.product_given)
            return usage_error("--demo takes no other layout options than the time stamp", "");
        if (opt.time_stamp.size() > time_stamp_size)
            return usage_error("time stamp longer than 32 bytes", opt.time_stamp.c_str());
        // Replaces the general default but keeps an offset the user chose.
        if (!opt.time_stamp_at_given)
            opt.time_stamp_at = demo_time_stamp_at;
        opt.size = demo_size;
        opt.markers.assign(demo_markers.begin(), demo_markers.end());
        opt.product = demo_product;
        opt.product_given = true;
        return 0;
    }
    if (!opt.size_given)
        return usage_error("--size is required", "");
    if (opt.size > size_max)
        return usage_error("size too large", "");
    if (opt.time_stamp.size() > time_stamp_size)
        return usage_error("time stamp longer than 32 bytes", opt.time_stamp.c_str());
    return 0;
}

// Turns the options into byte strings sorted by offset, the form in which main places them.
// Returns 0 or the usage exit code.
[[nodiscard]] int collect_items(const options& opt, std::vector<item>& items)
{
    for (const std::uint64_t at : opt.markers)
        items.push_back({at, std::vector<std::uint8_t>(marker.begin(), marker.end()), "marker"});
    if (opt.product_given) {
        // An empty pattern would match at every position in the later search.
        if (opt.product.empty())
            return usage_error("empty product", "");
        items.push_back({opt.product_at, std::vector<std::uint8_t>(opt.product.begin(), opt.product.end()),
                         "product"});
    }
    if (opt.time_stamp_given) {
        // The device's field: the text, NUL-padded to 32 bytes.
        std::vector<std::uint8_t> field(time_stamp_size, 0);
        // A text of exactly 32 bytes fills the field and leaves no closing NUL.
        std::copy(opt.time_stamp.begin(), opt.time_stamp.end(), field.begin());
        items.push_back({opt.time_stamp_at, field, "time stamp"});
    }
    // With the items in order of offset, comparing each one with its next neighbour is enough to
    // find an overlap.
    std::sort(items.begin(), items.end(), [](const item& a, const item& b) { return a.at < b.at; });
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::uint64_t end = items[i].at + items[i].bytes.size();
        if (end > opt.size)
            return usage_error("item does not fit in the image", items[i].what);
        // Touching is allowed: a marker at 0x10 ends at 0x40, where the default product may begin.
        // At 0x11 it would end at 0x41 and be refused.
        if (i + 1 < items.size() && end > items[i + 1].at)
            return usage_error("items overlap", items[i + 1].what);
    }
    return 0;
}

// splitmix64: small, deterministic, good enough for filler.
[[nodiscard]] std::uint64_t next_random(std::uint64_t& state)
{
    // The state moves on by a fixed step and wraps modulo 2^64, so equal seeds give equal images
    // and a seed of 0 works too.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// Filler bytes are 0x80..0xFF: no marker byte, no NUL and no ASCII text can
// come from them. Occurrences that still arise (a product of high bytes) are
// broken up by changing a filler byte inside them.
[[nodiscard]] bool break_stray_occurrences(std::span<std::uint8_t> image, const std::vector<bool>& placed,
                                           const std::vector<item>& items)
{
    // Changing a byte can create another occurrence, even one that starts before the current
    // position, so the scan repeats. The cap ends it when patterns keep recreating each other.
    constexpr int passes_max = 1000;
    for (int pass = 0; pass < passes_max; ++pass) {
        bool changed = false;
        for (const item& pattern : items) {
            // The searcher keeps iterators into the pattern's bytes, so the items must stay
            // unchanged while it is in use.
            const std::boyer_moore_horspool_searcher searcher(pattern.bytes.begin(), pattern.bytes.end());
            auto from = image.begin();
            while (true) {
                const auto hit = std::search(from, image.end(), searcher);
                if (hit == image.end())
                    break;
                const auto at = static_cast<std::size_t>(hit - image.begin());
                // Looks for the first filler byte inside the hit. A hit may be partly placed, such
                // as one that starts in filler and runs into an item.
                std::size_t k = at;
                while (k < at + pattern.bytes.size() && placed[k])
                    ++k;
                // Made of placed bytes only: asked for, so it stays.
                if (k < at + pattern.bytes.size()) {
                    // Flipping the lowest bit leaves the top bit set, so the byte stays within
                    // 0x80 to 0xFF.
                    image[k] ^= 0x01;
                    changed = true;
                }
                // Moves on by one byte, not by the pattern's length, so that overlapping
                // occurrences are found too.
                from = hit + 1;
            }
        }
        // A pass without changes has searched the finished image for every pattern, which proves
        // the result.
        if (!changed)
            return true;
    }
    return false;
}

[[nodiscard]] int write_file(const char* path, std::span<const std::uint8_t> image)
{
    // Binary mode stops Windows from turning each 0x0A byte into two. An existing file is
    // overwritten.
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "mkimage: cannot create %s: %s\n", path, std::strerror(errno));
        return exit_io;
    }
    const bool written = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    // Closed even after a short write. Buffered bytes may reach the disk only here, so a failed
    // close counts as a failed write.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "mkimage: cannot write %s\n", path);
        return exit_io;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    options opt;
    if (const int rc = parse_args(argc, argv, opt); rc != 0)
        return rc;
    std::vector<item> items;
    if (const int rc = collect_items(opt, items); rc != 0)
        return rc;

    std::vector<std::uint8_t> image(opt.size);
    std::uint64_t state = opt.seed;
    for (std::size_t i = 0; i < image.size(); i += 8) {
        // Sets the top bit of each of the eight bytes, which gives the 0x80 to 0xFF range the
        // stray search relies on.
        const std::uint64_t r = next_random(state) | 0x8080808080808080u;
        // The second bound cuts the last group: for a size of 10, the round at 8 writes two bytes.
        // Shifting takes the low byte first, so the image is the same on any byte order.
        for (std::size_t b = 0; b < 8 && i + b < image.size(); ++b)
            image[i + b] = static_cast<std::uint8_t>(r >> (8 * b));
    }
    // Marks the bytes that belong to items, which the stray search must not change.
    std::vector<bool> placed(image.size(), false);
    for (const item& it : items) {
        std::copy(it.bytes.begin(), it.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(it.at));
        std::fill_n(placed.begin() + static_cast<std::ptrdiff_t>(it.at), it.bytes.size(), true);
    }
    // Has to follow the placing, because an occurrence can span filler and placed bytes.
    if (!break_stray_occurrences(image, placed, items)) {
        std::fputs("mkimage: cannot keep the filler free of the placed strings\n", stderr);
        return exit_io;
    }
    return write_file(opt.out, image);
}
