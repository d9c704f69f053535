// The widescreen canvas: primitives and fills inside a display buffer are
// drawn again right of the emulated VRAM (stretched over the side columns
// where they reach the buffer's edges), the guest VRAM stays equal to the
// software rasterizer, and the display switches to the canvas only when
// every condition holds.
#include <gtest/gtest.h>

#include "command_generator.h"
#include "renderer_fixture.h"

namespace {

using zr4test::GpuPair;

constexpr int kSide = 52;                       // 16:9: 1024 + 320 + 2 * 52 = 1448 columns
constexpr int kCanvasWidth = 320 + 2 * kSide;  // 424

uint32_t yx(int x, int y) { return (static_cast<uint32_t>(y) << 16) | static_cast<uint32_t>(x & 0xFFFF); }

zr4::HwRenderer::Config canvas_config() {
    zr4::HwRenderer::Config c;
    c.side_columns = kSide;
    return c;
}

zr4::DisplayState buffer_display(int start_y) {
    zr4::DisplayState d;
    d.enabled = 1;
    d.start_x = 0;
    d.start_y = start_y;
    d.width = 320;
    d.height = 240;
    return d;
}

// The canvas buffer at `start_y` as 15-bit words (mask bit dropped), 424 x 240,
// read through the display program at native resolution.
std::vector<uint16_t> canvas_words(zr4::HwRenderer& r, int start_y) {
    zr4::DisplayState d = buffer_display(start_y);
    d.start_x = 1024;
    d.width = kCanvasWidth;
    std::vector<uint32_t> rgba;
    int w = 0, h = 0;
    EXPECT_TRUE(r.render_offscreen(d, rgba, w, h));
    std::vector<uint16_t> out(rgba.size());
    for (size_t i = 0; i < rgba.size(); ++i) {
        const uint32_t p = rgba[i];
        out[i] = static_cast<uint16_t>(((p & 0xFF) >> 3) | (((p >> 8) & 0xFF) >> 3) << 5 | (((p >> 16) & 0xFF) >> 3) << 10);
    }
    return out;
}

uint16_t at(const std::vector<uint16_t>& canvas, int x, int y) { return canvas[static_cast<size_t>(y) * kCanvasWidth + x]; }

// Drawing area (0, top) .. (319, top + 239) and the drawing offset.
void buffer_area(GpuPair& p, int top, int offset_x, int offset_y) {
    p.gp0({0xE3000000u | (static_cast<uint32_t>(top) << 10), 0xE4000000u | 319u | (static_cast<uint32_t>(top + 239) << 10),
           0xE5000000u | (static_cast<uint32_t>(offset_x) & 0x7FFu) | ((static_cast<uint32_t>(offset_y) & 0x7FFu) << 11)});
}

class Canvas : public ::testing::TestWithParam<int> {};

TEST_P(Canvas, FullBufferFillAlsoFillsTheWholeCanvasAndAPartialFillIsShifted) {
    ZR4_RENDERER_WITH_OR_SKIP(r, GetParam(), canvas_config());
    r->set_widescreen_mode(1);
    GpuPair p(*r);
    p.gp0({0x02F80000u, yx(0, 256), yx(320, 240)});  // blue: the bottom buffer
    p.gp0({0x0200F800u, yx(16, 272), yx(32, 8)});    // green, inside it
    p.gp0({0x020000F8u, yx(320, 0), yx(16, 16)});    // red, outside both buffers
    EXPECT_EQ(p.compare("canvas_fill"), 0u);
    const std::vector<uint16_t> c = canvas_words(*r, 256);
    for (auto [x, y, word] : {std::tuple{0, 0, 0x7C00}, {423, 239, 0x7C00}, {kSide - 1, 100, 0x7C00},
                              {kSide + 16, 16, 0x03E0}, {kSide + 47, 23, 0x03E0}, {kSide + 15, 16, 0x7C00},
                              {kSide + 48, 16, 0x7C00}, {kSide + 16, 24, 0x7C00}})
        EXPECT_EQ(at(c, x, y), word) << x << ", " << y;
    // The top buffer saw no canvas draw: it stays black and is not shown.
    EXPECT_EQ(at(canvas_words(*r, 0), 0, 0), 0);
    const zr4::DisplayState bottom = r->display_state(buffer_display(256));
    EXPECT_EQ(bottom.start_x, 1024);
    EXPECT_EQ(bottom.width, kCanvasWidth);
    EXPECT_EQ(bottom.aspect_x, kCanvasWidth);
    EXPECT_EQ(bottom.aspect_y, 240);
    EXPECT_EQ(r->display_state(buffer_display(0)).start_x, 0);
}

TEST_P(Canvas, UntexturedPrimitivesAtTheBufferEdgeStretchOnlyWithTheDrawingOffsetAtItsOrigin) {
    ZR4_RENDERER_WITH_OR_SKIP(r, GetParam(), canvas_config());
    r->set_widescreen_mode(1);
    GpuPair p(*r);
    buffer_area(p, 0, 0, 0);
    // A flat triangle with a vertex at x 0 and a rectangle reaching x 320.
    p.gp0({0x200000F8u, yx(0, 0), yx(100, 0), yx(0, 100)});
    p.gp0({0x6000F800u, yx(300, 200), yx(20, 10)});
    std::vector<uint16_t> c = canvas_words(*r, 0);
    EXPECT_EQ(at(c, 0, 10), 0x001F);                   // stretched to the canvas's left edge
    EXPECT_EQ(at(c, kSide + 50, 10), 0x001F);
    EXPECT_EQ(at(c, 0, 205), 0);                       // the rectangle starts at its own place...
    EXPECT_EQ(at(c, kSide + 300, 205), 0x03E0);
    EXPECT_EQ(at(c, kCanvasWidth - 1, 205), 0x03E0);   // ...and reaches the right edge
    // With a drawing offset the duplicate is only shifted.
    buffer_area(p, 256, 8, 256);
    p.gp0({0x20F80000u, yx(0, 0), yx(100, 0), yx(0, 100)});
    c = canvas_words(*r, 256);
    EXPECT_EQ(at(c, kSide + 7, 10), 0);
    EXPECT_EQ(at(c, kSide + 8, 10), 0x7C00);
    EXPECT_EQ(at(c, 0, 10), 0);
    // A triangle outside the buffers has no duplicate at all.
    p.gp0({0xE3000000u, 0xE4000000u | 1023u | (511u << 10), 0xE5000000u});
    p.gp0({0x20FFFFFFu, yx(400, 0), yx(500, 0), yx(400, 100)});
    EXPECT_EQ(at(canvas_words(*r, 0), kSide + 50, 150), 0);
    EXPECT_EQ(p.compare("canvas_stretch"), 0u);
}

TEST_P(Canvas, TexturedSpriteIsShiftedAndSideColumnsStayUntouched) {
    ZR4_RENDERER_WITH_OR_SKIP(r, GetParam(), canvas_config());
    r->set_widescreen_mode(1);
    GpuPair p(*r);
    // A 16 x 16 15-bit texture at (640, 0): texel (u, v) = u + 32 v.
    p.gp0({0xA0000000u, yx(640, 0), yx(16, 16)});
    for (int i = 0; i < 16 * 16; i += 2) p.gp0(static_cast<uint32_t>(i % 16 + 32 * (i / 16)) | static_cast<uint32_t>(i % 16 + 1 + 32 * (i / 16)) << 16);
    buffer_area(p, 0, 0, 0);
    p.gp0(0xE1000000u | 10u | (2u << 7));           // page (640, 0), 15-bit
    p.gp0({0x65808080u, yx(0, 10), 0u, yx(16, 16)});  // raw sprite at the buffer's left edge
    const std::vector<uint16_t> c = canvas_words(*r, 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(at(c, kSide + x, 10 + y), x + 32 * y) << x << ", " << y;
    for (int x = 0; x < kSide; ++x) EXPECT_EQ(at(c, x, 12), 0) << x;
    EXPECT_EQ(p.compare("canvas_sprite"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Scales, Canvas, ::testing::Values(1, 3));

TEST(CanvasDisplay, SwitchesOnlyWhenEveryConditionHolds) {
    ZR4_RENDERER_WITH_OR_SKIP(r, 1, canvas_config());
    const zr4::DisplayState top = buffer_display(0);
    EXPECT_EQ(r->display_state(top).start_x, 0) << "canvas off";
    r->set_widescreen_mode(1);
    EXPECT_EQ(r->display_state(top).start_x, 0) << "nothing drawn into the canvas";
    GpuPair p(*r);
    p.gp0({0x02000000u, yx(0, 0), yx(320, 240)});
    p.gp0({0x02000000u, yx(0, 256), yx(320, 240)});
    EXPECT_EQ(r->display_state(top).start_x, 1024);
    struct Case {
        const char* name;
        void (*change)(zr4::DisplayState&);
    };
    const Case unchanged[] = {
        {"display off", [](zr4::DisplayState& d) { d.enabled = 0; }},
        {"24-bit", [](zr4::DisplayState& d) { d.color24 = 1; }},
        {"480 lines", [](zr4::DisplayState& d) { d.height = 480; }},
        {"interlaced 480 lines", [](zr4::DisplayState& d) { d.height = 480, d.interlace = 1; }},
        {"256 wide", [](zr4::DisplayState& d) { d.width = 256; }},
        {"start x 8", [](zr4::DisplayState& d) { d.start_x = 8; }},
        {"start y 16", [](zr4::DisplayState& d) { d.start_y = 16; }},
    };
    for (const Case& c : unchanged) {
        zr4::DisplayState d = top;
        c.change(d);
        const zr4::DisplayState out = r->display_state(d);
        EXPECT_EQ(out.start_x, d.start_x) << c.name;
        EXPECT_EQ(out.width, d.width) << c.name;
        EXPECT_EQ(out.aspect_x, d.aspect_x) << c.name;
    }
    // Mode 2 shows the canvas only with a stage background, which needs a
    // stage library; a mode change also forgets the drawn buffers.
    r->set_widescreen_mode(2);
    p.gp0({0x02000000u, yx(0, 0), yx(320, 240)});
    EXPECT_EQ(r->display_state(top).start_x, 0);
    r->set_widescreen_mode(1);
    EXPECT_EQ(r->display_state(top).start_x, 0);
}

// The seeded mixes with the canvas on and the drawing areas moved into the
// display buffers: the guest VRAM stays equal to the software rasterizer.
void run_canvas_seed(uint32_t seed, int scale) {
    ZR4_RENDERER_WITH_OR_SKIP(r, scale, canvas_config());
    r->set_widescreen_mode(1);
    zr4test::GeneratedCommands commands = zr4test::generate_commands(seed, 5000);
    // Two of three drawing areas become a display buffer (both GPUs get the
    // same words, so data words that look like area commands do no harm).
    // The y offsets stay: primitives keep to their half of VRAM.
    int areas = 0, top = 0;
    for (uint32_t& w : commands.words) {
        const uint32_t op = w >> 24;
        if (op == 0xE3 && ++areas % 3 != 0) {
            top = (areas & 1) != 0 ? 0 : 256;
            w = 0xE3000000u | (static_cast<uint32_t>(top) << 10);
        } else if (op == 0xE4 && areas % 3 != 0) {
            w = 0xE4000000u | 319u | (static_cast<uint32_t>(top + 239) << 10);
        } else if (op == 0xE5 && areas % 2 == 0) {
            w &= ~0x7FFu;  // x offset 0: untextured duplicates then stretch while the y offset is 0 too
        }
    }
    GpuPair p(*r);
    zr4test::replay_and_compare(p, commands.words, "canvas_seed" + std::to_string(seed) + "_s" + std::to_string(scale));
    EXPECT_EQ(r->display_state(buffer_display(0)).start_x, 1024) << "no canvas duplicate was drawn";
}

TEST(GeneratedCommandsCanvas, VramEqualToSoftwareAtScale1) { run_canvas_seed(11, 1); }
TEST(GeneratedCommandsCanvas, VramEqualToSoftwareAtScale3) { run_canvas_seed(12, 3); }

}  // namespace
