// The per-frame callback driven directly, frame by frame, on SDL's offscreen
// driver with a fake clock and a presenter that records what it is asked.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "app/frame_callback.h"
#include "app/program.h"
#include "app/ingame/settings_page.h"
#include "runtime/host.h"
#include "tests/unit/app/video/sdl_video_fixture.h"

namespace {

namespace fs = std::filesystem;
using zr4app::FrameCallback;

// Presents take 2 ms of the fake clock and capture a 4 x 2 picture.
class RecordingPresenter : public zr4app::Presenter {
public:
    // The presenter holds the fixture's clock by reference, so the 2 ms each present adds lands on
    // the same time that call() sets; the fixture declares clock before presenter, so the
    // reference is bound to an initialized member.
    explicit RecordingPresenter(int64_t& clock) : clock(clock) {}
    const char* name() const override { return "recording"; }
    bool set_vsync(int) override { return true; }
    bool is_gpu() const override { return gpu; }
    // Each configure is recorded so tests can count how often the callback reconfigures the
    // presenter.
    bool configure(const zr4app::PresentConfig& config, zr4::Gpu&) override {
        configs.push_back(config);
        return true;
    }
    void set_widescreen_scene(int kind) override { scenes.push_back(kind); }
    // Advancing the clock here is what the callback measures as the present time: a call at 1000
    // ms ends at 1002 ms.
    bool present(zr4::Gpu&, zr4app::RgbaImage* capture) override {
        clock += 2'000'000;
        ++presents;
        // Only a non-null capture pointer counts as a capture request, so captures counts the
        // frames the callback wanted pictures of.
        if (capture) {
            capture->pixels.assign(8, 0xFF0000FFu);
            capture->width = 4;
            capture->height = 2;
            ++captures;
        }
        return true;
    }

