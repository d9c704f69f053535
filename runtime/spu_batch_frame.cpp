// The rest of the frames of a chunk after the voices, as finish_frame does it
// for one frame: the registers it reads worked out once for the chunk (they
// cannot change within it), the arithmetic of a run of frames in vectorised
// loops, and capture and reverb, which share sound RAM, frame by frame. The
// reverb reaches its work-area samples through addresses that step along
// with its base address; while it is off and nothing writes where it reads,
// its outputs for a run of frames are worked out at once.
#include <algorithm>
#include <bit>
#include <cstring>

#include "runtime/spu.h"
#include "runtime/spu_common.h"
#include "runtime/xa_decoder.h"

namespace zr4 {

using namespace spu;

// Samples are copied to and from sound RAM as they lie there.
static_assert(std::endian::native == std::endian::little);

Spu::ChunkSettings Spu::chunk_settings(uint16_t c) const {
    ChunkSettings s;
    s.control = c;
    s.capture_irq = (reg(kTransferControl) & 0xC) != 0;
    s.cd_audio = (c & kCntCdAudio) != 0;
    s.cd_reverb = s.cd_audio && (c & kCntCdReverb) != 0;
    s.cd_volume_left = static_cast<int16_t>(reg(kCdVolumeLeft));
    s.cd_volume_right = static_cast<int16_t>(reg(kCdVolumeRight));
    s.heard = (c & (kCntEnable | kCntUnmute)) == (kCntEnable | kCntUnmute);
    s.reverb_volume_left = s.heard ? static_cast<int16_t>(reg(kReverbVolumeLeft)) : 0;
    s.reverb_volume_right = s.heard ? static_cast<int16_t>(reg(kReverbVolumeRight)) : 0;
    return s;
}

Spu::ReverbTaps Spu::reverb_taps() const {
    ReverbTaps t;
    using Tap = ReverbTaps::Tap;
    t.area_start = reverb_state.area_start;
    t.address.fill(t.area_start);
    auto offset = [this](uint32_t o) { return static_cast<int32_t>(reg(o)) * 8; };
    auto vol = [this](uint32_t o) -> int32_t { return static_cast<int16_t>(reg(o)); };
    for (uint32_t s = 0; s < 2; ++s) {
        uint32_t* side = t.address.data() + s * ReverbTaps::kSideTaps;
        auto set = [&](Tap tap, int32_t byte_offset) { side[tap] = reverb_byte_address(byte_offset); };
        const uint32_t r = 2 * s;
        set(ReverbTaps::kSame, offset(kSameReflection + r));
        set(ReverbTaps::kSameBefore, offset(kSameReflection + r) - 2);
        set(ReverbTaps::kSameSource, offset(kSameSource + r));
        set(ReverbTaps::kCross, offset(kCrossReflection + r));
        set(ReverbTaps::kCrossBefore, offset(kCrossReflection + r) - 2);
        set(ReverbTaps::kCrossSource, offset(kCrossSource + (2 - r)));
        set(ReverbTaps::kComb1, offset(kComb1 + r));
        set(ReverbTaps::kComb2, offset(kComb2 + r));
        set(ReverbTaps::kComb3, offset(kComb3 + r));
        set(ReverbTaps::kComb4, offset(kComb4 + r));
        set(ReverbTaps::kApf1, offset(kApf1Address + r));
        set(ReverbTaps::kApf1Delayed, (static_cast<int32_t>(reg(kApf1Address + r)) - reg(kApf1Delay)) * 8);
        set(ReverbTaps::kApf2, offset(kApf2Address + r));
        set(ReverbTaps::kApf2Delayed, (static_cast<int32_t>(reg(kApf2Address + r)) - reg(kApf2Delay)) * 8);
        t.input_volume[s] = vol(kInputVolume + r);
    }
    t.settle();
    t.comb_volume = {vol(kCombVolume1), vol(kCombVolume1 + 2), vol(kCombVolume1 + 4), vol(kCombVolume1 + 6)};
    t.wall = vol(kWallVolume);
    t.reflection = vol(kReflectionVolume);
    t.apf1_volume = vol(kApf1Volume);
    t.apf2_volume = vol(kApf2Volume);
    return t;
}

void Spu::reverb_core_taps(ReverbTaps& t, bool enable, int32_t in_left, int32_t in_right, int32_t& out_left,
                           int32_t& out_right) {
    // A local pointer, so that the sample writes (bytes, which may alias
    // anything) do not make the compiler load it again. Every tap address is
    // even, so each sample lies whole inside sound RAM.
    uint8_t* const mem = ram.data();
    auto read = [mem](uint32_t a) -> int32_t {
        return static_cast<int16_t>(static_cast<uint16_t>(mem[a] | (mem[a + 1] << 8)));
    };
    auto write = [mem](uint32_t a, int32_t value) {
        mem[a] = static_cast<uint8_t>(value);
        mem[a + 1] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> 8);
    };
    using T = ReverbTaps;
    if (enable) {
        const int32_t wall = t.wall, reflection = t.reflection;
        const int32_t in[2] = {mul15(in_left, t.input_volume[0]), mul15(in_right, t.input_volume[1])};
        auto reflect = [&](uint32_t side, T::Tap target, int32_t input) {
            // Target, the sample before it and the source follow each other.
            const uint32_t tap = side * T::kSideTaps + target;
            const int32_t p = read(t.at(tap + 1));
            const int32_t source = mul15(read(t.at(tap + 2)), wall);
            write(t.at(tap), clamp16(p + mul15(input + source - p, reflection)));
        };
        for (uint32_t s = 0; s < 2; ++s) reflect(s, T::kSame, in[s]);
        for (uint32_t s = 0; s < 2; ++s) reflect(s, T::kCross, in[s]);
    }
    int32_t out[2] = {};
    for (uint32_t s = 0; s < 2; ++s) {
        uint32_t side[T::kSideTaps];
        for (uint32_t k = 0; k < T::kSideTaps; ++k) side[k] = t.at(s * T::kSideTaps + k);
        int32_t v = 0;
        for (uint32_t k = 0; k < 4; ++k) v += mul15(read(side[T::kComb1 + k]), t.comb_volume[k]);
        v = clamp16(v);
        // Each all-pass stage reads its delayed sample again after writing
        // its own, which the delayed one may be.
        int32_t delayed = read(side[T::kApf1Delayed]);
        v = clamp16(v - mul15(delayed, t.apf1_volume));
        if (enable) {
            write(side[T::kApf1], v);
            delayed = read(side[T::kApf1Delayed]);
        }
        v = clamp16(delayed + mul15(v, t.apf1_volume));
        delayed = read(side[T::kApf2Delayed]);
        v = clamp16(v - mul15(delayed, t.apf2_volume));
        if (enable) {
            write(side[T::kApf2], v);
            delayed = read(side[T::kApf2Delayed]);
        }
        out[s] = clamp16(delayed + mul15(v, t.apf2_volume));
    }
    out_left = out[0];
    out_right = out[1];
    t.advance();
    reverb_state.advance();
}

