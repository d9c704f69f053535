// Process runs of the program: command-line errors, the settings file at
// start-up, headless preparation and the early exits of scripted runs. Every
// run gets its own user-data folder through APPDATA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "app/prepare/disc_check.h"
#include "app/settings/settings_file.h"
#include "app/prepare/toolchain.h"
#include "tests/support/disc_maker.h"
#include "recompiler/project.h"

namespace {

namespace fs = std::filesystem;

// This is the built binary. Every ProgramRun case starts it as a separate process through run().
const std::string kProgram = std::string(ZR4_TEST_BINARY_DIR) + "/zr4recomp";

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of the statement, before the caller
    // reads the file back.
    std::ofstream(p, std::ios::binary) << text;
}

class ProgramRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name includes the pid and the test name, so cases never share a folder.
        // APPDATA points each run's user data into it.
        home = fs::temp_directory_path() /
               ("zr4-program-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home);
        ::setenv("APPDATA", home.c_str(), 1);
        ::unsetenv("ZR4_TOOLCHAIN");
        // The settings file and prepared modules are expected under this folder inside APPDATA.
        data = home / "ZR4Recomp";
    }
    void TearDown() override { fs::remove_all(home); }

    int run(std::vector<std::string> args, const std::string& program = kProgram) {
        args.insert(args.begin(), program);
        // out is cleared per run, so printed() only sees the output of the latest run.
        out.clear();
        // Runs inside the temporary folder so the default disc path finds nothing.
        const fs::path here = fs::current_path();
        fs::current_path(home);
        // The program's printed output is collected into out, and its exit status is returned.
        const int status = zr4test::run_program(args, &out);
        fs::current_path(here);
        return status;
    }
    bool printed(const std::string& line) const { return out.find(line) != std::string::npos; }

    fs::path home, data;
    std::string out;
};

TEST_F(ProgramRun, CommandLineErrors) {
    // Each case must end with status 2 and print its exact line. 4294967936 is 2^32 + 640, so a
    // width parsed into 32 bits would wrap to 640 instead of being refused. 99999999999 likewise
    // exceeds 32 bits. With --no-config, the values reach the settings checks, and there 100 is
    // below the minimum width of 160.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--press", "start@300"}, "bad --press start@300\n"},
        {{"--window-size", "4294967936x480"}, "bad --window-size 4294967936x480 (WxH)\n"},
        {{"--resize-at", "10", "100x100"}, "bad --resize-at size 100x100 (WxH)\n"},
        {{"--frames", "99999999999"}, "bad --frames 99999999999\n"},
        {{"--trace-io", "1F801800:"}, "bad --trace-io 1F801800:\n"},
        {{"--no-config", "--window-size", "100x100"},
         "bad value for graphics.window_width: '100' is not a whole number from 160 to 16384\n"},
        {{"--no-config", "--internal-res", "9"}, "bad value for graphics.internal_res: '9' is not a whole number from 1 to 8\n"},
        {{"--no-config", "--vsync-maybe", "--renderer", "directx"},
         "bad value for graphics.renderer: 'directx' is not one of auto, gpu, vulkan, d3d12, "
         "metal, software\n"},
        {{"--disc", "bad\xFF.cue"}, "argument 2 is not valid UTF-8\n"},
    };
    for (const auto& [args, line] : cases) {
        EXPECT_EQ(run(args), 2) << line;
        EXPECT_TRUE(printed(line)) << out;
    }
}

