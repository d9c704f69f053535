/*
 * Splits the sound processor's voices into a music group and an effects group by the owner code
 * the game keeps for each voice, and sets each group's gain from the volume settings.
 */
#include "app/ingame/audio_groups.h"

#include <algorithm>

#include "app/ingame/gameplay_layout.h"
#include "app/settings/settings_store.h"
#include "runtime/machine.h"

namespace zr4app::ingame {

uint8_t voice_group(uint16_t owner_code) {
    const uint8_t low = owner_code & 0xFF;
    // 0x1201 (low byte 0x01) is an effect; 0x0121 is music.
    return (low == 0x00 || low == 0x01 || low == 0xFF || owner_code == 0x0021) ? 1 : 0;
}

// 50 gives 128; 150 clamps to 100 and gives 256.
int32_t volume_gain(int32_t volume) { return std::clamp(volume, 0, 100) * 256 / 100; }

AudioGroups::AudioGroups(zr4::Machine* machine_, SettingsStore* store_) : machine(machine_), store(store_) {
    machine->spu.set_voice_classifier(this);
    apply_volumes();
}

AudioGroups::~AudioGroups() { detach(); }

uint8_t AudioGroups::classify(uint32_t voice) {
    // Voice 3's owner code sits at kVoiceTable + 168.
    const uint32_t address = kVoiceTable + kVoiceRecordSize * voice;
    return voice_group(static_cast<uint16_t>(machine->bus.read(address, 2)));
}

void AudioGroups::apply_volumes() {
    machine->spu.set_group_gain(0, volume_gain(store->effective.audio.music_volume));
    machine->spu.set_group_gain(1, volume_gain(store->effective.audio.sfx_volume));
}

void AudioGroups::detach() { machine->spu.set_voice_classifier(nullptr); }

}  // namespace zr4app::ingame
