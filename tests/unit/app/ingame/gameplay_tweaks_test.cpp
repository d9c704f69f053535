// The gameplay options on a machine whose segment table places small stand-in
// functions at the game's addresses. Each stand-in does what the game's
// function does to the fields the handler looks at, and records what it saw.
#include "app/ingame/gameplay_tweaks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "app/ingame/gameplay_layout.h"
#include "app/settings/settings_store.h"
#include "runtime/machine.h"
#include "tests/unit/runtime/machine_fixture.h"

namespace {

using namespace zr4app;
using namespace zr4app::ingame;

constexpr int kSp = 29, kRa = 31, kA0 = 4, kV0 = 2;
constexpr uint32_t kCallerSp = 0x801FFE00, kCallerRa = 0x80012344;
constexpr uint32_t kBox = 0x80120000;       // a message box
constexpr uint32_t kDamageArgs = 0x80121000;  // the damage function's argument

// What the stand-ins do and saw.
struct Game {
    int calls = 0;
    std::vector<uint32_t> sp_seen, ra_seen, a0_seen;
    // Host frames live at entry: a handler with work left after a call holds
    // one, so no save state is taken without it; a tail call holds none.
    std::vector<uint32_t> frames_seen;
    uint32_t print_frames = 0;
    std::vector<uint16_t> value_seen;  // hit points or print position at entry
    std::vector<uint16_t> countdown_seen;
    uint32_t encounter_word = 0;       // written by the encounter check
    int16_t damage = 0;                // taken by the damage function
    uint32_t award = 0;                // experience written by the battle result
    uint16_t print_to = 0;             // print position after the print step
    int print_calls = 0;
};
Game g;
zr4::Machine* g_machine = nullptr;

uint32_t rd(uint32_t a, int size) { return g_machine->bus.read(a, size); }
void wr(uint32_t a, uint32_t v, int size) { g_machine->bus.write(a, v, size); }

void seen(RecompContext* ctx) {
    ++g.calls;
    g.sp_seen.push_back(ctx->r[kSp]);
    g.ra_seen.push_back(ctx->r[kRa]);
    g.a0_seen.push_back(ctx->r[kA0]);
    g.frames_seen.push_back(g_machine->host_frames);
}
// Like game code, the stand-ins leave other values in the registers.
void clobber(RecompContext* ctx) {
    ctx->r[kSp] -= 0x40;
    ctx->r[kRa] = 0x8001DEAD;
    ctx->r[kA0] = 0x1234;
}

void game_encounter(RecompContext* ctx) {
    seen(ctx);
    wr(kEncounterStarted, g.encounter_word, 4);
    clobber(ctx);
}
void game_damage(RecompContext* ctx) {
    seen(ctx);
    const bool party = rd(ctx->r[kA0] + 0x50, 1) != 0;
    const uint32_t record = party ? kPartyRecords + 32 * rd(kPartyTargetIndex, 4)
                                  : kEnemyRecords + 32 * rd(kEnemyTargetIndex, 4);
    const uint16_t hp = static_cast<uint16_t>(rd(record, 2));
    g.value_seen.push_back(hp);
    wr(record, static_cast<uint16_t>(hp - g.damage), 2);
    clobber(ctx);
}
void game_experience(RecompContext* ctx) {
    seen(ctx);
    wr(ctx->r[kA0] + 0x60, g.award, 4);
    clobber(ctx);
    ctx->r[kV0] = g.award;
}
void game_print(RecompContext* ctx) {
    ++g.print_calls;
    g.print_frames = g_machine->host_frames;
    wr(ctx->r[kA0] + 0xA4, g.print_to, 2);
    clobber(ctx);
}
void game_box_update(RecompContext* ctx) {
    seen(ctx);
    g.value_seen.push_back(static_cast<uint16_t>(rd(ctx->r[kA0] + 0xA4, 2)));
    g.countdown_seen.push_back(static_cast<uint16_t>(rd(ctx->r[kA0] + 0xA8, 2)));
    clobber(ctx);
}

class GameplayTweaksTest : public ::testing::Test {
protected:
    void SetUp() override {
        g = Game{};
        zr4test::SegmentSpec main;
        main.name = "MAIN";
        main.base = 0x80010000;
        main.size = 0x90000;
        main.funcs = {{kMessageBoxPrint, game_print},
                      {kMessageBoxUpdate, game_box_update},
                      {kBattleExperience, game_experience},
                      {kDamage, game_damage},
                      {kEncounterCheck, game_encounter}};
        table.add(main);
        machine = std::make_unique<zr4::Machine>(table.rows());
        g_machine = machine.get();
        store = std::make_unique<SettingsStore>(Settings{}, Settings{}, nullptr, std::filesystem::path());
        tweaks = std::make_unique<GameplayTweaks>(machine.get(), store.get());
        ctx().r[kSp] = kCallerSp;
        ctx().r[kRa] = kCallerRa;
    }
    void TearDown() override {
        tweaks.reset();
        g_machine = nullptr;
    }

