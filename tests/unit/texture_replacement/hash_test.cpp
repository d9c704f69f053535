// Content hashes against worked values, their VRAM forms, palette decoding
// and the hash text.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "texture_replacement/hash.h"

using namespace zr4::texrep;

namespace {

// The start value of a picture hash, computed here from its definition.
uint64_t picture_start(uint64_t w, uint64_t h) {
    const uint64_t x = (((w << 16) | h) ^ 0x1234) * 0x9e3779b97f4a7c15ull;
    return x ^ (x >> 29);
}

std::vector<uint16_t> blank_vram() {
    return std::vector<uint16_t>(static_cast<size_t>(kVramWidth) * kVramHeight, 0);
}

}  // namespace

TEST(ContentHash, WorkedValues) {
    const uint16_t w[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(content_hash(w, 4, 0), 0x87f874d1efd4e5ebull);
    EXPECT_EQ(content_hash(w, 3, 0), 0x9808199ad8785930ull);
    EXPECT_EQ(content_hash(w, 0, 0), 0x093308dc746f4643ull);
    EXPECT_EQ(content_hash(nullptr, 0, 0), 0x093308dc746f4643ull);
    EXPECT_EQ(content_hash(w, 6, 0), 0xa30bda21a533a599ull);
    EXPECT_EQ(content_hash(w, 8, 0), 0x9863003533763d30ull);
    EXPECT_EQ(hash_clut(w, 4), 0x681fd9132b60fcc1ull);
    EXPECT_EQ(hash_to_hex(content_hash(w, 4, 0)), "87f874d1efd4e5eb");

    const uint16_t picture[4] = {1, 2, 3, 4};
    EXPECT_EQ(picture_start(2, 2), 0x39b5b6a8c3341326ull);
    EXPECT_EQ(content_hash(picture, 2, 0x39b5b6a8c3341326ull), 0x59bffa6150df4f3cull);
    EXPECT_EQ(content_hash(picture + 2, 2, 0x59bffa6150df4f3cull), 0xa7365c9bf7c5da83ull);
    EXPECT_EQ(hash_picture(picture, 2, 2, 2), 0xa7365c9bf7c5da83ull);
    const uint16_t strided[8] = {1, 2, 0xdead, 0xbeef, 3, 4, 0x1111, 0x2222};
    EXPECT_EQ(hash_picture(strided, 4, 2, 2), 0xa7365c9bf7c5da83ull);
}

TEST(ContentHash, LengthSeedAndShapeAllCount) {
    const uint16_t w[5] = {9, 8, 7, 6, 0};
    // The length enters the start value, so a trailing zero word changes it.
    EXPECT_NE(content_hash(w, 4, 0), content_hash(w, 5, 0));
    EXPECT_NE(hash_clut(w, 4), content_hash(w, 4, 0));
    // Height 0 is the start value alone; width 0 still mixes one empty row
    // per row of height.
    EXPECT_EQ(hash_picture(w, 0, 3, 0), picture_start(3, 0));
    EXPECT_EQ(hash_picture(w, 0, 0, 2), content_hash(w, 0, content_hash(w, 0, picture_start(0, 2))));
    // Same words in another shape hash differently.
    EXPECT_NE(hash_picture(w, 2, 2, 2), hash_picture(w, 4, 4, 1));
}

TEST(ContentHash, VramRectMatchesThePictureAndWrapsRows) {
    std::vector<uint16_t> vram = blank_vram();
    std::mt19937 rng(7);
    // An 8 x 4 picture at (100, 510): rows 510, 511, 0, 1.
    std::vector<uint16_t> picture(32);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 8; ++c) {
            picture[r * 8 + c] = static_cast<uint16_t>(rng());
            vram[((510 + r) & 511) * 1024 + 100 + c] = picture[r * 8 + c];
        }
    EXPECT_EQ(hash_vram_rect(vram, {100, 510, 108, 514}), hash_picture(picture.data(), 8, 8, 4));
    // The right edge is allowed and does not wrap into the next row.
    vram[5 * 1024 + 1023] = 0x1234;
    vram[6 * 1024 + 0] = 0x5678;
    const uint16_t column[2] = {0x1234, 0};
    EXPECT_EQ(hash_vram_rect(vram, {1023, 5, 1024, 7}), hash_picture(column, 1, 1, 2));
}

