// The program entry called in-process on SDL's offscreen driver, with the
// per-frame hook that tests use to act inside the run.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "app/program.h"

namespace {

namespace fs = std::filesystem;

const std::string kGuest = ZR4_TEST_GUEST_DIR;

std::vector<std::string>* g_log = nullptr;

void capture_log(void*, int, SDL_LogPriority, const char* message) {
    if (g_log) g_log->push_back(message);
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

    EXPECT_EQ(status, 2);
    EXPECT_EQ(frames, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < log.size(); ++i)
            if (log[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    };
    ASSERT_GE(at("FATAL: hook failed"), 0);
    EXPECT_GT(at("gpu: "), at("FATAL: hook failed"));
    EXPECT_GT(at("exit: frames=5 "), at("gpu: "));
}

}  // namespace
