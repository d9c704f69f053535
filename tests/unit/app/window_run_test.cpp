// Whole runs of the program on guest programs from the build: under Xvfb
// where the picture on the screen matters, on SDL's offscreen driver where it
// does not. Every run gets its own user-data folder through APPDATA.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "app/video/capture_bmp.h"
#include "app/settings/settings_file.h"
#include "tests/unit/app/bmp_reader.h"
#include "tests/support/disc_maker.h"
#include "tests/unit/app/video/sdl_video_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(ZR4_TEST_BINARY_DIR) + "/zr4recomp";
const std::string kHostrun = std::string(ZR4_TEST_BINARY_DIR) + "/tests/support/zr4-hostrun";
const std::string kGuest = ZR4_TEST_GUEST_DIR;

using zr4test::load_bmp;

uint32_t pixel(const zr4app::RgbaImage& image, int x, int y) {
    return image.pixels[static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)];
}

std::string value_after(const std::string& out, const std::string& key) {
    const size_t at = out.find(key);
    if (at == std::string::npos) return {};
    const size_t end = out.find_first_of(" \n", at + key.size());
    return out.substr(at + key.size(), end - at - key.size());
}

// The game module the build made for a guest program.
std::string module_of(const std::string& name) {
    return kGuest + "/" + name + "/module/zr4game-00000000deadbeef.so";
}

class WindowRun : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() /
               ("zr4-window-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home);
        ::setenv("APPDATA", home.c_str(), 1);
        ::setenv("SDL_AUDIO_DRIVER", "dummy", 1);
        ::unsetenv("SDL_VIDEO_DRIVER");
    }
    void TearDown() override { fs::remove_all(home); }

    std::vector<std::string> game(const std::string& name) {
        return {"--disc", kGuest + "/" + name + "/" + name + ".cue", "--module", module_of(name), "--no-memcard"};
    }
    // Runs the program under Xvfb.
    int run_x11(const std::string& name, const std::vector<std::string>& extra) {
        // Tests running side by side start their display search at
        // different numbers, so two servers never race for one.
        std::vector<std::string> argv = {"xvfb-run", "-a", "-n", std::to_string(100 + ::getpid() % 800), "-s",
                                         "-screen 0 1920x1080x24", kProgram};
        for (const std::string& a : game(name)) argv.push_back(a);
        argv.insert(argv.end(), extra.begin(), extra.end());
        return zr4test::run_program(argv, &out);
    }
    // Runs the program on the offscreen driver.
    int run_offscreen(const std::string& name, const std::vector<std::string>& extra) {
        ::setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
        std::vector<std::string> argv = {kProgram};
        for (const std::string& a : game(name)) argv.push_back(a);
        argv.insert(argv.end(), extra.begin(), extra.end());
        const int status = zr4test::run_program(argv, &out);
        ::unsetenv("SDL_VIDEO_DRIVER");
        return status;
    }
    bool printed(const std::string& text) const { return out.find(text) != std::string::npos; }

    fs::path home;
    std::string out;
};

TEST_F(WindowRun, TickRunReportsAndPicturesMatchTheHeadlessDriver) {
    const fs::path shot = home / "S.bmp";
    const fs::path vram = home / "V.bmp";
    // A small window keeps 600 presents cheap; the default size is covered by the quadrant runs.
    ASSERT_EQ(run_x11("tick", {"--renderer", "gpu", "--frames", "600", "--window-size", "640x480", "--screenshot",
                               shot.string(), "--vram-dump", vram.string(), "--frame-stats"}),
              0)
        << out;
    for (const char* line : {"GPU renderer: GPU (plume/Vulkan), device ", "presenting with GPU (plume/Vulkan)",
                             "booting SLUS_099.17", "[game] tick 1\n",
                             "[game] tick 500\n", "recompiled code: ", "frame stats:\n", "gpu: commands="})
        EXPECT_TRUE(printed(line)) << line << "\n" << out;
    EXPECT_TRUE(printed("saved screenshot " + shot.string())) << out;
    EXPECT_TRUE(printed("saved VRAM dump " + vram.string())) << out;
    EXPECT_EQ(value_after(out, "exit: frames="), "600") << out;

    std::string headless;
    ASSERT_EQ(zr4test::run_program({kHostrun, kGuest + "/tick/tick.cue", module_of("tick"), "--frames", "600"}, &headless),
              0);
    const std::string cycles = value_after(out, "cycles=");
    EXPECT_FALSE(cycles.empty());
    EXPECT_EQ(cycles, value_after(headless, "cycles: ")) << out;
    EXPECT_EQ(value_after(out, "gpu: "), value_after(headless, "gpu: "));

    const zr4app::RgbaImage s = load_bmp(shot);
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 480);
    const zr4app::RgbaImage v = load_bmp(vram);
    EXPECT_EQ(v.width, 1024);
    EXPECT_EQ(v.height, 512);
}

