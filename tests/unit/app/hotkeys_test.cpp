// Save slots and hotkeys against a real host running the tick guest program
// (one console line per vblank).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "app/video/frame_pacing.h"
#include "app/hotkeys.h"
#include "app/settings/settings_store.h"
#include "runtime/host.h"

namespace {

using namespace zr4app;
namespace fs = std::filesystem;

// The guest directory comes from the build as a compile-time definition; the tick disc image and
// the game module are both located under it.
const std::string kGuest = ZR4_TEST_GUEST_DIR;

class SaveSlotsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the folder name keeps test processes that run at the same time from
        // sharing or deleting each other's slot files.
        dir = fs::temp_directory_path() / ("zr4_slots_" + std::to_string(getpid()));
        fs::create_directories(dir);
        // Slot paths follow APPDATA, so every state file this fixture writes lands under dir and
        // is removed with it in TearDown.
        setenv("APPDATA", dir.c_str(), 1);
        zr4::host::Config config;
        config.disc_path = kGuest + "/tick/tick.cue";
        config.module_path = kGuest + "/tick/module/zr4game-00000000deadbeef.so";
        config.card_mode = 1;
        // Host logging goes through add_log so each append takes log_mutex, the same lock that
        // logged() reads under.
        config.log = [this](const std::string& l) { add_log(l); };
        std::string error;
        host = zr4::host::Host::create(config, error);
        ASSERT_TRUE(host) << error;
        // The console hook is installed before start() so the tick lines from the very first
        // frames are captured for last_tick().
        host->on_console = [this](const std::string& l) { console.push_back(l); };
        host->start();
        store = std::make_unique<SettingsStore>(Settings{}, Settings{}, nullptr, dir / "settings.toml");
        // Each shown message is recorded twice: once in shown for was_shown(), and once in console
        // with a "shown: " prefix so a test can find the tick lines printed after it.
        slots = std::make_unique<SaveSlots>(
            *host, *store, clock,
            [this](const std::string& m) {
                shown.push_back(m);
                console.push_back("shown: " + m);  // where it came among the game's lines
            },
            [this](const std::string& l) { add_log(l); });
    }
    void TearDown() override {
        // SaveSlots holds a reference to *host, so it is destroyed first; resetting the host first
        // would leave slots pointing at a dead host.
        slots.reset();
        host.reset();
        fs::remove_all(dir);
        unsetenv("APPDATA");
    }
    void add_log(const std::string& l) {
        std::lock_guard lock(log_mutex);
        log.push_back(l);
    }
    bool logged(const std::string& l) {
        std::lock_guard lock(log_mutex);
        return std::find(log.begin(), log.end(), l) != log.end();
    }
    bool was_shown(const std::string& m) const { return std::count(shown.begin(), shown.end(), m) > 0; }
    // Scans from the newest console line back to the latest one that starts with "tick " and
    // parses the number after that five-character prefix, so "tick 42" gives 42; returns -1 while
    // the game has printed no tick yet.
    int last_tick() const {
        for (auto it = console.rbegin(); it != console.rend(); ++it)
            if (it->rfind("tick ", 0) == 0) return std::stoi(it->substr(5));
        return -1;
    }

    fs::path dir;
    std::unique_ptr<zr4::host::Host> host;
    std::unique_ptr<SettingsStore> store;
    SpeedClock clock;
    std::unique_ptr<SaveSlots> slots;
    std::mutex log_mutex;
    std::vector<std::string> log, shown, console;
};

