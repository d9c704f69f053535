// Where the game keeps what the in-game layer reads and changes: the guest
// addresses of the functions it overrides, of the data those functions use,
// and the offsets of fields in the game's records. They belong to this one
// game and are exact values of the retail executable.
#pragma once

#include <cstdint>

namespace zr4app::ingame {

// --- Sound: the game's table of voice owners ---
inline constexpr uint32_t kVoiceTable = 0x800815E0;   // 24 records
inline constexpr uint32_t kVoiceRecordSize = 56;      // the owner code is the first 16-bit field

// --- Functions the gameplay options override ---
inline constexpr uint32_t kEncounterCheck = 0x80091910;
inline constexpr uint32_t kDamage = 0x8008C0BC;
inline constexpr uint32_t kBattleExperience = 0x80084170;
inline constexpr uint32_t kMessageBoxUpdate = 0x8001A890;
// Prints the next characters of a message box; the update calls it.
inline constexpr uint32_t kMessageBoxPrint = 0x80019C2C;

// --- Random encounters ---
// Non-zero once the encounter check has started a battle.
inline constexpr uint32_t kEncounterStarted = 0x80098F10;

// --- Damage ---
inline constexpr uint32_t kDamageSideOffset = 0x50;  // byte of the damage record: non-zero for the party
inline constexpr uint32_t kPartyTargetIndex = 0x800A31F0;
inline constexpr uint32_t kEnemyTargetIndex = 0x800A31F4;
inline constexpr uint32_t kPartyRecords = 0x800A3200;
inline constexpr uint32_t kEnemyRecords = 0x800A3260;
inline constexpr uint32_t kCombatantRecordSize = 32;  // 16-bit hit points first
// Hit points from this value on are not touched (and mark a party member
// during a guarded hit).
inline constexpr uint32_t kHitPointsGuardBit = 0x4000;

// --- Battle experience ---
inline constexpr uint32_t kGameMode = 0x800554D0;
inline constexpr uint32_t kGameModeBattleResult = 20;
// An instruction inside the experience function (lw v1,0x2744(s0)): when it
// differs, the executable is not the one these offsets belong to.
inline constexpr uint32_t kExperienceGuardAddress = 0x800841AC;
inline constexpr uint32_t kExperienceGuardWord = 0x8E032744;
inline constexpr uint32_t kExperienceValueOffset = 0x60;
inline constexpr uint32_t kExperiencePendingOffset = 0x64;  // non-zero: not the final tally
inline constexpr uint32_t kExperienceCap = 999999;

// --- Message boxes ---
// The text speed acts only on a box whose state word is 1, whose shown and
// delay fields are set (delay above 0) and that does not wait for the player.
inline constexpr uint32_t kBoxStateOffset = 0x0C;     // 32 bits
inline constexpr uint32_t kBoxPrintOffset = 0xA4;     // 16 bits; the print position
inline constexpr uint32_t kBoxCountdownOffset = 0xA8; // 16 bits; reloaded from the delay
inline constexpr uint32_t kBoxDelayOffset = 0xAA;     // 16 bits, signed
inline constexpr uint32_t kBoxShownOffset = 0xC1;     // 8 bits
inline constexpr uint32_t kBoxWaitingOffset = 0xC3;   // 8 bits

}  // namespace zr4app::ingame
