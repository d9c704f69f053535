// Reconfiguration and off-screen display pictures.
#include <gtest/gtest.h>

#include "command_generator.h"
#include "renderer_fixture.h"

namespace {

void draw_scene(zr4test::GpuPair& p, uint32_t seed) {
    for (uint32_t w : zr4test::generate_commands(seed, 300).words) p.gp0(w);
}

// Scale goes 1, then 3, then back to 1. Each reconfigure gets the renderer GPU's VRAM words. The
// first comparison checks the picture right after the switch. The second follows a new scene (seed
// 11 at scale 3, seed 9 at scale 1), so later drawing at the new scale must also match the
// software GPU.
TEST(HwRendererReconfigure, ScaleChangesKeepVram) {
    ZR4_RENDERER_OR_SKIP(r, 1);
    zr4test::GpuPair p(*r);
    draw_scene(p, 7);
    std::string error;
    for (int scale : {3, 1}) {
        ASSERT_TRUE(r->reconfigure(scale, {}, p.hw->gpu.vram, error)) << error;
        EXPECT_EQ(r->scale(), scale);
        EXPECT_EQ(p.compare("reconfigure_to_" + std::to_string(scale)), 0u);
        draw_scene(p, 8 + static_cast<uint32_t>(scale));  // and keeps drawing equal afterwards
        EXPECT_EQ(p.compare("after_reconfigure_to_" + std::to_string(scale)), 0u);
    }
}

// fail_next_image_creation makes the reconfigure to scale 4 fail. The test requires that exact
// error text, the old scale 2, an unchanged picture, and later drawing that still matches the
// software GPU.
TEST(HwRendererReconfigure, FailedImageCreationKeepsOldScaleAndPicture) {
    ZR4_RENDERER_OR_SKIP(r, 2);
    zr4test::GpuPair p(*r);
    draw_scene(p, 11);
    r->fail_next_image_creation();
    std::string error;
    EXPECT_FALSE(r->reconfigure(4, {}, p.hw->gpu.vram, error));
    EXPECT_EQ(error, "VRAM texture creation failed");
    EXPECT_EQ(r->scale(), 2);
    EXPECT_EQ(p.compare("failed_reconfigure"), 0u);
    draw_scene(p, 12);
    EXPECT_EQ(p.compare("after_failed_reconfigure"), 0u);
}

// Each mode gets its own renderer and pair and draws the same scene, so only the display mode
// differs. The software GPU's display_image and render_offscreen at native scale must agree on
// width, height and every RGBA word.
TEST(HwRendererOffscreen, EqualsGpuDisplayImageAtNativeScale) {
    struct Mode {
        const char* name;
        uint32_t gp1_mode;  // GP1(08h) value
        int width, height;
    } modes[] = {{"320x240 15-bit", 0x01, 320, 240}, {"640x480 24-bit", 0x37, 640, 480}};
    for (const Mode& m : modes) {
        ZR4_RENDERER_OR_SKIP(r, 1);
        zr4test::GpuPair p(*r);
        draw_scene(p, 21);
        p.gp1(0x08000000u | m.gp1_mode);
        // The display start packs x in the low bits and y from bit 10, so 16 | (8 << 10) selects
        // (16, 8).
        p.gp1(0x05000000u | 16u | (8u << 10));  // display start (16, 8)
        p.gp1(0x03000000u);                     // display on
        std::vector<uint32_t> expected, actual;
        int ew = 0, eh = 0, aw = 0, ah = 0;
        ASSERT_TRUE(p.soft->gpu.display_image(expected, ew, eh)) << m.name;
        ASSERT_TRUE(r->render_offscreen(p.hw->gpu.display_state(), actual, aw, ah)) << m.name;
        EXPECT_EQ(aw, m.width) << m.name;
        EXPECT_EQ(ah, m.height) << m.name;
        EXPECT_EQ(ew, aw);
        EXPECT_EQ(eh, ah);
        EXPECT_TRUE(expected == actual) << m.name;
    }
}

// The display program wraps a displayed area that passes the right and bottom
// edges of VRAM, at every scale: drawn 1:1 from the scaled image, the top-left
// sub-pixel of every native pixel shows the software GPU's picture.
TEST(HwRendererOffscreen, DisplayAreaWrapsAtVramEdges) {
    // At scale 3 each native pixel covers 3 x 3 pixels of the scaled picture; scale 1 checks the
    // plain case.
    for (int scale : {1, 3}) {
        ZR4_RENDERER_OR_SKIP(r, scale);
        zr4test::GpuPair p(*r);
        draw_scene(p, 31);
        // The fill's words decode to x 0x3E0 = 992 and y 0x1F0 = 496, with width 32 and height 16.
        // The filled area therefore ends exactly at x 1024 and y 512, so the wrapped display shows
        // its edges.
        p.gp0({0x02FF8040u, 0x01F003E0u, 0x00100020u});  // fill across the corner at (992, 496)
        p.gp1(0x08000001u);                              // 320 x 240, 15-bit
        // Start (1000, 500) with a 320 x 240 area reaches x 1320 and y 740, past both VRAM edges.
        p.gp1(0x05000000u | 1000u | (500u << 10));
        p.gp1(0x03000000u);
        std::vector<uint32_t> expected, scaled;
        int ew = 0, eh = 0;
        ASSERT_TRUE(p.soft->gpu.display_image(expected, ew, eh));
        ASSERT_TRUE(r->render_offscreen(p.hw->gpu.display_state(), ew * scale, eh * scale, false, scaled));
        std::vector<uint32_t> corners(expected.size());
        // Pixel (x, y) reads scaled index (y * scale) * ew * scale + x * scale. For example, scale
        // 3, ew 320, x 2, y 1 gives 3 * 960 + 6 = 2886.
        for (int y = 0; y < eh; ++y)
            for (int x = 0; x < ew; ++x)
                corners[static_cast<size_t>(y) * ew + x] = scaled[static_cast<size_t>(y * scale) * ew * scale + x * scale];
        EXPECT_TRUE(expected == corners) << "scale " << scale;
    }
}

}  // namespace
