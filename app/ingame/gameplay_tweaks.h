// The gameplay options that change how the game plays: how often random
// battles start, god mode, the experience multiplier and the text speed.
// Each overrides one function of the recompiled game; its handler reads the
// settings at every call, adjusts guest memory and registers, and runs the
// game's own function once, twice or not at all.
#pragma once

#include <cstdint>

#include "zr4/recomp.h"

namespace zr4 {
class Machine;
}

namespace zr4app {
class SettingsStore;
}

namespace zr4app::ingame {

// The experience multiplier of a gameplay.xp_multiplier index (1, 2, 3, 5,
// 10; indexes outside are clamped).
uint32_t experience_multiplier(int32_t index);

// One instance at a time: the handlers reach it through a process-wide
// pointer that the constructor sets and the destructor clears.
class GameplayTweaks {
public:
    GameplayTweaks(zr4::Machine* machine, SettingsStore* store);
    ~GameplayTweaks();
    GameplayTweaks(const GameplayTweaks&) = delete;
    GameplayTweaks& operator=(const GameplayTweaks&) = delete;

    // The handlers, with the signature of recompiled functions.
    static void encounter_check(RecompContext* ctx);
    static void damage(RecompContext* ctx);
    static void battle_experience(RecompContext* ctx);
    static void message_box_update(RecompContext* ctx);

    zr4::Machine* machine;
    SettingsStore* store;
};

}  // namespace zr4app::ingame