    int64_t& clock;
    std::vector<zr4app::PresentConfig> configs;
    std::vector<int> scenes;
    int presents = 0;
    int captures = 0;
    bool gpu = false;
};

class FrameCallbackTest : public zr4test::SdlVideoTest {
protected:
    void SetUp() override {
        SdlVideoTest::SetUp();
        // The folder name joins the process id and the test name, so parallel runs and separate
        // tests never share files; anything left from an earlier run is removed first.
        dir = fs::temp_directory_path() /
              ("zr4-frame-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        window = SDL_CreateWindow("test", 640, 480, 0);
        ASSERT_NE(window, nullptr);
        machine = zr4test::quadrant_machine();
    }
    void TearDown() override {
        // The callback's context refers to the window and the store, so the callback is destroyed
        // before the window goes.
        callback.reset();
        SDL_DestroyWindow(window);
        fs::remove_all(dir);
        SdlVideoTest::TearDown();
    }

    // The store gets the same settings twice, no sink and an empty path; the context's log lambda
    // collects lines into log and its clock lambda reads the fixture's clock, so tests steer time
    // only through clock.
    FrameCallback& make(zr4app::Settings settings = {}) {
        store = std::make_unique<zr4app::SettingsStore>(settings, settings, nullptr, fs::path());
        callback = std::make_unique<FrameCallback>(zr4app::FrameContext{
            options, *store, presenter, window, *machine, stats, display, inputs,
            [this](const std::string& line) { log.push_back(line); }, [this] { return clock; }, nullptr});
        return *callback;
    }
    // Runs one call at the given time; true when it ended the run.
    bool call(uint64_t machine_frame, int64_t at_ms) {
        // Milliseconds become nanoseconds because the clock lambda hands the callback nanoseconds;
        // presents add 2'000'000 on top.
        clock = at_ms * 1'000'000;
        try {
            (*callback)(machine_frame);
        } catch (const zr4::host::StopRun&) {
            // The callback ends a run by throwing StopRun, which this helper turns into a true
            // result.
            return true;
        }
        return false;
    }
    bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
    // The four bytes are copied in host byte order at the scene word's offset in guest RAM, so the
    // callback reads the word as the test wrote it.
    void set_scene_word(uint32_t w) { std::memcpy(&machine->bus.ram[zr4app::kSceneWordOffset], &w, 4); }
    void key(SDL_Scancode scancode, SDL_Keymod mod = SDL_KMOD_NONE, bool repeat = false) {
        SDL_Event e{};
        e.type = SDL_EVENT_KEY_DOWN;
        e.key.scancode = scancode;
        e.key.mod = mod;
        e.key.repeat = repeat;
        e.key.down = true;
        // The event goes on SDL's queue, so it is seen by the next call that drains the queue, in
        // push order.
        SDL_PushEvent(&e);
    }

    fs::path dir;
    int64_t clock = 0;
    SDL_Window* window = nullptr;
    std::unique_ptr<zr4::Machine> machine;
    RecordingPresenter presenter{clock};
    zr4app::Options options;
    zr4app::FrameStats stats;
    zr4app::DisplayFacts display;
    zr4app::PresentInputs inputs;
    std::unique_ptr<zr4app::SettingsStore> store;
    std::unique_ptr<FrameCallback> callback;
    std::vector<std::string> log;
};

TEST_F(FrameCallbackTest, FrameLimitScreenshotsCountFromTheRunsFirstCall) {
    // Six frames counted from this run's first call: the sixth call, with machine frame 505, is
    // expected to end the run.
    options.frames = 6;
    options.screenshot = (dir / "out.bmp").string();
    // The periodic shots are numbered by call count, so every 3 gives frame_000003 and
    // frame_000006 even though the machine frames are 502 and 505.
    options.screenshot_every = 3;
    options.screenshot_dir = (dir / "shots").string();
    fs::create_directories(options.screenshot_dir);
    make();
    // The machine's frame numbers start at 500 (a loaded state): the limit
    // still counts this run's calls.
    for (int i = 1; i <= 5; ++i) EXPECT_FALSE(call(499 + i, 16 * i)) << i;
    EXPECT_EQ(presenter.captures, 1);  // call 3
    EXPECT_TRUE(call(505, 100));
    EXPECT_EQ(presenter.captures, 2);
    EXPECT_TRUE(fs::exists(dir / "shots" / "frame_000003.bmp"));
    EXPECT_TRUE(fs::exists(dir / "shots" / "frame_000006.bmp"));  // the limit's capture, written twice
    EXPECT_TRUE(fs::exists(dir / "out.bmp"));
    EXPECT_TRUE(logged("saved screenshot " + options.screenshot));
    // Periodic shots are saved silently: no log line names a frame_ file, while the final
    // screenshot is logged.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& l) { return l.find("frame_") != std::string::npos; }), 0);
}

TEST_F(FrameCallbackTest, UnwritableScreenshotIsReportedNotClaimed) {
    options.frames = 1;
    // The folder is never created, so the write fails and the callback has to report it.
    options.screenshot = (dir / "missing-folder" / "out.bmp").string();
    make();
    EXPECT_TRUE(call(1, 0));
    EXPECT_FALSE(logged("saved screenshot " + options.screenshot));
    ASSERT_FALSE(log.empty());
    // The report starts with this prefix followed by the error text, and it is the last line
    // logged.
    EXPECT_EQ(log.back().rfind("cannot save screenshot " + options.screenshot + ": ", 0), 0u) << log.back();
}

TEST_F(FrameCallbackTest, StatisticsSkipTheFirstCallAndSurviveTheEndOfTheRun) {
    options.frame_stats = true;
    make();
    // The first call has no earlier frame end to measure from, so it adds nothing to the series.
    EXPECT_FALSE(call(1, 1000));  // ends at 1002
    // Traced: the emu time is 1016 − 1002 = 14 ms, present adds 2 ms, and host is the whole span,
    // 1018 − 1002 = 16 ms.
    EXPECT_FALSE(call(2, 1016));  // emu 14 ms, present 2 ms, host 16 ms; ends at 1018
    SDL_Event quit{};
    quit.type = SDL_EVENT_QUIT;
    // The F11 before the quit is handled; the queue is left holding the F11 after the quit,
    // because handling stops at the quit.
    key(SDL_SCANCODE_F11);
    SDL_PushEvent(&quit);
    key(SDL_SCANCODE_F11);
    EXPECT_TRUE(call(3, 1050));  // the quit ends the run before it presents
    // The second samples come from the third call: 1050 − 1018 = 32 ms of emu and host, and 0
    // present because the quit comes first.
    const std::vector<int64_t> emu{14'000'000, 32'000'000};
    const std::vector<int64_t> present{2'000'000, 0};
    const std::vector<int64_t> sleep{0, 0};
    const std::vector<int64_t> host{16'000'000, 32'000'000};
    EXPECT_EQ(stats.series("emu"), emu);
    EXPECT_EQ(stats.series("present"), present);
    EXPECT_EQ(stats.series("sleep"), sleep);
    EXPECT_EQ(stats.series("host"), host);
    // The F11 before the quit toggled once; the one after it is still queued.
    EXPECT_EQ(log, std::vector<std::string>{"display mode 1"});
    SDL_Event rest{};
    ASSERT_TRUE(SDL_PollEvent(&rest));
    EXPECT_EQ(rest.type, static_cast<uint32_t>(SDL_EVENT_KEY_DOWN));
}

TEST_F(FrameCallbackTest, DisplayModeToggleKeysAndScriptedEvents) {
    struct Case {
        int32_t start_mode;
        std::vector<std::string> modes;  // after each of four toggles
    } cases[] = {
        {0, {"display mode 1", "display mode 0", "display mode 1", "display mode 0"}},
        {2, {"display mode 0", "display mode 2", "display mode 0", "display mode 2"}},
    };
    for (const Case& c : cases) {
        zr4app::Settings settings;
        settings.graphics.display_mode = c.start_mode;
        options = {};
        // At machine frame 2 a size of 0 × 0 toggles the display mode; at frame 3 the window is
        // resized to 800 × 600.
        options.resize_at = {{2, 0, 0}, {3, 800, 600}};
        log.clear();
        make(settings);
        key(SDL_SCANCODE_RETURN);                  // Return alone: nothing
        key(SDL_SCANCODE_RETURN, SDL_KMOD_LALT);   // toggle 1
        call(1, 0);
        call(2, 16);                               // --fullscreen-at: toggle 2
        key(SDL_SCANCODE_F11);                     // toggle 3
        key(SDL_SCANCODE_F11, SDL_KMOD_NONE, true);  // a key repeat: nothing
        call(3, 32);
        key(SDL_SCANCODE_RETURN, SDL_KMOD_RALT);   // toggle 4
        call(4, 48);
        std::vector<std::string> modes;
        for (const auto& l : log)
            if (l.rfind("display mode ", 0) == 0) modes.push_back(l);
        EXPECT_EQ(modes, c.modes) << c.start_mode;
        EXPECT_TRUE(logged("window resized to 800x600"));
        // The last digit of the last expected line is the mode that should end up in the effective
        // settings, for example '2' − '0' = 2.
        EXPECT_EQ(store->effective.graphics.display_mode, c.modes.back().back() - '0');
    }
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 600);
}

TEST_F(FrameCallbackTest, SceneWordReconfiguresOnlyWhenItsKindOfTwoChanges) {
    zr4app::Settings settings;
    settings.graphics.widescreen = 1;
    make(settings);
    // The words map to kinds 1, 2, 1, 0, 0; the presenter is reconfigured only when kind 2 starts
    // or stops, which is twice here, and the first call does not reconfigure.
    const uint32_t words[] = {6, 2, 6, 7, 0};
    const std::vector<int> kinds{1, 2, 1, 0, 0};
    std::vector<bool> flags;
    for (size_t i = 0; i < 5; ++i) {
        set_scene_word(words[i]);
        call(i + 1, 16 * static_cast<int64_t>(i));
        flags.push_back(callback->scene_flag);
    }
    EXPECT_EQ(presenter.scenes, kinds);
    EXPECT_EQ(presenter.configs.size(), 2u);  // 6 -> 2 and 2 -> 6
    // scene_flag is true only while the kind is 2.
    EXPECT_EQ(flags, (std::vector<bool>{false, true, false, false, false}));

    // Widescreen off: kind 0 whatever the word.
    presenter.scenes.clear();
    // Default settings have widescreen off, so word 6, kind 1 above, gives kind 0.
    make();
    set_scene_word(6);
    call(1, 0);
    EXPECT_EQ(presenter.scenes, std::vector<int>{0});
}

TEST_F(FrameCallbackTest, ComparisonAtAFrameSwitchesThePreset) {
    // The comparison is scheduled at machine frame 2, so frame 1 logs nothing.
    options.compare_at = {2};
    make();
    call(1, 0);
    EXPECT_TRUE(log.empty());
    call(2, 16);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("visual preset: ", 0), 0u);
    EXPECT_TRUE(presenter.osd.message_active);
    // The on-screen message repeats the logged preset name, which starts after the 15 characters
    // of "visual preset: ".
    EXPECT_EQ(presenter.osd.message, "Visual preset: " + log[0].substr(15));
}

