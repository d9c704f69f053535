// The SPU's output frame (voices, CD input, capture, volumes), the timed
// generation into the output ring, and the reverb unit.
#include <cstdlib>
#include <vector>

#include "runtime/scheduler.h"
#include "runtime/spu.h"
#include "spu_fixture.h"

namespace {

using zr4::Spu;
using zr4test::Frame;
using zr4test::SpuTest;

// A voice playing a constant 0x4000 at full envelope through volume 0x7FFE.
class SpuMixTest : public SpuTest {
protected:
    // The voice's output after interpolation at phase 0 and its envelope,
    // then after its volume.
    static int32_t voice_output() {
        int32_t sum = 0;
        for (int k : {255, 511, 256, 0}) sum += (Spu::kGaussTable[static_cast<size_t>(k)] * 0x4000) >> 15;
        return (sum * 0x7FFF) >> 15;
    }
    static int32_t voice_dry() { return (voice_output() * 0x7FFE) >> 15; }
    static int32_t main(int32_t v) { return (v * 0x7FFE) >> 15; }

    void play_constant_voice(int v) {
        std::vector<int16_t> flat(28, 0x4000);
        put(0x1000, zr4test::encode_spu_adpcm(flat, true));
        setup_voice(v, 0x1000, 0x1000);
        key_on(1u << v);
        frames(8);  // past the attack and the interpolation's start
    }
    void push_cd(int n, int16_t left, int16_t right) {
        for (int i = 0; i < n; ++i) machine->xa.ring.push(left, right);
    }
    int64_t& now() { return machine->ctx().cycles; }
    void advance_to(int64_t t) {
        now() = t;
        machine->scheduler.run_due();
    }
};

TEST_F(SpuMixTest, ControlBitsGateVoicesAndCdAudio) {
    struct Case {
        uint16_t control;
        bool voice;
        bool cd;
    } cases[] = {
        {0x0000, false, false},  // disabled: silence
        {0x0001, false, true},   // CD only
        {0xC000, true, false},   // voices only
        {0xC001, true, true},    // both, summed before the main volume
        {0x8001, false, true},   // enabled but muted: the CD still passes
        {0x4001, false, true},
    };
    for (const Case& c : cases) {
        SetUp();
        enable();
        w(Spu::kCdVolumeLeft, 0x7FFF);
        w(Spu::kCdVolumeRight, 0x7FFF);
        play_constant_voice(0);
        w(Spu::kControl, c.control);
        push_cd(4, 0x1000, 0x1000);
        std::vector<Frame> out = frames(4);
        const int32_t cd = (0x1000 * 0x7FFF) >> 15;
        EXPECT_EQ(out[3].first, main((c.voice ? voice_dry() : 0) + (c.cd ? cd : 0))) << std::hex << c.control;
        EXPECT_EQ(machine->xa.ring.count, 0u);  // drained whatever the control says
        // The CD input is captured even when nothing is heard.
        EXPECT_EQ(spu().ram[2 * ((spu().capture_index - 1) & 511) + 1], 0x10);
    }
}

TEST_F(SpuMixTest, EmptyCdRingGivesSilenceAndNothingElse) {
    enable();
    w(Spu::kControl, 0xC001);
    w(Spu::kCdVolumeLeft, 0x7FFF);
    const uint64_t missed = machine->xa.ring.missed;
    std::vector<Frame> out = frames(3);
    EXPECT_EQ(out, (std::vector<Frame>(3, Frame{0, 0})));
    EXPECT_EQ(machine->xa.ring.missed, missed);
}

TEST_F(SpuMixTest, CaptureBuffers) {
    enable();
    play_constant_voice(1);
    w(Spu::kControl, 0xC001);
    spu().capture_index = 510;
    push_cd(3, 0x1234, -2);
    frames(3);
    EXPECT_EQ(spu().capture_index, 1u);  // wraps after 511
    auto at = [&](uint32_t a) { return static_cast<uint16_t>(spu().ram[a] | spu().ram[a + 1] << 8); };
    for (uint32_t i : {510u, 511u, 0u}) {
        EXPECT_EQ(at(0x000 + 2 * i), 0x1234) << i;
        EXPECT_EQ(at(0x400 + 2 * i), 0xFFFE) << i;
        EXPECT_EQ(at(0x800 + 2 * i), voice_output()) << i;  // voice 1 after its envelope
        EXPECT_EQ(at(0xC00 + 2 * i), 0) << i;       // voice 3 is silent
    }
    EXPECT_EQ(r(Spu::kStatus) & 0x800, 0);
    spu().capture_index = 256;
    EXPECT_EQ(r(Spu::kStatus) & 0x800, 0x800);

    // With transfer-control bit 2 or 3 the captured spans meet the IRQ address.
    for (uint16_t transfer_control : {0x0, 0x4, 0x8}) {
        machine->irq.stat = 0;
        w(Spu::kControl, 0xC001);
        w(Spu::kControl, 0xC041);
        w(Spu::kTransferControl, transfer_control);
        spu().capture_index = 8;  // voice 3's span at 0xC10
        w(Spu::kIrqAddress, 0xC10 / 8);
        frames(1);
        EXPECT_EQ(machine->irq.stat, transfer_control ? 0x200u : 0u) << transfer_control;
    }
}

TEST_F(SpuMixTest, MainVolumeAndSweeps) {
    enable();
    play_constant_voice(0);
    w(Spu::kMainVolumeLeft, 0x3FFF);
    w(Spu::kMainVolumeRight, 0x2000);  // 0x4000 after doubling: half
    Frame f = frames(1)[0];
    EXPECT_EQ(f.first, main(voice_dry()));
    EXPECT_EQ(f.second, voice_dry() / 2);

    // A linear rising sweep (shift 0, step 0) from 0: +0x3800 a frame, taking
    // effect from the next frame, up to 0x7FFF.
    w(Spu::kMainVolumeLeft, 0);
    w(Spu::kMainVolumeLeft, 0x8000);
    std::vector<Frame> out = frames(4);
    EXPECT_EQ(out[0].first, 0);
    EXPECT_EQ(out[1].first, (voice_dry() * 0x3800) >> 15);
    EXPECT_EQ(out[2].first, (voice_dry() * 0x7000) >> 15);
    EXPECT_EQ(out[3].first, (voice_dry() * 0x7FFF) >> 15);
    EXPECT_EQ(r(Spu::kCurrentMainLeft), 0x7FFF);

    // A voice volume sweep, decreasing linear (bit 13), read back at 0x200.
    w(0x00, 0xA000);
    frames(1);
    EXPECT_EQ(r(0x200), 0x7FFE - 0x4000);
    frames(1);
    EXPECT_EQ(r(0x200), 0);  // and no lower
}

TEST_F(SpuMixTest, BatchesFollowEmulatedTime) {
    const int64_t t0 = 1000;
    advance_to(t0);
    spu().start(machine->scheduler);
    advance_to(t0 + 0x30000 - 1);
    EXPECT_EQ(spu().frames_generated, 0u);
    advance_to(t0 + 0x30000);
    EXPECT_EQ(spu().frames_generated, 256u);
    advance_to(t0 + 2 * 0x30000);
    EXPECT_EQ(spu().frames_generated, 512u);

    // A key-on catches up first: at +1000 one more frame (at +768) is due.
    now() = t0 + 2 * 0x30000 + 1000;
    key_on(1);
    EXPECT_EQ(spu().frames_generated, 513u);
    EXPECT_EQ(spu().last_frame_time, t0 + 2 * 0x30000 + 768);
    key_off(1);
    EXPECT_EQ(spu().frames_generated, 513u);
    w(Spu::kKeyOnLow, 0);  // an empty mask does not catch up
    now() += 768;
    w(Spu::kKeyOnLow, 0);
    EXPECT_EQ(spu().frames_generated, 513u);
}

TEST_F(SpuMixTest, LongRunMatchesElapsedCycles) {
    const int64_t t0 = 12345;
    advance_to(t0);
    spu().start(machine->scheduler);
    uint64_t popped = 0;
    // About three emulated seconds in uneven steps, the ring drained as the
    // audio output would, with key-ons landing between batches.
    int64_t t = t0;
    for (int i = 0; t < t0 + 3 * 33868800; ++i) {
        t += 56789 + (i % 7) * 1111;
        advance_to(t);
        if (i % 5 == 0) key_on(1);
        popped += drain().size();
    }
    EXPECT_EQ(popped, spu().frames_generated);
    EXPECT_EQ(spu().output.dropped, 0u);
    EXPECT_EQ(spu().frames_generated, static_cast<uint64_t>((spu().last_frame_time - t0) / 768));
    EXPECT_LT(t - spu().last_frame_time, 0x30000 + 768);
    spu().catch_up(t);
    EXPECT_EQ(spu().frames_generated, static_cast<uint64_t>((t - t0) / 768));
}

TEST_F(SpuMixTest, LongGapKeepsEightFramesAndFullRingDropsOldest) {
    advance_to(0);
    spu().start(machine->scheduler);
    spu().catch_up(3 * 33868800);
    EXPECT_EQ(spu().frames_generated, 8u);
    EXPECT_EQ(spu().last_frame_time, 3 * 33868800);

    for (int i = 0; i < 65536 + 10; ++i) spu().generate_sample();
    EXPECT_EQ(spu().output.count, 65536u);
    EXPECT_EQ(spu().output.dropped, 18u);
}

TEST_F(SpuMixTest, ReverbWorkAreaWrapsInsideItsSize) {
    w(Spu::kReverbStart, 0xFFFF);  // 0x7FFF8: an area of 8 bytes
    EXPECT_EQ(spu().reverb_state.area_start, 0x7FFF8u);
    EXPECT_EQ(spu().reverb_state.area_address, 0x7FFF8u);
    spu().reverb_write(0, 0x1111);
    spu().reverb_write(8 + 2, 0x2222);
    spu().reverb_write(-2, 0x3333);
    EXPECT_EQ(spu().ram[0x7FFF8], 0x11);
    EXPECT_EQ(spu().ram[0x7FFFA], 0x22);
    EXPECT_EQ(spu().ram[0x7FFFE], 0x33);
    EXPECT_EQ(spu().reverb_read(0x7FFF0 - 6), 0x2222);  // 0x7FFEA mod 8 = 2
    // The base advances by 2 bytes a step and wraps back to the start.
    for (int i = 0; i < 4; ++i) {
        int32_t l = 0, r = 0;
        spu().reverb_core(false, 0, 0, l, r);
    }
    EXPECT_EQ(spu().reverb_state.area_address, 0x7FFF8u);
}

// The reverb registers for a single echo: the input lands at the same-side
// reflection address A every core step (reflection volume full, no wall), comb
// 1 reads A - delay (in 8-byte units), so an input returns 4 x delay core steps
// (8 x delay output frames) later. The all-pass stages pass the comb through.
class SpuReverbTest : public SpuMixTest {
protected:
    void single_echo(uint16_t delay) {
        w(Spu::kReverbStart, 0x8000);  // byte 0x40000
        w(0x1FC, 0x7FFF);              // input volume
        w(0x1FE, 0x7FFF);
        w(0x1C4, 0x7FFF);  // reflection volume
        w(0x1D4, 0x2000);  // same-side reflection left / right
        w(0x1D6, 0x3000);
        w(0x1D8, static_cast<uint16_t>(0x2000 - delay));  // comb 1 left / right
        w(0x1DA, static_cast<uint16_t>(0x3000 - delay));
        w(0x1C6, 0x7FFF);  // comb volume 1
        w(0x1E4, 0x5000);  // cross reflections somewhere unread
        w(0x1E6, 0x5100);
        w(0x1F4, 0x6000);  // all-pass addresses: unread elsewhere, no delay, volume 0
        w(0x1F6, 0x6100);
        w(0x1F8, 0x6200);
        w(0x1FA, 0x6300);
        w(Spu::kReverbVolumeLeft, 0x7FFF);
        w(Spu::kReverbVolumeRight, 0x7FFF);
    }
};

TEST_F(SpuReverbTest, CoreStepEchoesAfterItsDelay) {
    single_echo(5);
    std::vector<int32_t> out;
    for (int step = 0; step < 60; ++step) {
        int32_t l = 0, r = 0;
        spu().reverb_core(true, step == 0 ? 0x4000 : 0, 0, l, r);
        out.push_back(l);
        EXPECT_EQ(r, 0);
    }
    // 0x4000 x 0x7FFF (input) x 0x7FFF (reflection) x 0x7FFF (comb).
    for (int step = 0; step < 60; ++step) EXPECT_EQ(out[step], step == 20 ? 0x3FFD : 0) << step;

    // Disabled: the work area is not written and the output is what it
    // holds at the all-pass 2 address (volume 0 passes nothing else).
    int32_t l = 0, r = 0;
    spu().reverb_state.area_address = 0x40000;
    spu().ram[0x40000 + 0x6200 * 8] = 0x34;
    spu().ram[0x40000 + 0x6200 * 8 + 1] = 0x12;
    const std::vector<uint8_t> before = spu().ram;
    spu().reverb_core(false, 0x4000, 0x4000, l, r);
    EXPECT_EQ(l, 0x1234);
    EXPECT_EQ(spu().ram, before);
}

TEST_F(SpuReverbTest, ReflectionProductWrapsToThirtyTwoBits) {
    // The largest reflection term: (input + source - p) x reflection =
    // (32766 + 32766 + 32768) x 32767 = 3220996100, which wraps to
    // -1073971196 in 32 bits; >> 15 gives -32776 and p - 32776 clamps to
    // -32768. Without the wrap it would clamp to +32767.
    w(Spu::kReverbStart, 0x8000);  // byte 0x40000
    w(0x1FC, 0x7FFF);              // input volume left
    w(0x1C4, 0x7FFF);              // reflection volume
    w(0x1CE, 0x7FFF);              // wall volume
    w(0x1D4, 0x2000);              // same-side reflection left
    w(0x1E0, 0x1000);              // same-side source left
    spu().ram[0x40000 + 0x1000 * 8] = 0xFF;  // source 0x7FFF
    spu().ram[0x40000 + 0x1000 * 8 + 1] = 0x7F;
    spu().ram[0x40000 + 0x2000 * 8 - 2] = 0x00;  // p = -0x8000
    spu().ram[0x40000 + 0x2000 * 8 - 1] = 0x80;
    int32_t l = 0, r = 0;
    spu().reverb_core(true, 0x7FFF, 0, l, r);
    EXPECT_EQ(spu().ram[0x40000 + 0x2000 * 8], 0x00);
    EXPECT_EQ(spu().ram[0x40000 + 0x2000 * 8 + 1], 0x80);
}

TEST_F(SpuReverbTest, ImpulseThroughTheResamplers) {
    // One core output impulse planted in the work area (nothing comes in):
    // odd frames show the core output 9 steps back, even frames the
    // half-band interpolation around it.
    single_echo(5);
    w(0x1FC, 0);
    w(0x1FE, 0);
    const uint32_t comb = 0x40000 + (0x2000 - 5) * 8;
    spu().ram[comb + 2 * 10] = 0x00;  // read at core step 10
    spu().ram[comb + 2 * 10 + 1] = 0x40;
    std::vector<int32_t> out;
    for (int frame = 0; frame < 120; ++frame) {
        int32_t l = 0, r = 0;
        spu().reverb(true, 0, 0, l, r);
        out.push_back(l);
    }
    const int32_t v = (0x4000 * 0x7FFF) >> 15;  // the core output at step 10 (frame 20)
    for (int frame = 0; frame < 120; ++frame) {
        int32_t expected = 0;
        if (frame % 2 == 1) {
            expected = frame == 20 + 1 + 2 * 9 ? v : 0;
        } else {
            const int j = (frame - 20) / 2;  // core steps since the impulse
            if (j >= 0 && j < 20) expected = (Spu::kResampleTaps[2 * j] * v) >> 14;
        }
        EXPECT_EQ(out[static_cast<size_t>(frame)], expected) << frame;
    }
}

TEST_F(SpuReverbTest, VoiceImpulseEchoesInTheMix) {
    // A one-frame click from voice 0 into the reverb: heard dry at once and
    // again as an echo 8 x delay frames (plus the resamplers' 19 + 18) later.
    enable();
    single_echo(16);
    w(Spu::kReverbEnableLow, 1);
    std::vector<int16_t> click(28, 0);
    click[0] = 0x7FFF;
    put(0x1000, zr4test::encode_spu_adpcm(click, false));
    setup_voice(0, 0x1000, 0x1000, 0x000F);
    w(Spu::kControl, 0xC080);
    key_on(1);
    spu().voices[0].adsr_level = 0x7FFF;  // full level from the first frame
    spu().voices[0].adsr_phase = Spu::kSustain;
    std::vector<Frame> out = frames(300);
    int first_dry = -1;
    for (int i = 0; i < 300 && first_dry < 0; ++i)
        if (out[i].first != 0) first_dry = i;
    ASSERT_GE(first_dry, 0);
    int64_t early = 0, echo = 0, late = 0;
    const int echo_at = first_dry + 8 * 16 + 19 + 18;
    for (int i = first_dry + 8; i < 300; ++i) {
        const int64_t e = std::abs(out[i].first);
        if (i < echo_at - 60)
            early += e;
        else if (i <= echo_at + 60)
            echo += e;
        else
            late += e;
    }
    EXPECT_EQ(early, 0);
    EXPECT_GT(echo, 10000);
    // After the echo only the reflection filter's rounding residue (-1) is left.
    EXPECT_LE(late, 300 - echo_at - 60);
}

}  // namespace

