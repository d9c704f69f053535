// The field menu imitation that the in-game settings page runs against: its
// functions and guard word must sit where the game has them, and it must run
// as recompiled code.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/disc_maker.h"
#include "tests/unit/e2e/hostrun.h"

namespace {

using zr4test::kGuest;

constexpr uint32_t kLoadAddress = 0x80010000;
constexpr size_t kExeHeader = 0x800;

uint32_t exe_word(const std::vector<uint8_t>& exe, uint32_t address) {
    const size_t at = kExeHeader + (address - kLoadAddress);
    uint32_t word = 0;
    if (at + 4 <= exe.size()) std::memcpy(&word, exe.data() + at, 4);
    return word;
}

TEST(MenuGuest, FunctionsAndGuardWordSitAtTheGamesAddresses) {
    const std::vector<uint8_t> exe = zr4test::read_bytes(kGuest + "/menu/disc/SLUS_099.17");
    ASSERT_GT(exe.size(), kExeHeader);
    EXPECT_EQ(exe_word(exe, 0x80084B88), 0x10650017u);  // beq v1,a1 in the field menu update
    // Each function the page calls starts with its own first instruction,
    // not the zero fill between them.
    for (uint32_t address : {0x80012070u, 0x80017DDCu, 0x80017ECCu, 0x8001AAB4u, 0x8001AFE0u, 0x80084B68u})
        EXPECT_NE(exe_word(exe, address), 0u) << std::hex << address;
}

TEST(MenuGuest, RunsAsRecompiledCode) {
    zr4test::GuestRunResult r = zr4test::run_guest("menu", {"--frames", "20", "--press", "SELECT@5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.game, std::vector<std::string>{"menu ready"});
}

// The settings page run end to end in the imitation: Select opens it, the
// cursor moves to a graphics row and to the music volume and changes both,
// Triangle closes it. The header and rows appear as window texts, and the
// settings file in the user-data folder holds both changes afterwards.
TEST(MenuGuest, SettingsPageChangesAreSavedToTheSettingsFile) {
    zr4test::TempDir dir;
    std::vector<std::string> args = {"--ingame", "--user-data", dir.path().string(), "--frames", "60"};
    // Each button held for one frame, so the game sees one press of it.
    for (const char* press : {"SELECT@10", "DOWN@13", "DOWN@16", "DOWN@19", "RIGHT@22", "R1@25", "DOWN@28",
                              "DOWN@31", "LEFT@34", "TRIANGLE@37"}) {
        args.push_back("--press");
        args.push_back(std::string(press) + "+1");
    }
    const zr4test::GuestRunResult r = zr4test::run_guest("menu", args);
    EXPECT_EQ(r.status, 0);
    std::string printed;
    for (const std::string& line : r.game) printed += line + "\n";
    for (const char* text : {"text SELECT: SETTINGS", "text Graphics  1 of 26", "text Preset: Original",
                             "text True Color: Off", "text True Color: On", "text Audio  3 of 4", "text Music: 100",
                             "text Music: 90"})
        EXPECT_NE(printed.find(text), std::string::npos) << text << " missing from\n" << printed;

    const std::vector<uint8_t> bytes = zr4test::read_bytes(dir.path() / "ZR4Recomp" / "settings.toml");
    const std::string file(bytes.begin(), bytes.end());
    EXPECT_NE(file.find("true_color = true"), std::string::npos) << file;
    EXPECT_NE(file.find("music_volume = 90"), std::string::npos) << file;
}

}  // namespace