TEST(ContentHash, VramClutWrapsAtTheRowEndOnly) {
    std::vector<uint16_t> vram = blank_vram();
    for (int x = 0; x < 1024; ++x) vram[300 * 1024 + x] = static_cast<uint16_t>(x * 3 + 1);
    std::vector<uint16_t> expected;
    for (int i = 0; i < 256; ++i) expected.push_back(vram[300 * 1024 + ((1000 + i) & 1023)]);
    EXPECT_EQ(hash_vram_clut(vram, 1000, 300, 256), hash_clut(expected.data(), 256));
    // y is taken modulo 512.
    EXPECT_EQ(hash_vram_clut(vram, 1000, 812, 256), hash_clut(expected.data(), 256));
    // Inside the row nothing wraps and no cap applies.
    EXPECT_EQ(hash_vram_clut(vram, 0, 300, 1024), hash_clut(&vram[300 * 1024], 1024));
    // Wrapping palettes are cut to 512 entries.
    std::vector<uint16_t> capped;
    for (int i = 0; i < 512; ++i) capped.push_back(vram[300 * 1024 + ((600 + i) & 1023)]);
    EXPECT_EQ(hash_vram_clut(vram, 600, 300, 600), hash_clut(capped.data(), 512));
}

TEST(PaletteDecoding, ColoursAndTexelOrder) {
    struct Case {
        uint16_t color;
        uint32_t rgba;
    };
    const Case cases[] = {
        {0x0000, 0x00000000}, {0x001f, 0xff0000ff}, {0x03e0, 0xff00ff00}, {0x7c00, 0xffff0000},
        {0x7fff, 0xffffffff}, {0x0421, 0xff080808}, {0x8000, 0xff000000}, {0x8421, 0xff080808},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.color);
        EXPECT_EQ(color_to_rgba(c.color), c.rgba);
    }

    uint16_t palette[256] = {};
    palette[0] = 0x001f;    // index 0 with a colour is opaque
    palette[1] = 0x7c00;
    palette[255] = 0x0000;  // transparent wherever it occurs
    palette[7] = 0x8000;
    // Two rows of two words, stride 3; even texels in the low byte.
    const uint16_t words[6] = {0x0100, 0x07ff, 0xeeee, 0xff01, 0x0000, 0xeeee};
    std::vector<uint32_t> out(99, 0xdeadbeef);
    decode_indexed8(words, 3, 2, 2, palette, out);
    const std::vector<uint32_t> expected = {0xff0000ff, 0xffff0000, 0, 0xff000000,
                                            0xffff0000, 0,          0xff0000ff, 0xff0000ff};
    EXPECT_EQ(out, expected);

    // The VRAM form reads the palette with wrap-around at the row end and
    // the picture rows modulo 512.
    std::vector<uint16_t> vram = blank_vram();
    for (int i = 0; i < 256; ++i) vram[40 * 1024 + ((900 + i) & 1023)] = palette[i];
    vram[511 * 1024 + 10] = 0x0100;
    vram[511 * 1024 + 11] = 0x07ff;
    vram[0 * 1024 + 10] = 0xff01;
    vram[0 * 1024 + 11] = 0x0000;
    std::vector<uint32_t> from_vram;
    decode_vram_indexed8(vram, {10, 511, 12, 513}, 900, 40, from_vram);
    EXPECT_EQ(from_vram, expected);
}

TEST(HashText, ParseAndFormat) {
    struct Case {
        std::string text;
        bool ok;
        uint64_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"FFFFFFFFFFFFFFFF", true, ~0ull},
        {"aBc", true, 0xabc},
        {"0123456789abcdef", true, 0x0123456789abcdefull},
        {"", false, 0},
        {"00000000000000000", false, 0},
        {"0x12", false, 0},
        {" 12", false, 0},
        {"-1", false, 0},
        {"12g", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t value = 77;
        EXPECT_EQ(parse_hex_hash(c.text, value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 77u);
    }
    EXPECT_EQ(hash_to_hex(0), "0000000000000000");
    std::mt19937_64 rng(3);
    for (int i = 0; i < 100; ++i) {
        const uint64_t v = rng();
        uint64_t back = 0;
        ASSERT_TRUE(parse_hex_hash(hash_to_hex(v), back));
        EXPECT_EQ(back, v);
    }
}