TEST_F(FrameCallbackTest, FpsTextEveryHalfSecondAndClearedOnceWhenSwitchedOff) {
    zr4app::Settings settings;
    settings.graphics.show_fps = true;
    clock = 0;
    make(settings);
    // The 30th call starts at 498 ms and has presented by 500 ms: 30 calls in 0.5 s.
    for (int i = 1; i <= 29; ++i) call(i, i * 16);
    EXPECT_EQ(presenter.osd.fps_text, "");
    // 30 calls finish between 0 and 500 ms, and 30 / 0.5 s gives 60 FPS.
    call(30, 498);
    EXPECT_EQ(presenter.osd.fps_text, "60 FPS");
    store->effective.graphics.show_fps = false;
    // These calls run from 514 ms to 1138 ms, past another half-second mark, yet the text stays
    // empty once show_fps is off.
    for (int i = 31; i <= 70; ++i) call(i, i * 16 + 18);
    EXPECT_EQ(presenter.osd.fps_text, "");
    presenter.set_fps_text("kept");
    // After the single clear, text set from outside is left alone for further half seconds.
    for (int i = 71; i <= 110; ++i) call(i, i * 16 + 18);
    EXPECT_EQ(presenter.osd.fps_text, "kept");
}

TEST_F(FrameCallbackTest, QuitRequestEndsTheRun) {
    make();
    EXPECT_FALSE(call(1, 0));
    // quit_requested is global, so it is reset below to keep it out of later tests.
    zr4app::quit_requested = true;
    EXPECT_TRUE(call(2, 16));
    zr4app::quit_requested = false;
}

