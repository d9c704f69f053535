// Enhanced output: the display layer (true colour, texture filters) seen
// through the display program, against the plain renderer, with VRAM
// compared to the software GPU's.
#include <gtest/gtest.h>

#include <set>

#include "renderer_fixture.h"

namespace {

using zr4test::setup_display;
using zr4test::xy;

// A Gouraud quad over (x, y) .. (x + size, y + size): red rises to the right,
// green downwards.
void ramp(zr4test::GpuPair& p, int x, int y, int size) {
    p.gp0({0x38000000u, xy(x, y), 0x000000FFu, xy(x + size, y), 0x0000FF00u, xy(x, y + size), 0x0000FFFFu,
           xy(x + size, y + size)});
}

struct Picture {
    std::vector<uint32_t> rgba;
    int width = 0;
    uint32_t at(int x, int y) const { return rgba[static_cast<size_t>(y) * width + x]; }
};

// The displayed 320 x 240 area drawn over a target `factor` times as large.
Picture display(zr4::HwRenderer& r, zr4test::GpuPair& p, int factor) {
    Picture pic;
    pic.width = 320 * factor;
    EXPECT_TRUE(r.render_offscreen(p.hw->gpu.display_state(), pic.width, 240 * factor, false, pic.rgba));
    return pic;
}

std::set<uint32_t> distinct(const Picture& pic, int x0, int y0, int x1, int y1) {
    std::set<uint32_t> out;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) out.insert(pic.at(x, y));
    return out;
}

TEST(EnhancedOutput, LayerVariesInsideBlocksMoreFinelyThanVram) {
    ZR4_RENDERER_WITH_OR_SKIP(enhanced, 4, zr4test::enhanced_config(0));
    ZR4_RENDERER_OR_SKIP(plain, 4);
    zr4test::GpuPair pe(*enhanced), pp(*plain);
    for (zr4test::GpuPair* p : {&pe, &pp}) {
        setup_display(*p);
        ramp(*p, 0, 0, 32);
    }
    // The ramp climbs about one 15-bit step per native pixel in red and in
    // green: VRAM shows at most two of each inside a block, the true-colour
    // layer a value per sub-pixel.
    const Picture e = display(*enhanced, pe, 4), v = display(*plain, pp, 4);
    int finer = 0;
    for (int by = 0; by < 31; ++by) {
        for (int bx = 0; bx < 31; ++bx) {
            const size_t in_vram = distinct(v, bx * 4, by * 4, bx * 4 + 4, by * 4 + 4).size();
            EXPECT_LE(in_vram, 4u) << bx << "," << by;
            if (distinct(e, bx * 4, by * 4, bx * 4 + 4, by * 4 + 4).size() > in_vram) ++finer;
        }
    }
    EXPECT_GT(finer, 31 * 31 / 2);
    EXPECT_EQ(pe.compare("enhanced_ramp_vram"), 0u);  // VRAM itself stays exact
}

TEST(EnhancedOutput, TrueColourRampHasFourTimesTheValuesAtFourTimesTheScale) {
    size_t count[2] = {};
    for (int i = 0; i < 2; ++i) {
        const int scale = i == 0 ? 1 : 4;
        ZR4_RENDERER_WITH_OR_SKIP(r, scale, zr4test::enhanced_config(0));
        zr4test::GpuPair p(*r);
        setup_display(p);
        ramp(p, 0, 0, 32);
        count[i] = distinct(display(*r, p, scale), 0, 0, 31 * scale, 31 * scale).size();
    }
    EXPECT_GE(count[1], 4 * count[0]) << count[0] << " values at 1x, " << count[1] << " at 4x";
}

TEST(EnhancedOutput, UploadFillAndCopyShowThePlainColour) {
    ZR4_RENDERER_WITH_OR_SKIP(r, 4, zr4test::enhanced_config(2));
    ZR4_RENDERER_OR_SKIP(plain, 4);
    zr4test::GpuPair p(*r), pp(*plain);
    for (zr4test::GpuPair* q : {&p, &pp}) {
        setup_display(*q);
        ramp(*q, 0, 0, 64);
        q->gp0({0x02203040u, xy(16, 0), xy(16, 16)});  // fill over the ramp
        q->gp0({0xA0000000u, xy(0, 16), xy(8, 8)});      // CPU upload over the ramp
        for (int i = 0; i < 32; ++i) q->gp0(0x03E07C1Fu + static_cast<uint32_t>(i) * 0x00210021u);
        q->gp0({0x80000000u, xy(40, 40), xy(100, 100), xy(8, 8)});  // copy of ramp pixels out of it
        q->gp0({0x80000000u, xy(200, 200), xy(48, 0), xy(8, 8)});   // copy of plain pixels into it
    }
    // There the picture is the VRAM's, sub-pixel for sub-pixel, as the plain
    // renderer shows it (the copied ramp keeps its sub-pixel steps).
    const Picture e = display(*r, p, 4), s = display(*plain, pp, 4);
    struct Area {
        const char* name;
        int x, y, w, h;
    } areas[] = {{"fill", 16, 0, 16, 16}, {"upload", 0, 16, 8, 8}, {"copy out", 100, 100, 8, 8}, {"copy in", 48, 0, 8, 8}};
    for (const Area& a : areas)
        for (int y = a.y * 4; y < (a.y + a.h) * 4; ++y)
            for (int x = a.x * 4; x < (a.x + a.w) * 4; ++x)
                ASSERT_EQ(e.at(x, y), s.at(x, y)) << a.name << " at sub-pixel " << x << "," << y;
    // Elsewhere on the ramp the layer shows its own detail.
    EXPECT_NE(distinct(e, 160, 160, 164, 164).size(), 1u);
    EXPECT_EQ(p.compare("enhanced_vram_ops"), 0u);
}