TEST_F(WindowRun, QuadrantsLandWhereTheScaleModePutsThem) {
    struct Case {
        std::vector<std::string> args;
        int width, height;
        int left, top, w, h;  // the picture's rectangle
    } cases[] = {
        {{}, 1280, 960, 0, 0, 1280, 960},
        {{"--window-size", "1600x960"}, 1600, 960, 160, 0, 1280, 960},
        {{"--window-size", "1600x960", "--scale", "integer"}, 1600, 960, 160, 0, 1280, 960},
        {{"--window-size", "1000x960", "--scale", "integer"}, 1000, 960, 20, 120, 960, 720},
    };
    const fs::path shot = home / "S.bmp";
    const fs::path vram = home / "V.bmp";
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--renderer", "gpu",         "--frames",    "20",
                                         "--screenshot", shot.string(), "--vram-dump", vram.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(run_x11("quadrants", args), 0) << out;
        EXPECT_TRUE(printed("[game] quadrants shown")) << out;
        const zr4app::RgbaImage s = load_bmp(shot);
        ASSERT_EQ(s.width, c.width) << out;
        ASSERT_EQ(s.height, c.height);
        for (int q = 0; q < 4; ++q) {
            const int x = c.left + (q % 2) * c.w / 2 + c.w / 4;
            const int y = c.top + (q / 2) * c.h / 2 + c.h / 4;
            EXPECT_EQ(pixel(s, x, y), zr4test::kQuadrantColours[q]) << c.width << "x" << c.height << " q" << q;
        }
        if (c.left > 0) {
            EXPECT_EQ(pixel(s, c.left - 1, c.height / 2), 0xFF000000u);
            EXPECT_EQ(pixel(s, c.left + c.w, c.height / 2), 0xFF000000u);
        }
        // The VRAM dump holds the same colours at the quadrant centres.
        const zr4app::RgbaImage v = load_bmp(vram);
        ASSERT_EQ(v.width, 1024);
        for (int q = 0; q < 4; ++q)
            EXPECT_EQ(pixel(v, 80 + (q % 2) * 160, 60 + (q / 2) * 120), zr4test::kQuadrantColours[q]) << q;
    }
}

