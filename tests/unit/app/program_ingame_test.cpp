// The program installs the in-game layer for every run: gameplay options
// given on its command line act on the game from the first frame.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/program.h"

namespace {

namespace fs = std::filesystem;

// g_mutex guards g_lines. capture drops lines while it is null, so messages logged after the run
// are ignored.
std::mutex g_mutex;
std::vector<std::string>* g_lines = nullptr;

void capture(void*, int, SDL_LogPriority, const char* message) {
    std::lock_guard lock(g_mutex);
    if (g_lines) g_lines->push_back(message);
}

TEST(ProgramInGame, GameplayOptionsFromTheCommandLineActOnTheGame) {
    const fs::path home = fs::temp_directory_path() / ("zr4-ingame-" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("APPDATA", home.c_str(), 1);
    ::setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    ::setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    std::vector<std::string> lines;
    g_lines = &lines;
    // This replaces SDL's log output for the rest of the process, and the test never restores it.
    SDL_SetLogOutputFunction(capture, nullptr);
    const std::string guest = std::string(ZR4_TEST_GUEST_DIR) + "/gameplay";
    // --frames 100 bounds the run, and --no-memcard keeps memory-card files out. The four gameplay
    // options are the only setting that differs from a plain run.
    zr4app::run_program({"zr4recomp", "--disc", guest + "/gameplay.cue", "--module",
                         guest + "/module/zr4game-00000000deadbeef.so", "--frames", "100", "--no-memcard",
                         "--god-mode", "--encounters", "off", "--xp-multiplier", "2x", "--text-speed", "instant"});
    {
        std::lock_guard lock(g_mutex);
        // The pointer is cleared under the lock before lines is read. Any late message from
        // another thread then stops touching the vector.
        g_lines = nullptr;
    }
    fs::remove_all(home);

    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    // Each expected line must match a logged line exactly, numbers included. A gameplay option
    // that took effect only after the first frames would log different values.
    EXPECT_TRUE(has("[game] encounters: checks=0 battles=0"));
    EXPECT_TRUE(has("[game] party at 1 hit by 50: during=16385 after=1"));
    EXPECT_TRUE(has("[game] battle won: xp=3000 returned=3000"));
    EXPECT_TRUE(has("[game] text frame 1: position=40 countdown=4"));
}

}  // namespace