namespace {

// One side's outputs of `count` steps with the reverb off (writing nothing):
// the combs and the two all-pass stages on the samples each tap read, step
// by step side by side, so that the loop is vectorised. All factors are
// 16-bit, so the products fit 32 bits.
void idle_side(const Spu::ReverbTaps& t, const std::array<int16_t, Spu::ReverbTaps::kMaxSteps>* reads,
               int16_t* __restrict out, uint32_t count) {
    const int16_t* __restrict comb1 = reads[0].data();
    const int16_t* __restrict comb2 = reads[1].data();
    const int16_t* __restrict comb3 = reads[2].data();
    const int16_t* __restrict comb4 = reads[3].data();
    const int16_t* __restrict apf1 = reads[4].data();
    const int16_t* __restrict apf2 = reads[5].data();
    const int32_t c1 = t.comb_volume[0], c2 = t.comb_volume[1], c3 = t.comb_volume[2], c4 = t.comb_volume[3];
    const int32_t a1 = t.apf1_volume, a2 = t.apf2_volume;
    for (uint32_t k = 0; k < count; ++k) {
        int32_t v = clamp16(((comb1[k] * c1) >> 15) + ((comb2[k] * c2) >> 15) + ((comb3[k] * c3) >> 15) +
                            ((comb4[k] * c4) >> 15));
        v = clamp16(v - ((apf1[k] * a1) >> 15));
        v = clamp16(apf1[k] + ((v * a1) >> 15));
        v = clamp16(v - ((apf2[k] * a2) >> 15));
        out[k] = static_cast<int16_t>(clamp16(apf2[k] + ((v * a2) >> 15)));
    }
}

}  // namespace