namespace {

// Puts voices 0-11 in group 0 and 12-23 in group 1; counts its calls.
class HalfSplit : public zr4::VoiceClassifier {
public:
    uint8_t classify(uint32_t voice) override {
        calls.push_back(voice);
        return voice >= 12 ? 1 : 0;
    }
    std::vector<uint32_t> calls;
};

TEST_F(SpuMixTest, GroupGainsScaleVoicesAndCdInput) {
    enable();
    w(Spu::kCdVolumeLeft, 0x7FFF);
    HalfSplit split;
    spu().set_voice_classifier(&split);
    EXPECT_TRUE(spu().reclassify);
    play_constant_voice(12);  // the key-on asks for voice 12, the next frame for all 24
    ASSERT_GE(split.calls.size(), 25u);
    EXPECT_EQ(split.calls[0], 12u);
    for (uint32_t v = 0; v < 24; ++v) EXPECT_EQ(split.calls[1 + v], v);
    EXPECT_FALSE(spu().reclassify);
    split.calls.clear();
    frames(10);
    EXPECT_TRUE(split.calls.empty());  // not asked again without a reason

    spu().set_group_gain(1, 128);  // half: the change acts at the next frame
    EXPECT_EQ(frames(1)[0].first, main(((voice_output() * 0x7FFE >> 15) * 128) >> 8));
    spu().set_group_gain(0, 64);  // group 0 does not touch voice 12...
    EXPECT_EQ(frames(1)[0].first, main(((voice_output() * 0x7FFE >> 15) * 128) >> 8));

    // ...but scales the CD input.
    w(Spu::kControl, 0x0001);
    machine->xa.ring.push(0x1000, 0);
    EXPECT_EQ(frames(1)[0].first, main((((0x1000 * 0x7FFF) >> 15) * 64) >> 8));

    // Removing the classifier puts every voice in group 0 at the next frame.
    w(Spu::kControl, 0xC000);
    spu().set_voice_classifier(nullptr);
    EXPECT_EQ(spu().groups[12], 1);
    EXPECT_EQ(frames(1)[0].first, main(((voice_output() * 0x7FFE >> 15) * 64) >> 8));
    EXPECT_EQ(spu().groups[12], 0);
}

}  // namespace
