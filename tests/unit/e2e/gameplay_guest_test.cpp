// End to end: the gameplay options acting on a guest program whose stand-ins
// for the game's functions sit at the game's addresses, through the test
// driver's in-game layer and its settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/disc_maker.h"
#include "tests/unit/e2e/hostrun.h"

namespace {

using zr4test::GuestRunResult;
using zr4test::run_guest;

// The guest lines that start with a prefix.
std::vector<std::string> lines_of(const GuestRunResult& r, const std::string& prefix) {
    std::vector<std::string> out;
    // rfind with a start position of 0 matches only at the front of the line, so the kept lines
    // stay in the order the guest printed them, and an empty prefix keeps every line.
    for (const std::string& l : r.game)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// Each setting becomes its own "--setting" pair after "--ingame", so an empty list runs the layer
// with nothing changed; every run is also expected to end with status 2, as the plain runs here
// do.
GuestRunResult run_ingame(std::vector<std::string> settings) {
    std::vector<std::string> args = {"--ingame"};
    for (const std::string& s : settings) {
        args.push_back("--setting");
        args.push_back(s);
    }
    GuestRunResult r = run_guest("gameplay", args);
    EXPECT_EQ(r.status, 2);
    return r;
}

// The four damage lines of an unchanged run; the god mode test reuses the last one because a party
// member at 16384 plays the same with the option on.
const std::vector<std::string> kPlainHits = {
    "party at 1 hit by 50: during=1 after=0",
    "enemy at 500 hit by 1: during=500 after=499",
    "enemy at 500 missed: during=500 after=500",
    "party at 16384 hit by 50: during=16384 after=16334",
};

// The loudest sample of the "spu" program's tone in the driver's WAV output.
int peak_of_spu_tone(std::vector<std::string> extra) {
    // Each call gets its own directory, so runs never share a WAV file.
    zr4test::TempDir dir;
    const std::string wav = (dir / "tone.wav").string();
    // These options go after whatever the caller passed, so every run plays the same 200 frames
    // into its own file.
    extra.insert(extra.end(), {"--frames", "200", "--wav", wav});
    GuestRunResult r = run_guest("spu", extra);
    EXPECT_EQ(r.status, 2);
    const std::vector<uint8_t> bytes = zr4test::read_bytes(wav);
    int peak = 0;
    // Samples start after the 44-byte WAV header, and each pair of bytes is read as one 16-bit
    // sample in host byte order; a trailing odd byte is never read, and with no samples the peak
    // stays 0.
    for (size_t i = 44; i + 2 <= bytes.size(); i += 2) {
        int16_t sample = 0;
        std::memcpy(&sample, bytes.data() + i, 2);
        // Widening to int before abs keeps -32768 from overflowing; it counts as 32768.
        peak = std::max(peak, std::abs(int{sample}));
    }
    return peak;
}

}  // namespace

// The run without the layer fixes the expected lines, and the layered run with no settings must
// print exactly the same lines, in the same order.
TEST(GameplayGuest, DefaultsPlayExactlyAsWithoutTheLayer) {
    GuestRunResult plain = run_guest("gameplay");
    EXPECT_EQ(plain.status, 2);
    std::vector<std::string> expected = {"encounters: checks=20 battles=6"};
    expected.insert(expected.end(), kPlainHits.begin(), kPlainHits.end());
    expected.insert(expected.end(), {"battle won: xp=1500 returned=1500", "big battle won: xp=150000 returned=150000",
                                     "tally pending: xp=1500 returned=1500", "other mode: xp=1500 returned=1500",
                                     "text frame 1: position=3 countdown=3", "text frame 2: position=3 countdown=2",
                                     "text skipped: position=40", "calls=32"});
    EXPECT_EQ(plain.game, expected);
    GuestRunResult layered = run_ingame({});
    EXPECT_EQ(layered.game, plain.game);
}

// Against the default 20 checks and 6 battles, half gives exactly half of each, but double gives
// 30 checks and 10 battles rather than 40 and 12.
TEST(GameplayGuest, EncounterRates) {
    const std::pair<std::string, std::string> cases[] = {
        {"off", "encounters: checks=0 battles=0"},
        {"half", "encounters: checks=10 battles=3"},
        // A battle from the first check of a frame ends that frame's checks.
        {"double", "encounters: checks=30 battles=10"},
    };
    for (const auto& [mode, line] : cases) {
        // Each mode is a separate run, and only the encounter line is compared, so the other
        // options' lines don't matter here.
        GuestRunResult r = run_ingame({"gameplay.encounters=" + mode});
        EXPECT_EQ(lines_of(r, "encounters"), std::vector<std::string>{line}) << mode;
    }
}

TEST(GameplayGuest, GodModeAndExperienceMultiplier) {
    // Both options in one run: the party member at 1 reads 16385 during the hit and keeps 1 after;
    // enemies read 1 during the hit; 1500 xp times 10 gives 15000.
    GuestRunResult r = run_ingame({"gameplay.god_mode=true", "gameplay.xp_multiplier=10x"});
    EXPECT_EQ(lines_of(r, "party"), (std::vector<std::string>{"party at 1 hit by 50: during=16385 after=1",
                                                              kPlainHits[3]}));
    EXPECT_EQ(lines_of(r, "enemy"), (std::vector<std::string>{"enemy at 500 hit by 1: during=1 after=0",
                                                              "enemy at 500 missed: during=1 after=500"}));
    EXPECT_EQ(lines_of(r, "battle"), (std::vector<std::string>{"battle won: xp=15000 returned=15000"}));
    // 150000 times 10 would be 1500000, but the line expects 999999, so the multiplied value is
    // capped.
    EXPECT_EQ(lines_of(r, "big"), (std::vector<std::string>{"big battle won: xp=999999 returned=999999"}));
    // Not the final tally, or not the battle result: the game's own values.
    EXPECT_EQ(lines_of(r, "tally"), (std::vector<std::string>{"tally pending: xp=1500 returned=1500"}));
    EXPECT_EQ(lines_of(r, "other"), (std::vector<std::string>{"other mode: xp=1500 returned=1500"}));
}

TEST(GameplayGuest, TextSpeed) {
    // Fast moves the position from 3 to 5 to 7 while the countdown stays at 3; instant puts it at
    // 40 at once with a countdown of 4; the skip line is the same in every mode.
    GuestRunResult fast = run_ingame({"gameplay.text_speed=fast"});
    EXPECT_EQ(lines_of(fast, "text"), (std::vector<std::string>{"text frame 1: position=5 countdown=3",
                                                                 "text frame 2: position=7 countdown=3",
                                                                 "text skipped: position=40"}));
    GuestRunResult instant = run_ingame({"gameplay.text_speed=instant"});
    EXPECT_EQ(lines_of(instant, "text"), (std::vector<std::string>{"text frame 1: position=40 countdown=4",
                                                                    "text frame 2: position=40 countdown=4",
                                                                    "text skipped: position=40"}));
}

TEST(GameplayGuest, BadSettingsAreRefused) {
    const std::pair<std::string, std::string> cases[] = {
        {"gameplay.encounters=sometimes", "gameplay.encounters"},
        {"gameplay.nothing=1", "unknown setting gameplay.nothing"},
        {"gameplay.god_mode", "--setting needs KEY=VALUE"},
    };
    // Each bad value must end the driver with status 3 and a message that starts with
    // "zr4-hostrun: " followed by the given text; for the unknown mode only the key's name is
    // checked.
    for (const auto& [bad, message] : cases) {
        std::string out;
        const int status =
            zr4test::run_program({zr4test::kHostrun, "unused.cue", "unused.so", "--ingame", "--setting", bad}, &out);
        EXPECT_EQ(status, 3) << bad;
        EXPECT_NE(out.find("zr4-hostrun: " + message), std::string::npos) << out;
    }
}

// The "spu" program's voice has owner code 0 in the game's voice table (its
// memory there is zero), so it is a sound effect: only the effects volume
// reaches it.
TEST(GameplayGuest, VoiceGroupsGiveTheEffectsVolumeToAnEffectVoice) {
    // A peak above 1000 shows the tone is audible, so the later checks against 0 and half can only
    // pass because of the volume settings.
    const int plain = peak_of_spu_tone({});
    ASSERT_GT(plain, 1000);
    EXPECT_EQ(peak_of_spu_tone({"--ingame", "--setting", "audio.music_volume=0"}), plain);
    EXPECT_EQ(peak_of_spu_tone({"--ingame", "--setting", "audio.sfx_volume=0"}), 0);
    const int half = peak_of_spu_tone({"--ingame", "--setting", "audio.sfx_volume=50"});
    // Half the effects volume must halve the peak to within 2 either way, which allows for
    // rounding of the scaled samples.
    EXPECT_NEAR(half, plain / 2, 2);
}
