// SDL's video subsystem on the offscreen driver for in-process tests of the
// window side, and a machine whose GPU shows a known picture.
#pragma once

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <span>

#include "runtime/machine.h"

namespace zr4test {

class SdlVideoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    }
    void TearDown() override { SDL_Quit(); }

    static int window_count() {
        int count = 0;
        SDL_Window** windows = SDL_GetWindows(&count);
        SDL_free(windows);
        return count;
    }
};

// The four quadrant colours of the test picture (0xAABBGGRR after the GPU's
// 5-to-8-bit widening): red top left, green top right, blue bottom left,
// white bottom right.
inline constexpr uint32_t kQuadrantColours[4] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFFFFFFFF};

// A machine without code whose GPU displays a 320 x 240 picture split into
// four coloured quadrants.
inline std::unique_ptr<zr4::Machine> quadrant_machine() {
    auto machine = std::make_unique<zr4::Machine>(std::span<const RecompSegment>{});
    zr4::Gpu& gpu = machine->gpu;
    gpu.gp1(0x08000001);  // 320 x 240, 15-bit
    gpu.gp1(0x05000000);  // display start 0, 0
    gpu.gp1(0x03000000);  // display on
    const uint32_t fills[4] = {0x020000FF, 0x0200FF00, 0x02FF0000, 0x02FFFFFF};
    for (int q = 0; q < 4; ++q) {
        gpu.gp0(fills[q]);
        gpu.gp0(static_cast<uint32_t>((q / 2) * 120) << 16 | static_cast<uint32_t>((q % 2) * 160));
        gpu.gp0((120u << 16) | 160u);
    }
    return machine;
}

}  // namespace zr4test