// On a machine whose only Vulkan device runs on the CPU (lavapipe here), the
// automatic choice presents with the software presenter and says why; gpu
// presents through that device.
TEST_F(WindowRun, AutoSkipsACpuDeviceAndGpuMatchesTheSoftwarePresenter) {
    const char* lavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    if (!fs::exists(lavapipe)) GTEST_SKIP() << "no lavapipe";
    ::setenv("VK_ICD_FILENAMES", lavapipe, 1);
    // The window at the display's own size, nearest output, no effects: the
    // GPU presenter's screenshot is the software presenter's, pixel for pixel.
    const fs::path gpu_shot = home / "G.bmp";
    const fs::path soft_shot = home / "S.bmp";
    const fs::path auto_shot = home / "A.bmp";
    const std::vector<std::string> common = {"--frames", "30", "--window-size", "320x240", "--filter", "nearest"};
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--renderer", "gpu", "--screenshot", gpu_shot.string()});
    ASSERT_EQ(run_x11("gpushow", args), 0) << out;
    EXPECT_TRUE(printed("GPU renderer: GPU (plume/Vulkan), device llvmpipe")) << out;
    EXPECT_TRUE(printed("presenting with GPU (plume/Vulkan)")) << out;
    EXPECT_FALSE(printed("falling back")) << out;
    args = common;
    args.insert(args.end(), {"--renderer", "software", "--screenshot", soft_shot.string()});
    ASSERT_EQ(run_x11("gpushow", args), 0) << out;
    EXPECT_TRUE(printed("presenting with software (SDL renderer)")) << out;
    args = common;
    args.insert(args.end(), {"--renderer", "auto", "--screenshot", auto_shot.string()});
    ASSERT_EQ(run_x11("gpushow", args), 0) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Vulkan renderer unavailable: device llvmpipe [^\n]* runs on the "
                                                  "CPU, too slow to present; auto skips it \\(the gpu choice uses it\\)\n")))
        << out;
    EXPECT_TRUE(printed("falling back to the software presentation path")) << out;
    EXPECT_TRUE(printed("presenting with software (SDL renderer)")) << out;
    EXPECT_FALSE(printed("GPU renderer: ")) << out;

    const zr4app::RgbaImage g = load_bmp(gpu_shot);
    const zr4app::RgbaImage s = load_bmp(soft_shot);
    ASSERT_EQ(g.width, 320);
    ASSERT_EQ(g.height, 240);
    ASSERT_EQ(s.width, 320);
    ASSERT_EQ(s.height, 240);
    size_t differ = 0;
    for (size_t i = 0; i < g.pixels.size(); ++i) differ += g.pixels[i] != s.pixels[i];
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(load_bmp(auto_shot).pixels, s.pixels);
    // The scene is not a blank picture.
    EXPECT_NE(std::count(g.pixels.begin(), g.pixels.end(), g.pixels[0]), static_cast<std::ptrdiff_t>(g.pixels.size()));
}

TEST_F(WindowRun, InternalResolutionFourRefinesEdgesAndKeepsEveryNativePixel) {
    // Scan-out 1:1 from the 4x image: triangle edges and ramps step inside the
    // 4 x 4 blocks, and each block's top-left pixel is the native picture's.
    std::vector<zr4app::RgbaImage> shots;
    for (const char* scale : {"1", "4"}) {
        const fs::path shot = home / (std::string("S") + scale + ".bmp");
        ASSERT_EQ(run_x11("gpushow", {"--renderer", "gpu", "--preset", "original", "--internal-res", scale, "--filter",
                                      "nearest", "--window-size", "1280x960", "--frames", "30", "--screenshot",
                                      shot.string()}),
                  0)
            << out;
        EXPECT_TRUE(printed("presenting with GPU (plume/Vulkan)")) << out;
        shots.push_back(load_bmp(shot));
        ASSERT_EQ(shots.back().width, 1280);
        ASSERT_EQ(shots.back().height, 960);
    }
    int refined = 0;
    for (int by = 0; by < 240; ++by) {
        for (int bx = 0; bx < 320; ++bx) {
            const uint32_t corner = pixel(shots[1], bx * 4, by * 4);
            bool uniform = true;
            for (int y = by * 4; y < by * 4 + 4; ++y)
                for (int x = bx * 4; x < bx * 4 + 4; ++x) {
                    uniform = uniform && pixel(shots[1], x, y) == corner;
                    ASSERT_EQ(pixel(shots[0], x, y), pixel(shots[0], bx * 4, by * 4)) << "1x block " << bx << "," << by;
                }
            refined += !uniform;
            ASSERT_EQ(corner, pixel(shots[0], bx * 4, by * 4)) << "block " << bx << "," << by;
        }
    }
    EXPECT_GE(refined, 100);
}

TEST_F(WindowRun, ResizeAtAFrameGivesThatPicture) {
    const fs::path shot = home / "S.bmp";
    ASSERT_EQ(run_x11("quadrants", {"--renderer", "gpu", "--resize-at", "100", "640x480", "--frames", "200",
                                    "--screenshot", shot.string()}),
              0)
        << out;
    EXPECT_TRUE(printed("window resized to 640x480")) << out;
    const zr4app::RgbaImage s = load_bmp(shot);
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 480);
    if (s.width == 640) {
        EXPECT_EQ(pixel(s, 160, 120), zr4test::kQuadrantColours[0]);
    }
}

