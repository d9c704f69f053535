// Content hashes of the game's 8-bit textures and palettes, their text form,
// and the conversion of 8-bit indexed pictures with a 15-bit palette into
// RGBA pixels. Packs and dumps that users keep store these values, so every
// step of the mixing is fixed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zr4::texrep {

inline constexpr int kVramWidth = 1024;  // words per VRAM row
inline constexpr int kVramHeight = 512;  // VRAM rows

// A half-open rectangle; in VRAM words (x) and rows (y) where it meets VRAM.
struct Rect {
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t x1 = 0;
    int32_t y1 = 0;
    bool operator==(const Rect&) const = default;
};

// The guest VRAM, 1024 x 512 words, row-major.
using VramView = std::span<const uint16_t>;

uint64_t content_hash(const uint16_t* words, uint64_t count, uint64_t seed);
// Rows of `width` words, row r at words + r * stride.
uint64_t hash_picture(const uint16_t* words, uint64_t stride, int32_t width, int32_t height);
// The `block` hash of a VRAM rectangle (0 <= x0 <= x1 <= 1024); rows wrap at 512.
uint64_t hash_vram_rect(VramView vram, const Rect& rect);
uint64_t hash_clut(const uint16_t* entries, int32_t count);
// The `clut` hash of `count` palette words from VRAM word (x, y); a palette
// that passes the end of its row wraps to column 0 (at most 512 entries then).
uint64_t hash_vram_clut(VramView vram, int32_t x, int32_t y, int32_t count);

// One 15-bit colour as an RGBA pixel (R in bits 0-7 ... A in bits 24-31);
// only 0x0000 is transparent.
uint32_t color_to_rgba(uint16_t color);

void decode_indexed8(const uint16_t* words, uint64_t stride, int32_t width, int32_t height, const uint16_t* palette,
                     std::vector<uint32_t>& out);
void decode_vram_indexed8(VramView vram, const Rect& rect, int32_t clut_x, int32_t clut_y,
                          std::vector<uint32_t>& out);

// 16 lowercase hexadecimal digits.
std::string hash_to_hex(uint64_t value);
// 1 to 16 hexadecimal digits of either case; `value` is left alone on failure.
bool parse_hex_hash(std::string_view text, uint64_t& value);

}  // namespace zr4::texrep
