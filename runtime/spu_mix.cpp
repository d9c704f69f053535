// The SPU's output frame (voices, CD input, capture buffers, reverb, main
// volume), the reverb unit at 22050 Hz and the timed generation of frames.
#include "runtime/spu.h"

#include <algorithm>

#include "runtime/scheduler.h"
#include "runtime/spu_common.h"
#include "runtime/xa_decoder.h"
#include "zr4/recomp.h"

namespace zr4 {

using namespace spu;

namespace {

// The half-band filter between 44100 Hz and the reverb's 22050 Hz; tap k
// weighs the value k steps back.
constexpr std::array<int16_t, 39> kTaps = {
    -1, 0, 2, 0, -10, 0, 35, 0, -103, 0, 266, 0, -616, 0, 1332, 0, -2960, 0, 10246, 16384,
    10246, 0, -2960, 0, 1332, 0, -616, 0, 266, 0, -103, 0, 35, 0, -10, 0, 2, 0, -1,
};

// The taps over one run of ring values, oldest first, after leading zeros
// that make whole groups of eight: all 39 for the downsampling, the 20 even
// ones for the upsampling.
constexpr std::array<int16_t, 40> kDownTaps = [] {
    std::array<int16_t, 40> t{};
    for (size_t i = 0; i < 39; ++i) t[1 + i] = kTaps[38 - i];
    return t;
}();
constexpr std::array<int16_t, 24> kUpTaps = [] {
    std::array<int16_t, 24> t{};
    for (size_t i = 0; i < 20; ++i) t[4 + i] = kTaps[2 * (19 - i)];
    return t;
}();

template <size_t N>
int32_t filter(const std::array<int16_t, N>& taps, const int16_t* run) {
    int32_t sum = 0;
    for (size_t i = 0; i < N; ++i) sum += taps[i] * run[i];
    return sum;
}

}  // namespace

const std::array<int16_t, 39> Spu::kResampleTaps = kTaps;

int64_t Spu::scheduler_now() const { return scheduler->ctx.cycles; }

void Spu::start(Scheduler& s) {
    scheduler = &s;
    last_frame_time = s.ctx.cycles;
    schedule_batch(last_frame_time + kBatchCycles);
}

void Spu::schedule_batch(int64_t time) {
    batch_event = scheduler->schedule(time, [this](int64_t t) { batch_callback(t); });
}

void Spu::batch_callback(int64_t time) {
    catch_up(time);
    schedule_batch(time + kBatchCycles);
}

void Spu::catch_up(int64_t now) {
    if (now - last_frame_time > kMaxBacklog) last_frame_time = now - kBacklogKept;
    if (now - last_frame_time < kCyclesPerFrame) return;
    const int64_t due = (now - last_frame_time) / kCyclesPerFrame;
    generate_frames(static_cast<uint32_t>(due));
    last_frame_time += due * kCyclesPerFrame;
}

void Spu::generate_sample() { generate_frames(1); }

void Spu::generate_frame_plain() {
    const uint16_t c = reg(kControl);
    noise_step((c >> 10) & 0xF, (c >> 8) & 3);
    const Masks masks{mask_reg(kPitchModLow), mask_reg(kNoiseLow), mask_reg(kReverbEnableLow)};
    if (reclassify) classify_all();

    Sums sums;
    for (int v = 0; v < kVoices; ++v) voice_step(v, masks, sums);
    finish_frame(c, sums, voices[1].last_output, voices[3].last_output);
}

void Spu::finish_frame(uint16_t c, const Sums& voice_sums, int16_t voice1, int16_t voice3) {
    Sums sums = voice_sums;
    int16_t cd_left = 0, cd_right = 0;
    if (cd_audio == nullptr || !cd_audio->next_frame(cd_left, cd_right)) cd_left = cd_right = 0;

    // Capture buffers: CD left, CD right, voice 1 and voice 3.
    const int16_t captured[4] = {cd_left, cd_right, voice1, voice3};
    const bool capture_irq = (reg(kTransferControl) & 0xC) != 0;
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t at = k * kCaptureBytes + 2 * capture_index;
        ram[at] = static_cast<uint8_t>(captured[k]);
        ram[at + 1] = static_cast<uint8_t>(static_cast<uint16_t>(captured[k]) >> 8);
        if (capture_irq) check_irq_range(at, 2);
    }
    capture_index = (capture_index + 1) % kCaptureSamples;

    int32_t cd_mix_left = 0, cd_mix_right = 0;
    if (c & kCntCdAudio) {
        const int64_t gain = gains[0];
        cd_mix_left = static_cast<int32_t>((mul15(cd_left, static_cast<int16_t>(reg(kCdVolumeLeft))) * gain) >> 8);
        cd_mix_right = static_cast<int32_t>((mul15(cd_right, static_cast<int16_t>(reg(kCdVolumeRight))) * gain) >> 8);
        if (c & kCntCdReverb) {
            sums.reverb_left += cd_mix_left;
            sums.reverb_right += cd_mix_right;
        }
    }

