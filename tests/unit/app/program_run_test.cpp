// The program entry called in-process on SDL's offscreen driver, with the
// per-frame hook that tests use to act inside the run.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/program.h"

namespace {

namespace fs = std::filesystem;

// Both runs below use the tick disc and its module from this folder.
const std::string kGuest = ZR4_TEST_GUEST_DIR;

// Lines come from the main thread and from the host's worker (save
// completions).
std::mutex g_log_mutex;
std::vector<std::string>* g_log = nullptr;

// A lock is needed because, as noted above, save completions log from the host's worker while the
// main thread logs too.
void capture_log(void*, int, SDL_LogPriority, const char* message) {
    std::lock_guard lock(g_log_mutex);
    if (g_log) g_log->push_back(message);
}

// Only the scancode and the down flag are set. The event goes onto SDL's queue, where the program
// reads it like a real key press.
void press_key(SDL_Scancode key) {
    SDL_Event event{};
    event.type = SDL_EVENT_KEY_DOWN;
    event.key.scancode = key;
    event.key.down = true;
    SDL_PushEvent(&event);
}

TEST(ProgramRunInProcess, AnUnexpectedExceptionEndsTheRunWithTheReport) {
    const fs::path home = fs::temp_directory_path() / ("zr4-inproc-" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("APPDATA", home.c_str(), 1);
    ::setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    ::setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    std::vector<std::string> log;
    g_log = &log;
    SDL_SetLogOutputFunction(capture_log, nullptr);

    std::vector<uint64_t> frames;
    zr4app::ProgramHooks hooks;
    // Throwing at frame 5 checks that the run catches it and stops, rather than letting it leave
    // run_program.
    hooks.per_frame = [&](uint64_t frame) {
        frames.push_back(frame);
        if (frame == 5) throw std::runtime_error("hook failed");
    };
    const int status = zr4app::run_program(
        {"zr4recomp", "--disc", kGuest + "/tick/tick.cue", "--module",
         kGuest + "/tick/module/zr4game-00000000deadbeef.so", "--frames", "100", "--no-memcard"},
        hooks);
    g_log = nullptr;
    fs::remove_all(home);

    // Status 2 marks the run ended by the unexpected exception, even though 100 frames were
    // requested.
    EXPECT_EQ(status, 2);
    // Frames 1 to 5 and nothing after confirm the hook is not called again once it throws.
    EXPECT_EQ(frames, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    // at returns the index of the first line starting with prefix, or -1. A missing gpu or exit
    // line is therefore lower than any found index, and fails the ordering checks below.
    auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < log.size(); ++i)
            if (log[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    };
    ASSERT_GE(at("FATAL: hook failed"), 0);
    EXPECT_GT(at("gpu: "), at("FATAL: hook failed"));
    // The order required is the FATAL report, then the gpu lines, then the exit summary with
    // frames=5.
    EXPECT_GT(at("exit: frames=5 "), at("gpu: "));
}

// The slot keys arrive as SDL key events during the run: F7 on an empty slot,
// two quick F5 presses, F7 once both saves are written, and F7 again after
// the slot file was damaged. The game runs on to its last frame throughout.
TEST(ProgramRunInProcess, SlotKeysSaveAndLoadWithTheirMessages) {
    const fs::path home = fs::temp_directory_path() / ("zr4-slots-" + std::to_string(::getpid()));
    // The folder is removed first so a slot file left by an earlier run with the same pid cannot
    // make slot 1 look filled.
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("APPDATA", home.c_str(), 1);
    ::setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    ::setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    std::vector<std::string> log;
    {
        std::lock_guard lock(g_log_mutex);
        g_log = &log;
    }
    SDL_SetLogOutputFunction(capture_log, nullptr);
    // count takes the log lock because save completions push lines from the worker while per_frame
    // polls.
    auto count = [&](const std::string& prefix) {
        std::lock_guard lock(g_log_mutex);
        int n = 0;
        for (const std::string& line : log) n += line.rfind(prefix, 0) == 0;
        return n;
    };

    std::vector<std::string> screen;
    // The stages advance one way only. Reaching kDone proves per_frame ran at least one frame
    // after the damaged-slot press.
    enum { kEmpty, kSaving, kLoaded, kDamaged, kDone } stage = kEmpty;
    uint64_t loaded_at = 0;
    fs::path slot_file;
    zr4app::ProgramHooks hooks;
    hooks.on_screen = [&](const std::string& text) { screen.push_back(text); };
    uint64_t last_frame = 0;
    hooks.per_frame = [&](uint64_t frame) {
        last_frame = frame;
        if (stage == kEmpty && frame == 5) {
            press_key(SDL_SCANCODE_F7);
        } else if (stage == kEmpty && frame == 10) {
            press_key(SDL_SCANCODE_F5);
            // Two presses in one frame start two saves back to back. Both must finish, since no
            // "save of slot" line is allowed below.
            press_key(SDL_SCANCODE_F5);
            stage = kSaving;
        } else if (stage == kSaving) {
            // A run without pacing outruns the worker: hold this frame until
            // both saves are written.
            for (int i = 0; i < 1000 && count("saved state ") < 2; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The wait allows up to 1000 sleeps of 10 ms. If the saves never finish, the test goes
            // on, and the counts below report it.
            press_key(SDL_SCANCODE_F7);
            stage = kLoaded;
            loaded_at = frame;
        } else if (stage == kLoaded && frame == loaded_at + 10) {
            // The slot file is found by name anywhere under home, because the program chooses its
            // folder. slot_file stays empty if none is found.
            for (const fs::directory_entry& e : fs::recursive_directory_iterator(home))
                if (e.path().filename() == "slot1.state") slot_file = e.path();
            // Replacing the content with plain text makes the next F7 fail to load, while the file
            // still exists.
            std::ofstream(slot_file, std::ios::binary | std::ios::trunc) << "not a state";
            press_key(SDL_SCANCODE_F7);
            stage = kDamaged;
        } else if (stage == kDamaged) {
            stage = kDone;
        }
    };
    const int status = zr4app::run_program(
        {"zr4recomp", "--disc", kGuest + "/tick/tick.cue", "--module",
         kGuest + "/tick/module/zr4game-00000000deadbeef.so", "--frames", "300", "--no-memcard"},
        hooks);
    {
        std::lock_guard lock(g_log_mutex);
        g_log = nullptr;
    }
    fs::remove_all(home);

    // Status 0 shows that the failed load did not end the run.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stage, kDone);
    const std::string path = slot_file.string();
    std::string all;
    for (const std::string& line : log) all += line + "\n";
    EXPECT_EQ(count("slot 1 is empty"), 1) << all;
    EXPECT_EQ(count("saved state " + path), 2) << all;
    EXPECT_EQ(count("loaded state " + path), 1) << all;
    EXPECT_EQ(count("cannot load " + path + ": "), 1) << all;
    EXPECT_EQ(count("save of slot"), 0) << all;
    // The game runs on after the failed load, to the run's last frame.
    EXPECT_EQ(last_frame, 300u);
    const size_t failed = all.find("cannot load ");
    // Searching for a tick line only after the first "cannot load " shows the guest kept running
    // past the failure.
    EXPECT_NE(all.find("[game] tick", failed), std::string::npos) << all;
    // The screen messages arrive in key order: the empty slot, two saves, one load, then the
    // failed load with its reason.
    ASSERT_EQ(screen.size(), 5u);
    EXPECT_EQ(screen[0], "Slot 1 is empty");
    EXPECT_EQ(screen[1], "Saved slot 1");
    EXPECT_EQ(screen[2], "Saved slot 1");
    EXPECT_EQ(screen[3], "Loaded slot 1");
    EXPECT_EQ(screen[4].rfind("Load failed: ", 0), 0u) << screen[4];
}

}  // namespace
