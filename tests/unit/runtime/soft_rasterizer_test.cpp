// Software rasterizer: hand-derived pixel tables for coverage, interpolation,
// textures, blending, dithering and the mask bits.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "runtime/machine.h"
#include "runtime/soft_rasterizer.h"

namespace {

using zr4::GpuVertex;
using Pixel = std::pair<int, int>;  // (x, y)

GpuVertex vtx(int x, int y, uint8_t r = 255, uint8_t g = 255, uint8_t b = 255, uint8_t u = 0, uint8_t v = 0) {
    GpuVertex out;
    out.x = x;
    out.y = y;
    out.r = r;
    out.g = g;
    out.b = b;
    out.u = u;
    out.v = v;
    return out;
}

constexpr uint16_t rgb5(int r, int g, int b) { return static_cast<uint16_t>(r | (g << 5) | (b << 10)); }

class SoftRasterizerTest : public ::testing::Test {
protected:
    SoftRasterizerTest() {
        draw.area_right = 1023;
        draw.area_bottom = 511;
    }

    uint16_t& at(int x, int y) { return vram[static_cast<size_t>(y) * 1024 + x]; }
    int red(int x, int y) { return at(x, y) & 31; }

    void triangle(const GpuVertex& a, const GpuVertex& b, const GpuVertex& c) {
        const GpuVertex v[3] = {a, b, c};
        raster.draw_triangle(vram, draw, flags, v);
    }
    void rect(const GpuVertex& corner, int w, int h) { raster.draw_rect(vram, draw, flags, corner, w, h); }
    void line(const GpuVertex& a, const GpuVertex& b) { raster.draw_line(vram, draw, flags, a, b); }

    // Written pixels in the left half of VRAM (textures live in the right half).
    std::set<Pixel> drawn() const {
        std::set<Pixel> out;
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x)
                if (vram[static_cast<size_t>(y) * 1024 + x] != 0) out.insert({x, y});
        return out;
    }

    // A 15-bit texture page at column 512, row 0: the texel at (u, v) is
    // 0x4000 | v << 5 | u for u, v < 32.
    void use_direct_texture() {
        draw.tex_base_x = 512;
        draw.tex_depth = 2;
        for (int v = 0; v < 32; ++v)
            for (int u = 0; u < 32; ++u) at(512 + u, v) = texel(u, v);
        flags.textured = 1;
    }
    static uint16_t texel(int u, int v) { return static_cast<uint16_t>(0x4000 | (v << 5) | u); }

    std::vector<uint16_t> vram = std::vector<uint16_t>(zr4::kVramPixels, 0);
    zr4::DrawState draw;
    zr4::PrimFlags flags;
    zr4::SoftRasterizer raster;
};

TEST_F(SoftRasterizerTest, TriangleCoversTopLeftPixelsInEitherWinding) {
    std::set<Pixel> expected;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4 - y; ++x) expected.insert({x, y});
    ASSERT_EQ(expected.size(), 10u);

    triangle(vtx(0, 0), vtx(4, 0), vtx(0, 4));
    EXPECT_EQ(drawn(), expected);
    std::fill(vram.begin(), vram.end(), 0);
    triangle(vtx(0, 0), vtx(0, 4), vtx(4, 0));
    EXPECT_EQ(drawn(), expected);
    EXPECT_EQ(at(0, 0), 0x7FFF);
}

TEST_F(SoftRasterizerTest, DegenerateTrianglesDrawNothing) {
    triangle(vtx(0, 0), vtx(2, 2), vtx(5, 5));
    triangle(vtx(3, 7), vtx(9, 7), vtx(1, 7));
    triangle(vtx(6, 6), vtx(6, 6), vtx(6, 6));
    EXPECT_TRUE(drawn().empty());
}