    // The reverb's output is heard only with the SPU on and unmuted, through
    // a reverb volume other than 0.
    const bool heard = (c & (kCntEnable | kCntUnmute)) == (kCntEnable | kCntUnmute);
    const int32_t rev_volume_left = heard ? static_cast<int16_t>(reg(kReverbVolumeLeft)) : 0;
    const int32_t rev_volume_right = heard ? static_cast<int16_t>(reg(kReverbVolumeRight)) : 0;
    int32_t rev_left = 0, rev_right = 0;
    reverb((c & kCntReverb) != 0, clamp16(sums.reverb_left), clamp16(sums.reverb_right), rev_left, rev_right,
           rev_volume_left != 0 || rev_volume_right != 0);

    const int32_t mv_left = main_volume_left.current;
    const int32_t mv_right = main_volume_right.current;
    sweep_step(main_volume_left);
    sweep_step(main_volume_right);

    int32_t left = 0, right = 0;
    if (heard) {
        left = clamp16(sums.dry_left + mul15(rev_left, rev_volume_left));
        right = clamp16(sums.dry_right + mul15(rev_right, rev_volume_right));
    }
    left = clamp16(mul15(clamp16(left + cd_mix_left), mv_left));
    right = clamp16(mul15(clamp16(right + cd_mix_right), mv_right));

    output.push(static_cast<int16_t>(left), static_cast<int16_t>(right));
    ++frames_generated;
}

namespace {

// One reverb frame around the core step that `core` makes on even frames
// (given the position of the newest input, it gives both outputs).
template <typename Core>
void reverb_frame(Spu::Reverb& r, int32_t in_left, int32_t in_right, int32_t& out_left, int32_t& out_right,
                  bool wanted, Core&& core) {
    const uint32_t n = r.input_count & 63;
    r.input_left[n] = r.input_run_left[n] = r.input_run_left[n + 64] = static_cast<int16_t>(in_left);
    r.input_right[n] = r.input_run_right[n] = r.input_run_right[n + 64] = static_cast<int16_t>(in_right);
    ++r.input_count;
    if (r.phase == 1) {
        // The centre tap alone: the core output 9 steps before the newest.
        const uint32_t at = (r.output_count + 22) & 31;
        out_left = r.output_left[at];
        out_right = r.output_right[at];
        r.phase = 0;
        return;
    }
    int32_t core_left = 0, core_right = 0;
    core(n, core_left, core_right);
    const uint32_t m = r.output_count & 31;
    r.output_left[m] = r.output_run_left[m] = r.output_run_left[m + 32] = static_cast<int16_t>(core_left);
    r.output_right[m] = r.output_run_right[m] = r.output_run_right[m + 32] = static_cast<int16_t>(core_right);
    ++r.output_count;
    r.phase = 1;
    r.quiet_steps = core_left == 0 && core_right == 0 ? std::min(r.quiet_steps + 1, 20u) : 0;
    out_left = out_right = 0;
    if (!wanted || r.quiet_steps == 20) return;
    // The window is the 20 outputs up to the newest, at m + 32 in the run.
    out_left = clamp16(filter(kUpTaps, r.output_run_left.data() + m + 32 + 1 - kUpTaps.size()) >> 14);
    out_right = clamp16(filter(kUpTaps, r.output_run_right.data() + m + 32 + 1 - kUpTaps.size()) >> 14);
}

}  // namespace

void Spu::reverb(bool enable, int32_t in_left, int32_t in_right, int32_t& out_left, int32_t& out_right,
                 bool wanted, ReverbTaps* taps) {
    reverb_frame(reverb_state, in_left, in_right, out_left, out_right, wanted,
                 [&](uint32_t n, int32_t& left, int32_t& right) { reverb_step(enable, n, taps, left, right); });
}

void Spu::reverb_ready_frames(const ReverbTaps& taps, const int32_t* in_left, const int32_t* in_right,
                              int32_t* out_left, int32_t* out_right, uint32_t frames, bool wanted) {
    uint32_t step = 0;
    for (uint32_t f = 0; f < frames; ++f) {
        reverb_frame(reverb_state, in_left[f], in_right[f], out_left[f], out_right[f], wanted,
                     [&](uint32_t, int32_t& left, int32_t& right) {
                         left = taps.ready[0][step];
                         right = taps.ready[1][step];
                         ++step;
                         reverb_state.advance();
                     });
    }
}

void Spu::reverb_step(bool enable, uint32_t n, ReverbTaps* taps, int32_t& out_left, int32_t& out_right) {
    // The core takes its input only while it writes the work area. The
    // window is the 39 inputs up to the newest, at n + 64 in the run.
    const Reverb& r = reverb_state;
    int32_t down_left = 0, down_right = 0;
    if (enable) {
        down_left = filter(kDownTaps, r.input_run_left.data() + n + 64 + 1 - kDownTaps.size());
        down_right = filter(kDownTaps, r.input_run_right.data() + n + 64 + 1 - kDownTaps.size());
    }
    if (taps != nullptr)
        reverb_core_taps(*taps, enable, clamp16(down_left >> 15), clamp16(down_right >> 15), out_left, out_right);
    else
        reverb_core(enable, clamp16(down_left >> 15), clamp16(down_right >> 15), out_left, out_right);
}

