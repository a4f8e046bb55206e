// The image a run sends, taken once for every front end: the file opened
// before the driver loads, what it says of itself, and for workers a sealed
// copy, so that a file changed or replaced during the run changes nothing
// that is sent. Given up however the run ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "session/session.h"

enum class pool_image_status {
    ready,
    unopened,   // cannot be opened, or is no plain file; reason: the system's
    unreadable, // cannot be read into the copy; reason: the system's
    too_large,  // longer than any device's code region can be (its offsets are 32-bit)
    changed,    // the file changed while it was copied
};

class pool_image {
public:
    pool_image() = default;
    ~pool_image();
    pool_image(const pool_image&) = delete;
    pool_image& operator=(const pool_image&) = delete;

    // Opens the image named by a UTF-8 path (a plain file); with copy, seals
    // the copy the workers read.
    [[nodiscard]] pool_image_status take(const std::string& path, bool copy, std::string& reason);
    // What the open image says of itself, without a device or the driver.
    [[nodiscard]] session_image_facts facts(const std::string& product) const;

    [[nodiscard]] std::FILE* file() const { return file_; }
    // The sealed copy's name for the workers; empty without one.
    [[nodiscard]] const std::string& copy_name() const { return copy_.name; }

private:
    std::FILE* file_ = nullptr;
    platform_image_copy copy_;
};

// An image longer than this has a code region no device can hold.
inline constexpr std::int64_t pool_image_max = std::int64_t {1} << 31;
