// The draw path against the software rasterizer: a table of GP0 fixtures,
// each compared word for word (at the top-left sub-pixel) at scales 1 and 3,
// with the simple draw program and with the full one (true colour, xBR).
#include <gtest/gtest.h>

#include <vector>

#include "renderer_fixture.h"

namespace {

using Words = std::vector<uint32_t>;

// Packs y into the high half and x into the low half; only the low 16 bits of each are kept, so
// xy(-5, 420) carries x as 0xFFFB.
uint32_t xy(int x, int y) { return (static_cast<uint32_t>(y & 0xFFFF) << 16) | static_cast<uint32_t>(x & 0xFFFF); }
// The texture coordinate word: u in bits 0-7, v in bits 8-15 and a colour table or page word in
// the high half, so uvw(100, 0, page(10, 0, 0, 0)) is 0x000A0064.
uint32_t uvw(int u, int v, int extra) { return (static_cast<uint32_t>(extra) << 16) | (uint32_t(v) << 8) | uint32_t(u); }
// x64 counts 64-column steps, y256 picks the top or bottom 256 rows, semi is the blend mode and
// depth selects 4-bit (0), 8-bit (1) or 15-bit (2) texels; page(12, 1, 0, 2) is 12 | 16 | 256 =
// 284, the page at (768, 256).
uint32_t page(int x64, int y256, int semi, int depth) { return x64 | (y256 << 4) | (semi << 5) | (depth << 7); }
// The table's x is given in VRAM columns and stored in 16-column units, its y as a whole row;
// clut(0, 480) is 480 << 6 = 30720.
uint32_t clut(int x, int y) { return static_cast<uint32_t>((x / 16) | (y << 6)); }

// Texture material: a 4-bit page at column 640, an 8-bit page at 704, a
// 15-bit page at 768 row 256, and colour tables at rows 480 and 481 whose
// entries include 0x0000 (transparent) and 0x8000 (opaque black).
Words textures() {
    Words w;
    auto transfer = [&](int x, int y, int width, int height, auto value) {
        w.push_back(0xA0000000u);
        w.push_back(xy(x, y));
        w.push_back(xy(width, height));
        // Two 16-bit values go into each word, first in the low half, so width * height should be
        // even; every table below uses even sizes.
        for (int i = 0; i < width * height; i += 2) w.push_back(value(i) | (value(i + 1) << 16));
    };
    transfer(640, 0, 64, 64, [](int i) { return uint32_t((i * 0x1357u) ^ (i >> 6) * 0x0F0Fu) & 0xFFFF; });
    transfer(704, 0, 128, 64, [](int i) { return uint32_t((i * 0x2468u) ^ (i >> 7) * 0x3131u) & 0xFFFF; });
    // Every seventh texel is 0x0000 (transparent), the other multiples of 11 keep the mask bit,
    // and the rest have it cleared.
    transfer(768, 256, 256, 64, [](int i) {
        const uint32_t c = uint32_t(i * 0x0421u + (i >> 8) * 0x1C07u) & 0xFFFF;
        return (i % 7 == 0) ? 0u : (i % 11 == 0) ? (c | 0x8000u) : c & 0x7FFF;
    });
    // The 16-entry table for the 4-bit page: entry 0 is transparent, entry 1 is 0x8000, and
    // entries whose index has bit 2 set carry the mask bit.
    transfer(0, 480, 16, 1, [](int i) { return i == 0 ? 0u : i == 1 ? 0x8000u : uint32_t(i * 0x0843u) | ((i & 4) ? 0x8000u : 0u); });
    // The divisibility by 17 is tested first, so index 0 and 85 are transparent rather than
    // masked.
    transfer(0, 481, 256, 1, [](int i) { return (i % 17 == 0) ? 0u : (i % 5 == 0) ? 0x8000u | uint32_t(i * 77) : uint32_t(i * 0x0123u) & 0x7FFF; });
    return w;
}

// Resets the drawing area to all of VRAM and clears the drawing offset, mask setting and texture
// window; the texture page (E1) is left as the last fixture set it.
const Words kFullArea = {0xE3000000u, 0xE4000000u | 1023u | (511u << 10), 0xE5000000u, 0xE6000000u, 0xE2000000u};

struct Fixture {
    const char* name;
    Words words;
};

// Fixtures run in this order on one VRAM without clearing it, so later ones draw over earlier
// results; each must still change the software VRAM or the test fails.
std::vector<Fixture> fixtures() {
    std::vector<Fixture> f;
    f.push_back({"flat triangles sharing edges",
                 {0xE1000000u, 0x20FF4010u, xy(10, 10), xy(90, 14), xy(30, 70), 0x2010FF40u, xy(90, 14), xy(30, 70),
                  xy(110, 80), 0x28406080u, xy(120, 10), xy(180, 10), xy(120, 60), xy(180, 60)}});
    f.push_back({"gouraud triangle and quad, dithered",
                 {0xE1000200u, 0x30FF0000u, xy(10, 100), 0x0000FF00u, xy(150, 120), 0x000000FFu, xy(40, 200),
                  0x38102030u, xy(160, 100), 0x00F0E0D0u, xy(250, 110), 0x00808080u, xy(170, 190), 0x00000000u,
                  xy(260, 200)}});
    f.push_back({"textured 4-bit quad with transparent and black CLUT entries",
                 {0xE1000000u, 0x2C808080u, xy(300, 10), uvw(0, 0, clut(0, 480)), xy(400, 10),
                  uvw(100, 0, page(10, 0, 0, 0)), xy(300, 90), uvw(0, 80, 0), xy(400, 90), uvw(100, 80, 0)}});
    f.push_back({"raw and modulated 8-bit triangles, dithered",
                 {0xE1000200u, 0x25808080u, xy(420, 10), uvw(0, 0, clut(0, 481)), xy(500, 20), uvw(90, 5, page(11, 0, 0, 1)),
                  xy(430, 100), uvw(10, 60, 0), 0x24C04020u, xy(510, 10), uvw(0, 0, clut(0, 481)), xy(600, 30),
                  uvw(120, 10, page(11, 0, 0, 1)), xy(520, 110), uvw(20, 63, 0)}});
    f.push_back({"15-bit sprites with flips and a texture window",
                 {0xE1000000u | page(12, 1, 0, 2), 0x64808080u, xy(10, 220), uvw(5, 3, 0), xy(60, 40), 0xE1003000u | page(12, 1, 0, 2),
                  0x65808080u, xy(80, 220), uvw(200, 60, 0), xy(60, 40), 0xE2000000u | 3u | (2u << 5) | (1u << 10) | (1u << 15),
                  0xE1000000u | page(12, 1, 0, 2), 0x64FFFFFFu, xy(150, 220), uvw(0, 0, 0), xy(70, 50), 0xE2000000u}});
    Words blends;
    for (int mode = 0; mode < 4; ++mode) {
        const int x = 10 + mode * 80;
        // The fill's x is rounded down to a multiple of 16 (mode 1: 90 becomes 80), and the
        // textured quad takes its blend mode from the same `mode` through its page word.
        blends.insert(blends.end(), {0xE1000000u | (uint32_t(mode) << 5), 0x02204060u, xy(x & ~15, 300), xy(64, 40),
                                     0x62F8F8F8u, xy(x, 300), xy(50, 30), 0x32FF0000u, xy(x, 330), 0x0000FF00u,
                                     xy(x + 60, 335), 0x000000FFu, xy(x + 10, 350),
                                     0x2E808080u, xy(x, 300), uvw(0, 0, clut(0, 480)), xy(x + 40, 300),
                                     uvw(40, 0, page(10, 0, mode, 0)), xy(x, 340), uvw(0, 40, 0), xy(x + 40, 340),
                                     uvw(40, 40, 0)});
    }
    f.push_back({"four blend modes, untextured and textured", blends});
    f.push_back({"check and set mask",
                 {0xE6000001u, 0x60102030u, xy(400, 300), xy(40, 40), 0xE6000002u, 0x60FFFFFFu, xy(420, 320), xy(40, 40),
                  0xE6000003u, 0x620000FFu, xy(380, 310), xy(30, 60), 0xE6000000u}});
    f.push_back({"lines and poly-lines",
                 {0xE1000200u, 0x40FFFFFFu, xy(500, 300), xy(600, 340), 0x40FF00FFu, xy(600, 300), xy(500, 420),
                  0x50FF0000u, xy(610, 300), 0x000000FFu, xy(700, 330), 0x4800FF00u, xy(610, 400), xy(650, 360),
                  xy(700, 420), xy(610, 400), 0x55555555u, 0x42808080u, xy(500, 350), xy(700, 350),
                  0x40FFFF00u, xy(620, 430), xy(620, 430)}});
    // A drawing area of (200, 400) .. (260, 450) with rectangles crossing its edges; the later
    // offset of -20 is stored as 0x7EC in 11 bits and moves the last rectangle further left.
    f.push_back({"negative and clipped rectangles",
                 {0xE3000000u | 200u | (400u << 10), 0xE4000000u | 260u | (450u << 10), 0x60336699u, xy(180, 390),
                  xy(50, 30), 0x60996633u, xy(240, 430), xy(60, 60), 0xE5000000u | (uint32_t(-20) & 0x7FFu),
                  0x60FFFFFFu, xy(-5, 420), xy(30, 4)}});
    f.push_back({"fills wrapping at 1008 and 508", {0x02405060u, xy(1008, 508), xy(48, 12)}});
    // The second copy's source and destination overlap by all but one row, so the copy's result
    // depends on the order it reads and writes rows in.
    f.push_back({"overlapping copies over drawn pixels",
                 {0x80000000u, xy(10, 10), xy(20, 15), xy(100, 60), 0x80000000u, xy(300, 20), xy(300, 19), xy(60, 40)}});
    // The 15-bit page at column 320 puts the uploaded 4 x 2 block at texels (10, 30) .. (13, 31),
    // inside the sprite's v range of 10..49.
    f.push_back({"CPU transfer over drawn pixels, then texture from it",
                 {0xA0000000u, xy(330, 30), xy(4, 2), 0x7C1F03E0u, 0x00000000u, 0x80008000u, 0x12345678u,
                  0xE1000000u | page(5, 0, 0, 2), 0x65808080u, xy(700, 200), uvw(10, 10, 0), xy(40, 40)}});
    // The sprite samples the page at (768, 256) from v 40, rows 296 onwards, which covers the two
    // rectangles drawn just before it with no other command in between.
    f.push_back({"texturing from an area drawn in the same batch",
                 {0x60FF8040u, xy(768, 300), xy(32, 32), 0x62001F00u, xy(778, 310), xy(10, 10),
                  0xE1000000u | page(12, 1, 0, 2), 0x65808080u, xy(800, 400), uvw(0, 40, 0), xy(48, 48),
                  0x2C808080u, xy(860, 400), uvw(0, 40, 0), xy(920, 410), uvw(40, 40, page(12, 1, 1, 2)), xy(870, 470),
                  uvw(0, 90, 0), xy(930, 480), uvw(40, 90, 0)}});
    // The console's own measurements: a 256 x 256 15-bit texture whose texel
    // i has the value i under X-flipped sprites (one clipped at the drawing
    // area's left edge), dithered flat lines and poly-lines, Y-major lines
    // through exact halves in both directions, and a Gouraud line's midpoint.
    Words console;
    console.insert(console.end(), {0xA0000000u, xy(768, 256), xy(256, 256)});
    // Texel i gets value i: each word holds i and i + 1, and i stays below 65536 so no value
    // wraps.
    for (uint32_t i = 0; i < 256 * 256; i += 2) console.push_back(i | (i + 1) << 16);
    // Setting the area's left edge to 300 clips the first 10 columns of the sprite placed at x
    // 290; the following 0xE3000000 moves the edge back to 0.
    console.insert(console.end(),
                   {0xE1001000u | page(12, 1, 0, 2), 0x65808080u, xy(0, 0), uvw(0, 0, 0), xy(256, 256),
                    0xE3000000u | 300u, 0xE1003000u | page(12, 1, 0, 2), 0x65808080u, xy(290, 0), uvw(7, 9, 0),
                    xy(40, 30), 0xE3000000u,
                    0xE1000200u, 0x400000AAu, xy(84, 302), xy(120, 302), 0x480000AAu, xy(84, 306), xy(100, 306),
                    xy(100, 330), 0x55555555u, 0x40FFFFFFu, xy(174, 316), xy(182, 396), 0x40FFFFFFu, xy(200, 396),
                    xy(192, 316), 0x42808080u, xy(210, 316), xy(213, 400),
                    0xE1000000u, 0x50000000u, xy(16, 480), 0x000000FFu, xy(30, 480), 0x50FF8000u, xy(40, 480),
                    0x00000000u, xy(640, 470)});
    f.push_back({"console cases: flipped sprites, dithered and half-way lines", console});
    return f;
}

// Parameters are the resolution scale and whether the full draw program (true colour, xBR) is
// used.
class DrawFixtures : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(DrawFixtures, EqualToSoftwareRasterizer) {
    const auto [scale, enhanced] = GetParam();
    ZR4_RENDERER_WITH_OR_SKIP(r, scale, enhanced ? zr4test::enhanced_config() : zr4::HwRenderer::Config{});
    zr4test::GpuPair p(*r);
    for (uint32_t w : kFullArea) p.gp0(w);
    p.gp0({0xE4000000u | 1023u | (511u << 10)});
    for (uint32_t w : textures()) p.gp0(w);
    for (const Fixture& f : fixtures()) {
        // A copy of the software VRAM, so a fixture that draws nothing is reported even when both
        // GPUs agree.
        const std::vector<uint16_t> before = p.soft->gpu.vram;
        for (uint32_t w : f.words) p.gp0(w);
        EXPECT_NE(before, p.soft->gpu.vram) << "fixture draws nothing: " << f.name;
        // Stops at the first mismatch, since every later fixture would start from VRAM that
        // already differs.
        if (p.compare(std::string(enhanced ? "full_s" : "s") + std::to_string(scale) + "_" + f.name) != 0) {
            ADD_FAILURE() << "fixture: " << f.name;
            return;
        }
        // Restores area, offset, mask and window so a fixture's settings do not reach the next
        // one.
        for (uint32_t w : kFullArea) p.gp0(w);
        p.gp0({0xE4000000u | 1023u | (511u << 10)});
    }
    // The fixtures issue dozens of primitives; more than 10 draw calls shows the renderer drew
    // them rather than only mirroring the software result.
    EXPECT_GT(r->counters().draw_calls, 10u);
}

// Four runs: scales 1 and 3, each with the simple and the full draw program.
INSTANTIATE_TEST_SUITE_P(ScalesAndPrograms, DrawFixtures,
                         ::testing::Combine(::testing::Values(1, 3), ::testing::Values(false, true)));

}  // namespace