void Spu::reverb_idle_outputs(ReverbTaps& t, uint32_t from, uint32_t to) {
    using T = ReverbTaps;
    constexpr T::Tap kReads[6] = {T::kComb1, T::kComb2, T::kComb3, T::kComb4, T::kApf1Delayed, T::kApf2Delayed};
    // The core steps fall on the frames whose phase is 0.
    const uint32_t steps = (to - from + (reverb_state.phase == 0 ? 1 : 0)) / 2;
    t.ready_count = 0;
    if (steps == 0) return;
    // Each tap reads the samples that follow one another through the area.
    // Only the capture buffers are written in these frames: a run that may
    // reach them is read step by step instead.
    for (uint32_t s = 0; s < 2; ++s) {
        for (const T::Tap tap : kReads) {
            const uint32_t a = t.at(s * T::kSideTaps + tap);
            if (a < 4 * kCaptureBytes || a + 2 * steps > kRamSize) return;
        }
    }
    ChunkBuffers& b = *chunk;
    for (uint32_t s = 0; s < 2; ++s)
        for (uint32_t i = 0; i < 6; ++i)
            std::memcpy(b.reverb_reads[s * 6 + i].data(), ram.data() + t.at(s * T::kSideTaps + kReads[i]), 2 * steps);
    // Whole groups of 8 steps, so that the loops are vectorised; the steps
    // past the last are never used. All factors are 16-bit, so the products
    // fit 32 bits.
    const uint32_t count = (steps + 7) & ~7u;
    for (uint32_t s = 0; s < 2; ++s) idle_side(t, b.reverb_reads.data() + s * 6, t.ready[s].data(), count);
    t.advance(steps);
    t.ready_count = steps;
}

namespace {

// The loops of the frames' mixing, over whole groups of 8 frames from the
// first, which the compiler vectorises. All values and factors are 16-bit,
// so every product fits 32 bits.

void scale15(int32_t* __restrict out, const int32_t* __restrict in, int32_t factor, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) out[i] = (in[i] * factor) >> 15;
}

void clamp_sum(int32_t* __restrict out, const int32_t* __restrict a, const int32_t* __restrict b, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) out[i] = clamp16(a[i] + b[i]);
}

// (voices + reverb x its volume, then + CD) x main volume.
void mix_heard(int32_t* __restrict out, const int32_t* __restrict voices, const int32_t* __restrict reverb,
               const int32_t* __restrict cd, int32_t reverb_volume, int32_t main_volume, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        out[i] = clamp16((clamp16(clamp16(voices[i] + ((reverb[i] * reverb_volume) >> 15)) + cd[i]) * main_volume) >> 15);
}

// CD x main volume, voices and reverb muted.
void mix_muted(int32_t* __restrict out, const int32_t* __restrict cd, int32_t main_volume, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) out[i] = clamp16((clamp16(cd[i]) * main_volume) >> 15);
}

}  // namespace