// Additive blending of 1 per channel shows any pixel drawn twice as 2.
TEST_F(SoftRasterizerTest, TrianglesSharingEdgesDrawEachPixelOnce) {
    flags.semi_transparent = 1;
    draw.semi_mode = 1;
    const uint8_t one = 8;
    triangle(vtx(0, 0, one, one, one), vtx(8, 0, one, one, one), vtx(0, 8, one, one, one));
    triangle(vtx(8, 0, one, one, one), vtx(8, 8, one, one, one), vtx(0, 8, one, one, one));
    std::set<Pixel> square;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) square.insert({x, y});
    EXPECT_EQ(drawn(), square);
    for (const Pixel& p : square) EXPECT_EQ(at(p.first, p.second), rgb5(1, 1, 1)) << p.first << "," << p.second;

    // A fan of slanted triangles around (50, 50): no pixel twice, no hole at the hub.
    std::fill(vram.begin(), vram.end(), 0);
    const Pixel rim[] = {{80, 47}, {67, 77}, {41, 83}, {22, 61}, {29, 30}, {55, 19}, {80, 47}};
    for (int i = 0; i < 6; ++i)
        triangle(vtx(50, 50, one, one, one), vtx(rim[i].first, rim[i].second, one, one, one),
                 vtx(rim[i + 1].first, rim[i + 1].second, one, one, one));
    for (const Pixel& p : drawn()) ASSERT_EQ(at(p.first, p.second), rgb5(1, 1, 1)) << p.first << "," << p.second;
    for (int y = 45; y <= 55; ++y)
        for (int x = 45; x <= 55; ++x) EXPECT_EQ(at(x, y), rgb5(1, 1, 1)) << x << "," << y;
}

TEST_F(SoftRasterizerTest, TriangleClipsToTheDrawingArea) {
    draw.area_left = 2;
    draw.area_top = 1;
    draw.area_right = 3;
    draw.area_bottom = 2;
    triangle(vtx(-5, -5), vtx(20, -5), vtx(-5, 20));
    EXPECT_EQ(drawn(), (std::set<Pixel>{{2, 1}, {3, 1}, {2, 2}, {3, 2}}));
}

TEST_F(SoftRasterizerTest, GouraudTriangleInterpolatesColour) {
    flags.gouraud = 1;
    // Red rises 32 per column, blue 64 per row; green stays.
    triangle(vtx(0, 0, 0, 80, 0), vtx(4, 0, 128, 80, 0), vtx(0, 4, 0, 80, 255));
    for (int x = 0; x < 4; ++x) EXPECT_EQ(at(x, 0), rgb5(4 * x, 10, 0)) << x;
    // Blue: (2048 + y * 261120) >> 12 = 0, 64, 128, 191.
    const int blue[] = {0, 8, 16, 23};
    for (int y = 0; y < 4; ++y) EXPECT_EQ(at(0, y), rgb5(0, 10, blue[y])) << y;
}

TEST_F(SoftRasterizerTest, TexturedTriangleMapsTexelsAffinely) {
    use_direct_texture();
    flags.raw_texture = 1;
    triangle(vtx(100, 100, 0, 0, 0, 0, 0), vtx(108, 100, 0, 0, 0, 8, 0), vtx(100, 108, 0, 0, 0, 0, 8));
    int count = 0;
    for (int y = 100; y < 108; ++y)
        for (int x = 100; x < 108 - (y - 100); ++x, ++count)
            EXPECT_EQ(at(x, y), texel(x - 100, y - 100)) << x << "," << y;
    EXPECT_EQ(count, 36);
}

