// Triangles at an internal scale: each sub-pixel (X, Y) is decided and shaded
// at the native point (X / scale, Y / scale), so edges, colour ramps and
// texture gradients step in sub-pixels, while the top-left sub-pixel of every
// native pixel keeps the software rasterizer's word.
#include <gtest/gtest.h>

#include <functional>

#include "renderer_fixture.h"
#include "runtime/soft_rasterizer.h"

namespace {

using zr4test::setup_display;
using zr4test::xy;

// The displayed buffer drawn 1:1 from the scaled image (RGBA, red in the low
// byte).
struct Picture {
    std::vector<uint32_t> rgba;
    int width = 0;
    uint32_t at(int x, int y) const { return rgba[static_cast<size_t>(y) * width + x]; }
    // The 15-bit word a pixel shows (exact where the VRAM is shown).
    uint16_t word(int x, int y) const {
        const uint32_t c = at(x, y);
        return static_cast<uint16_t>(((c & 0xFF) >> 3) | (((c >> 8) & 0xFF) >> 3) << 5 | (((c >> 16) & 0xFF) >> 3) << 10);
    }
    bool uniform(int x0, int y0, int size) const {
        for (int y = y0; y < y0 + size; ++y)
            for (int x = x0; x < x0 + size; ++x)
                if (at(x, y) != at(x0, y0)) return false;
        return true;
    }
    // Changes of colour between neighbours along row y, columns x0 .. x1 - 1.
    int steps(int y, int x0, int x1) const {
        int n = 0;
        for (int x = x0 + 1; x < x1; ++x) n += at(x, y) != at(x - 1, y);
        return n;
    }
};

Picture display(zr4::HwRenderer& r, zr4test::GpuPair& p) {
    Picture pic;
    pic.width = 320 * r.scale();
    EXPECT_TRUE(r.render_offscreen(p.hw->gpu.display_state(), pic.width, 240 * r.scale(), false, pic.rgba));
    return pic;
}

uint16_t soft_word(zr4test::GpuPair& p, int x, int y) {
    return static_cast<uint16_t>(p.soft->gpu.vram[static_cast<size_t>(y) * 1024 + x] & 0x7FFF);
}

TEST(UpscaledEdges, FlatTriangleCoversTheSubPixelsOfItsFourTimesMagnification) {
    constexpr int kScale = 4;
    ZR4_RENDERER_OR_SKIP(r, kScale);
    zr4test::GpuPair p(*r);
    setup_display(p);
    p.gp0({0x02402010u, xy(0, 0), xy(320, 240)});
    const int corners[3][2] = {{0, 0}, {100, 37}, {13, 90}};
    p.gp0({0x2000C0F0u, xy(corners[0][0], corners[0][1]), xy(corners[1][0], corners[1][1]),
           xy(corners[2][0], corners[2][1])});
    EXPECT_EQ(p.compare("upscaled_flat_triangle"), 0u);
    const Picture pic = display(*r, p);

    // Sub-pixel (X, Y) at native point (X / 4, Y / 4) under the console's
    // edge rule is pixel (X, Y) of the triangle with its corners times 4.
    std::vector<uint16_t> magnified(zr4::kVramPixels, soft_word(p, 300, 200));
    zr4::DrawState state;
    state.area_right = 1023;
    state.area_bottom = 511;
    zr4::GpuVertex v[3];
    for (int i = 0; i < 3; ++i) {
        v[i].x = corners[i][0] * kScale;
        v[i].y = corners[i][1] * kScale;
        v[i].r = 0xF0;
        v[i].g = 0xC0;
    }
    zr4::SoftRasterizer().draw_triangle(magnified, state, {}, v);
    size_t differ = 0;
    for (int y = 0; y < 92 * kScale; ++y)
        for (int x = 0; x < 102 * kScale; ++x) differ += pic.word(x, y) != (magnified[static_cast<size_t>(y) * 1024 + x] & 0x7FFF);
    EXPECT_EQ(differ, 0u);

    int partial = 0;
    for (int by = 0; by < 240; ++by) {
        for (int bx = 0; bx < 320; ++bx) {
            ASSERT_EQ(pic.word(bx * kScale, by * kScale), soft_word(p, bx, by)) << bx << "," << by;
            partial += !pic.uniform(bx * kScale, by * kScale, kScale);
        }
    }
    EXPECT_GE(partial, 100);
}

// A 15-bit texture of 64 distinct opaque texels in a row at (512, 0).
void row_texture(zr4test::GpuPair& p) {
    p.gp0({0xA0000000u, xy(512, 0), xy(64, 1)});
    for (uint32_t i = 0; i < 64; i += 2) p.gp0((0x8000u | i) | ((0x8000u | (i + 1)) << 16));
}

TEST(UpscaledEdges, RampsAndTextureGradientsStepInSubPixels) {
    struct Case {
        const char* name;
        bool true_colour;
        std::function<void(zr4test::GpuPair&)> draw;
        int width;   // native columns of the primitive along the measured row
        bool by_scale;  // at least scale times the steps, else merely more
    } cases[] = {
        // Red 0 .. 240 over 24 pixels: a 15-bit step and a quarter per pixel.
        {"gouraud ramp, true colour", true,
         [](zr4test::GpuPair& p) {
             p.gp0({0x38000000u, xy(0, 0), 0x000000F0u, xy(24, 0), 0x00000000u, xy(0, 8), 0x000000F0u, xy(24, 8)});
         },
         24, true},
        {"gouraud ramp, 15-bit", false,
         [](zr4test::GpuPair& p) {
             p.gp0({0x38000000u, xy(0, 0), 0x000000F0u, xy(24, 0), 0x00000000u, xy(0, 8), 0x000000F0u, xy(24, 8)});
         },
         24, false},
        // 64 texels over 16 pixels, raw: four texels per pixel.
        {"texture minified four times", false,
         [](zr4test::GpuPair& p) {
             row_texture(p);
             p.gp0({0x2D000000u, xy(0, 0), 0x00000000u, xy(16, 0), 0x01080040u, xy(0, 8), 0x00000000u, xy(16, 8),
                    0x00000040u});
         },
         16, true},
    };
    for (const Case& c : cases) {
        int steps[2] = {};
        for (int i = 0; i < 2; ++i) {
            const int scale = i == 0 ? 1 : 4;
            zr4::HwRenderer::Config config;
            config.true_color = c.true_colour;
            ZR4_RENDERER_WITH_OR_SKIP(r, scale, config);
            zr4test::GpuPair p(*r);
            setup_display(p);
            c.draw(p);
            EXPECT_EQ(p.compare(std::string("upscaled_") + c.name), 0u) << c.name;
            steps[i] = display(*r, p).steps(4 * scale, 0, c.width * scale);
        }
        EXPECT_GT(steps[0], c.width / 2) << c.name;
        if (c.by_scale) EXPECT_GE(steps[1], 4 * steps[0]) << c.name << ": " << steps[0] << " at 1x, " << steps[1] << " at 4x";
        else EXPECT_GT(steps[1], steps[0]) << c.name << ": " << steps[0] << " at 1x, " << steps[1] << " at 4x";
    }
}

TEST(UpscaledEdges, DitherTakesTheEntryOfTheNativePixel) {
    // A dithered Gouraud quad of one colour: every native pixel gets its own
    // dither entry, which all of its sub-pixels share.
    ZR4_RENDERER_OR_SKIP(r, 3);
    zr4test::GpuPair p(*r);
    setup_display(p);
    p.gp0({0xE1000200u, 0x38808080u, xy(8, 8), 0x00808080u, xy(40, 8), 0x00808080u, xy(8, 30), 0x00808080u,
           xy(40, 30)});
    EXPECT_EQ(p.compare("upscaled_dither"), 0u);
    const Picture pic = display(*r, p);
    for (int y = 8; y < 30; ++y)
        for (int x = 8; x < 40; ++x) {
            ASSERT_TRUE(pic.uniform(x * 3, y * 3, 3)) << x << "," << y;
            ASSERT_EQ(pic.word(x * 3, y * 3), soft_word(p, x, y)) << x << "," << y;
        }
    EXPECT_NE(soft_word(p, 8, 8), soft_word(p, 9, 8));  // the dither shows
}

}  // namespace
