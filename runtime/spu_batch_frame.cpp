// The rest of each frame of a chunk after the voices: what finish_frame does
// for one frame, frame after frame, with the registers it reads worked out
// once for the chunk (they cannot change within it). The reverb step reaches
// its work-area samples through offsets reduced into the area once a chunk,
// so that each access is an addition and one wrap test.
#include <algorithm>
#include <bit>
#include <cstring>

#include "runtime/spu.h"
#include "runtime/spu_common.h"
#include "runtime/xa_decoder.h"

namespace zr4 {

using namespace spu;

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
    t.comb_volume = {vol(kCombVolume1), vol(kCombVolume1 + 2), vol(kCombVolume1 + 4), vol(kCombVolume1 + 6)};
    t.wall = vol(kWallVolume);
    t.reflection = vol(kReflectionVolume);
    t.apf1_volume = vol(kApf1Volume);
    t.apf2_volume = vol(kApf2Volume);
    return t;
}

void Spu::reverb_core_taps(ReverbTaps& t, bool enable, int32_t in_left, int32_t in_right, int32_t& out_left,
                           int32_t& out_right) {
    Reverb& r = reverb_state;
    if (!enable && t.ready_next < t.ready_count) {
        out_left = t.ready[0][t.ready_next];
        out_right = t.ready[1][t.ready_next];
        ++t.ready_next;
        r.area_address = (r.area_address + 2) & 0x7FFFE;
        if (r.area_address < r.area_start) r.area_address = r.area_start;
        return;
    }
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
        auto reflect = [&](const uint32_t* side, T::Tap target, int32_t input) {
            // Target, the sample before it and the source follow each other.
            const int32_t p = read(side[target + 1]);
            const int32_t source = mul15(read(side[target + 2]), wall);
            write(side[target], clamp16(p + mul15(input + source - p, reflection)));
        };
        for (uint32_t s = 0; s < 2; ++s) reflect(t.address.data() + s * T::kSideTaps, T::kSame, in[s]);
        for (uint32_t s = 0; s < 2; ++s) reflect(t.address.data() + s * T::kSideTaps, T::kCross, in[s]);
    }
    int32_t out[2] = {};
    for (uint32_t s = 0; s < 2; ++s) {
        const uint32_t* side = t.address.data() + s * T::kSideTaps;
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
    r.area_address = (r.area_address + 2) & 0x7FFFE;
    if (r.area_address < r.area_start) r.area_address = r.area_start;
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
    static_assert(std::endian::native == std::endian::little, "samples are copied as they lie in sound RAM");
    using T = ReverbTaps;
    constexpr T::Tap kReads[6] = {T::kComb1, T::kComb2, T::kComb3, T::kComb4, T::kApf1Delayed, T::kApf2Delayed};
    // The core steps fall on the frames whose phase is 0.
    const uint32_t steps = (to - from + (reverb_state.phase == 0 ? 1 : 0)) / 2;
    t.ready_next = t.ready_count = 0;
    if (steps == 0) return;
    // Each tap reads the samples that follow one another through the area.
    // Only the capture buffers are written in these frames: a run that may
    // reach them is read step by step instead.
    for (uint32_t s = 0; s < 2; ++s) {
        for (const T::Tap tap : kReads) {
            const uint32_t a = t.address[s * T::kSideTaps + tap];
            if (a < 4 * kCaptureBytes || a + 2 * steps > kRamSize) return;
        }
    }
    ChunkBuffers& b = *chunk;
    for (uint32_t s = 0; s < 2; ++s)
        for (uint32_t i = 0; i < 6; ++i)
            std::memcpy(b.reverb_reads[s * 6 + i].data(), ram.data() + t.address[s * T::kSideTaps + kReads[i]],
                        2 * steps);
    // Whole groups of 8 steps, so that the loops are vectorised; the steps
    // past the last are never used. All factors are 16-bit, so the products
    // fit 32 bits.
    const uint32_t count = (steps + 7) & ~7u;
    for (uint32_t s = 0; s < 2; ++s) idle_side(t, b.reverb_reads.data() + s * 6, t.ready[s].data(), count);
    t.advance(steps);
    t.ready_count = steps;
}

void Spu::finish_frames(const ChunkSettings& s, ReverbTaps& taps, uint32_t from, uint32_t to) {
    const ChunkBuffers& b = *chunk;
    const bool reverb_on = (s.control & kCntReverb) != 0;
    const bool reverb_wanted = s.reverb_volume_left != 0 || s.reverb_volume_right != 0;
    const int64_t cd_gain = gains[0];
    if (!reverb_on) reverb_idle_outputs(taps, from, to);
    for (uint32_t f = from; f < to; ++f) {
        int16_t cd_left = 0, cd_right = 0;
        if (cd_audio == nullptr || !cd_audio->next_frame(cd_left, cd_right)) cd_left = cd_right = 0;

        // Capture buffers: CD left, CD right, voice 1 and voice 3.
        const uint32_t at = 2 * capture_index;
        set_sample(ram, at, cd_left);
        set_sample(ram, at + kCaptureBytes, cd_right);
        set_sample(ram, at + 2 * kCaptureBytes, b.output[1][f]);
        set_sample(ram, at + 3 * kCaptureBytes, b.output[3][f]);
        if (s.capture_irq)
            for (uint32_t k = 0; k < 4; ++k) check_irq_range(at + k * kCaptureBytes, 2);
        capture_index = (capture_index + 1) & 0x1FF;

        int32_t cd_mix_left = 0, cd_mix_right = 0;
        int32_t reverb_left = b.reverb_left[f], reverb_right = b.reverb_right[f];
        if (s.cd_audio) {
            cd_mix_left = static_cast<int32_t>((mul15(cd_left, s.cd_volume_left) * cd_gain) >> 8);
            cd_mix_right = static_cast<int32_t>((mul15(cd_right, s.cd_volume_right) * cd_gain) >> 8);
            if (s.cd_reverb) {
                reverb_left += cd_mix_left;
                reverb_right += cd_mix_right;
            }
        }

        int32_t rev_left = 0, rev_right = 0;
        reverb(reverb_on, clamp16(reverb_left), clamp16(reverb_right), rev_left, rev_right, reverb_wanted, &taps);

        const int32_t mv_left = main_volume_left.current;
        const int32_t mv_right = main_volume_right.current;
        if (main_volume_left.reg & 0x8000) sweep_step(main_volume_left);
        if (main_volume_right.reg & 0x8000) sweep_step(main_volume_right);

        int32_t left = 0, right = 0;
        if (s.heard) {
            left = clamp16(b.dry_left[f] + mul15(rev_left, s.reverb_volume_left));
            right = clamp16(b.dry_right[f] + mul15(rev_right, s.reverb_volume_right));
        }
        left = clamp16(mul15(clamp16(left + cd_mix_left), mv_left));
        right = clamp16(mul15(clamp16(right + cd_mix_right), mv_right));
        output.push(static_cast<int16_t>(left), static_cast<int16_t>(right));
        ++frames_generated;
    }
}

}  // namespace zr4
