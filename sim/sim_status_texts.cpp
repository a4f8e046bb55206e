// The driver's status texts: what StatusCodeStringW answers.
#include <array>
#include <cstddef>
#include <string>

#include "sim_state.h"
#include "sim_status.h"

namespace {

// Answers a status code with zero-terminated wide text, mostly straight from a table built at
// compile time, whose pointers stay valid. Two cases use storage that changes: refuse_in_use keeps
// a sentence naming the holder in driver.in_use_text, and text_of spells an unlisted code into one
// shared buffer. A pointer to either must be used before the next call that rewrites it, and no
// lock is taken here.
constexpr std::size_t text_max = 64;
using wide_text = std::array<wide_char, text_max>;

// N counts the closing NUL, so a text has at most 63 characters; a longer one stops the build.
template <std::size_t N>
constexpr wide_text widen(const char (&text)[N])
{
    static_assert(N <= text_max, "status texts are short");
    wide_text out {};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<wide_char>(text[i]);
    return out;
}

struct status_text {
    std::uint32_t code;
    wide_text text;
};

constexpr std::array status_texts = {
    status_text {sim_status_ok, widen("simulated driver: success")},
    status_text {model_status_rejected, widen("simulated device: request rejected")},
    status_text {model_status_not_in_update, widen("simulated device: not in update mode")},
    status_text {model_status_bad_length, widen("simulated device: bad data length")},
    status_text {model_status_bad_address, widen("simulated device: bad flash address")},
    status_text {model_status_page_buffer_full, widen("simulated device: page buffer full")},
    status_text {model_status_read_past_end, widen("simulated device: read past the loaded page")},
    status_text {model_status_null_buffer, widen("simulated device: no data buffer")},
    status_text {sim_status_invalid_handle, widen("simulated driver: invalid device handle")},
    status_text {sim_status_no_such_device, widen("simulated driver: no such device")},
    status_text {sim_status_injected_fault, widen("simulated driver: injected fault")},
    status_text {sim_status_null_argument, widen("simulated driver: null argument")},
    status_text {sim_status_bad_config, widen("simulated driver: bad configuration")},
    status_text {sim_status_not_supported, widen("simulated driver: no plug notification without a window")},
    status_text {sim_status_no_ini, widen("simulated driver: ini file not found")},
};

// Filled per call; the driver's texts live until the next call.
wide_text unknown_status_text {};

} // namespace

// Must run before text_of is asked for this status, since the table has no entry for it.
std::uint32_t refuse_in_use(const std::string& holder)
{
    const std::string text = "simulated driver: the device's sound card is in use by " + holder +
                             ": stop playback and recording to it, then try again";
    driver.in_use_text.clear();
    // Going through unsigned char keeps a byte such as 0xC3 at 0x00C3 instead of sign-extending
    // it. Bytes are widened one by one, not decoded as UTF-8.
    for (const char c : text)
        driver.in_use_text += static_cast<wide_char>(static_cast<unsigned char>(c));
    return sim_status_card_in_use;
}

const wide_char* text_of(std::uint32_t code)
{
    // With no refusal kept, the code falls through to the unknown-status text.
    if (code == sim_status_card_in_use && !driver.in_use_text.empty())
        return driver.in_use_text.c_str();
    for (const status_text& entry : status_texts)
        if (entry.code == code)
            return entry.text.data();
    constexpr char prefix[] = "simulated driver: unknown status 0x";
    constexpr char digits[] = "0123456789ABCDEF";
    std::size_t n = 0;
    for (; prefix[n] != '\0'; ++n)
        unknown_status_text[n] = static_cast<wide_char>(prefix[n]);
    // Highest digit first: 0x0BAD0001 gives 0, B, A, D and so on. The prefix's 35 characters, 8
    // digits and the zero take 44 of the 64 places.
    for (int shift = 28; shift >= 0; shift -= 4)
        unknown_status_text[n++] = static_cast<wide_char>(digits[(code >> shift) & 0xF]);
    unknown_status_text[n] = 0;
    return unknown_status_text.data();
}