// Drives one host run through a per-frame state machine: an empty slot, two saves, a refused load,
// a successful load, then loads of a damaged file and of a folder.
TEST_F(SaveSlotsTest, SaveLoadAndTheirFailuresWhileTheGameRuns) {
    const std::string slot1 = slots->slot_path(1);
    EXPECT_EQ(fs::path(slot1), dir / "ZR4Recomp" / "states" / "slot1.state");
    // A damaged file in slot 2 and a folder in the place of slot 3's file.
    fs::create_directories(dir / "ZR4Recomp" / "states" / "slot3.state");
    // The file starts with "ZR4S" but holds nothing after it, so opening succeeds and only the
    // load itself fails, unlike slot 3 below.
    std::ofstream(slots->slot_path(2), std::ios::binary) << "ZR4S but not a state";

    enum Step { kEmpty, kSaving, kLoad, kLoading, kDamaged, kDone } step = kEmpty;
    int saved_tick = -1, ticks_at_load = -1, frames_after = 0;
    // The wall-clock limit ends a stuck run; the assert after the run then reports how far the
    // steps got.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto result = host->run([&](uint64_t frame) {
        // Flushes the messages from saves and loads that finished since the last frame, before any
        // step checks shown.
        slots->show_pending();
        // The first frames are skipped so the game has printed tick lines by the time last_tick()
        // is read.
        if (frame < 5) return;
        switch (step) {
        case kEmpty:
            slots->handle_slot_key(SDL_SCANCODE_F7);
            EXPECT_TRUE(was_shown("Slot 1 is empty"));
            EXPECT_TRUE(logged("slot 1 is empty"));
            // Two quick saves of one slot; a load meanwhile is refused.
            slots->handle_slot_key(SDL_SCANCODE_F5);
            slots->handle_slot_key(SDL_SCANCODE_F5);
            // Taken at the moment of asking, before either save is captured; the later check that
            // the resumed tick exceeds it proves the capture happened afterwards.
            saved_tick = last_tick();
            // Both saves of slot 1 are still in flight here, so this load must be refused with a
            // message rather than run.
            slots->load_slot();
            EXPECT_TRUE(was_shown("Slot 1 is still saving"));
            step = kSaving;
            break;
        case kSaving:
            // Waits until both saves have reported before asking for the load.
            if (std::count(shown.begin(), shown.end(), "Saved slot 1") == 2) step = kLoad;
            break;
        case kLoad:
            EXPECT_TRUE(logged("saved state " + slot1));
            EXPECT_EQ(slots->pending.saves_in_flight[1], 0);
            ticks_at_load = last_tick();
            slots->load_slot();
            step = kLoading;
            break;
        case kLoading:
            if (!was_shown("Loaded slot 1")) break;
            EXPECT_TRUE(logged("loaded state " + slot1));
            // A successful load asks the speed clock to re-anchor its pacing.
            EXPECT_TRUE(clock.reanchor_requested);
            // Moves from slot 1 to slot 2, the damaged file, and then to slot 3, the folder; each
            // load_slot fails in its own way.
            slots->next_slot();
            slots->load_slot();
            EXPECT_TRUE(was_shown("Slot 2"));
            slots->next_slot();
            slots->load_slot();
            step = kDamaged;
            break;
        case kDamaged:
        case kDone:
            // Lets ten more frames run so the game is seen to go on after both failed loads.
            if (++frames_after == 10) throw zr4::host::StopRun{};
            break;
        }
        if (std::chrono::steady_clock::now() > give_up) throw zr4::host::StopRun{};
    });
    EXPECT_EQ(result.status, 0) << result.message;
    ASSERT_EQ(step, kDamaged) << "stuck; shown: " << ::testing::PrintToString(shown) << " log: " << ::testing::PrintToString(log);

    // The load took the game back to the later of the two saves (each is
    // captured at a safe point after it was asked for), and it went on from
    // there and after both failed loads.
    auto at = std::find(console.begin(), console.end(), "shown: Loaded slot 1");
    while (at != console.end() && at->rfind("tick ", 0) != 0) ++at;
    ASSERT_NE(at, console.end());
    // The first tick after the load message is where the loaded state resumed: after the saves
    // were asked for and before the tick at which the load was requested.
    const int resumed = std::stoi(at->substr(5));
    EXPECT_GT(resumed, saved_tick);
    EXPECT_LT(resumed, ticks_at_load);
    EXPECT_GE(last_tick(), resumed + 5);

    bool damaged_logged = false;
    // Matched by prefix, because the text after the colon comes from the loader's error.
    for (const auto& l : log) damaged_logged |= l.rfind("cannot load " + slots->slot_path(2) + ": ", 0) == 0;
    EXPECT_TRUE(damaged_logged);
    const std::string unreadable = "cannot open " + slots->slot_path(3);
    EXPECT_TRUE(logged(unreadable));
    EXPECT_TRUE(was_shown("Load failed: " + unreadable));
    // Exactly two failures: the empty slot 1 gets its own message and does not count as a failed
    // load.
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const std::string& m) { return m.rfind("Load failed: ", 0) == 0; }), 2);

    // All in-flight counters are zero by now, so nothing is reported; a counter forced to 1 then
    // produces the message for slot 4.
    slots->report_unfinished_saves();
    EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](auto& l) { return l.find("did not complete") != std::string::npos; }));
    slots->pending.saves_in_flight[4] = 1;
    slots->report_unfinished_saves();
    EXPECT_TRUE(logged("save of slot 4 did not complete"));
}

