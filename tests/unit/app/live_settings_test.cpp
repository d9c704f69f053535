// Live setting changes through the settings store and its sink.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <filesystem>
#include <functional>

#include "app/audio_out.h"
#include "app/host_input.h"
#include "app/live_settings.h"

namespace {

using namespace zr4app;

// Each test gets a real AudioOut and HostInput, plus a SettingsStore whose sink forwards every
// applied batch to apply_live_settings. The window, presenter and group-volume hooks only count
// their calls, so a test can tell which part a key reached.
class LiveSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With the dummy driver, audio opens without sound hardware.
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
        ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD));
        // The log is silenced before configure, so its messages stay out of the test output.
        audio.log = [](const std::string&) {};
        ASSERT_TRUE(audio.configure(false, false, "", 100));
        // With the device paused, nothing drains the stream, so queued() counts only what the code
        // under test has put in.
        SDL_PauseAudioStreamDevice(audio.stream);
        store = std::make_unique<SettingsStore>(Settings{}, Settings{}, &sink, path);
        input = std::make_unique<input::HostInput>(*store, nullptr);
        targets.audio = &audio;
        targets.input = input.get();
        targets.apply_group_volumes = [this] { ++group_volumes; };
        targets.apply_window = [this](const Settings&) { ++windows; };
        // The hook returns presenter_accepts, so a test can make the presenter refuse a change.
        targets.reconfigure = [this](const Settings&) {
            ++reconfigures;
            return presenter_accepts;
        };
        // The rows are the settings that changed in this batch; apply_live_settings routes each
        // one to its target.
        sink.callback = [this](const Settings& s, std::span<const SettingInfo* const> rows) {
            return apply_live_settings(targets, s, rows);
        };
    }
    void TearDown() override {
        // Input is released and audio closed before SDL_Quit shuts down the library they were
        // opened on. SDL_ResetHints then drops the dummy driver hint for later tests.
        input.reset();
        audio.close();
        SDL_Quit();
        SDL_ResetHints();
    }
    void set(const char* key, const char* value) { ASSERT_TRUE(store->set(key, value).ok) << key; }
    int queued() const { return SDL_GetAudioStreamQueued(audio.stream); }
    // Checks the three counters, then zeroes them, so each check covers only the changes since the
    // one before.
    void counts(int w, int r, int g) {
        EXPECT_EQ(windows, w);
        EXPECT_EQ(reconfigures, r);
        EXPECT_EQ(group_volumes, g);
        windows = reconfigures = group_volumes = 0;
    }

    std::filesystem::path path = std::filesystem::temp_directory_path() / "zr4_live_unused.toml";
    AudioOut audio;
    LiveSink sink;
    LiveTargets targets;
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<input::HostInput> input;
    int windows = 0, reconfigures = 0, group_volumes = 0;
    bool presenter_accepts = true;
};

TEST_F(LiveSettingsTest, EachKeyReachesItsPart) {
    // Window size keys together: one window change, no presenter work.
    Settings s = store->effective;
    s.graphics.window_width = 800;
    s.graphics.window_height = 600;
    s.graphics.fullscreen_refresh = 60;
    // Diffing from defaults yields exactly the three changed rows, and sink.apply delivers them as
    // one batch, which must cost one window change.
    store->effective = Settings{};
    const auto rows = diff_settings(store->effective, s);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(sink.apply(s, rows));
    counts(1, 0, 0);

    set("graphics.gamma", "120");
    counts(0, 1, 0);
    set("audio.music_volume", "40");
    counts(0, 0, 1);
    set("system.fast_forward_speed", "unlimited");
    set("gameplay.encounters", "off");
    // Neither key touches the window, the presenter or the group volumes.
    counts(0, 0, 0);

    // Game speed: the compressor resets, the stream is cleared and primed,
    // the presenter is reconfigured.
    audio.stretcher.pos = 9000.0;
    // 4000 int16 samples, 8000 bytes of old audio.
    SDL_PutAudioStreamData(audio.stream, std::vector<int16_t>(4000).data(), 8000);
    set("gameplay.game_speed", "2x");
    EXPECT_EQ(audio.stretcher.ratio, 2.0);
    EXPECT_EQ(audio.stretcher.pos, 220.0);
    // The queue drops from 8000 bytes to the 5880 of priming alone, so the old audio was cleared,
    // not kept.
    EXPECT_EQ(queued(), 5880);
    counts(0, 1, 0);
    // Out-of-range values still give a factor: -1 gives 1.0 and 7 gives 4.0.
    EXPECT_EQ(game_speed_factor(-1), 1.0);
    EXPECT_EQ(game_speed_factor(7), 4.0);

    set("audio.volume", "30");
    // The volume of 30 becomes a stream gain of 0.3.
    EXPECT_FLOAT_EQ(SDL_GetAudioStreamGain(audio.stream), 0.3f);
    // Kept so the check after unmuting can confirm the same stream is reused, not a new one made.
    SDL_AudioStream* stream = audio.stream;
    set("audio.mute", "true");
    EXPECT_EQ(queued(), 0);
    set("audio.mute", "false");
    EXPECT_EQ(audio.stream, stream);
    // Unmuting primes the stream again, back to 5880 bytes.
    EXPECT_EQ(queued(), 5880);

    // Two control keys in one call: the bindings follow both.
    Settings c = store->effective;
    c.controls.bindings[4] = "K|South";
    c.controls.bindings[5] = "J|East";
    store->effective = c;
    // Two rows in one call: each row in a batch must be applied, not just the first.
    const SettingInfo* both[] = {find_setting("controls.cross"), find_setting("controls.circle")};
    EXPECT_TRUE(sink.apply(c, both));
    EXPECT_EQ(input->bindings[4].key, "K");
    EXPECT_EQ(input->bindings[5].key, "J");
}

TEST_F(LiveSettingsTest, RejectedPresenterAndEmptyCallback) {
    // When the presenter refuses, the set still succeeds. The store then reports a restart and
    // lists the key as pending.
    presenter_accepts = false;
    const SetResult r = store->set("graphics.brightness", "10");
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.restart_needed);
    EXPECT_EQ(store->pending_restart_keys(), std::vector<std::string>{"graphics.brightness"});

    LiveSink empty;
    // A sink with no callback throws std::bad_function_call, so apply calls it without checking.
    EXPECT_THROW(empty.apply(Settings{}, {}), std::bad_function_call);
}

}  // namespace
