/*
 * Overrides four of the game's functions to carry out the gameplay options: encounter rate,
 * invulnerability, experience multiplier and text speed. Each handler reads the current settings
 * on every call. When its option is off or its checks fail, it runs the game's own function
 * unchanged; otherwise it adjusts guest memory or registers around one or two calls of that
 * function. The handlers are static and reach the machine through the one registered instance, so
 * that instance must stay alive while its overrides are installed.
 */
#include "app/ingame/gameplay_tweaks.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "app/ingame/gameplay_layout.h"
#include "app/settings/settings_store.h"
#include "runtime/host_callbacks.h"
#include "runtime/machine.h"

namespace zr4app::ingame {

namespace {

GameplayTweaks* g_instance = nullptr;

// Register numbers of the guest's stack pointer, return address, first argument and return value.
constexpr int kSp = 29;
constexpr int kRa = 31;
constexpr int kA0 = 4;
constexpr int kV0 = 2;

// gameplay.encounters and gameplay.text_speed choice indexes.
constexpr int32_t kEncountersHalf = 1;
constexpr int32_t kEncountersOff = 2;
constexpr int32_t kEncountersDouble = 3;
constexpr int32_t kTextFast = 1;
constexpr int32_t kTextInstant = 2;

struct Handler {
    uint32_t address;
    RecompFunc function;
};
constexpr std::array<Handler, 4> kHandlers{{
    {kEncounterCheck, &GameplayTweaks::encounter_check},
    {kDamage, &GameplayTweaks::damage},
    {kBattleExperience, &GameplayTweaks::battle_experience},
    {kMessageBoxUpdate, &GameplayTweaks::message_box_update},
}};

// Guest memory through the ordinary path of the game's own loads and stores.
uint32_t read(zr4::Machine& m, uint32_t address, int size) { return m.bus.read(address, size); }
void write(zr4::Machine& m, uint32_t address, uint32_t value, int size) { m.bus.write(address, value, size); }

// A word of main memory at the physical address of a fixed location.
uint32_t ram_word(const zr4::Machine& m, uint32_t address) {
    uint32_t value = 0;
    std::memcpy(&value, m.bus.ram.data() + (address & (zr4::Bus::kRamSize - 1) & ~3u), 4);
    return value;
}

// Runs the game's own function at an overridden address (resolve skips the
// override, which would otherwise run this handler again).
void call_game(RecompContext* ctx, zr4::Machine& m, uint32_t address) { m.resolve(address)(ctx); }

// Read on each call, so a changed setting takes effect on the next call of a handler.
const GameplaySettings& gameplay() { return g_instance->store->effective.gameplay; }

}  // namespace

uint32_t experience_multiplier(int32_t index) {
    static constexpr std::array<uint32_t, 5> kMultipliers{1, 2, 3, 5, 10};
    // Index 3 gives 5; indexes outside 0..4 clamp, so 9 gives 10.
    return kMultipliers[static_cast<size_t>(std::clamp(index, 0, 4))];
}

GameplayTweaks::GameplayTweaks(zr4::Machine* machine_, SettingsStore* store_) : machine(machine_), store(store_) {
    g_instance = this;
    for (const Handler& h : kHandlers) machine->set_override(h.address, h.function);
}

GameplayTweaks::~GameplayTweaks() {
    for (const Handler& h : kHandlers) machine->set_override(h.address, nullptr);
    g_instance = nullptr;
}

void GameplayTweaks::encounter_check(RecompContext* ctx) {
    zr4::Machine& m = *g_instance->machine;
    const int32_t mode = gameplay().encounters;
    if (mode == kEncountersOff) return;
    if (mode == kEncountersHalf && (m.video.frame_count & 1) != 0) return;
    // Half mode lets only even frames reach the check; any mode other than off, half and double
    // runs it once.
    if (mode != kEncountersDouble) return call_game(ctx, m, kEncounterCheck);
    // In double mode the first call may leave sp and ra changed, so both are saved and restored
    // before a second run, which happens only when the first started no battle.
    const uint32_t sp = ctx->r[kSp];
    const uint32_t ra = ctx->r[kRa];
    {
        zr4::HostFrameScope frame(m);
        call_game(ctx, m, kEncounterCheck);
    }
    if (ram_word(m, kEncounterStarted) != 0) return;
    ctx->r[kSp] = sp;
    ctx->r[kRa] = ra;
    call_game(ctx, m, kEncounterCheck);
}

void GameplayTweaks::damage(RecompContext* ctx) {
    zr4::Machine& m = *g_instance->machine;
    if (!gameplay().god_mode) return call_game(ctx, m, kDamage);
    const bool party = read(m, ctx->r[kA0] + kDamageSideOffset, 1) != 0;
    const uint32_t index = ram_word(m, party ? kPartyTargetIndex : kEnemyTargetIndex);
    // Party target index 2 selects the record at kPartyRecords + 64.
    const uint32_t record = (party ? kPartyRecords : kEnemyRecords) + kCombatantRecordSize * index;
    const uint32_t hp = read(m, record, 2);
    if (hp == 0 || hp >= kHitPointsGuardBit) return call_game(ctx, m, kDamage);
    // A party member keeps the guard bit through the hit, so no damage the
    // game applies takes the low bits to zero; an enemy goes in at 1, so any
    // hit defeats it.
    write(m, record, party ? (hp | kHitPointsGuardBit) : 1, 2);
    {
        zr4::HostFrameScope frame(m);
        call_game(ctx, m, kDamage);
    }
    // A party member always gets its old hit points back; an enemy does only if its value still
    // reads positive, so a hit that defeats it stands.
    if (party || static_cast<int16_t>(read(m, record, 2)) > 0) write(m, record, hp, 2);
}

void GameplayTweaks::battle_experience(RecompContext* ctx) {
    zr4::Machine& m = *g_instance->machine;
    // The tally changes only in the battle-result mode and only with the expected instruction at
    // the guard address.
    if (ram_word(m, kGameMode) != kGameModeBattleResult ||
        ram_word(m, kExperienceGuardAddress) != kExperienceGuardWord)
        return call_game(ctx, m, kBattleExperience);
    const uint32_t b = ctx->r[kA0];
    const uint32_t pending = read(m, b + kExperiencePendingOffset, 4);
    {
        zr4::HostFrameScope frame(m);
        call_game(ctx, m, kBattleExperience);
    }
    if (pending != 0) return;
    const uint64_t scaled = uint64_t{read(m, b + kExperienceValueOffset, 4)} *
                            experience_multiplier(gameplay().xp_multiplier);
    // 250000 at multiplier index 3 (x5) is 1250000, capped to 999999; the value also becomes the
    // function's return value in v0.
    const uint32_t value = static_cast<uint32_t>(std::min<uint64_t>(scaled, kExperienceCap));
    write(m, b + kExperienceValueOffset, value, 4);
    ctx->r[kV0] = value;
}

void GameplayTweaks::message_box_update(RecompContext* ctx) {
    zr4::Machine& m = *g_instance->machine;
    const uint32_t b = ctx->r[kA0];
    const int32_t speed = gameplay().text_speed;
    const bool acts = read(m, b + kBoxStateOffset, 4) == 1 && read(m, b + kBoxShownOffset, 1) != 0 &&
                      static_cast<int16_t>(read(m, b + kBoxDelayOffset, 2)) > 0 &&
                      (speed == kTextFast || speed == kTextInstant) && read(m, b + kBoxWaitingOffset, 1) == 0;
    if (!acts) return call_game(ctx, m, kMessageBoxUpdate);
    // The print routine runs once here directly, and sp, ra and a0 are put back before the game's
    // update runs with the adjusted position.
    const uint32_t sp = ctx->r[kSp];
    const uint32_t ra = ctx->r[kRa];
    const uint32_t before = read(m, b + kBoxPrintOffset, 2);
    {
        zr4::HostFrameScope frame(m);
        zr4::host_call(ctx, kMessageBoxPrint)(ctx);
    }
    const uint32_t after = read(m, b + kBoxPrintOffset, 2);
    ctx->r[kA0] = b;
    ctx->r[kSp] = sp;
    ctx->r[kRa] = ra;
    const bool fast = speed == kTextFast;
    const uint32_t position =
        fast ? std::max(std::min(after == 0 ? 0 : after - 1, before + 2), before) : std::max(after, before);
    write(m, b + kBoxPrintOffset, position, 2);
    // Fast reloads the countdown from the delay; instant zeroes it.
    write(m, b + kBoxCountdownOffset, fast ? read(m, b + kBoxDelayOffset, 2) : 0, 2);
    call_game(ctx, m, kMessageBoxUpdate);
}

}  // namespace zr4app::ingame