// Points round to the nearest pixel; a minor coordinate exactly half way
// takes the left column (Y-major lines) or the lower row (X-major lines),
// whichever end the line starts from.
TEST_F(SoftRasterizerTest, LinePointsRoundToTheNearestPixel) {
    struct Case {
        GpuVertex a, b;
        std::set<Pixel> pixels;
    };
    const Case cases[] = {
        {vtx(0, 0), vtx(3, 1), {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {vtx(3, 1), vtx(0, 0), {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {vtx(5, 5), vtx(5, 5), {{5, 5}}},
        {vtx(1, 0), vtx(1, 3), {{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
        {vtx(0, 0), vtx(2, 1), {{0, 0}, {1, 1}, {2, 1}}},
        {vtx(2, 1), vtx(0, 0), {{0, 0}, {1, 1}, {2, 1}}},
        {vtx(0, 0), vtx(1, 2), {{0, 0}, {0, 1}, {1, 2}}},
        {vtx(1, 2), vtx(0, 0), {{0, 0}, {0, 1}, {1, 2}}},
        {vtx(2, 0), vtx(1, 2), {{2, 0}, {1, 1}, {1, 2}}},
        // Points outside VRAM's drawing area are skipped; the rest are drawn.
        {vtx(-2, 0), vtx(2, 0), {{0, 0}, {1, 0}, {2, 0}}},
    };
    for (const Case& c : cases) {
        std::fill(vram.begin(), vram.end(), 0);
        line(c.a, c.b);
        EXPECT_EQ(drawn(), c.pixels) << c.a.x << "," << c.a.y << " -> " << c.b.x << "," << c.b.y;
    }

    // Measured on the console: (174, 16) -> (182, 96) passes x = 174.5 on
    // row 21 and 175.5 on row 31 and keeps the left column on both.
    for (bool reversed : {false, true}) {
        std::fill(vram.begin(), vram.end(), 0);
        if (reversed) {
            line(vtx(182, 96), vtx(174, 16));
        } else {
            line(vtx(174, 16), vtx(182, 96));
        }
        std::set<Pixel> rows;
        for (const Pixel& p : drawn())
            if (p.second == 21 || p.second == 31) rows.insert(p);
        EXPECT_EQ(rows, (std::set<Pixel>{{174, 21}, {175, 31}})) << reversed;
        EXPECT_EQ(drawn().size(), 81u);
    }
}

TEST_F(SoftRasterizerTest, GouraudLineStepsColourInFixedPoint) {
    flags.gouraud = 1;
    line(vtx(0, 0, 0, 0, 0), vtx(3, 0, 255, 30, 0));
    // red 0, 85, 170, 255; green 0, 10, 20, 30.
    EXPECT_EQ(at(0, 0), rgb5(0, 0, 0));
    EXPECT_EQ(at(1, 0), rgb5(10, 1, 0));
    EXPECT_EQ(at(2, 0), rgb5(21, 2, 0));
    EXPECT_EQ(at(3, 0), rgb5(31, 3, 0));

    // Measured on the console: black at x = 16 to red 255 at x = 30. The
    // midpoint is 127.5 exactly; the truncated step of 255 * 4096 / 14 leaves
    // it below the half, so red is 127 (15 in 5 bits), not 128.
    line(vtx(16, 180, 0, 0, 0), vtx(30, 180, 255, 0, 0));
    EXPECT_EQ(red(16, 180), 0);
    EXPECT_EQ(red(23, 180), 15);
    EXPECT_EQ(red(30, 180), 31);
    // Falling the other way the truncation leaves the midpoint above the half.
    line(vtx(16, 181, 255, 0, 0), vtx(30, 181, 0, 0, 0));
    EXPECT_EQ(red(23, 181), 16);
    EXPECT_EQ(red(30, 181), 0);
}

TEST_F(SoftRasterizerTest, RectangleClippedAtLeftAndTopShiftsTexture) {
    use_direct_texture();
    flags.raw_texture = 1;
    rect(vtx(-2, -1, 0, 0, 0, 10, 3), 4, 3);
    EXPECT_EQ(drawn().size(), 4u);
    EXPECT_EQ(at(0, 0), texel(12, 4));
    EXPECT_EQ(at(1, 0), texel(13, 4));
    EXPECT_EQ(at(0, 1), texel(12, 5));
    EXPECT_EQ(at(1, 1), texel(13, 5));
}

// Measured on the console: a 256 x 256 15-bit texture whose texel i
// (row-major) has the value i, drawn as a 256 x 256 sprite from u = v = 0.
// With X flip the columns show u = 1, 0, 255, 254, ...; with Y flip the rows
// show v = 0, 255, 254, .... Texel 0 is transparent.
TEST_F(SoftRasterizerTest, RectangleFlipsTextureCoordinates) {
    draw.tex_base_x = 512;
    draw.tex_base_y = 256;
    draw.tex_depth = 2;
    flags.textured = 1;
    flags.raw_texture = 1;
    struct Case {
        bool flip_x, flip_y;
        int u[3], v[3];  // texture coordinates of columns 0-2 and rows 0-2
    };
    const Case cases[] = {
        {false, false, {0, 1, 2}, {0, 1, 2}},
        {true, false, {1, 0, 255}, {0, 1, 2}},
        {false, true, {0, 1, 2}, {0, 255, 254}},
        {true, true, {1, 0, 255}, {0, 255, 254}},
    };
    const uint16_t background = 0x1234;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flip x " << c.flip_x << " flip y " << c.flip_y);
        std::fill(vram.begin(), vram.end(), background);
        for (int i = 0; i < 256 * 256; ++i) at(512 + i % 256, 256 + i / 256) = static_cast<uint16_t>(i);
        draw.flip_x = c.flip_x;
        draw.flip_y = c.flip_y;
        rect(vtx(0, 0), 256, 256);
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 3; ++x) {
                const int value = c.v[y] * 256 + c.u[x];
                EXPECT_EQ(at(x, y), value == 0 ? background : value) << x << "," << y;
            }
        }
        // The last column and row continue the steps.
        const int last_u = c.flip_x ? 2 : 255, last_v = c.flip_y ? 1 : 255;
        EXPECT_EQ(at(255, 255), last_v * 256 + last_u);
        EXPECT_EQ(at(256, 0), background);
    }
}

TEST_F(SoftRasterizerTest, IndexedTexelsComeFromTheColourTable) {
    // Table at column 32, row 480: 0x0000 draws nothing, 0x8000 draws black
    // with the mask bit, and bit 15 of an entry is kept.
    const uint16_t entries[4] = {0x0000, 0x8000, 0x001F, 0xFC00};
    struct Case {
        uint8_t depth;
        uint16_t words[2];  // texel words at (page column, row 0)
    };
    const Case cases[] = {{0, {0x3210, 0}}, {1, {0x0100, 0x0302}}};
    for (const Case& c : cases) {
        std::fill(vram.begin(), vram.end(), 0);
        for (int i = 0; i < 4; ++i) at(32 + i, 480) = entries[i];
        at(640, 0) = c.words[0];
        at(641, 0) = c.words[1];
        for (int x = 0; x < 4; ++x) at(x, 10) = 0x1234;
        draw.tex_base_x = 640;
        draw.tex_depth = c.depth;
        flags.textured = 1;
        flags.raw_texture = 1;
        flags.clut = static_cast<uint16_t>((480 << 6) | 2);
        rect(vtx(0, 10), 4, 1);
        EXPECT_EQ(at(0, 10), 0x1234) << int{c.depth};
        EXPECT_EQ(at(1, 10), 0x8000) << int{c.depth};
        EXPECT_EQ(at(2, 10), 0x001F) << int{c.depth};
        EXPECT_EQ(at(3, 10), 0xFC00) << int{c.depth};
    }
}

TEST_F(SoftRasterizerTest, TexelsAreModulatedByTheColour) {
    use_direct_texture();
    at(512, 0) = rgb5(16, 20, 8);
    rect(vtx(0, 50, 128, 128, 128), 1, 1);
    EXPECT_EQ(at(0, 50), rgb5(16, 20, 8));
    rect(vtx(0, 51, 64, 255, 128), 1, 1);
    EXPECT_EQ(at(0, 51), rgb5(8, 31, 8));
}

TEST_F(SoftRasterizerTest, TextureWindowMasksAndOffsetsCoordinates) {
    use_direct_texture();
    flags.raw_texture = 1;
    draw.window_mask_x = 1;
    draw.window_offset_x = 1;
    draw.window_mask_y = 2;
    draw.window_offset_y = 3;  // only the masked bit of the offset counts: v' = (v AND 0xEF) OR 0x10
    rect(vtx(0, 0, 0, 0, 0, 0, 1), 20, 1);
    for (int x = 0; x < 20; ++x) EXPECT_EQ(at(x, 0), texel((x & 0xF7) | 0x08, 0x11)) << x;
}

TEST_F(SoftRasterizerTest, SemiTransparencyModes) {
    const uint16_t back = rgb5(20, 10, 5);
    // Foreground 5-bit channels 10, 30, 8.
    const GpuVertex corner = vtx(0, 0, 80, 240, 64);
    const uint16_t expected[4] = {rgb5(15, 20, 6), rgb5(30, 31, 13), rgb5(10, 0, 0), rgb5(22, 17, 7)};
    flags.semi_transparent = 1;
    for (int mode = 0; mode < 4; ++mode) {
        at(0, 0) = back;
        draw.semi_mode = static_cast<uint8_t>(mode);
        rect(corner, 1, 1);
        EXPECT_EQ(at(0, 0), expected[mode]) << mode;
    }
    // Textured: only texels with bit 15 blend; the mask bit is carried over.
    use_direct_texture();
    flags.raw_texture = 1;
    draw.semi_mode = 0;
    at(512, 0) = rgb5(10, 30, 8) | 0x8000;
    at(513, 0) = rgb5(10, 30, 8);
    at(0, 0) = back;
    at(1, 0) = back;
    rect(vtx(0, 0), 2, 1);
    EXPECT_EQ(at(0, 0), rgb5(15, 20, 6) | 0x8000);
    EXPECT_EQ(at(1, 0), rgb5(10, 30, 8));
}

TEST_F(SoftRasterizerTest, DitheringFollowsThePositionTable) {
    flags.gouraud = 1;
    draw.dither = 1;
    const uint8_t c = 105;
    triangle(vtx(0, 0, c, c, c), vtx(8, 0, c, c, c), vtx(0, 8, c, c, c));
    // 105 plus -4, 0, -3, 1 (row 0) and 2, -2, 3, -1 (row 1), shifted to 5 bits.
    const int row0[] = {12, 13, 12, 13};
    const int row1[] = {13, 12, 13, 13};
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(at(x, 0), rgb5(row0[x], row0[x], row0[x])) << x;
        EXPECT_EQ(at(x, 1), rgb5(row1[x], row1[x], row1[x])) << x;
    }
    draw.dither = 0;
    triangle(vtx(0, 0, c, c, c), vtx(8, 0, c, c, c), vtx(0, 8, c, c, c));
    EXPECT_EQ(at(0, 0), rgb5(13, 13, 13));
}

// Measured on the console: a flat line of colour (170, 0, 0) on row 102 from
// x = 84 is dithered with row 2 of the table (-3, +1, -4, 0), as a flat
// poly-line is.
TEST(SoftRasterizerInMachine, FlatLinesAndPolyLinesAreDithered) {
    auto machine = std::make_unique<zr4::Machine>(std::span<const RecompSegment>());
    zr4::Gpu& gpu = machine->gpu;
    for (uint32_t w : {0xE1000200u, 0xE3000000u, 0xE4000000u | 1023u | (511u << 10), 0xE5000000u}) gpu.gp0(w);
    gpu.gp0(0x400000AAu);  // flat line, red 170
    gpu.gp0((102u << 16) | 84u);
    gpu.gp0((102u << 16) | 120u);
    gpu.gp0(0x480000AAu);  // flat poly-line, red 170
    gpu.gp0((106u << 16) | 84u);
    gpu.gp0((106u << 16) | 100u);
    gpu.gp0((110u << 16) | 100u);
    gpu.gp0(0x55555555u);
    const int reds[4] = {20, 21, 20, 21};
    for (int y : {102, 106}) {
        for (int x = 84; x < 88; ++x) EXPECT_EQ(gpu.vram[static_cast<size_t>(y) * 1024 + x], reds[x - 84]) << x << "," << y;
    }
    // Without dithering every pixel is 170 >> 3.
    gpu.gp0(0xE1000000u);
    gpu.gp0(0x400000AAu);
    gpu.gp0((114u << 16) | 84u);
    gpu.gp0((114u << 16) | 120u);
    for (int x = 84; x < 88; ++x) EXPECT_EQ(gpu.vram[114 * 1024 + x], 21) << x;
}

// Every case comes to channel value 104 before dithering: 13 undithered, and
// 12 at (0, 0) where the table adds -4.
TEST_F(SoftRasterizerTest, OnlyLinesAndShadedOrModulatedPolygonsAreDithered) {
    enum Kind { kTriangle, kRect, kLine };
    struct Case {
        const char* name;
        Kind kind;
        bool textured, raw, gouraud, texture_disable;
        uint8_t colour;
        int red;
    };
    const Case cases[] = {
        {"flat", kTriangle, false, false, false, false, 104, 13},
        {"gouraud", kTriangle, false, false, true, false, 104, 12},
        {"modulated texture", kTriangle, true, false, false, false, 128, 12},
        {"raw texture", kTriangle, true, true, false, false, 128, 13},
        {"texture disabled, flat", kTriangle, true, false, false, true, 104, 13},
        {"texture disabled, gouraud", kTriangle, true, false, true, true, 104, 12},
        {"rectangle", kRect, true, false, false, false, 128, 13},
        {"flat line", kLine, false, false, false, false, 104, 12},
        {"gouraud line", kLine, false, false, true, false, 104, 12},
    };
    for (const Case& c : cases) {
        std::fill(vram.begin(), vram.end(), 0);
        draw = zr4::DrawState{};
        draw.area_right = 1023;
        draw.area_bottom = 511;
        draw.dither = 1;
        draw.texture_disable = c.texture_disable;
        draw.tex_base_x = 512;
        draw.tex_depth = 2;
        at(512, 0) = rgb5(13, 13, 13);
        flags = zr4::PrimFlags{};
        flags.textured = c.textured;
        flags.raw_texture = c.raw;
        flags.gouraud = c.gouraud;
        const uint8_t k = c.colour;
        if (c.kind == kTriangle) triangle(vtx(0, 0, k, k, k), vtx(4, 0, k, k, k), vtx(0, 4, k, k, k));
        if (c.kind == kRect) rect(vtx(0, 0, k, k, k), 1, 1);
        if (c.kind == kLine) line(vtx(0, 0, k, k, k), vtx(3, 0, k, k, k));
        EXPECT_EQ(red(0, 0), c.red) << c.name;
    }
}

TEST_F(SoftRasterizerTest, CheckMaskKeepsMaskedPixelsAndSetMaskMarksNewOnes) {
    draw.check_mask = 1;
    draw.set_mask = 1;
    const uint16_t kept = 0x8000 | rgb5(3, 3, 3);
    auto prime = [&] {
        std::fill(vram.begin(), vram.end(), 0);
        at(0, 0) = kept;
        at(1, 0) = rgb5(5, 5, 5);  // no mask bit: overwritten
    };
    for (int kind = 0; kind < 3; ++kind) {
        prime();
        if (kind == 0) triangle(vtx(0, 0), vtx(4, 0), vtx(0, 4));
        if (kind == 1) rect(vtx(0, 0), 2, 1);
        if (kind == 2) line(vtx(0, 0), vtx(1, 0));
        EXPECT_EQ(at(0, 0), kept) << kind;
        EXPECT_EQ(at(1, 0), 0xFFFF) << kind;
    }
    // A semi-transparent pass does not blend into a kept pixel either.
    prime();
    flags.semi_transparent = 1;
    draw.semi_mode = 1;
    rect(vtx(0, 0, 8, 8, 8), 2, 1);
    EXPECT_EQ(at(0, 0), kept);
    EXPECT_EQ(at(1, 0), 0x8000 | rgb5(6, 6, 6));
}

TEST(SoftRasterizerInMachine, DeclinesFillsSoTheGpuFillsGuestVramWrapping) {
    auto machine = std::make_unique<zr4::Machine>(std::span<const RecompSegment>());
    EXPECT_FALSE(machine->soft_rasterizer.fill_rect({1008, 0, 32, 1}, 0x1F));
    EXPECT_FALSE(machine->soft_rasterizer.copy_rect({0, 0, 4, 4}, 8, 8, false, false));
    zr4::Gpu& gpu = machine->gpu;
    gpu.gp0(0x020000F8);                // red 31
    gpu.gp0((7u << 16) | 1008);         // x 1008, y 7
    gpu.gp0((2u << 16) | 32);           // 32 x 2
    auto px = [&](int x, int y) { return gpu.vram[static_cast<size_t>(y) * 1024 + x]; };
    for (int y = 7; y <= 8; ++y) {
        for (int x = 1008; x < 1024; ++x) EXPECT_EQ(px(x, y), 0x1F) << x;
        for (int x = 0; x < 16; ++x) EXPECT_EQ(px(x, y), 0x1F) << x;
        EXPECT_EQ(px(1007, y), 0);
        EXPECT_EQ(px(16, y), 0);
    }
    EXPECT_EQ(px(0, 9), 0);
}

// The software rasterizer declines copies too, so the GPU copies on guest
// VRAM: row by row from the top, so a copy one row down smears the first row
// over the whole area, and a copy to the left moves each row intact.
TEST(SoftRasterizerInMachine, OverlappingCopiesOnGuestVram) {
    auto machine = std::make_unique<zr4::Machine>(std::span<const RecompSegment>());
    zr4::Gpu& gpu = machine->gpu;
    auto px = [&](int x, int y) -> uint16_t& { return gpu.vram[static_cast<size_t>(y) * 1024 + x]; };
    auto copy = [&](uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy, uint32_t w, uint32_t h) {
        gpu.gp0(0x80000000);
        gpu.gp0((sy << 16) | sx);
        gpu.gp0((dy << 16) | dx);
        gpu.gp0((h << 16) | w);
    };
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) px(100 + x, 200 + y) = static_cast<uint16_t>(1 + y * 4 + x);
    copy(100, 200, 100, 201, 4, 3);
    for (int y = 200; y < 204; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(px(100 + x, y), 1 + x) << x << "," << y;

    for (int x = 0; x < 6; ++x) px(300 + x, 10) = static_cast<uint16_t>(50 + x);
    copy(302, 10, 300, 10, 4, 1);
    const uint16_t moved[6] = {52, 53, 54, 55, 54, 55};
    for (int x = 0; x < 6; ++x) EXPECT_EQ(px(300 + x, 10), moved[x]) << x;
}

}  // namespace
