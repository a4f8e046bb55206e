// SHA-256 of an image file, for reports and logs that name the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

class sha256 {
public:
    sha256();
    void add(std::span<const std::uint8_t> bytes);
    // The digest; the object is spent after it.
    [[nodiscard]] std::array<std::uint8_t, 32> finish();

private:
    void block(const std::uint8_t* p);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> pending_ {};
    std::size_t pending_size_ = 0;
    std::uint64_t length_ = 0;
};

// The whole file from its start, as lower-case hex; empty when it cannot be
// read. The stream is rewound.
[[nodiscard]] std::string sha256_of_file(std::FILE* fp);
