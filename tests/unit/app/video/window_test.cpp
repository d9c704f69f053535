// The window helpers on SDL's offscreen driver (one display, one mode).
#include <gtest/gtest.h>

#include "app/video/window.h"
#include "tests/unit/app/video/sdl_video_fixture.h"

namespace {

// to_mode_entry stores the refresh rate in hundredths of a hertz; for example, 143.996 Hz is
// 14399.6 hundredths, which rounds to 14400, and 0 stays 0.
TEST(ModeEntry, RefreshInHundredthsRoundsHalvesAway) {
    struct Case {
        float hz;
        int32_t centihz;
    } cases[] = {{59.94f, 5994}, {60.0f, 6000}, {143.996f, 14400}, {0.0f, 0}, {119.88f, 11988}};
    for (const Case& c : cases) {
        SDL_DisplayMode mode{};
        mode.w = 1920;
        mode.h = 1080;
        mode.refresh_rate = c.hz;
        EXPECT_EQ(zr4app::to_mode_entry(mode), (zr4app::ModeEntry{1920, 1080, c.centihz})) << c.hz;
    }
}

TEST(MonitorList, ForSettingPicksTheNumberedDisplayOrTheWindowsOwn) {
    zr4app::MonitorList list;
    // An empty list gives null for any setting.
    EXPECT_EQ(list.for_setting(1), nullptr);
    list.monitors.resize(2);
    list.monitors[0].name = "A";
    list.monitors[1].name = "B";
    list.current = 1;
    // Settings 1 and 2 are 1-based indexes into the monitor list.
    EXPECT_EQ(list.for_setting(1)->name, "A");
    EXPECT_EQ(list.for_setting(2)->name, "B");
    // Setting 0, like setting 3 (beyond the two monitors), falls back to the window's own display
    // at index `current`.
    EXPECT_EQ(list.for_setting(0)->name, "B");
    EXPECT_EQ(list.for_setting(3)->name, "B");
    list.current = 7;  // out of range: the last one
    EXPECT_EQ(list.for_setting(-1)->name, "B");
}

// The fixture selects SDL's offscreen driver and starts SDL video before each test.
class WindowHelpers : public zr4test::SdlVideoTest {};

TEST_F(WindowHelpers, DisplaysModesAndFacts) {
    // Without a window the displays are still listed, and `current` is 0.
    const zr4app::MonitorList none = zr4app::list_monitors(nullptr);
    ASSERT_FALSE(none.monitors.empty());
    EXPECT_EQ(none.current, 0u);

    SDL_Window* window = SDL_CreateWindow("test", 640, 480, 0);
    ASSERT_NE(window, nullptr);
    const zr4app::MonitorList list = zr4app::list_monitors(window);
    ASSERT_EQ(list.monitors.size(), zr4app::display_ids().size());
    // `current` is an index into display_ids() that matches the display the window is on.
    EXPECT_EQ(zr4app::display_ids()[list.current], SDL_GetDisplayForWindow(window));
    EXPECT_GT(list.monitors[list.current].desktop.width, 0);

    // A monitor number beyond the list keeps the window's own display.
    EXPECT_EQ(zr4app::display_for_monitor(window, 3), SDL_GetDisplayForWindow(window));
    // Monitor number 1 maps to the first display ID.
    EXPECT_EQ(zr4app::display_for_monitor(window, 1), zr4app::display_ids()[0]);

    // No full-screen size configured: the desktop mode.
    zr4app::Settings settings;
    const SDL_DisplayMode* desktop = SDL_GetDesktopDisplayMode(SDL_GetDisplayForWindow(window));
    ASSERT_NE(desktop, nullptr);
    const SDL_DisplayMode chosen = zr4app::choose_fullscreen_mode(SDL_GetDisplayForWindow(window), settings);
    EXPECT_EQ(chosen.w, desktop->w);
    EXPECT_EQ(chosen.h, desktop->h);

    // Windowed: the configured size.
    settings.graphics.window_width = 800;
    settings.graphics.window_height = 600;
    zr4app::apply_display_mode(window, settings);
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 600);

    zr4app::DisplayFacts facts;
    // refresh_display_info fills in the monitor list and the HDR flag; the offscreen driver
    // reports no HDR.
    zr4app::refresh_display_info(window, facts);
    EXPECT_EQ(facts.monitors.monitors.size(), list.monitors.size());
    EXPECT_FALSE(facts.hdr_enabled);
    EXPECT_FALSE(zr4app::window_hdr_enabled(nullptr));

    const zr4app::NativeWindow native = zr4app::native_window_handle(window);
    EXPECT_EQ(native.window, window);
    // The offscreen window has no native handle, but the SDL window pointer is still returned.
    EXPECT_EQ(native.handle, nullptr);
    // The window is destroyed before TearDown calls SDL_Quit.
    SDL_DestroyWindow(window);
}

}  // namespace
