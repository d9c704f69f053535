// Music and sound effects as two gain groups of the sound processor. The game
// plays both on the same 24 voices; its own voice table tells them apart, so
// the music and effects volumes can act separately.
#pragma once

#include <cstdint>

#include "runtime/spu.h"

namespace zr4 {
class Machine;
}

namespace zr4app {
class SettingsStore;
}

namespace zr4app::ingame {

// The group of a voice by its owner code in the game's voice table: 1 (sound
// effects) for codes whose low byte is 0x00, 0x01 or 0xFF and for 0x0021,
// else 0 (music).
uint8_t voice_group(uint16_t owner_code);
// The group gain (1/256 units) of a volume setting, clamped to 0..100.
int32_t volume_gain(int32_t volume);

class AudioGroups : public zr4::VoiceClassifier {
public:
    // Installs itself as the sound processor's classifier and sets the gains.
    AudioGroups(zr4::Machine* machine, SettingsStore* store);
    ~AudioGroups() override;
    AudioGroups(const AudioGroups&) = delete;
    AudioGroups& operator=(const AudioGroups&) = delete;

    uint8_t classify(uint32_t voice) override;
    // Group 0 from audio.music_volume, group 1 from audio.sfx_volume.
    void apply_volumes();
    // Leaves every voice in group 0 from the next output frame on; the gains
    // stay. Calling it again does nothing more.
    void detach();

    zr4::Machine* machine;
    SettingsStore* store;
};

}  // namespace zr4app::ingame