// A 32 x 32 15-bit texture of unrelated colours at (512, 0), a one-to-one
// sprite of it and a triangle that magnifies it three times.
void textured_scene(zr4test::GpuPair& p) {
    setup_display(p);
    p.gp0({0xA0000000u, xy(512, 0), xy(32, 32)});
    uint32_t seed = 12345;
    for (int i = 0; i < 32 * 16; ++i) {
        seed = seed * 1103515245u + 12345u;
        p.gp0((seed >> 1) | 0x00010001u);  // never 0: no transparent texels
    }
    p.gp0({0xE1000108u, 0x65000000u, xy(8, 8), 0x00000000u, xy(32, 32)});
    p.gp0({0x25000000u, xy(100, 0), 0x00000000u, xy(196, 0), 0x0108001Fu, xy(100, 96), 0x00001F00u});
}

TEST(EnhancedOutput, TextureFiltersWhereTheyApply) {
    struct Case {
        const char* name;
        int scale;
        int filter_a, filter_b;
        bool equal;
    } cases[] = {
        {"xBR at 1x is nearest", 1, 2, 0, true},
        {"bilinear at 4x", 4, 1, 0, false},
        {"xBR at 4x", 4, 2, 0, false},
    };
    for (const Case& c : cases) {
        ZR4_RENDERER_WITH_OR_SKIP(a, c.scale, zr4test::enhanced_config(c.filter_a));
        ZR4_RENDERER_WITH_OR_SKIP(b, c.scale, zr4test::enhanced_config(c.filter_b));
        zr4test::GpuPair pa(*a), pb(*b);
        textured_scene(pa);
        textured_scene(pb);
        const Picture ea = display(*a, pa, c.scale), eb = display(*b, pb, c.scale);
        EXPECT_EQ(ea.rgba == eb.rgba, c.equal) << c.name;
        // Bilinear leaves the one-to-one sprite alone.
        const int n = c.scale;
        if (c.filter_a == 1) {
            EXPECT_EQ(distinct(ea, 8 * n, 8 * n, 40 * n, 40 * n), distinct(eb, 8 * n, 8 * n, 40 * n, 40 * n)) << c.name;
        }
        EXPECT_EQ(pa.compare(std::string("filters_") + c.name), 0u);
    }
}

TEST(EnhancedOutput, PreciseGeometryDrawsTheTriangleFromSubPixelCorners) {
    zr4::HwRenderer::Config config = zr4test::enhanced_config(1);
    config.precise_geometry = true;
    ZR4_RENDERER_WITH_OR_SKIP(r, 2, config);
    zr4::DrawState state;
    state.area_right = 1023;
    state.area_bottom = 511;
    zr4::PrimFlags flags;
    flags.gouraud = 1;
    zr4::GpuVertex v[3];
    const int corners[3][2] = {{10, 10}, {90, 10}, {10, 90}};
    for (int i = 0; i < 3; ++i) {
        v[i].x = corners[i][0];
        v[i].y = corners[i][1];
        v[i].precise_x = static_cast<float>(corners[i][0]) + 0.25f;
        v[i].precise_y = static_cast<float>(corners[i][1]) + 0.25f;
        v[i].precise_w = 1.0f + static_cast<float>(i);
        v[i].has_precise = 1;
        v[i].r = static_cast<uint8_t>(i == 1 ? 248 : 0);
        v[i].g = 128;
    }
    std::vector<uint16_t> vram(zr4::kVramPixels);
    r->draw_triangle(vram, state, flags, v);
    r->read_back_all(vram);
    auto word = [&](int x, int y) { return vram[static_cast<size_t>(y) * 1024 + x]; };
    EXPECT_EQ(word(5, 5), 0u);    // outside
    EXPECT_EQ(word(60, 60), 0u);  // beyond the hypotenuse
    EXPECT_EQ((word(12, 12) >> 5) & 31, 16);  // inside: green 128
    // Red rises along x (perspective-correct, so not evenly).
    int last = -1;
    for (int x = 12; x < 80; x += 8) {
        const int red = word(x, 12) & 31;
        EXPECT_GE(red, last) << x;
        last = red;
    }
    EXPECT_GT(last, 8);
}

}  // namespace