    RecompContext& ctx() { return machine->ctx(); }
    GameplaySettings& options() { return store->effective.gameplay; }
    // Calls the function at an address the way game code reaches it.
    void call(uint32_t address, uint32_t a0) {
        ctx().r[kA0] = a0;
        machine->lookup(address)(&ctx());
    }
    void word(uint32_t a, uint32_t v) { wr(a, v, 4); }
    uint16_t half(uint32_t a) { return static_cast<uint16_t>(rd(a, 2)); }

    // A hit on party member 1 (party) or enemy 2 with the given hit points.
    uint32_t target(bool party, uint16_t hp) {
        wr(kDamageArgs + 0x50, party ? 1 : 0, 1);
        word(kPartyTargetIndex, 1);
        word(kEnemyTargetIndex, 2);
        const uint32_t record = party ? kPartyRecords + 32 : kEnemyRecords + 64;
        wr(record, hp, 2);
        return record;
    }
    // A battle result whose guards hold.
    void battle_result(uint32_t pending) {
        word(kGameMode, kGameModeBattleResult);
        word(kExperienceGuardAddress, kExperienceGuardWord);
        word(kBox + 0x64, pending);
    }
    // A message box that is printing, with a delay of 4 frames.
    void printing_box(uint16_t position) {
        word(kBox + 0x0C, 1);
        wr(kBox + 0xC1, 1, 1);
        wr(kBox + 0xAA, 4, 2);
        wr(kBox + 0xC3, 0, 1);
        wr(kBox + 0xA4, position, 2);
        wr(kBox + 0xA8, 3, 2);
    }

