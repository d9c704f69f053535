// The RGBA picture that texture replacement passes around, and its PNG files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "texture_replacement/files.h"

namespace zr4::texrep {

// Pixels hold R in bits 0-7, G in 8-15, B in 16-23 and A in 24-31, so the
// bytes in memory are R, G, B, A: the layout the PNG codec reads and writes.
struct Image {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;  // width x height, row-major, top row first

    uint32_t at(int32_t x, int32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    bool operator==(const Image&) const = default;
};

// Largest picture decoded: a side of 16384 and 2^26 pixels.
inline constexpr int32_t kMaxPngSide = 16384;
inline constexpr uint64_t kMaxPngPixels = 1ull << 26;

// The size a PNG's header declares, read without decoding; false when the
// bytes do not begin with a PNG signature and header chunk.
bool png_size(const uint8_t* data, int32_t size, uint32_t& width, uint32_t& height);

// Decodes PNG bytes to RGBA. A first chunk other than IHDR, a declared size
// beyond the limits above, or a chunk longer than the bytes left, is refused
// before anything is allocated; so is image data that inflates to more than
// the header's picture holds, or that is damaged or cut short.
bool decode_png(const uint8_t* data, int32_t size, Image& image, std::string& error);
// The largest block the PNG decoder has asked for on this thread since the
// last call, which starts the count anew; tests check with it that damaged
// files are refused before the decoder allocates for what they claim.
size_t png_decoder_largest_block();
bool read_png(const std::filesystem::path& path, Image& image, std::string& error);
// Writes a PNG with four channels, or three (alpha dropped) when `with_alpha`
// is false; creates the parent folders.
bool write_png(const std::filesystem::path& path, const Image& image, std::string& error, bool with_alpha);

}  // namespace zr4::texrep