// The settings page's changes reach the store at the start of the next call,
// before anything of that frame reads the settings; the page learns that
// HDR can be shown only from an HDR display behind the GPU presenter.
TEST_F(FrameCallbackTest, SettingsPageTicksAndLearnsHdrEveryFrame) {
    make();
    const std::unique_ptr<zr4app::ingame::SettingsPage> page =
        zr4app::ingame::SettingsPage::install(*machine, *store, nullptr);
    // The page is wired in after the callback exists, through the context that the callback reads
    // on each call.
    callback->ctx.settings_page = page.get();
    // Two pending changes to one key: the later value, 30, is expected to win once the next call
    // applies them.
    page->model.pending = {{"audio.music_volume", "40"}, {"audio.music_volume", "30"}};

    struct Case {
        bool hdr_enabled, gpu, available;
    };
    int64_t at_ms = 0;
    // Only an HDR display together with the GPU presenter makes HDR available; losing either one
    // turns it off again on the next call.
    for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        display.hdr_enabled = c.hdr_enabled;
        presenter.gpu = c.gpu;
        EXPECT_FALSE(call(1, at_ms += 16));
        EXPECT_EQ(page->model.hdr_available, c.available) << c.hdr_enabled << c.gpu;
    }
    EXPECT_TRUE(page->model.pending.empty());
    EXPECT_EQ(store->effective.audio.music_volume, 30);
}

}  // namespace
