// Music and effect voices as the sound processor's two gain groups.
#include "app/ingame/audio_groups.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/ingame/gameplay_layout.h"
#include "app/settings/settings_store.h"
#include "runtime/machine.h"
#include "tests/unit/runtime/machine_fixture.h"

namespace {

using namespace zr4app;
using namespace zr4app::ingame;

// Each owner code maps to gain group 1 or 0. Given the gains set in the machine tests, group 0
// follows the music volume and group 1 the effects volume.
TEST(AudioGroupsTest, OwnerCodesToGroups) {
    struct Case {
        uint16_t code;
        uint8_t group;
    };
    const Case cases[] = {{0x0000, 1}, {0x0001, 1}, {0x00FF, 1}, {0x0021, 1}, {0x0100, 1}, {0x12FF, 1},
                          {0x3401, 1}, {0x1021, 0}, {0x0121, 0}, {0x0002, 0}, {0x00FE, 0}, {0x8080, 0}};
    for (const Case& c : cases) EXPECT_EQ(voice_group(c.code), c.group) << std::hex << c.code;
}

// The volume is a percentage clamped to 0..100 and scaled to a gain out of 256, rounding down: 75
// gives 192, 99 gives 253 from 253.44, and 1 gives 2 from 2.56.
TEST(AudioGroupsTest, VolumesToGains) {
    struct Case {
        int32_t volume;
        int32_t gain;
    };
    const Case cases[] = {{100, 256}, {75, 192}, {50, 128}, {1, 2}, {99, 253}, {0, 0}, {-20, 0}, {250, 256}};
    for (const Case& c : cases) EXPECT_EQ(volume_gain(c.volume), c.gain) << c.volume;
}

class AudioGroupsMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        table.add(zr4test::resumable_main(0x80010000));
        machine = std::make_unique<zr4::Machine>(table.rows());
        Settings s;
        // Music at 0 and effects at 100 make the two groups' gains, 0 and 256, easy to tell apart.
        s.audio.music_volume = 0;
        s.audio.sfx_volume = 100;
        store = std::make_unique<SettingsStore>(s, s, nullptr, std::filesystem::path());
        // Voices 0..23 alternate between an effect code and a music code.
        for (uint32_t v = 0; v < 24; ++v)
            machine->bus.write(kVoiceTable + kVoiceRecordSize * v, v % 2 ? 0x0105 : 0x01FF, 2);
    }

    zr4test::SegmentTable table;
    std::unique_ptr<zr4::Machine> machine;
    std::unique_ptr<SettingsStore> store;
};

TEST_F(AudioGroupsMachineTest, ClassifiesFromTheVoiceTableAndSetsGains) {
    AudioGroups groups(machine.get(), store.get());
    // Construction registers the groups object as the sound processor's classifier, asks for every
    // voice to be reclassified, and sets both gains from the settings.
    EXPECT_EQ(machine->spu.classifier, &groups);
    EXPECT_TRUE(machine->spu.reclassify);
    EXPECT_EQ(machine->spu.gains[0], 0);
    EXPECT_EQ(machine->spu.gains[1], 256);
    machine->spu.classify_all();
    // Odd voices hold the music code and land in group 0; even voices hold the effect code and
    // land in group 1.
    for (int v = 0; v < 24; ++v) EXPECT_EQ(machine->spu.groups[v], v % 2 ? 0 : 1) << v;

    // A volume change reaches the gains when the shell asks for it.
    store->effective.audio.music_volume = 50;
    // Changing a setting does nothing by itself; apply_volumes() turns music volume 50 into gain
    // 128.
    groups.apply_volumes();
    EXPECT_EQ(machine->spu.gains[0], 128);
}

TEST_F(AudioGroupsMachineTest, DetachPutsEveryVoiceInGroupZero) {
    {
        AudioGroups groups(machine.get(), store.get());
        machine->spu.classify_all();
        // Detaching clears the classifier and asks for reclassification, so every voice falls back
        // to group 0.
        groups.detach();
        EXPECT_EQ(machine->spu.classifier, nullptr);
        EXPECT_TRUE(machine->spu.reclassify);
        machine->spu.classify_all();
        for (int v = 0; v < 24; ++v) EXPECT_EQ(machine->spu.groups[v], 0) << v;
        EXPECT_EQ(machine->spu.gains[0], 0);  // the gains stay
        EXPECT_EQ(machine->spu.gains[1], 256);
        groups.detach();
    }  // and the destructor detaches once more
    EXPECT_EQ(machine->spu.classifier, nullptr);
}

}  // namespace