TEST_F(WindowRun, LoadedStateRunsTheGivenFramesAfterTheLoad) {
    const fs::path state = home / "tick.state";
    std::string saved;
    ASSERT_EQ(zr4test::run_program({kHostrun, kGuest + "/tick/tick.cue", module_of("tick"), "--user-data",
                                    (home / "hostrun").string(), "--save-at", "100", state.string(), "--frames", "110"},
                                   &saved),
              0)
        << saved;
    ASSERT_TRUE(fs::exists(state)) << saved;

    ASSERT_EQ(run_offscreen("tick", {"--load-state", state.string(), "--frames", "60"}), 0) << out;
    EXPECT_TRUE(printed("loaded state " + state.string())) << out;
    // The ticks printed in this run continue the saved count for 60 frames.
    std::vector<int> ticks;
    const std::regex tick(R"(\[game\] tick (\d+))");
    for (std::sregex_iterator i(out.begin(), out.end(), tick), end; i != end; ++i) ticks.push_back(std::stoi((*i)[1]));
    ASSERT_GE(ticks.size(), 58u) << out;
    EXPECT_GE(ticks.front(), 100);
    EXPECT_EQ(ticks.back() - ticks.front() + 1, static_cast<int>(ticks.size()));
    const int frames = std::stoi(value_after(out, "exit: frames="));
    // The save is taken at a safe point while its frame's tick line may or
    // may not have been printed, so the first line is that frame or the next.
    EXPECT_NEAR(frames - ticks.front(), 59, 1) << out;

    // A missing and a rejected state file end the start-up.
    const fs::path missing = home / "missing.state";
    EXPECT_EQ(run_offscreen("tick", {"--load-state", missing.string(), "--frames", "60"}), 1);
    EXPECT_TRUE(printed("cannot open " + missing.string())) << out;
    EXPECT_FALSE(printed("booting")) << out;
    const fs::path junk = home / "junk.state";
    zr4test::write_file(junk, std::vector<uint8_t>(64, 0x5A));
    EXPECT_EQ(run_offscreen("tick", {"--load-state", junk.string(), "--frames", "60"}), 1);
    EXPECT_TRUE(printed("cannot load " + junk.string() + ": ")) << out;
    EXPECT_FALSE(printed("exit: ")) << out;
}

// The software presenter records no textures: the run says so at start and
// at the end, and writes nothing into the dump folder.
TEST_F(WindowRun, SoftwarePresenterRecordsNoTextureDump) {
    const fs::path dump = home / "dump";
    ASSERT_EQ(run_offscreen("tick", {"--frames", "30", "--dump-textures", dump.string()}), 0) << out;
    ASSERT_TRUE(printed("presenting with software")) << out;
    EXPECT_TRUE(printed("texture replacement, seamless backgrounds and dumping need the GPU renderer; ignored")) << out;
    EXPECT_TRUE(printed("texture dump: nothing recorded for " + dump.string())) << out;
    EXPECT_FALSE(printed("wrote texture dump")) << out;
    EXPECT_FALSE(printed("recording background images")) << out;
    EXPECT_FALSE(fs::exists(dump));
}

TEST_F(WindowRun, FatalGuestErrorStillWritesTheReport) {
    const fs::path vram = home / "no-such-folder" / "V.bmp";
    EXPECT_EQ(run_offscreen("fault", {"--frames", "100", "--vram-dump", vram.string()}), 2) << out;
    // A dump that could not be written is reported as such, never as saved.
    EXPECT_TRUE(printed("cannot save VRAM dump " + vram.string() + ": ")) << out;
    EXPECT_FALSE(printed("saved VRAM dump")) << out;
    const size_t fatal = out.find("FATAL: unsupported syscall(5)");
    const size_t gpu = out.find("gpu: commands=");
    const size_t exit = out.find("exit: frames=");
    ASSERT_NE(fatal, std::string::npos) << out;
    EXPECT_LT(fatal, gpu);
    EXPECT_LT(gpu, exit);
    EXPECT_NE(exit, std::string::npos);
}

