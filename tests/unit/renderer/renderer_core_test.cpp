// The renderer off-screen: creation outcomes, fills, copies, CPU transfers and
// read-back, compared with the software path word for word.
#include <gtest/gtest.h>

#include "renderer_fixture.h"

namespace {

using zr4test::GpuPair;

uint32_t yx(int x, int y) { return (static_cast<uint32_t>(y) << 16) | static_cast<uint32_t>(x); }

TEST(HwRendererCreate, OtherApisAreNotAvailable) {
    for (int api : {1, 2}) {
        std::string error;
        zr4::HwRenderer::Config config;
        config.api = api;
        EXPECT_EQ(zr4::HwRenderer::create({}, error, 1, config), nullptr);
        EXPECT_EQ(error, api == 1 ? "Direct3D 12 is not available" : "Metal is not available");
    }
}

TEST(HwRendererCreate, ScaleIsClamped) {
    for (auto [wanted, expected] : {std::pair{0, 1}, std::pair{-3, 1}, std::pair{9, 8}}) {
        ZR4_RENDERER_OR_SKIP(r, wanted);
        EXPECT_EQ(r->scale(), expected);
    }
}

// A CPU transfer of `w` x `h` pixels with values from `seed`.
void transfer(GpuPair& p, int x, int y, int w, int h, uint32_t seed) {
    p.gp0({0xA0000000u, yx(x, y), yx(w, h)});
    const int words = (w * h + 1) / 2;
    for (int i = 0; i < words; ++i) {
        seed = seed * 1103515245u + 12345u;
        p.gp0(seed);
    }
}

class HwRendererVram : public ::testing::TestWithParam<int> {};

TEST_P(HwRendererVram, FillsCopiesAndTransfersMatchSoftware) {
    ZR4_RENDERER_OR_SKIP(r, GetParam());
    GpuPair p(*r);
    transfer(p, 0, 0, 64, 32, 1);
    transfer(p, 1016, 508, 16, 8, 2);             // wraps at both edges
    p.gp0({0x02123456u, yx(1008, 500), yx(32, 20)});  // fill wrapping at 1008 and 508
    p.gp0({0x02001F00u, yx(96, 0), yx(16, 4)});
    p.gp0({0x80000000u, yx(0, 0), yx(0, 1), yx(8, 8)});     // overlapping copy, downwards
    p.gp0({0x80000000u, yx(0, 9), yx(0, 8), yx(8, 8)});     // overlapping copy, upwards
    p.gp0({0x80000000u, yx(4, 20), yx(6, 20), yx(16, 4)});  // same rows, shifted right
    p.gp0({0x80000000u, yx(1020, 500), yx(200, 100), yx(8, 16)});
    p.gp0(0xE6000001u);                                      // set mask
    p.gp0({0x80000000u, yx(96, 0), yx(128, 0), yx(16, 4)});
    p.gp0(0xE6000002u);                                      // check mask
    p.gp0({0x80000000u, yx(0, 0), yx(120, 0), yx(16, 4)});
    transfer(p, 124, 1, 8, 2, 3);                            // CPU transfer over masked pixels
    p.gp0(0xE6000000u);
    transfer(p, 100, 2, 4, 2, 4);                            // CPU transfer over filled pixels
    p.gp0({0xC0000000u, yx(96, 0), yx(16, 4)});              // read drawn pixels back
    for (int i = 0; i < 32; ++i) EXPECT_EQ(p.soft->gpu.gpuread(), p.hw->gpu.gpuread()) << i;
    EXPECT_EQ(p.compare("vram_ops_s" + std::to_string(GetParam())), 0u);
}

TEST_P(HwRendererVram, ReadRectRefusesOutsideVramAndRoundTripsMaskWords) {
    ZR4_RENDERER_OR_SKIP(r, GetParam());
    GpuPair p(*r);
    p.gp0({0xA0000000u, yx(10, 10), yx(2, 1), 0x7FFF8000u});
    std::vector<uint16_t> words(2);
    ASSERT_TRUE(r->read_rect15({10, 10, 2, 1}, words));
    EXPECT_EQ(words[0], 0x8000);
    EXPECT_EQ(words[1], 0x7FFF);
    std::vector<uint32_t> rgba(2);
    ASSERT_TRUE(r->read_rect_rgba({10, 10, 2, 1}, rgba));
    EXPECT_EQ(rgba[0], 0xFF000000u);  // black with the mask bit: alpha 255
    EXPECT_EQ(rgba[1], 0x00FFFFFFu);
    std::vector<uint16_t> big(1024 * 512);
    for (zr4::VramRect bad : {zr4::VramRect{-1, 0, 4, 4}, zr4::VramRect{1020, 0, 8, 1}, zr4::VramRect{0, 510, 1, 3},
                              zr4::VramRect{0, 0, 0, 1}, zr4::VramRect{0, 0, 1024, 513}})
        EXPECT_FALSE(r->read_rect15(bad, big)) << bad.x << "," << bad.y << " " << bad.w << "x" << bad.h;
    EXPECT_FALSE(r->read_rect15({0, 0, 4, 4}, std::span<uint16_t>(big).first(15)));  // short buffer
}

INSTANTIATE_TEST_SUITE_P(Scales, HwRendererVram, ::testing::Values(1, 3));

}  // namespace
