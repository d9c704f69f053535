// Frame pacing, the speed clock, the window-size and mode lists, and the
// gamma curve.
#include <gtest/gtest.h>

#include "app/video/display_modes.h"
#include "app/video/frame_pacing.h"

namespace {

using namespace zr4app;

// refresh_multiple_of_60 accepts rates near 60, 120, 180 and 240 Hz, including 59.94 and 119.88,
// and gives 0 for anything else. 600 Hz is a multiple of 60 yet still gives 0, so 4 is the largest
// multiple these cases show it returning.
TEST(FramePacing, RefreshAndIntervalMultiples) {
    const std::pair<double, int32_t> rates[] = {{59.94, 1}, {60, 1},  {119.88, 2}, {120, 2}, {180, 3},
                                                {240, 4},   {50, 0},  {75, 0},     {144, 0}, {49.9, 0}, {600, 0}};
    for (auto [hz, m] : rates) EXPECT_EQ(refresh_multiple_of_60(hz), m) << hz;
    // interval_multiple turns a measured present interval in nanoseconds into a count of refreshes
    // per 60 Hz frame. Zero or negative intervals give 1, and so do intervals near no multiple,
    // such as 1 ms or 10 ms. The 9.3 ms and 9.5 ms pair brackets where an interval stops counting
    // as 2.
    const std::pair<int64_t, int32_t> intervals[] = {
        {0, 1}, {-5, 1}, {16'683'350, 1}, {8'341'675, 2}, {5'561'116, 3}, {4'170'838, 4}, {1'000'000, 1}, {9'300'000, 2}, {9'500'000, 1},
        {10'000'000, 1}};
    for (auto [ns, n] : intervals) EXPECT_EQ(interval_multiple(ns), n) << ns;
}

TEST(FramePacing, SixtyHertzNeverPacesAndOneTwentyLocks) {
    FramePacer p;
    p.set_enabled(true);
    p.set_refresh_rate(60);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(p.presents_per_frame(), 1);
        EXPECT_FALSE(p.check(0));
    }
    EXPECT_NE(p.state, FramePacer::kLocked);

    p.set_refresh_rate(120);
    EXPECT_EQ(p.presents_per_frame(), 2);  // probing starts at once
    EXPECT_EQ(p.state, FramePacer::kProbing);
    p.add_interval(8'340'000);
    EXPECT_FALSE(p.check(0));
    EXPECT_EQ(p.state, FramePacer::kLocked);
    EXPECT_EQ(p.divisor, 2);
    EXPECT_EQ(p.presents_per_frame(), 2);

    // Switched off and on with the multiple unchanged: 120 frames before probing.
    p.set_enabled(false);
    // Re-enabling with the same multiple does not probe at once: calls 1 to 119 give 1 and the
    // 120th gives 2.
    p.set_enabled(true);
    for (int i = 1; i < 120; ++i) ASSERT_EQ(p.presents_per_frame(), 1) << i;
    EXPECT_EQ(p.presents_per_frame(), 2);
}

// Each round counts presents_per_frame calls until the pacer probes again. It then feeds a 1 ms
// interval, which shows the presents are not blocking, so check asks for a back-off. Round 0
// probes on the first call and is not recorded. The waits then double from 240 and stop at 3600,
// since 1920 doubled would be 3840.
TEST(FramePacing, BackOffDoublesUpToAnHourOfFrames) {
    FramePacer p;
    p.set_enabled(true);
    p.set_refresh_rate(120);
    std::vector<int32_t> waits;
    for (int round = 0; round < 7; ++round) {
        int frames = 1;
        while (p.presents_per_frame() == 1) ++frames;
        if (round > 0) waits.push_back(frames);
        p.add_interval(1'000'000);  // presents that do not block
        EXPECT_TRUE(p.check(0));
    }
    EXPECT_EQ(waits, (std::vector<int32_t>{240, 480, 960, 1920, 3600, 3600}));

    // Locked, then one frame 30 ms late backs off.
    FramePacer q;
    q.set_enabled(true);
    q.set_refresh_rate(120);
    q.presents_per_frame();
    q.add_interval(8'340'000);
    q.check(0);
    ASSERT_EQ(q.state, FramePacer::kLocked);
    // A locked pacer tolerates 25 ms of lateness but backs off at 30 ms. It moves into kWaiting
    // with the first back-off length of 240 frames.
    EXPECT_FALSE(q.check(25'000'000));
    EXPECT_TRUE(q.check(30'000'000));
    EXPECT_EQ(q.state, FramePacer::kWaiting);
    EXPECT_EQ(q.backoff_frames, 240);
}