namespace {

// The work area as one reverb step sees it: the area runs from its start to
// the end of sound RAM, and offsets from the step's base address wrap inside
// it. Offsets are usually within one area size of the base, so the division
// is rarely needed.
class WorkArea {
public:
    explicit WorkArea(const Spu::Reverb& r)
        : start(r.area_start), size(Spu::kRamSize - r.area_start), base(r.area_address - r.area_start) {}

    uint32_t address(int32_t offset) const {
        int64_t rel = static_cast<int64_t>(offset) + base;
        if (rel >= size) {
            rel -= size;
            if (rel >= size) rel %= size;
        } else if (rel < 0) {
            rel += size;
            if (rel < 0) {
                rel %= size;
                if (rel < 0) rel += size;
            }
        }
        return start + static_cast<uint32_t>(rel);
    }

private:
    uint32_t start;
    int64_t size;
    int64_t base;
};

}  // namespace

uint32_t Spu::reverb_byte_address(int32_t offset) const { return WorkArea(reverb_state).address(offset); }

int32_t Spu::reverb_read(int32_t offset) const { return sample_at(ram, reverb_byte_address(offset)); }

void Spu::reverb_write(int32_t offset, int32_t value) { set_sample(ram, reverb_byte_address(offset), value); }

void Spu::reverb_core(bool enable, int32_t in_left, int32_t in_right, int32_t& out_left, int32_t& out_right) {
    auto vol = [this](uint32_t o) -> int32_t { return static_cast<int16_t>(reg(o)); };
    auto addr = [this](uint32_t o) -> int32_t { return static_cast<int32_t>(reg(o)) * 8; };
    if (enable) {
        const WorkArea area(reverb_state);
        const int32_t wall = vol(kWallVolume);
        const int32_t reflection = vol(kReflectionVolume);
        const int32_t lin = mul15(in_left, vol(kInputVolume));
        const int32_t rin = mul15(in_right, vol(kInputVolume + 2));
        // Same-side and cross reflections: (target, source, input).
        const struct {
            uint32_t target;
            uint32_t source;
            int32_t input;
        } reflections[4] = {
            {kSameReflection, kSameSource, lin},
            {kSameReflection + 2, kSameSource + 2, rin},
            {kCrossReflection, kCrossSource + 2, lin},
            {kCrossReflection + 2, kCrossSource, rin},
        };
        for (const auto& f : reflections) {
            const int32_t target = addr(f.target);
            const int32_t p = sample_at(ram, area.address(target - 2));
            const int32_t source = mul15(sample_at(ram, area.address(addr(f.source))), wall);
            set_sample(ram, area.address(target), clamp16(p + mul15(f.input + source - p, reflection)));
        }
    }
    out_left = reverb_output(enable, false);
    out_right = reverb_output(enable, true);
    reverb_state.advance();
}

int32_t Spu::reverb_output(bool enable, bool right) {
    const WorkArea area(reverb_state);
    const uint32_t side = right ? 2 : 0;
    auto vol = [this](uint32_t o) -> int32_t { return static_cast<int16_t>(reg(o)); };
    auto addr = [this](uint32_t o) -> int32_t { return static_cast<int32_t>(reg(o)) * 8; };
    auto read = [&](int32_t offset) { return sample_at(ram, area.address(offset)); };
    int32_t v = mul15(read(addr(kComb1 + side)), vol(kCombVolume1)) +
                mul15(read(addr(kComb2 + side)), vol(kCombVolume1 + 2)) +
                mul15(read(addr(kComb3 + side)), vol(kCombVolume1 + 4)) +
                mul15(read(addr(kComb4 + side)), vol(kCombVolume1 + 6));
    v = clamp16(v);
    // Each all-pass stage reads its delayed sample again after writing its
    // own, which the delayed one may be; without writes the two reads agree.
    const int32_t apf1 = addr(kApf1Address + side);
    const int32_t apf1_delayed = (static_cast<int32_t>(reg(kApf1Address + side)) - reg(kApf1Delay)) * 8;
    const int32_t apf1_volume = vol(kApf1Volume);
    int32_t delayed = read(apf1_delayed);
    v = clamp16(v - mul15(delayed, apf1_volume));
    if (enable) {
        set_sample(ram, area.address(apf1), v);
        delayed = read(apf1_delayed);
    }
    v = clamp16(delayed + mul15(v, apf1_volume));
    const int32_t apf2 = addr(kApf2Address + side);
    const int32_t apf2_delayed = (static_cast<int32_t>(reg(kApf2Address + side)) - reg(kApf2Delay)) * 8;
    const int32_t apf2_volume = vol(kApf2Volume);
    delayed = read(apf2_delayed);
    v = clamp16(v - mul15(delayed, apf2_volume));
    if (enable) {
        set_sample(ram, area.address(apf2), v);
        delayed = read(apf2_delayed);
    }
    return clamp16(delayed + mul15(v, apf2_volume));
}

}  // namespace zr4
