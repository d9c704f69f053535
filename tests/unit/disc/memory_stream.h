// A disc user-data stream held in memory, for the index and codec tests: it
// counts the bytes it hands out and can refuse reads of a range.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "disc/disc_views.h"

namespace zr4test {

class MemoryStream : public zr4::DiscStream {
public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<uint8_t> data) : bytes(std::move(data)) {}

    uint64_t size() override { return bytes.size(); }
    bool read(uint64_t offset, uint8_t* data, uint64_t length) override {
        if (offset > bytes.size() || length > bytes.size() - offset) return false;
        if (length != 0 && offset < fail_to && offset + length > fail_from) return false;
        if (length != 0) std::memcpy(data, bytes.data() + offset, length);
        bytes_read += length;
        return true;
    }

    std::vector<uint8_t> bytes;
    // Reads that touch [fail_from, fail_to) fail.
    uint64_t fail_from = UINT64_MAX;
    uint64_t fail_to = UINT64_MAX;
    uint64_t bytes_read = 0;
};

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

}  // namespace zr4test