// step takes the time in nanoseconds, the CPU cycle count and the speed, and returns how long to
// sleep. The first call anchors t0 and cycles0 and returns 0. One frame of cycles at 1x then asks
// for 16'666'666 ns, and lateness is how far the time is past that target.
TEST(SpeedClock, SleepsToTheTargetAndReanchors) {
    SpeedClock c;
    const int64_t frame = 564'480;  // CPU cycles in 1/60 s
    EXPECT_EQ(c.step(1'000, 0, 1.0, false), 0);
    EXPECT_EQ(c.step(1'000, frame, 1.0, false), 16'666'666);
    EXPECT_EQ(c.lateness(1'000 + 16'666'666 + 30'000'000, frame), 30'000'000);
    // Double speed halves the wait from a new anchor.
    EXPECT_EQ(c.step(2'000, frame, 2.0, false), 0);
    EXPECT_EQ(c.step(2'000, 2 * frame, 2.0, false), 8'333'333);
    // Unlimited fast-forward never sleeps; releasing it anchors afresh at 1x.
    EXPECT_EQ(c.step(3'000, 3 * frame, SpeedClock::wanted_speed(true, 2, 0), false), 0);
    EXPECT_EQ(c.lateness(5'000, 9 * frame), 0);
    // Leaving unlimited speed resets t0 to the current time instead of measuring from the old
    // anchor.
    EXPECT_EQ(c.step(4'000, 9 * frame, SpeedClock::wanted_speed(false, 2, 0), false), 0);
    EXPECT_EQ(c.t0, 4'000);
    // More than a second behind: re-anchor.
    EXPECT_EQ(c.step(4'000 + 2'000'000'000, 10 * frame, 1.0, false), 0);
    EXPECT_EQ(c.t0, 4'000 + 2'000'000'000);
    // A cycle count below the anchor (a state loaded from earlier) starts afresh
    // instead of aiming at a target far in the past.
    EXPECT_EQ(c.lateness(5'000'000'000, frame), 0);
    EXPECT_EQ(c.step(5'000'000'000, frame, 1.0, false), 0);
    EXPECT_EQ(c.cycles0, frame);
    EXPECT_EQ(c.step(5'000'000'000, 2 * frame, 1.0, false), 16'666'666);
    // With the first argument false, a third argument of 7 gives 4.0 and -1 gives 1.0. With it
    // true, a third argument of 3 gives 2.0.
    EXPECT_EQ(SpeedClock::wanted_speed(false, 0, 7), 4.0);
    EXPECT_EQ(SpeedClock::wanted_speed(false, 0, -1), 1.0);
    EXPECT_EQ(SpeedClock::wanted_speed(true, 0, 3), 2.0);
}

// common_resolutions lists sizes no larger than the first argument, sorted by area: 640x480 is
// 307200 pixels and 1920x1080 is 2073600. The second argument, 1000x700, is placed among them by
// its area. A zero first argument leaves only the second size, and a zero-width second size gives
// an empty list.
TEST(DisplayModes, CommonResolutionsAndNearest) {
    std::vector<WindowSize> list = common_resolutions({1920, 1080}, {1000, 700});
    std::vector<std::string> texts;
    for (WindowSize s : list) texts.push_back(size_text(s));
    EXPECT_EQ(texts, (std::vector<std::string>{"640x480", "800x600", "960x720", "1000x700", "1024x768", "1280x720",
                                               "1280x800", "1280x960", "1440x900", "1600x900", "1440x1080",
                                               "1680x1050", "1920x1080"}));
    EXPECT_EQ(common_resolutions({0, 0}, {1000, 700}), (std::vector<WindowSize>{{1000, 700}}));
    EXPECT_EQ(common_resolutions({0, 0}, {0, 700}), std::vector<WindowSize>{});
    // nearest_size_index picks 1280x960 for a size one pixel off it, and returns 0 for an empty
    // list.
    EXPECT_EQ(list[nearest_size_index(list, {1281, 961})], (WindowSize{1280, 960}));
    EXPECT_EQ(nearest_size_index({}, {1, 1}), 0u);
}

TEST(DisplayModes, FullscreenModesTextsAndGamma) {
    // fullscreen_modes drops the 59.94 Hz 1920x1080 mode, which sits beside its 60 Hz twin, and
    // the 640x400 mode. It sorts what remains by size, then refresh.
    const std::vector<ModeEntry> modes = fullscreen_modes(
        {{1920, 1080, 6000}, {1920, 1080, 5994}, {640, 400, 6000}, {1280, 720, 14400}, {1920, 1080, 14400},
         {1280, 720, 6000}});
    EXPECT_EQ(modes, (std::vector<ModeEntry>{{1280, 720, 6000}, {1280, 720, 14400}, {1920, 1080, 6000},
                                             {1920, 1080, 14400}}));
    // With kAnyRefresh, the highest refresh of the matching size wins. A size not in the list goes
    // to the nearest one at the asked refresh.
    EXPECT_EQ(modes[nearest_mode_index(modes, {1920, 1080, kAnyRefresh})], (ModeEntry{1920, 1080, 14400}));
    EXPECT_EQ(modes[nearest_mode_index(modes, {1900, 1000, 6000})], (ModeEntry{1920, 1080, 6000}));
    // Refresh values are in hundredths of a hertz and are rounded for display: 5994 shows as 60
    // and 14385 as 144.
    EXPECT_EQ(mode_text({1920, 1080, 5994}), "1920x1080 60");
    EXPECT_EQ(centihz_to_hz(14385), 144);
    // gamma_factor and brightness_offset turn setting values into curve parameters: 140 gives 1.4
    // and -50 gives -0.25. gamma_curve raises its input to one over the gamma, so 0.25 at gamma 2
    // gives 0.5. It then adds the offset and keeps the result within 0 to 1.
    EXPECT_FLOAT_EQ(gamma_factor(140), 1.4f);
    EXPECT_FLOAT_EQ(brightness_offset(-50), -0.25f);
    EXPECT_FLOAT_EQ(gamma_curve(0.25f, 2.0f, 0.0f), 0.5f);
    EXPECT_FLOAT_EQ(gamma_curve(1.5f, 1.0f, 0.25f), 1.0f);
    EXPECT_FLOAT_EQ(gamma_curve(-1.0f, 1.0f, -0.25f), 0.0f);
}

}  // namespace
