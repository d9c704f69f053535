// End to end: guest programs we wrote, on discs we made, recompiled, built
// into game modules with Zig and run by the host (through the headless test
// driver, so that a fault can never take the test process down). Programs that
// are pure computation are compared line for line with the same C source
// compiled for the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "runtime/video_timing.h"
#include "tests/support/disc_maker.h"
#include "tests/support/guest_module.h"
#include "tests/unit/e2e/hostrun.h"

namespace {

using zr4test::GuestRunResult;
using zr4test::kGuest;
using zr4test::kHostrun;
using zr4test::run_guest;
using zr4test::split_lines;

std::vector<std::string> native_lines(const std::string& name) {
    std::string out;
    EXPECT_EQ(zr4test::run_program({kGuest + "/" + name + "/native_" + name}, &out), 0);
    return split_lines(out);
}

}  // namespace

TEST(GuestRun, ComputationMatchesTheNativeBuild) {
    for (const std::string name : {"compute", "overlay", "cpubench"}) {
        GuestRunResult r = run_guest(name);
        EXPECT_EQ(r.status, 2) << name;
        std::vector<std::string> native = native_lines(name);
        ASSERT_FALSE(native.empty()) << name;
        EXPECT_EQ(r.game, native) << name;
    }
}

TEST(GuestRun, HandWrittenAssemblerGivesTheR3000Results) {
    GuestRunResult r = run_guest("asmtest");
    EXPECT_EQ(r.status, 2);
    std::ifstream expected(std::string(ZR4_TEST_SOURCE_DIR) + "/tests/guest/asmtest/expected.txt");
    std::stringstream text;
    text << expected.rdbuf();
    EXPECT_EQ(r.game, split_lines(text.str()));
}

TEST(GuestRun, HelloPrintsAndItsReturnEndsTheRun) {
    GuestRunResult r = run_guest("hello");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.game, std::vector<std::string>{"hello from the guest"});
    EXPECT_EQ(r.value("status"), "2");
}

TEST(GuestRun, TickStopsAfterThirtyFrames) {
    // The stop is an exception thrown from the frame callback, which unwinds
    // through the Zig-built module's frames.
    GuestRunResult r = run_guest("tick", {"--frames", "30"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.value("frames"), "30");
    ASSERT_GE(r.game.size(), 28u);
    for (size_t i = 0; i < r.game.size(); ++i) EXPECT_EQ(r.game[i], "tick " + std::to_string(i + 1));
}

TEST(GuestRun, FaultsEndTheRunWithAMessage) {
    GuestRunResult fault = run_guest("fault");
    EXPECT_EQ(fault.status, 1);
    EXPECT_EQ(fault.game, std::vector<std::string>{"before fault"});
    EXPECT_EQ(fault.value("message").rfind("unsupported syscall(5) at ", 0), 0u) << fault.value("message");

    GuestRunResult brk = run_guest("brk");
    EXPECT_EQ(brk.status, 1);
    EXPECT_EQ(brk.game, std::vector<std::string>{"before break"});
    EXPECT_EQ(brk.value("message").rfind("BREAK", 0), 0u) << brk.value("message");
}

TEST(GuestRun, HardwareCheckGivesTheFormulaResults) {
    GuestRunResult r = run_guest("hwcheck");
    EXPECT_EQ(r.status, 2);
    const std::vector<std::string> expected = {
        // Ordering-table clear of 4 words at 0x100100, read from 0x1000FC up.
        "ot=001000F8", "ot=001000FC", "ot=AAAAAAAA", "ot=AAAAAAAA", "ot=AAAAAAAA", "ot=AAAAAAAA",
        "madr=001000F0",
        // RTPS of (100, -50, 0) moved to z = 1000, H = 200, offset (160, 120):
        // x = 160 + 100 * (200/1000 in 16.16, truncated) = 179.99 -> 179, y = 110.
        "rtps_sxy2=006E00B3", "rtps_sz3=000003E8", "rtps_flag=00000000",
        // NCLIP of (10,10), (50,10), (10,60): (50-10)*(60-10) = 2000.
        "nclip_mac0=000007D0",
        "sqr_mac1=00000009", "sqr_mac2=00000010", "sqr_mac3=00000019",
        // Leading zeros of 0x00F00000.
        "lzcr=00000008"};
    EXPECT_EQ(r.game, expected);
}

TEST(GuestRun, VsyncSeesSixtyVblanks) {
    GuestRunResult r = run_guest("vsync", {"--frames", "1000"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.game, std::vector<std::string>{"vblanks=60"});
    EXPECT_EQ(r.value("frames"), "60");
    // NTSC: 263 lines of 3413 video clocks, vblank from line 240, and
    // 715909 video clocks for every 451584 CPU cycles. The program returns a
    // few instructions after its 60th wait ends at the 60th vblank.
    const uint64_t vblank60 = (240ull * 3413 + 59ull * 263 * 3413) * 451584 / 715909;
    const uint64_t cycles = std::stoull(r.value("cycles"));
    EXPECT_GE(cycles, vblank60);
    EXPECT_LT(cycles, vblank60 + 1000);
}

TEST(GuestRun, MemoryCardFileIsCreatedThenReadBack) {
    zr4test::TempDir dir;
    const std::string card = (dir / "slot1.mcd").string();
    GuestRunResult first = run_guest("card", {"--memcard", card});
    EXPECT_EQ(first.status, 2);
    EXPECT_EQ(first.game, (std::vector<std::string>{"create 1", "written 128"}));
    const std::vector<uint8_t> image = zr4test::read_bytes(card);
    ASSERT_EQ(image.size(), 131072u);
    EXPECT_EQ(image[0], 'M');
    EXPECT_EQ(image[1], 'C');
    // Directory frame 1 describes the file: in use, first block, name.
    const uint8_t* frame = &image[128];
    EXPECT_EQ(frame[0], 0x51);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame + 10)), "ZR4TEST00");

    GuestRunResult second = run_guest("card", {"--memcard", card});
    EXPECT_EQ(second.status, 2);
    uint32_t sum = 0;
    for (int i = 0; i < 128; ++i) sum = sum * 31u + static_cast<uint8_t>(i * 3 + 1);
    char line[32];
    std::snprintf(line, sizeof line, "sum=%08X", sum);
    EXPECT_EQ(second.game, (std::vector<std::string>{"read 128", line}));
}

