/*
 * Computes the `block` and `clut` hashes that packs and dumps store, decodes 8-bit indexed
 * pictures into RGBA, and converts hashes to and from hex. content_hash runs four-word lanes
 * through a multiply-and-fold mix. Picture hashes chain it row by row, each row's result seeding
 * the next, from a start value built from width and height. The VRAM versions wrap rows at 512 and
 * palette columns at 1024. Decoding expands each word into two pixels, low byte first.
 */
#include "texture_replacement/hash.h"

#include <algorithm>
#include <cstring>

namespace zr4::texrep {

namespace {

constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
constexpr uint64_t kSeedMask = 0xa5a5a5a5deadbeefull;
constexpr uint64_t kPictureSeed = 0x1234;
constexpr uint64_t kPaletteSeed = 119;

inline uint64_t fold(uint64_t x) {
    return x ^ (x >> 29);
}

// Each lane is XORed in, multiplied, then folded, so every lane changes the whole state.
inline uint64_t mix(uint64_t b, uint64_t lane) {
    return fold((b ^ lane) * kMultiplier);
}

// Four little-endian words as one 64-bit lane.
inline uint64_t load_lane(const uint16_t* w) {
    return static_cast<uint64_t>(w[0]) | (static_cast<uint64_t>(w[1]) << 16) | (static_cast<uint64_t>(w[2]) << 32) |
           (static_cast<uint64_t>(w[3]) << 48);
}

// The start value of a picture hash: its size mixed with the picture seed.
inline uint64_t picture_start(int32_t width, int32_t height) {
    // The width sits from bit 16 up and the height in the low bits, e.g. 2 by 3 gives 0x20003, so
    // equal pixel data in different shapes hashes differently.
    const uint64_t size_word = (static_cast<uint64_t>(static_cast<int64_t>(width)) << 16) |
                               static_cast<uint64_t>(static_cast<int64_t>(height));
    return fold((size_word ^ kPictureSeed) * kMultiplier);
}

}  // namespace

uint64_t content_hash(const uint16_t* words, uint64_t count, uint64_t seed) {
    // Putting `count` in the start value keeps runs that differ only by trailing zero words, which
    // pad the tail alike, apart.
    uint64_t b = fold((count ^ seed ^ kSeedMask) * kMultiplier);
    uint64_t i = 0;
    for (; i + 4 <= count; i += 4) b = mix(b, load_lane(words + i));
    uint64_t tail = 0;
    // The 0 to 3 leftover words are packed at bits 16k, e.g. count 6 gives one lane, then words 4
    // and 5 as the tail.
    for (uint64_t k = 0; i + k < count; ++k) tail |= static_cast<uint64_t>(words[i + k]) << (16 * k);
    // The tail is mixed even when empty, so a count divisible by four still ends with one extra
    // mix.
    return mix(b, tail);
}

uint64_t hash_picture(const uint16_t* words, uint64_t stride, int32_t width, int32_t height) {
    uint64_t acc = picture_start(width, height);
    // Rows are hashed separately because `stride` may exceed `width`, and padding words between
    // rows must not affect the hash.
    for (int32_t r = 0; r < height; ++r)
        acc = content_hash(words + static_cast<uint64_t>(r) * stride, static_cast<uint64_t>(width), acc);
    return acc;
}

uint64_t hash_vram_rect(VramView vram, const Rect& rect) {
    const int32_t w = rect.x1 - rect.x0;
    const int32_t h = rect.y1 - rect.y0;
    uint64_t acc = picture_start(w, h);
    for (int32_t r = 0; r < h; ++r) {
        // Row 511 plus 2 gives 513 & 511 = 1, wrapping to the top of VRAM; columns are not wrapped
        // here.
        const uint32_t row = static_cast<uint32_t>(rect.y0 + r) & (kVramHeight - 1);
        acc = content_hash(vram.data() + row * kVramWidth + rect.x0, static_cast<uint64_t>(w), acc);
    }
    return acc;
}

uint64_t hash_clut(const uint16_t* entries, int32_t count) {
    return content_hash(entries, static_cast<uint64_t>(count), kPaletteSeed);
}

uint64_t hash_vram_clut(VramView vram, int32_t x, int32_t y, int32_t count) {
    const uint32_t row = static_cast<uint32_t>(y) & (kVramHeight - 1);
    const uint16_t* line = vram.data() + row * kVramWidth;
    // Both paths hash the same words, so a palette gives the same hash whether it wraps or not.
    if (static_cast<int64_t>(x) + count <= kVramWidth) return hash_clut(line + x, count);
    uint16_t gathered[512];
    const int32_t m = std::min(count, 512);
    // Column 1020 plus 5 gives 1025 & 1023 = 1.
    for (int32_t i = 0; i < m; ++i) gathered[i] = line[static_cast<uint32_t>(x + i) & (kVramWidth - 1)];
    return hash_clut(gathered, m);
}

uint32_t color_to_rgba(uint16_t c) {
    // Only the all-zero word is transparent; 0x8000 has bit 15 ignored and becomes opaque black.
    if (c == 0) return 0;
    const uint32_t r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
    // Five bits widen to eight by repeating the top bits: 31 becomes 255 and 16 becomes 132.
    const auto widen = [](uint32_t e) { return (e << 3) | (e >> 2); };
    return widen(r) | (widen(g) << 8) | (widen(b) << 16) | 0xff000000u;
}

void decode_indexed8(const uint16_t* words, uint64_t stride, int32_t width, int32_t height, const uint16_t* palette,
                     std::vector<uint32_t>& out) {
    uint32_t colors[256];
    // `palette` must hold 256 entries, since any byte value can index it.
    for (int i = 0; i < 256; ++i) colors[i] = color_to_rgba(palette[i]);
    const size_t row_pixels = 2 * static_cast<size_t>(width);
    out.resize(row_pixels * static_cast<size_t>(height));
    for (int32_t r = 0; r < height; ++r) {
        const uint16_t* src = words + static_cast<uint64_t>(r) * stride;
        uint32_t* dst = out.data() + static_cast<size_t>(r) * row_pixels;
        for (int32_t k = 0; k < width; ++k) {
            // The low byte is the left pixel of each pair.
            dst[2 * k] = colors[src[k] & 0xff];
            dst[2 * k + 1] = colors[src[k] >> 8];
        }
    }
}

void decode_vram_indexed8(VramView vram, const Rect& rect, int32_t clut_x, int32_t clut_y,
                          std::vector<uint32_t>& out) {
    uint16_t palette[256];
    const uint32_t clut_row = static_cast<uint32_t>(clut_y) & (kVramHeight - 1);
    for (int32_t i = 0; i < 256; ++i)
        palette[i] = vram[clut_row * kVramWidth + (static_cast<uint32_t>(clut_x + i) & (kVramWidth - 1))];
    const int32_t w = rect.x1 - rect.x0;
    const int32_t h = rect.y1 - rect.y0;
    const size_t row_pixels = 2 * static_cast<size_t>(w);
    out.resize(row_pixels * static_cast<size_t>(h));
    // Rows wrap at 512, so each row is decoded on its own.
    std::vector<uint32_t> line;
    for (int32_t r = 0; r < h; ++r) {
        const uint32_t row = static_cast<uint32_t>(rect.y0 + r) & (kVramHeight - 1);
        // A stride of 0 is harmless because only one row is decoded per call.
        decode_indexed8(vram.data() + row * kVramWidth + rect.x0, 0, w, 1, palette, line);
        std::copy(line.begin(), line.end(), out.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(r) * row_pixels));
    }
}

std::string hash_to_hex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    // Digits fill from the right, so 255 becomes fifteen zeros then "ff".
    for (int i = 15; i >= 0; --i) {
        text[static_cast<size_t>(i)] = digits[value & 15];
        value >>= 4;
    }
    return text;
}

bool parse_hex_hash(std::string_view text, uint64_t& value) {
    // More than 16 digits would shift high bits out of 64.
    if (text.empty() || text.size() > 16) return false;
    uint64_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    value = v;
    return true;
}

}  // namespace zr4::texrep