// A program run whose output is read while it runs.
class LiveRun {
public:
    explicit LiveRun(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        reader = std::thread([this, fd = fds[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(mutex);
                text.append(buf, static_cast<size_t>(n));
            }
            close(fd);
        });
    }
    ~LiveRun() {
        if (pid > 0 && !waited) {
            kill(pid, SIGKILL);
            wait();
        }
        if (reader.joinable()) reader.join();
    }
    bool wait_for(const std::string& needle, int seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (output().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        waited = true;
        if (reader.joinable()) reader.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string output() {
        std::lock_guard<std::mutex> lock(mutex);
        return text;
    }

    pid_t pid = -1;

private:
    bool waited = false;
    std::thread reader;
    std::mutex mutex;
    std::string text;
};

TEST_F(WindowRun, OneInterruptEndsTheRunWithTheReportASecondEndsAtOnce) {
    ::setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    std::vector<std::string> argv = {kProgram};
    for (const std::string& a : game("tick")) argv.push_back(a);
    {
        LiveRun run(argv);
        ASSERT_TRUE(run.wait_for("[game] tick 20\n", 60)) << run.output();
        kill(run.pid, SIGINT);
        EXPECT_EQ(run.wait(), 0);
        EXPECT_NE(run.output().find("exit: frames="), std::string::npos) << run.output();
    }
    {
        LiveRun run(argv);
        ASSERT_TRUE(run.wait_for("[game] tick 20\n", 60)) << run.output();
        // Two signals of one kind sent at once may merge into one delivery;
        // an interrupt and a termination request never do.
        kill(run.pid, SIGINT);
        kill(run.pid, SIGTERM);
        EXPECT_EQ(run.wait(), 130);
        EXPECT_EQ(run.output().find("exit: frames="), std::string::npos) << run.output();
    }
    ::unsetenv("SDL_VIDEO_DRIVER");
}

// A settings file that cannot be parsed, or is no settings file at all, runs
// on the defaults; the first change on the in-game settings page then keeps
// the user's bytes next to it before writing the new file, and writes
// nothing when that copy cannot be made.
TEST_F(WindowRun, FirstSaveOverAnUnreadableSettingsFileKeepsItsBytes) {
    std::vector<uint8_t> binary(64 * 1024);
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i * 7);
    const std::string typo = "[graphics\ninternal_res = 3\nshow_fps = true\nbrightness = 10\n[audio]\nvolume = 40\n"
                             "music_volume = 70\n";
    const struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool bad_is_a_folder;  // the copy cannot replace it
    } cases[] = {
        {"a typo", std::vector<uint8_t>(typo.begin(), typo.end()), false},
        {"binary data", binary, false},
        {"no room for the copy", std::vector<uint8_t>(typo.begin(), typo.end()), true},
    };
    ::setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path config = home / "my settings.toml";
        const fs::path bad = home / "my settings.toml.bad";
        fs::remove_all(bad);
        ASSERT_TRUE(zr4test::write_file(config, c.bytes));
        if (c.bad_is_a_folder) {
            fs::create_directories(bad);
        } else {
            ASSERT_TRUE(zr4test::write_file(bad, {'o', 'l', 'd'}));  // an older copy is replaced
        }
        std::vector<std::string> argv = {kProgram, "--config", config.string()};
        for (const std::string& a : game("menu")) argv.push_back(a);
        // Select opens the page; the cursor goes down to True Color and
        // Right turns it on, each button held for one frame.
        for (const char* press : {"SELECT@10+1", "DOWN@13+1", "DOWN@16+1", "DOWN@19+1", "RIGHT@22+1"}) {
            argv.push_back("--press");
            argv.push_back(press);
        }
        LiveRun run(argv);
        ASSERT_TRUE(run.wait_for("[game] text True Color: On", 60)) << run.output();
        kill(run.pid, SIGINT);
        EXPECT_EQ(run.wait(), 0);
        const std::string output = run.output();
        EXPECT_NE(output.find("settings: cannot parse settings: "), std::string::npos) << output;
        if (c.bad_is_a_folder) {
            EXPECT_NE(output.find("settings: cannot keep the unreadable settings as " + bad.string() + ": "),
                      std::string::npos)
                << output;
            EXPECT_EQ(zr4test::read_bytes(config), c.bytes);
            EXPECT_FALSE(fs::exists(home / "my settings.toml.tmp"));
            continue;
        }
        EXPECT_NE(output.find("settings: kept the unreadable settings as " + bad.string() + "\n"), std::string::npos)
            << output;
        EXPECT_EQ(zr4test::read_bytes(bad), c.bytes);
        zr4app::SettingsLoadReport report;
        const zr4app::Settings saved = zr4app::load_settings(config, report);
        for (const std::string& m : report.messages) ADD_FAILURE() << m;
        // The defaults with the one change from the page.
        zr4app::Settings expected;
        std::string error;
        ASSERT_TRUE(zr4app::parse_setting_value(expected, *zr4app::find_setting("graphics.true_color"), "true", error));
        for (const zr4app::SettingInfo* row : zr4app::diff_settings(expected, saved)) ADD_FAILURE() << row->key;
    }
    ::unsetenv("SDL_VIDEO_DRIVER");
}