// Load and save keys pressed in the same frame must not count as a save racing a load: the save
// runs after the load and so captures the loaded game.
TEST_F(SaveSlotsTest, LoadThenSaveOfOneSlotBeforeASafePointWritesTheSlot) {
    // Load and save of slot 1 pressed in one frame: the save runs after the
    // load, so it captures the loaded game; the slot is written, and loading
    // it afterwards takes the game back there again.
    enum Step { kFirstSave, kLoadThenSave, kBoth, kLoadAgain, kDone } step = kFirstSave;
    int first_save_tick = -1, tick_at_reload = -1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto count_shown = [this](const std::string& m) { return std::count(shown.begin(), shown.end(), m); };
    const auto result = host->run([&](uint64_t frame) {
        slots->show_pending();
        // Checked before the frame guard so the timeout applies from the very first frame.
        if (std::chrono::steady_clock::now() > give_up) throw zr4::host::StopRun{};
        if (frame < 5) return;
        switch (step) {
        case kFirstSave:
            first_save_tick = last_tick();
            slots->handle_slot_key(SDL_SCANCODE_F5);
            step = kLoadThenSave;
            break;
        case kLoadThenSave:
            if (count_shown("Saved slot 1") < 1) break;
            slots->handle_slot_key(SDL_SCANCODE_F7);
            slots->handle_slot_key(SDL_SCANCODE_F5);
            step = kBoth;
            break;
        case kBoth:
            if (count_shown("Loaded slot 1") < 1 || count_shown("Saved slot 1") < 2) break;
            step = kLoadAgain;
            break;
        case kLoadAgain:
            // Let the game run on a while, then load what the second save wrote.
            if (last_tick() < first_save_tick + 20) break;
            tick_at_reload = last_tick();
            slots->handle_slot_key(SDL_SCANCODE_F7);
            step = kDone;
            break;
        case kDone:
            if (count_shown("Loaded slot 1") == 2) throw zr4::host::StopRun{};
            break;
        }
    });
    EXPECT_EQ(result.status, 0) << result.message;
    ASSERT_EQ(step, kDone) << "stuck; shown: " << ::testing::PrintToString(shown);
    EXPECT_EQ(count_shown("Loaded slot 1"), 2);
    EXPECT_FALSE(was_shown("Slot 1 is still saving"));
    EXPECT_EQ(slots->pending.saves_in_flight[1], 0);
    // After each load the game goes on from the first save's tick.
    std::vector<int> resumed;
    for (auto at = console.begin(); at != console.end(); ++at) {
        if (*at != "shown: Loaded slot 1") continue;
        // Takes the first tick line that follows each load message as the tick that load resumed
        // at.
        auto tick = std::find_if(at, console.end(), [](const std::string& l) { return l.rfind("tick ", 0) == 0; });
        ASSERT_NE(tick, console.end());
        resumed.push_back(std::stoi(tick->substr(5)));
    }
    ASSERT_EQ(resumed.size(), 2u);
    // Both loads resume within a few ticks of the first save, because the second save captured the
    // game just after it was loaded.
    for (int tick : resumed) {
        EXPECT_GE(tick, first_save_tick);
        EXPECT_LE(tick, first_save_tick + 3);
    }
    EXPECT_LT(resumed[1], tick_at_reload);
}

TEST_F(SaveSlotsTest, SlotChoiceAndHotkeyMessages) {
    // F6 steps down from slot 1 and wraps to 9, F8 steps up from 9 back to 1, and both return true
    // as handled keys.
    EXPECT_TRUE(slots->handle_slot_key(SDL_SCANCODE_F6));
    EXPECT_EQ(slots->save_slot, 9);
    EXPECT_TRUE(logged("state slot 9"));
    EXPECT_TRUE(slots->handle_slot_key(SDL_SCANCODE_F8));
    EXPECT_EQ(slots->save_slot, 1);
    // A file now exists in slot 2, so its message drops the "(empty)" suffix.
    fs::create_directories(fs::path(slots->slot_path(2)).parent_path());
    std::ofstream(slots->slot_path(2)) << "x";
    slots->next_slot();
    // F9 is not a slot key: it returns false and shows nothing.
    EXPECT_FALSE(slots->handle_slot_key(SDL_SCANCODE_F9));
    EXPECT_EQ(shown, (std::vector<std::string>{"Slot 9 (empty)", "Slot 1 (empty)", "Slot 2"}));

    shown.clear();
    // Speed settings 0, 1 and 2 map to 2x, 4x and unlimited; each pair of toggles turns
    // fast-forward on and then off again.
    for (int speed : {0, 1, 2}) {
        store->effective.system.fast_forward_speed = speed;
        slots->toggle_fast_forward();
        slots->toggle_fast_forward();
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"Fast-forward on (2x)", "Fast-forward off", "Fast-forward on (4x)",
                                               "Fast-forward off", "Fast-forward on (unlimited)", "Fast-forward off"}));
    EXPECT_FALSE(slots->fast_forward.latched);

    shown.clear();
    // Four presses step through 2x, 3x and 4x and then wrap to 1x, which leaves the setting at
    // index 0.
    for (int i = 0; i < 4; ++i) slots->cycle_game_speed();
    EXPECT_EQ(shown, (std::vector<std::string>{"Game speed 2x", "Game speed 3x", "Game speed 4x", "Game speed 1x"}));
    EXPECT_EQ(store->effective.gameplay.game_speed, 0);

    shown.clear();
    slots->toggle_comparison_preset();
    slots->toggle_comparison_preset();
    ASSERT_EQ(shown.size(), 2u);
    // Both "Visual preset: " and "visual preset: " are 15 characters long, so substr(15) takes the
    // preset name from the shown message and the log line alike.
    EXPECT_EQ(shown[0], "Visual preset: " + shown[0].substr(15));
    EXPECT_TRUE(logged("visual preset: " + shown[1].substr(15)));
    EXPECT_NE(shown[0], shown[1]);
}

}  // namespace
