// The on-screen overlay, the software presenter on SDL's offscreen driver and
// the presenter factory's attempts and report lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/video/osd.h"
#include "app/video/presenter_factory.h"
#include "app/video/software_presenter.h"
#include "tests/unit/app/video/sdl_video_fixture.h"

namespace {

using zr4app::Osd;
using zr4app::RgbaImage;

// Pixels are stored row after row. The sizes are widened before multiplying so large images do not
// overflow int.
uint32_t pixel(const RgbaImage& image, int x, int y) {
    return image.pixels[static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)];
}

// A message shows at full opacity until it is 1600 ms old, then fades linearly to nothing at 2000
// ms. At 1800 ms that gives (2000 - 1800) / 400 = 0.5, and at 1999 ms it gives 0.0025. From 2000
// ms the FPS text is drawn again at 0.7.
TEST(Osd, MessageFadesOutAndTheFpsTextComesBack) {
    Osd osd;
    osd.set_fps("60 FPS");
    osd.set_message("Saved slot 1", 10'000);
    struct Step {
        uint64_t now;
        float opacity;  // negative: nothing drawn
        bool message;
    } steps[] = {
        {10'000, 1.0f, true}, {11'600, 1.0f, true}, {11'800, 0.5f, true}, {11'999, 0.0025f, true},
        {12'000, 0.7f, false},  // message over: the FPS text at 0.7
    };
    for (const Step& s : steps) {
        float opacity = -1.0f;
        const RgbaImage* image = osd.update(1280, 720, s.now, opacity);
        ASSERT_NE(image, nullptr) << s.now;
        EXPECT_NEAR(opacity, s.opacity, 1e-4) << s.now;
        EXPECT_EQ(osd.image_text, s.message ? "Saved slot 1" : "60 FPS") << s.now;
    }
    // Without an FPS text nothing is drawn once the message is over.
    osd.set_fps("");
    float opacity = 0;
    EXPECT_EQ(osd.update(1280, 720, 12'001, opacity), nullptr);
    // A clock earlier than the message counts as age 0.
    osd.set_message("again", 50'000);
    EXPECT_NE(osd.update(1280, 720, 40'000, opacity), nullptr);
    EXPECT_EQ(opacity, 1.0f);
}

// Scale is 2 at heights 720 and 300 and 3 at 1080. The image is 8 pixels per character times the
// scale, plus a margin of twice the scale on each side. So "12 FPS" at scale 2 is 6 × 16 + 8 = 104
// wide and 8 × 2 + 8 = 24 high. FPS text sits one margin in from the right edge (1280 - 104 - 4),
// and messages sit one margin from the left.
TEST(Osd, ScalePlacementAndSize) {
    struct Case {
        int width, height;
        const char* text;
        bool message;
        int scale, image_w, image_h, x;
    } cases[] = {
        {1280, 720, "12 FPS", false, 2, 104, 24, 1280 - 108},
        {1920, 1080, "12 FPS", false, 3, 156, 36, 1920 - 162},
        {400, 300, "12 FPS", false, 2, 104, 24, 400 - 108},
        {1280, 720, "Loaded", true, 2, 104, 24, 4},
        // 100 characters in 640 pixels at scale 2: (640 - 8 - 8) / 16 = 39 fit.
        {640, 480, nullptr, true, 2, 16 * 39 + 8, 24, 4},
        // No room for a single character: nothing is drawn.
        {20, 480, "x", true, 2, 0, 0, 4},
    };
    for (const Case& c : cases) {
        Osd osd;
        const std::string text = c.text ? c.text : std::string(100, 'a');
        if (c.message) {
            osd.set_message(text, 0);
        } else {
            osd.set_fps(text);
        }
        float opacity = 0;
        const RgbaImage* image = osd.update(c.width, c.height, 5, opacity);
        EXPECT_EQ(osd.image_scale, c.scale) << c.width << "x" << c.height;
        EXPECT_EQ(osd.margin, 2 * c.scale);
        EXPECT_EQ(osd.image.width, c.image_w) << c.width << "x" << c.height;
        EXPECT_EQ(osd.image.height, c.image_h) << c.width << "x" << c.height;
        EXPECT_EQ(image != nullptr, c.image_w > 0);
        if (image) {
            EXPECT_EQ(osd.x_position(c.width), c.x) << c.width << "x" << c.height;
        }
    }
}

// version counts renders. The same text, scale and room keep it unchanged, while a new scale, less
// width or new text each add one.
TEST(Osd, RerendersOnlyWhenTextScaleOrRoomChange) {
    Osd osd;
    osd.set_fps("60 FPS");
    float opacity = 0;
    osd.update(1280, 720, 0, opacity);
    const uint64_t first = osd.version;
    osd.update(1280, 720, 100, opacity);
    EXPECT_EQ(osd.version, first);
    osd.update(1280, 1080, 200, opacity);  // scale 3
    EXPECT_EQ(osd.version, first + 1);
    osd.update(1000, 1080, 300, opacity);  // less room
    EXPECT_EQ(osd.version, first + 2);
    osd.set_fps("59 FPS");
    osd.update(1000, 1080, 400, opacity);
    EXPECT_EQ(osd.version, first + 3);
}

// render_line takes the text, the scale and the room in pixels. Bit b of font row j is column b,
// so the lowest bit is drawn leftmost. The image is 8 × 3 + 12 wide, with margins of 6.
TEST(Osd, GlyphsAreDrawnFromTheFontWithQuestionMarksForOtherBytes) {
    // "A" at scale 3: each set bit b of row j is a 3 x 3 block at (6 + 3b, 6 + 3j).
    const RgbaImage a = Osd::render_line("A", 3, 1000);
    ASSERT_EQ(a.width, 24 + 12);
    ASSERT_EQ(a.height, 36);
    // kFont8x8 starts at the space character, hence the 32 subtracted.
    const uint8_t* glyph = zr4app::kFont8x8['A' - 32];
    for (int j = 0; j < 8; ++j)
        for (int b = 0; b < 8; ++b)
            for (int dy = 0; dy < 3; ++dy)
                for (int dx = 0; dx < 3; ++dx)
                    EXPECT_EQ(pixel(a, 6 + 3 * b + dx, 6 + 3 * j + dy),
                              ((glyph[j] >> b) & 1) ? Osd::kText : Osd::kBackground)
                        << "row " << j << " bit " << b;
    EXPECT_EQ(pixel(a, 0, 0), Osd::kBackground);

    // A byte above the ASCII range, DEL and a control byte all render exactly like a question
    // mark.
    const RgbaImage question = Osd::render_line("?", 2, 1000);
    for (const char* other : {"\xC3", "\x7F", "\x1F"}) EXPECT_EQ(Osd::render_line(other, 2, 1000).pixels, question.pixels);
}

// Opens a window and a software presenter on it for each test. TearDown drops the presenter before
// destroying the window it draws into, then lets the SDL fixture shut down.
class SoftwarePresenterTest : public zr4test::SdlVideoTest {
protected:
    void open(int width, int height, int scale_mode) {
        window = SDL_CreateWindow("test", width, height, 0);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        zr4app::PresentConfig config;
        config.scale_mode = scale_mode;
        std::string error;
        presenter = zr4app::SoftwarePresenter::create(window, config, error);
        ASSERT_NE(presenter, nullptr) << error;
    }
    void TearDown() override {
        presenter.reset();
        if (window) SDL_DestroyWindow(window);
        SdlVideoTest::TearDown();
    }

    SDL_Window* window = nullptr;
    std::unique_ptr<zr4app::SoftwarePresenter> presenter;
};

// In fit mode the 320 x 240 picture keeps 4:3 and is centred. Integer mode uses the largest whole
// multiple that fits: 3 in 1000 x 960, leaving (1000 - 960) / 2 = 20 columns and (960 - 720) / 2 =
// 120 rows. Stretch fills the whole window.
TEST_F(SoftwarePresenterTest, PictureFillsTheRectangleOfTheScaleMode) {
    auto machine = zr4test::quadrant_machine();
    struct Case {
        int width, height, scale_mode;
        int left, top, w, h;  // where the 320 x 240 picture lands
    } cases[] = {
        {1280, 960, 0, 0, 0, 1280, 960},
        {1600, 960, 0, 160, 0, 1280, 960},    // wider: black side columns
        {1600, 960, 1, 160, 0, 1280, 960},    // integer scale 4
        {1000, 960, 1, 20, 120, 960, 720},    // integer scale 3
        {1600, 960, 2, 0, 0, 1600, 960},
    };
    for (const Case& c : cases) {
        open(c.width, c.height, c.scale_mode);
        RgbaImage capture;
        ASSERT_TRUE(presenter->present(machine->gpu, &capture));
        ASSERT_EQ(capture.width, c.width);
        ASSERT_EQ(capture.height, c.height);
        for (int q = 0; q < 4; ++q) {
            // Samples the centre of each quadrant: q % 2 picks the column half and q / 2 the row
            // half.
            const int x = c.left + (q % 2) * c.w / 2 + c.w / 4;
            const int y = c.top + (q / 2) * c.h / 2 + c.h / 4;
            EXPECT_EQ(pixel(capture, x, y), zr4test::kQuadrantColours[q]) << c.width << "x" << c.height << " q" << q;
            // The picture's outermost pixels belong to their quadrant.
            const int ex = c.left + (q % 2) * (c.w - 1);
            const int ey = c.top + (q / 2) * (c.h - 1);
            EXPECT_EQ(pixel(capture, ex, ey), zr4test::kQuadrantColours[q]) << c.width << "x" << c.height << " q" << q;
        }
        // Outside the picture, the window must be opaque black.
        if (c.left > 0) {
            EXPECT_EQ(pixel(capture, c.left - 1, c.height / 2), 0xFF000000u);
            EXPECT_EQ(pixel(capture, c.left + c.w, c.height / 2), 0xFF000000u);
        }
        if (c.top > 0) {
            EXPECT_EQ(pixel(capture, c.width / 2, c.top - 1), 0xFF000000u);
        }
        // Each case closes its own presenter and window, so the next open starts clean and
        // TearDown finds nothing left.
        presenter.reset();
        SDL_DestroyWindow(window);
        window = nullptr;
    }
}

TEST_F(SoftwarePresenterTest, DisplayOffGivesBlackAndCapturesNeverHoldTheOverlay) {
    open(640, 480, 0);
    auto machine = zr4test::quadrant_machine();
    presenter->show_message("a message over the picture");
    presenter->set_fps_text("60 FPS");
    RgbaImage capture;
    ASSERT_TRUE(presenter->present(machine->gpu, &capture));
    // The capture holds the picture's colour at a point the message covers on screen.
    EXPECT_EQ(pixel(capture, 8, 8), zr4test::kQuadrantColours[0]);  // under the message
    machine->gpu.gp1(0x03000001);                                    // display off
    // The capture is pre-filled with a 2 x 2 image, so the test sees present resize it and
    // overwrite every pixel.
    capture.pixels.assign(4, 0x12345678);
    capture.width = capture.height = 2;
    ASSERT_TRUE(presenter->present(machine->gpu, &capture));
    ASSERT_EQ(capture.width, 640);
    ASSERT_EQ(capture.height, 480);
    for (uint32_t p : capture.pixels) ASSERT_EQ(p, 0xFF000000u);
    // The overlay itself was still drawn on the window.
    EXPECT_GT(presenter->osd.version, 0u);
    EXPECT_NE(presenter->overlay_texture, nullptr);
}

TEST_F(SoftwarePresenterTest, VsyncModesAndConfiguration) {
    open(320, 240, 0);
    EXPECT_STREQ(presenter->name(), "software (SDL renderer)");
    EXPECT_FALSE(presenter->is_gpu());
    auto machine = zr4test::quadrant_machine();
    for (int mode : {0, 1, 2}) {
        // set_vsync stores the mode and passes it to SDL's renderer, where 0 is off, 1 is on and
        // -1 is adaptive.
        presenter->set_vsync(mode);
        EXPECT_EQ(presenter->config.vsync, mode);
        int vsync = 99;
        ASSERT_TRUE(SDL_GetRenderVSync(presenter->renderer, &vsync));
        // Adaptive falls back to ordinary vsync where the renderer refused it.
        const int expected = mode == 0 ? 0 : (mode == 2 && presenter->adaptive_vsync()) ? -1 : 1;
        EXPECT_EQ(vsync, expected) << mode;
    }
    zr4app::PresentConfig next;
    next.scale_mode = 2;
    next.smooth_output = true;
    next.vsync = 0;
    next.internal_scale = 4;
    // configure with the machine's GPU returns true and applies the new scale mode, smoothing and
    // vsync.
    EXPECT_TRUE(presenter->configure(next, machine->gpu));
    EXPECT_EQ(presenter->config.scale_mode, 2);
    EXPECT_TRUE(presenter->config.smooth_output);
    EXPECT_EQ(presenter->config.vsync, 0);
    EXPECT_EQ(presenter->config.internal_scale, 0);  // not the software presenter's
}

class PresenterFactory : public zr4test::SdlVideoTest {};

TEST_F(PresenterFactory, AttemptsAndReportLinesPerRendererChoice) {
    // The only Vulkan device is lavapipe's, which runs on the CPU.
    const char* lavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    if (!std::filesystem::exists(lavapipe)) GTEST_SKIP() << "no lavapipe";
    ::setenv("VK_ICD_FILENAMES", lavapipe, 1);
    // Each case gives a renderer choice, the report lines expected in order, and whether a
    // software presenter results.
    struct Case {
        int renderer;
        std::vector<std::string> lines;
        bool software;
    } cases[] = {
        // auto never presents through a device that runs on the CPU and says
        // so, naming it.
        {zr4app::kRendererAuto,
         {"Vulkan renderer unavailable: device llvmpipe", "falling back to the software presentation path"},
         true},
        // gpu and vulkan take it; SDL's offscreen driver gives Vulkan no
        // surface here: the renderer starts but its swap chain does not.
        {zr4app::kRendererGpu, {"Vulkan renderer unavailable: swap chain creation failed"}, false},
        {zr4app::kRendererVulkan, {"Vulkan renderer unavailable: swap chain creation failed"}, false},
        {zr4app::kRendererD3d12, {"Direct3D 12 renderer unavailable: Direct3D 12 is not available"}, false},
        {zr4app::kRendererMetal, {"Metal renderer unavailable: Metal is not available"}, false},
        {zr4app::kRendererSoftware, {}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        // The window pointer starts at a non-null sentinel so the test sees create_presenter write
        // it: the new window on success, null on failure.
        SDL_Window* window = reinterpret_cast<SDL_Window*>(1);
        auto presenter = zr4app::create_presenter("Tolvane Recomp", 640, 480, c.renderer, zr4app::PresentConfig{},
                                                  [&](const std::string& l) { lines.push_back(l); }, &window);
        ASSERT_EQ(lines.size(), c.lines.size()) << c.renderer;
        // rfind with position 0 finds the text only at the start, so each line must begin with the
        // expected text and may carry details after it.
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
        if (c.renderer == zr4app::kRendererAuto && !lines.empty())
            EXPECT_NE(lines[0].find(" runs on the CPU, too slow to present"), std::string::npos) << lines[0];
        EXPECT_EQ(presenter != nullptr, c.software) << c.renderer;
        if (presenter) {
            EXPECT_STREQ(presenter->name(), "software (SDL renderer)");
            ASSERT_NE(window, nullptr);
            // After success only the presenter's window may exist. The final check after
            // destroying it expects zero, so no case may leave a window behind.
            EXPECT_EQ(window_count(), 1) << c.renderer;  // failed attempts left no window
            int w = 0, h = 0;
            SDL_GetWindowSize(window, &w, &h);
            EXPECT_EQ(w, 640);
            EXPECT_EQ(h, 480);
            EXPECT_STREQ(SDL_GetWindowTitle(window), "Tolvane Recomp");
            presenter.reset();
            SDL_DestroyWindow(window);
        } else {
            EXPECT_EQ(window, nullptr) << c.renderer;
        }
        EXPECT_EQ(window_count(), 0) << c.renderer;
    }
}

}  // namespace
