// SPU registers, sound-RAM transfers, the IRQ address and the voices:
// ADPCM blocks with their loop flags, pitch, interpolation, envelopes, noise
// and pitch modulation.
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/spu.h"
#include "spu_fixture.h"

namespace {

using zr4::Spu;
using zr4test::Frame;
using zr4test::SpuTest;

TEST_F(SpuTest, VolumeRegistersAndAccessWidths) {
    w(0x00, 0x4000);  // bit 14 is the sign of the doubled volume
    w(0x02, 0x3FFF);
    EXPECT_EQ(voice(0).volume_left.current, -32768);
    EXPECT_EQ(voice(0).volume_right.current, 0x7FFE);
    EXPECT_EQ(r(0x200), 0x8000);  // current volumes of voice 0
    EXPECT_EQ(r(0x202), 0x7FFE);
    w(0x12, 0xC07F);  // bit 15: a sweep takes over, current stays
    EXPECT_EQ(voice(1).volume_right.current, 0);
    EXPECT_EQ(voice(1).volume_right.reg, 0xC07F);

    w(Spu::kMainVolumeLeft, 0x3FFF);
    EXPECT_EQ(r(Spu::kCurrentMainLeft), 0x7FFE);

    machine->bus.write(Spu::kBase + 0x1C5, 0x12, 1);  // a byte write sets the whole register
    EXPECT_EQ(spu().regs[0x1C4 / 2], 0x12);
    machine->bus.write(Spu::kBase + 0x1C0, 0xAAAA5555, 4);
    EXPECT_EQ(machine->bus.read(Spu::kBase + 0x1C0, 4), 0xAAAA5555u);
    EXPECT_EQ(machine->bus.read(Spu::kBase + 0x1C3, 1), 0xAAu);

    w(0x0C, 0x8001);  // the envelope level register takes any signed value
    EXPECT_EQ(voice(0).adsr_level, -32767);
    EXPECT_EQ(r(0x0C), 0x8001);
    w(0x1E, 0x0100);
    EXPECT_EQ(voice(1).repeat_address, 0x800u);
}

TEST_F(SpuTest, StatusMirrorsControlAndIgnoresWrites) {
    w(Spu::kControl, 0x0025);  // transfer mode 2
    EXPECT_EQ(r(Spu::kStatus), 0x01A5);
    w(Spu::kControl, 0x0030);  // mode 3
    EXPECT_EQ(r(Spu::kStatus), 0x02B0);
    w(Spu::kStatus, 0xFFFF);
    EXPECT_EQ(r(Spu::kStatus) & Spu::kStatIrq, 0);
    spu().capture_index = 256;
    EXPECT_EQ(r(Spu::kStatus) & 0x800, 0x800);
}

TEST_F(SpuTest, DataPortAndDmaMoveSoundRam) {
    w(Spu::kTransferAddress, 0x10);  // byte 0x80
    std::vector<uint32_t> words = {0x11223344};
    spu().write(words);
    EXPECT_EQ(std::vector<uint8_t>(spu().ram.begin() + 0x80, spu().ram.begin() + 0x84),
              (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(spu().transfer_address, 0x84u);
    w(Spu::kDataPort, 0xBEEF);
    EXPECT_EQ(spu().ram[0x84], 0xEF);
    EXPECT_EQ(spu().ram[0x85], 0xBE);

    w(Spu::kTransferAddress, 0x10);
    std::vector<uint32_t> back(2);
    spu().read(back);
    EXPECT_EQ(back, (std::vector<uint32_t>{0x11223344, 0x0000BEEF}));
    w(Spu::kTransferAddress, 0x10);
    EXPECT_EQ(r(Spu::kDataPort), 0x3344);
    EXPECT_EQ(r(Spu::kDataPort), 0x1122);

    // The address wraps at the end of sound RAM.
    w(Spu::kTransferAddress, 0xFFFF);  // byte 0x7FFF8
    std::vector<uint32_t> three = {1, 2, 3};
    spu().write(three);
    EXPECT_EQ(spu().ram[0x7FFFC], 2);
    EXPECT_EQ(spu().ram[0], 3);
    EXPECT_EQ(spu().transfer_address, 4u);
}

TEST_F(SpuTest, IrqAddressFiresOnceUntilReenabled) {
    std::vector<uint8_t> block = zr4test::encode_spu_adpcm(zr4test::square_block(1000), true);
    put(0x1000, block);
    setup_voice(0, 0x1000, 0x1000);
    w(Spu::kIrqAddress, 0x1008 / 8);  // inside the voice's block
    w(Spu::kControl, 0xC040);
    key_on(1);
    EXPECT_EQ(machine->irq.stat & 0x200, 0x200u);
    EXPECT_EQ(r(Spu::kStatus) & Spu::kStatIrq, Spu::kStatIrq);
    machine->irq.stat = 0;
    frames(200);  // the block is fetched again and again
    EXPECT_EQ(machine->irq.stat, 0u);
    w(Spu::kStatus, 0);  // read-only: the flag stays
    EXPECT_EQ(r(Spu::kStatus) & Spu::kStatIrq, Spu::kStatIrq);

    w(Spu::kControl, 0xC000);  // acknowledge
    EXPECT_EQ(r(Spu::kStatus) & Spu::kStatIrq, 0);
    w(Spu::kControl, 0xC040);
    frames(28);
    EXPECT_EQ(machine->irq.stat, 0x200u);

    // The data port matches its own address too.
    w(Spu::kControl, 0xC000);
    w(Spu::kControl, 0xC040);
    machine->irq.stat = 0;
    w(Spu::kIrqAddress, 0x2000 / 8);
    w(Spu::kTransferAddress, 0x2000 / 8 - 1);
    std::vector<uint32_t> words = {0, 0};
    spu().write(words);  // 0x1FF8-0x1FFF
    EXPECT_EQ(machine->irq.stat, 0u);
    spu().write(std::span<const uint32_t>(words.data(), 1));
    EXPECT_EQ(machine->irq.stat, 0x200u);
}

TEST_F(SpuTest, InterpolationTapsFollowThePhase) {
    // A single non-zero sample at each of the four positions picks one tap.
    struct Case {
        int position;
        uint32_t phase;
        int table_index;
    } cases[] = {{0, 0, 255}, {1, 0, 511}, {2, 0, 256}, {3, 0, 0}, {0, 0x40, 0xBF}, {3, 0xFF, 0xFF}, {1, 0x80, 383}};
    for (const Case& c : cases) {
        Spu::Voice v;
        v.pitch_counter = (5u << 12) | (c.phase << 4);
        v.samples[5 + static_cast<size_t>(c.position)] = 0x7FFF;
        EXPECT_EQ(Spu::interpolate(v), (Spu::kGaussTable[static_cast<size_t>(c.table_index)] * 0x7FFF) >> 15)
            << c.position << " " << c.phase;
    }
    Spu::Voice flat;
    flat.samples.fill(-0x8000);
    EXPECT_NEAR(Spu::interpolate(flat), -0x7F80, 4);
}

// Output of voice 0 playing a one-block looping square wave.
class SpuPitchTest : public SpuTest, public ::testing::WithParamInterface<std::pair<uint16_t, int>> {};

TEST_P(SpuPitchTest, LoopingSquareWavePeriod) {
    const auto [pitch, period] = GetParam();
    put(0x1000, zr4test::encode_spu_adpcm(zr4test::square_block(0x4000), true));
    enable();
    setup_voice(0, 0x1000, pitch);
    key_on(1);
    std::vector<Frame> out = frames(8 + 8 * period);
    // Past the attack, the wave repeats with the period and has one rising
    // and one falling sign change per period.
    for (size_t i = 8; i + period < out.size(); ++i) ASSERT_EQ(out[i], out[i + period]) << i;
    int changes = 0;
    for (size_t i = 8; i < 8 + static_cast<size_t>(period); ++i)
        if ((out[i].first < 0) != (out[i + 1].first < 0)) ++changes;
    EXPECT_EQ(changes, 2);
    int16_t peak = 0;
    for (const Frame& f : out) peak = std::max(peak, f.first);
    EXPECT_GT(peak, 0x3C00);
    EXPECT_EQ(spu().endx & 1, 1u);  // loop end reached, voice repeats
    EXPECT_EQ(spu().active_voices, 1u);
}

// 0x1000 is one source sample per frame: 28 frames per block, 44100/28 Hz.
INSTANTIATE_TEST_SUITE_P(Pitches, SpuPitchTest,
                         ::testing::Values(std::pair<uint16_t, int>{0x1000, 28}, std::pair<uint16_t, int>{0x0800, 56},
                                           std::pair<uint16_t, int>{0x2000, 14}, std::pair<uint16_t, int>{0x4000, 7},
                                           std::pair<uint16_t, int>{0xFFFF, 7}));

TEST_F(SpuTest, LoopFlags) {
    // Block A (0x1000) then B (0x1010) with the flags under test; the repeat
    // register points at C (0x2000).
    std::vector<int16_t> ones(28, 0x1000);
    auto block = [&](uint8_t flags) {
        auto b = zr4test::encode_spu_block(std::span<const int16_t, 28>(ones.data(), 28), flags);
        return std::vector<uint8_t>(b.begin(), b.end());
    };
    put(0x1000, block(0));
    put(0x2000, block(0));
    enable();

    // Loop end + repeat: jumps to the repeat address, ENDX set, keeps playing.
    put(0x1010, block(3));
    setup_voice(0, 0x1000, 0x1000);
    key_on(1);
    w(0x0E, 0x2000 / 8);
    frames(56);
    EXPECT_EQ(voice(0).address, 0x2000u);
    EXPECT_EQ(r(Spu::kEndxLow), 1);
    EXPECT_EQ(voice(0).adsr_phase, Spu::kSustain);

    // Key-on clears ENDX and restarts from the start address.
    key_on(1);
    EXPECT_EQ(r(Spu::kEndxLow), 0);
    EXPECT_EQ(voice(0).address, 0x1000u);
    EXPECT_EQ(voice(0).adsr_level, 0);

    // A loop-start flag makes its block the repeat address, whatever the register said.
    put(0x1010, block(7));
    key_on(1);
    w(0x0E, 0x2000 / 8);
    frames(56);
    EXPECT_EQ(voice(0).address, 0x1010u);

    // Loop end alone: ENDX set, silent at once, off at the next envelope step.
    put(0x1000, block(0));
    put(0x1010, block(1));
    key_on(1);
    frames(55);
    EXPECT_NE(frames(1)[0].first, 0);  // last frame of block A
    EXPECT_EQ(voice(0).adsr_level, 0);
    EXPECT_EQ(voice(0).adsr_phase, Spu::kRelease);
    EXPECT_EQ(spu().active_voices, 0u);
    EXPECT_EQ(r(Spu::kEndxLow), 1);
    EXPECT_EQ(frames(1)[0].first, 0);
    EXPECT_EQ(voice(0).adsr_phase, Spu::kOff);

    // Voices 16-23 through the high registers.
    setup_voice(17, 0x1000, 0x1000);
    key_on(1u << 17);
    frames(56);
    EXPECT_EQ(r(Spu::kEndxHigh), 0x02);
}

TEST_F(SpuTest, EnvelopeStepCases) {
    struct Case {
        Spu::EnvelopeParams p;
        int32_t level;
        int calls;
        int32_t level_after;
        uint32_t counter_after;
    } cases[] = {
        // Linear rise, shift 0: +7 << 11 every step.
        {{0, 0, false, false, false, false}, 0, 1, 14336, 0},
        // Shift 12: half increments, so a step every second call, +(7-3).
        {{12, 3, false, false, false, false}, 100, 1, 100, 0x4000},
        {{12, 3, false, false, false, false}, 100, 2, 104, 0},
        // Exponential rise above 0x6000: shift <= 9 quarters the delta,
        // shift 10 halves it at half the rate, shift 11+ slows the rate.
        {{9, 0, false, true, false, false}, 0x7000, 1, 0x7000 + 7, 0},
        {{10, 0, false, true, false, false}, 0x7000, 2, 0x7000 + 7, 0},
        {{13, 0, false, true, false, false}, 0x7000, 16, 0x7007, 0},
        {{13, 0, false, true, false, false}, 0x7000, 15, 0x7000, 0x7800},
        // Exponential fall scales with the level (shift 0: halves).
        {{0, 0, true, true, false, false}, 0x7FFF, 1, 0x3FFF, 0},
        // Linear fall is limited at 0; a rise at 0x7FFF.
        {{0, 0, true, false, false, false}, 100, 1, 0, 0},
        {{0, 0, false, false, false, false}, 0x7000, 1, 0x7FFF, 0},
        // Negative phase, decreasing: moves up towards 0 and stops there.
        {{0, 0, true, false, true, false}, -20000, 1, -20000 + 14336, 0},
        {{0, 0, true, false, true, false}, -100, 1, 0, 0},
        // Shift 31: increment 0; one extra count unless at the maximum rate.
        {{31, 0, false, false, false, false}, 0, 0x8000, 7, 0},
        {{31, 0, false, false, false, true}, 0, 0x9000, 0, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        int32_t level = c.level;
        uint32_t counter = 0;
        for (int k = 0; k < c.calls; ++k) Spu::envelope_step(level, counter, c.p);
        EXPECT_EQ(level, c.level_after) << "case " << i;
        EXPECT_EQ(counter, c.counter_after) << "case " << i;
    }
}

TEST_F(SpuTest, AttackRate7FStaysSilentAnd7ERises) {
    put(0x1000, zr4test::encode_spu_adpcm(zr4test::square_block(0x4000), true));
    enable();
    setup_voice(0, 0x1000, 0x1000, 0x7F0F);
    setup_voice(1, 0x1000, 0x1000, 0x7E0F);
    key_on(3);
    for (const Frame& f : frames(0x8000 - 1)) ASSERT_EQ(f, (Frame{0, 0}));
    EXPECT_EQ(voice(1).adsr_level, 0);
    frames(1);
    EXPECT_EQ(voice(0).adsr_level, 0);
    EXPECT_EQ(voice(0).adsr_phase, Spu::kAttack);
    EXPECT_EQ(voice(1).adsr_level, 5);  // shift 31, step 2: +5 after 0x8000 frames
}

TEST_F(SpuTest, DecayAndKeyOffRelease) {
    put(0x1000, zr4test::encode_spu_adpcm(zr4test::square_block(0x4000), true));
    enable();
    // Attack shift 0; decay shift 0 down to sustain level 0x4000 (nibble 7);
    // sustain holds (shift 31, max rate); release linear, shift 5 (-512 a frame).
    setup_voice(0, 0x1000, 0x1000, 0x0007, 0x1FC5);
    key_on(1);
    frames(3);
    EXPECT_EQ(voice(0).adsr_phase, Spu::kDecay);
    EXPECT_EQ(voice(0).adsr_level, 0x7FFF);
    frames(1);  // 0x7FFF halves to 0x3FFF <= 0x4000
    EXPECT_EQ(voice(0).adsr_phase, Spu::kSustain);
    EXPECT_EQ(voice(0).adsr_level, 0x3FFF);
    frames(100);
    EXPECT_EQ(voice(0).adsr_level, 0x3FFF);

    key_off(1);
    EXPECT_EQ(voice(0).adsr_phase, Spu::kRelease);
    EXPECT_EQ(spu().active_voices, 0u);
    frames(10);
    EXPECT_EQ(voice(0).adsr_level, 0x3FFF - 10 * 512);
    std::vector<Frame> out = frames(22);  // 0x3FFF - 32 * 512 < 0
    EXPECT_EQ(voice(0).adsr_phase, Spu::kOff);
    EXPECT_EQ(voice(0).adsr_level, 0);
    int64_t energy = 0;
    for (const Frame& f : out) energy += std::abs(f.first);
    EXPECT_GT(energy, 0);
    for (const Frame& f : frames(50)) ASSERT_EQ(f, (Frame{0, 0}));

    // Key-off of a voice that is off leaves it off.
    key_off(1);
    EXPECT_EQ(voice(0).adsr_phase, Spu::kOff);

    // With sustain nibble 0xF the bound is 0x8000: decay ends after one step.
    setup_voice(0, 0x1000, 0x1000, 0x00FF, 0x1FC5);
    key_on(1);
    frames(4);
    EXPECT_EQ(voice(0).adsr_phase, Spu::kSustain);
}

TEST_F(SpuTest, NoiseReplacesTheSampleAtItsRate) {
    // Shift 10, step 0: the generator clocks once every 0x20000 >> 10 / 4 = 32 frames.
    w(Spu::kControl, 0xC000 | (10 << 10));
    int changes = 0;
    uint16_t last = spu().noise_level;
    std::vector<uint16_t> levels;
    for (int i = 0; i < 3200; ++i) {
        spu().generate_sample();
        if (spu().noise_level != last) {
            ++changes;
            if (levels.size() < 12) levels.push_back(spu().noise_level);
        }
        last = spu().noise_level;
    }
    EXPECT_EQ(changes, 100);
    // Shifted left with 1 ^ (bit 15 ^ 12 ^ 11 ^ 10) of the old value coming in.
    EXPECT_EQ(levels, (std::vector<uint16_t>{0x1, 0x3, 0x7, 0xF, 0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF,
                                             0xFFE}));

    // Shift 15, step 3: faster than once a frame still changes once a frame.
    spu().noise_counter = 0;
    w(Spu::kControl, 0xC000 | (15 << 10) | (3 << 8));
    changes = 0;
    for (int i = 0; i < 100; ++i) {
        const uint16_t before = spu().noise_level;
        spu().generate_sample();
        changes += spu().noise_level != before;
    }
    EXPECT_EQ(changes, 100);

    // A voice with its noise bit plays the generator's level through its envelope.
    drain();
    enable();
    setup_voice(0, 0x1000, 0x1000);
    w(0x0C, 0x7FFF);  // level without key-on: the voice plays silence...
    w(Spu::kControl, 0xC000);
    spu().noise_counter = 1 << 30;  // ...and the noise level stays put
    spu().noise_level = 0x4000;
    EXPECT_EQ(frames(1)[0].first, 0);
    w(Spu::kNoiseLow, 1);
    const int32_t expected = ((((0x4000 * 0x7FFF) >> 15) * 0x7FFE) >> 15) * 0x7FFE >> 15;
    EXPECT_EQ(frames(1)[0].first, expected);
}

TEST_F(SpuTest, PitchModulationByThePreviousVoice) {
    // Voice 0 plays the noise level at full envelope; voice 1 is modulated.
    struct Case {
        int16_t noise;
        uint16_t pitch;
        uint16_t pmon;
        uint32_t step;
    } cases[] = {
        {0x4000, 0x1000, 2, 0x17FF},   // output 0x3FFF: factor 0xBFFF / 0x8000
        {0, 0x1000, 2, 0x1000},        // output 0: unchanged
        {-0x8000, 0x1000, 2, 0},       // output -0x7FFF: factor 1
        {0x4000, 0x3000, 2, 0x4000},   // raised, but only up to the cap
        {0x4000, 0x1000, 1, 0x1000},   // bit 0 has no effect (no voice before 0)
        {0x4000, 0x1000, 0, 0x1000},
    };
    for (const Case& c : cases) {
        SetUp();
        w(Spu::kControl, 0xC000);
        w(Spu::kNoiseLow, 1);
        w(0x0C, 0x7FFF);
        spu().noise_counter = 1 << 30;
        spu().noise_level = static_cast<uint16_t>(c.noise);
        w(0x14, c.pitch);
        w(Spu::kPitchModLow, c.pmon);
        spu().generate_sample();
        EXPECT_EQ(voice(1).pitch_counter, c.step) << c.noise << " " << c.pitch << " " << c.pmon;
    }
}

}  // namespace