    zr4test::FatalHookScope hook;
    zr4test::SegmentTable table;
    std::unique_ptr<zr4::Machine> machine;
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<GameplayTweaks> tweaks;
};

TEST_F(GameplayTweaksTest, InstallsFourOverridesAndRemovesThem) {
    for (uint32_t a : {kEncounterCheck, kDamage, kBattleExperience, kMessageBoxUpdate})
        EXPECT_NE(machine->lookup(a), machine->resolve(a)) << std::hex << a;
    EXPECT_EQ(machine->lookup(kMessageBoxPrint), &game_print);
    tweaks.reset();
    EXPECT_TRUE(machine->overrides.empty());
}

TEST_F(GameplayTweaksTest, EncounterCheckByMode) {
    struct Case {
        int32_t mode;
        uint64_t frame;
        uint32_t word_after_call;
        std::vector<uint32_t> frames;  // host frames seen by each call
    };
    const Case cases[] = {
        {0, 1, 0, {0}},     // normal
        {2, 0, 0, {}},      // off: never runs
        {1, 3, 0, {}},      // half: odd frames skip
        {1, 4, 0, {0}},     //       even frames run
        {3, 0, 1, {1}},     // double: a battle started by the first call ends it
        {3, 0, 0, {1, 0}},  //         otherwise a second call, a tail call
        {9, 1, 0, {0}},     // out of range: normal
    };
    for (const Case& c : cases) {
        g = Game{};
        g.encounter_word = c.word_after_call;
        options().encounters = c.mode;
        machine->video.frame_count = c.frame;
        ctx().r[kSp] = kCallerSp;
        ctx().r[kRa] = kCallerRa;
        call(kEncounterCheck, 0);
        EXPECT_EQ(g.frames_seen, c.frames) << "mode " << c.mode << " frame " << c.frame;
        // Each call starts from the caller's stack and return address.
        for (int i = 0; i < g.calls; ++i) {
            EXPECT_EQ(g.sp_seen[i], kCallerSp);
            EXPECT_EQ(g.ra_seen[i], kCallerRa);
        }
        EXPECT_EQ(machine->host_frames, 0u);
    }
}

TEST_F(GameplayTweaksTest, GodModeGuardsThePartyAndDefeatsEnemies) {
    struct Case {
        bool party;
        uint16_t hp;
        int16_t damage;
        uint16_t during;
        uint16_t after;
    };
    const Case cases[] = {
        {true, 1, 50, 0x4001, 1},            // whatever the damage, back to 1
        {true, 300, 2000, 0x412C, 300},
        {false, 500, 1, 1, 0},               // one hit defeats
        {false, 500, 5, 1, 0xFFFC},          // below zero stays defeated
        {false, 500, 0, 1, 500},             // a miss puts the hit points back
        {true, 0, 1, 0, 0xFFFF},             // 0 and 0x4000 up: the game's own hit
        {false, 0x4000, 1, 0x4000, 0x3FFF},
        {true, 0x8123, 3, 0x8123, 0x8120},
    };
    options().god_mode = true;
    for (const Case& c : cases) {
        g = Game{};
        g.damage = c.damage;
        const uint32_t record = target(c.party, c.hp);
        call(kDamage, kDamageArgs);
        ASSERT_EQ(g.calls, 1);
        EXPECT_EQ(g.value_seen[0], c.during) << c.party << " " << c.hp;
        EXPECT_EQ(half(record), c.after) << c.party << " " << c.hp;
        EXPECT_EQ(g.a0_seen[0], kDamageArgs);
        EXPECT_EQ(g.frames_seen[0], c.during == c.hp ? 0u : 1u);
    }
    options().god_mode = false;
    g = Game{};
    g.damage = 7;
    const uint32_t record = target(true, 5);
    call(kDamage, kDamageArgs);
    EXPECT_EQ(g.value_seen.at(0), 5);
    EXPECT_EQ(half(record), 0xFFFE);
}

TEST_F(GameplayTweaksTest, ExperienceMultiplierWithCapAndGuards) {
    struct Case {
        int32_t index;
        uint32_t award;
        uint32_t pending;
        uint32_t mode;
        uint32_t guard;
        uint32_t expected;
    };
    const Case cases[] = {
        {1, 1000, 0, 20, kExperienceGuardWord, 2000},
        {3, 1000, 0, 20, kExperienceGuardWord, 5000},
        {4, 150000, 0, 20, kExperienceGuardWord, 999999},  // capped
        {0, 1200000, 0, 20, kExperienceGuardWord, 999999}, // the cap holds at 1x too
        {9, 7, 0, 20, kExperienceGuardWord, 70},           // index clamped to 10x
        {-3, 7, 0, 20, kExperienceGuardWord, 7},
        {4, 0xFFFFFFFF, 0, 20, kExperienceGuardWord, 999999},  // no 32-bit overflow
        {4, 1000, 1, 20, kExperienceGuardWord, 1000},  // not the final tally
        {4, 1000, 0, 19, kExperienceGuardWord, 1000},  // another game mode
        {4, 1000, 0, 20, 0x8E032740, 1000},            // another executable
    };
    for (const Case& c : cases) {
        g = Game{};
        g.award = c.award;
        options().xp_multiplier = c.index;
        battle_result(c.pending);
        word(kGameMode, c.mode);
        word(kExperienceGuardAddress, c.guard);
        call(kBattleExperience, kBox);
        EXPECT_EQ(g.calls, 1);
        EXPECT_EQ(rd(kBox + 0x60, 4), c.expected) << c.index << " " << c.award;
        EXPECT_EQ(ctx().r[kV0], c.expected) << c.index << " " << c.award;
        EXPECT_EQ(g.frames_seen[0], c.mode == 20 && c.guard == kExperienceGuardWord ? 1u : 0u);
    }
}

TEST_F(GameplayTweaksTest, TextSpeedMovesThePrintPosition) {
    struct Case {
        int32_t speed;
        uint16_t before;
        uint16_t print_to;
        uint16_t position;
        uint16_t countdown;
    };
    const Case cases[] = {
        {2, 3, 40, 40, 0},  // instant: all that the print step reached
        {1, 3, 40, 5, 4},   // fast: two characters on, countdown from the delay
        {1, 3, 4, 3, 4},    // fast: one behind what the step reached, never back
        {1, 3, 0, 3, 4},
        {2, 9, 2, 9, 0},    // never moves back
    };
    for (const Case& c : cases) {
        g = Game{};
        g.print_to = c.print_to;
        options().text_speed = c.speed;
        printing_box(c.before);
        ctx().r[kSp] = kCallerSp;
        ctx().r[kRa] = kCallerRa;
        call(kMessageBoxUpdate, kBox);
        EXPECT_EQ(g.print_calls, 1);
        ASSERT_EQ(g.calls, 1);
        EXPECT_EQ(g.value_seen[0], c.position) << c.speed << " " << c.print_to;
        EXPECT_EQ(g.countdown_seen[0], c.countdown) << c.speed << " " << c.print_to;
        EXPECT_EQ(g.a0_seen[0], kBox);
        EXPECT_EQ(g.sp_seen[0], kCallerSp);
        EXPECT_EQ(g.ra_seen[0], kCallerRa);
        EXPECT_EQ(g.print_frames, 1u);
        EXPECT_EQ(g.frames_seen[0], 0u);
    }
}

TEST_F(GameplayTweaksTest, TextSpeedLeavesOtherBoxesToTheGame) {
    const std::function<void()> unmet[] = {
        [&] { options().text_speed = 0; },
        [&] { word(kBox + 0x0C, 2); },
        [&] { wr(kBox + 0xC1, 0, 1); },
        [&] { wr(kBox + 0xAA, 0, 2); },
        [&] { wr(kBox + 0xAA, 0x8000, 2); },  // negative delay
        [&] { wr(kBox + 0xC3, 1, 1); },
    };
    for (const auto& change : unmet) {
        g = Game{};
        g.print_to = 40;
        options().text_speed = 2;
        printing_box(3);
        change();
        call(kMessageBoxUpdate, kBox);
        EXPECT_EQ(g.print_calls, 0);
        ASSERT_EQ(g.calls, 1);
        EXPECT_EQ(g.value_seen[0], 3);
        EXPECT_EQ(g.countdown_seen[0], 3);
    }
}

// With every option at its default, calling through the overrides leaves
// memory and registers exactly as the game's own functions do.
TEST_F(GameplayTweaksTest, DefaultsBehaveLikeTheGame) {
    g.encounter_word = 0;
    g.damage = 9;
    g.award = 1234;
    g.print_to = 40;
    target(true, 100);
    battle_result(0);
    printing_box(3);
    machine->video.frame_count = 1;
    for (uint32_t address : {kEncounterCheck, kDamage, kBattleExperience, kMessageBoxUpdate}) {
        const std::vector<uint8_t> ram = machine->bus.ram;
        const RecompContext start = ctx();
        const uint32_t a0 = address == kDamage ? kDamageArgs : kBox;
        ctx().r[kA0] = a0;
        machine->resolve(address)(&ctx());
        const std::vector<uint8_t> game_ram = machine->bus.ram;
        const RecompContext game_ctx = ctx();
        machine->bus.ram = ram;
        ctx() = start;
        call(address, a0);
        EXPECT_TRUE(machine->bus.ram == game_ram) << std::hex << address;
        EXPECT_EQ(std::memcmp(ctx().r, game_ctx.r, sizeof game_ctx.r), 0) << std::hex << address;
    }
}

}  // namespace