// Sound on SDL's dummy driver, which consumes in real time: a paced run
// keeps the device fed; an uncapped run never opens it. The tone guest ends
// after 40 frames, so the long run is the tick guest's (the SPU outputs
// silence then, through the same path).
TEST_F(WindowRun, AudioRunsPacedAndReportsItsDeviceBuffer) {
    ASSERT_EQ(run_offscreen("spu", {"--frames", "600", "--audio"}), 0) << out;
    EXPECT_TRUE(printed("audio: driver dummy, device ")) << out;
    EXPECT_TRUE(printed("audio: device buffer underruns=")) << out;

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_offscreen("tick", {"--frames", "600", "--audio"}), 0) << out;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(printed("audio: driver dummy, device ")) << out;
    const std::smatch line = [&] {
        std::smatch m;
        std::regex_search(out, m, std::regex(R"(audio: device buffer underruns=(\d+) overrun drops=(\d+) max queued=\d+ ms)"));
        return m;
    }();
    ASSERT_FALSE(line.empty()) << out;
    // Underruns and drops depend on how busy the machine is; their figures
    // are bench_audio_out's to print. Here the device must have been fed.
    std::printf("paced run: %s\n", line[0].str().c_str());
    // 600 frames of the console's NTSC timing take about ten seconds.
    EXPECT_GT(seconds, 9.0) << out;
    EXPECT_LT(out.find("exit: frames="), out.find("audio: device buffer")) << out;

    ASSERT_EQ(run_offscreen("tick", {"--frames", "600", "--audio", "--uncapped"}), 0) << out;
    EXPECT_FALSE(printed("audio:")) << out;
    EXPECT_TRUE(printed("exit: frames=600 ")) << out;
}

// The guest polls port 1 once a frame and prints each change of the answer:
// the presses given on the command line show for exactly their frames.
TEST_F(WindowRun, ScriptedPressesReachTheGuestOnTheirFrames) {
    ASSERT_EQ(run_offscreen("sio", {"--frames", "60", "--press", "CROSS@10+5", "--press", "START@12+1"}), 0) << out;
    std::vector<std::pair<int, std::string>> changes;
    const std::regex line(R"(\[game\] frame (\d+) pad=([0-9A-F]+))");
    for (std::sregex_iterator i(out.begin(), out.end(), line), end; i != end; ++i)
        changes.push_back({std::stoi((*i)[1]), (*i)[2]});
    // The guest counts its frames from the first vblank, as the run does.
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "00410000"}, {10, "00414000"}, {12, "00414008"}, {13, "00414000"}, {15, "00410000"}};
    EXPECT_EQ(changes, expected) << out;
}

}  // namespace