TEST_F(ProgramRun, SettingsFileIsCreatedOnceWithTheDefaultsAndNeverHoldsOverrides) {
    const fs::path file = data / "settings.toml";
    // The first run creates the file with the defaults only. The --internal-res 3 given on the
    // command line is not written into it.
    run({"--internal-res", "3"});
    ASSERT_TRUE(fs::exists(file)) << out;
    EXPECT_EQ(read_text(file), zr4app::write_settings_toml(zr4app::Settings{}));
    EXPECT_TRUE(printed("created " + file.string())) << out;
    EXPECT_TRUE(printed("ZR4Recomp starting (os=linux arch=x86_64)")) << out;

    write_text(file, "[audio]\nvolume = 40\n");
    // Unchanged content and an unchanged write time together show that a later start neither
    // rewrites nor touches an existing file.
    const auto time = fs::last_write_time(file);
    run({});
    EXPECT_EQ(read_text(file), "[audio]\nvolume = 40\n");
    EXPECT_EQ(fs::last_write_time(file), time);

    write_text(file, "[audio]\nvolume = 400\n");
    run({});
    // An out-of-range value falls back to the default for the run, while the file keeps the user's
    // text.
    EXPECT_TRUE(printed("settings: audio.volume: '400' is not a whole number from 0 to 100; using the default")) << out;
    EXPECT_EQ(read_text(file), "[audio]\nvolume = 400\n");

    // A --frames run without --config neither reads nor creates the file.
    fs::remove(file);
    run({"--frames", "10"});
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ProgramRun, AFileThatCannotBeReadIsNeverOverwritten) {
    const fs::path file = data / "settings.toml";
    // A folder at the file's path makes reads fail. The program must report this and leave the
    // folder in place.
    fs::create_directories(file);  // exists, but reads fail
    run({});
    EXPECT_TRUE(printed("settings: cannot read " + file.string() + ": ")) << out;
    EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(ProgramRun, AStartUpSaveThatFailsSaysWhy) {
    // A regular file sits where the settings folder belongs. Writing the temporary
    // settings.toml.tmp then fails with ENOTDIR, and the message names the .tmp path.
    write_text(home / "folder", "a file where the settings folder belongs");
    const fs::path file = home / "folder" / "settings.toml";
    run({"--config", file.string(), "--frames", "10"});
    EXPECT_TRUE(printed("settings: cannot write " + file.string() + ".tmp: Not a directory\n")) << out;
}

TEST_F(ProgramRun, HeadlessPreparationRoads) {
    // No disc anywhere: the toolchain next to the program is found, the disc is not.
    EXPECT_EQ(run({"--prepare"}), 1);
    EXPECT_TRUE(printed("no disc image: pass --disc PATH\n")) << out;

    // The module of this build already exists.
    const std::string id = zr4setup::compute_build_id("0.1.0", mipsloom::builtin_game_config(),
                                                      zr4setup::expected_disc().sha256);
    const fs::path module = zr4setup::module_path(data, id, 0);
    write_text(module, "module");
    // With a file at that path, --prepare reports the game prepared and returns 0 without needing
    // a disc.
    EXPECT_EQ(run({"--prepare"}), 0);
    EXPECT_TRUE(printed("the game is already prepared\n")) << out;
    fs::remove(module);

    // A copy of the program without a toolchain folder beside it.
    const fs::path lone = home / "bin" / "zr4recomp";
    fs::create_directories(lone.parent_path());
    fs::copy_file(kProgram, lone);
    // The copy in home/bin has no toolchain folder beside it. --prepare must stop with status 1
    // and name the missing folder.
    EXPECT_EQ(run({"--prepare"}, lone.string()), 1);
    EXPECT_TRUE(printed("this installation is incomplete: the toolchain folder next to the program is missing\n"))
        << out;
}

TEST_F(ProgramRun, ScriptedRunsThatWouldNeedTheSetupEndAtOnce) {
    // A scripted --frames run never opens the setup. Without a prepared module it exits with
    // status 1 and says how to prepare.
    EXPECT_EQ(run({"--frames", "100"}), 1);
    EXPECT_TRUE(printed("the game is not prepared: run once without --frames, or with --prepare, to build it from "
                        "the disc\n"))
        << out;
    // A module given but no disc gives the same status, with a message that points to --disc.
    EXPECT_EQ(run({"--frames", "100", "--module", (home / "m.so").string()}), 1);
    EXPECT_TRUE(printed("no disc image: pass --disc PATH, or run without --frames to open the setup\n")) << out;
}

TEST_F(ProgramRun, HostCreationFailureIsReported) {
    const fs::path disc = home / "missing.cue";
    // The disc is named but does not exist, so the failure comes from creating the host. Status 1
    // without the "no disc image" text separates the two.
    EXPECT_EQ(run({"--frames", "10", "--module", (home / "m.so").string(), "--disc", disc.string()}), 1);
    EXPECT_FALSE(printed("no disc image")) << out;
}

}  // namespace

#include "app/program.h"

namespace {

TEST(ProgramInProcess, ReturnsTheStatusInsteadOfEndingTheProcess) {
    // Called in-process, a bad argument returns 2, and a missing module returns 1, instead of
    // exiting the test process.
    EXPECT_EQ(zr4app::run_program({"zr4recomp", "--press", "start@1"}), 2);
    EXPECT_EQ(zr4app::run_program({"zr4recomp", "--no-config", "--frames", "1", "--module", "/nonexistent/m.so"}), 1);
}

}  // namespace
