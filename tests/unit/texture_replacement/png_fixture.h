// PNG files built byte by byte, for tests that need headers and chunks the
// codec would never write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zr4test {

inline uint32_t png_crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

inline void put_be32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Appends one chunk: length, type, data and CRC.
inline void put_png_chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> chunk(type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    put_be32(png, static_cast<uint32_t>(data.size()));
    png.insert(png.end(), chunk.begin(), chunk.end());
    put_be32(png, png_crc32(chunk.data(), chunk.size()));
}

// A PNG signature and an IHDR chunk declaring w x h, colour type `type` and
// `depth` bits per sample, then `tail` bytes.
inline std::vector<uint8_t> png_header(uint32_t w, uint32_t h, uint8_t type, const std::vector<uint8_t>& tail = {},
                                       uint8_t depth = 8) {
    std::vector<uint8_t> v = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    ihdr.insert(ihdr.end(), {depth, type, 0, 0, 0});
    put_png_chunk(v, "IHDR", ihdr);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

}  // namespace zr4test