TEST(GuestRun, OddSizedCardFileIsLeftAlone) {
    zr4test::TempDir dir;
    const std::string card = (dir / "slot1.mcd").string();
    std::vector<uint8_t> odd(131073, 0x5A);
    ASSERT_TRUE(zr4test::write_file(card, odd));
    GuestRunResult r = run_guest("card", {"--memcard", card});
    EXPECT_EQ(zr4test::read_bytes(card), odd);
    EXPECT_TRUE(r.has("memory card " + card + " is not a valid 128 KiB image; slot 1 left empty"));
    // With the slot empty the program's card calls fail, and nothing is written.
    EXPECT_EQ(r.game, (std::vector<std::string>{"create 0", "written -1"}));
}

TEST(GuestRun, LoaderWritesTheCdromInterruptEnableAtCycleZero) {
    GuestRunResult r = run_guest("hello", {"--trace-io", "1F801800:1F801804"});
    EXPECT_EQ(r.status, 2);
    std::vector<std::string> io;
    for (const auto& l : r.lines)
        if (l.rfind("io ", 0) == 0) io.push_back(l);
    const std::vector<std::string> expected = {"io W8 1F801800 <- 00000001 @0", "io W8 1F801802 <- 0000001F @0",
                                               "io W8 1F801800 <- 00000000 @0"};
    ASSERT_GE(io.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(io.begin(), io.begin() + 3), expected);
}

// A generated line may be far longer than any fixed buffer: an overlay named
// with 150 characters puts its name six times into its row of the segment
// table. The module still compiles, and the overlay program runs as before.
TEST(GuestRun, OverlayWithAVeryLongNameBuildsAndRuns) {
    namespace fs = std::filesystem;
    zr4test::TempDir dir;
    const fs::path files = dir / "files";
    fs::copy(kGuest + "/overlay/disc", files, fs::copy_options::recursive);
    const std::string name = "OVERLAY_A_" + std::string(140, 'N');
    fs::rename(files / "OVL" / "OVLA.BIN", files / "OVL" / (name + ".BIN"));
    std::ifstream in(kGuest + "/overlay/overlay.toml");
    std::stringstream text;
    text << in.rdbuf();
    std::string config = text.str();
    const size_t at = config.find("OVL/OVLA.BIN");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, 12, "OVL/" + name + ".BIN");
    ASSERT_TRUE(zr4test::write_text(dir / "overlay.toml", config));

    const zr4test::GuestModule m =
        zr4test::build_folder_module(files, dir / "overlay.toml", dir / "build", ZR4_TEST_TOOLCHAIN_DIR);
    ASSERT_TRUE(m.ok) << m.error;
    size_t longest = 0;
    for (const std::string& line : split_lines([&] {
             std::ifstream tables(dir / "build" / "src" / "zr4_tables.c");
             std::stringstream all;
             all << tables.rdbuf();
             return all.str();
         }()))
        longest = std::max(longest, line.size());
    EXPECT_GT(longest, 900u);

    std::string out;
    const int status =
        zr4test::run_program({kHostrun, kGuest + "/overlay/overlay.cue", m.path.string()}, &out);
    EXPECT_EQ(status, 2) << out;
    std::vector<std::string> game;
    for (const auto& l : split_lines(out))
        if (l.rfind("[game] ", 0) == 0) game.push_back(l.substr(7));
    EXPECT_EQ(game, native_lines("overlay"));
}