void Spu::finish_frames(const ChunkSettings& s, ReverbTaps& taps, uint32_t from, uint32_t to) {
    ChunkBuffers& b = *chunk;
    const bool reverb_on = (s.control & kCntReverb) != 0;
    if (!reverb_on) reverb_idle_outputs(taps, from, to);
    // The vectorised loops run over whole groups of 8 frames; the values of
    // the frames past `to` are never used.
    const uint32_t count = (to - from + 7) & ~7u;

    for (uint32_t f = from; f < to; ++f) {
        int16_t cd_left = 0, cd_right = 0;
        if (cd_audio == nullptr || !cd_audio->next_frame(cd_left, cd_right)) cd_left = cd_right = 0;
        b.cd[0][f] = cd_left;
        b.cd[1][f] = cd_right;
    }
    const int32_t cd_volume[2] = {s.cd_volume_left, s.cd_volume_right};
    const int32_t* reverb_sums[2] = {b.reverb_left.data() + from, b.reverb_right.data() + from};
    for (uint32_t side = 0; side < 2; ++side) {
        int32_t* mix = b.cd_mix[side].data() + from;
        if (s.cd_audio) {
            scale15(mix, b.cd[side].data() + from, cd_volume[side], count);
            apply_gain(mix, count, gains[0]);
        } else {
            std::fill(mix, mix + count, 0);
        }
        // The CD's share joins the reverb's input only when asked to.
        clamp_sum(b.reverb_in[side].data() + from, reverb_sums[side], s.cd_reverb ? mix : b.zeros.data(), count);
    }

    // Capture and reverb share sound RAM: frame by frame, unless the reverb's
    // outputs were worked out ahead and it touches no sound RAM.
    const bool ahead = taps.ready_count > 0;
    const bool reverb_wanted = s.reverb_volume_left != 0 || s.reverb_volume_right != 0;
    uint8_t* const mem = ram.data();
    auto capture = [mem](uint32_t at, int32_t value) {
        const auto sample = static_cast<int16_t>(value);
        std::memcpy(mem + at, &sample, 2);
    };
    for (uint32_t f = from; f < to; ++f) {
        // Capture buffers: CD left, CD right, voice 1 and voice 3.
        const uint32_t at = 2 * capture_index;
        capture(at, b.cd[0][f]);
        capture(at + kCaptureBytes, b.cd[1][f]);
        capture(at + 2 * kCaptureBytes, b.output[1][f]);
        capture(at + 3 * kCaptureBytes, b.output[3][f]);
        if (s.capture_irq)
            for (uint32_t k = 0; k < 4; ++k) check_irq_range(at + k * kCaptureBytes, 2);
        capture_index = (capture_index + 1) % kCaptureSamples;
        if (!ahead)
            reverb(reverb_on, b.reverb_in[0][f], b.reverb_in[1][f], b.reverb_out[0][f], b.reverb_out[1][f],
                   reverb_wanted, &taps);
    }
    if (ahead)
        reverb_ready_frames(taps, b.reverb_in[0].data() + from, b.reverb_in[1].data() + from,
                            b.reverb_out[0].data() + from, b.reverb_out[1].data() + from, to - from, reverb_wanted);

    // Voices and reverb (when heard), CD and the main volume.
    const int32_t* dry[2] = {b.dry_left.data(), b.dry_right.data()};
    const int32_t reverb_volume[2] = {s.reverb_volume_left, s.reverb_volume_right};
    auto in16 = [](int32_t v) { return v >= -32768 && v <= 32767; };
    if (((main_volume_left.reg | main_volume_right.reg) & 0x8000) == 0 && in16(main_volume_left.current) &&
        in16(main_volume_right.current)) {
        const int32_t main_volume[2] = {main_volume_left.current, main_volume_right.current};
        for (uint32_t side = 0; side < 2; ++side) {
            int32_t* out = b.mixed[side].data() + from;
            const int32_t* cd = b.cd_mix[side].data() + from;
            if (s.heard)
                mix_heard(out, dry[side] + from, b.reverb_out[side].data() + from, cd, reverb_volume[side],
                          main_volume[side], count);
            else
                mix_muted(out, cd, main_volume[side], count);
        }
    } else {
        // A sweeping main volume: its level of each frame, then its step.
        for (uint32_t f = from; f < to; ++f) {
            const int32_t main_volume[2] = {main_volume_left.current, main_volume_right.current};
            sweep_step(main_volume_left);
            sweep_step(main_volume_right);
            for (uint32_t side = 0; side < 2; ++side) {
                const int32_t voices = s.heard ? clamp16(dry[side][f] + mul15(b.reverb_out[side][f], reverb_volume[side])) : 0;
                b.mixed[side][f] = clamp16(mul15(clamp16(voices + b.cd_mix[side][f]), main_volume[side]));
            }
        }
    }
    for (uint32_t f = from; f < to; ++f)
        output.push(static_cast<int16_t>(b.mixed[0][f]), static_cast<int16_t>(b.mixed[1][f]));
    frames_generated += to - from;
}

}  // namespace zr4
