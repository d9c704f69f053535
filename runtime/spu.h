// The SPU: the register window at 0x1F801C00, 512 KiB of sound RAM on the data
// port and DMA channel 4, 24 ADPCM voices with pitch, Gaussian interpolation,
// ADSR envelopes and volume sweeps, the noise generator, pitch modulation,
// the IRQ address, the CD-audio input with its capture buffers, the reverb
// unit and the 44100 Hz output ring. Frames are generated in step with
// emulated time: one stereo frame per 768 CPU cycles, in batches of 256 from a
// scheduler event every 0x30000 cycles and on demand before key-on and
// key-off, once start() has been called.
//
// Files: spu.cpp registers, transfers, keys and the IRQ address;
// spu_voice.cpp ADPCM, envelopes, noise and the voice step; spu_mix.cpp the
// frame, the reverb and the timed generation; spu_batch.cpp and
// spu_batch_frame.cpp the same frames made in chunks; spu_state.cpp the save
// state.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "runtime/audio_ring.h"
#include "runtime/dma.h"

namespace zr4 {

class Bus;
class CdAudioSource;
class IrqController;
class Scheduler;
class StateIo;

// Sorts voices into the two gain groups (music and effects). The SPU holds at
// most one and does not own it.
class VoiceClassifier {
public:
    virtual ~VoiceClassifier() = default;
    // The group of a voice: 0 or 1.
    virtual uint8_t classify(uint32_t voice) = 0;
};

class Spu : public DmaDevice {
public:
    static constexpr uint32_t kBase = 0x1F801C00;
    static constexpr uint32_t kSize = 0x400;
    static constexpr int kDmaChannel = 4;
    static constexpr uint32_t kRamSize = 0x80000;
    static constexpr uint32_t kRamMask = kRamSize - 1;
    static constexpr int kVoices = 24;
    static constexpr int64_t kCyclesPerFrame = 768;
    static constexpr int64_t kBatchCycles = 0x30000;
    // A gap longer than one emulated second is skipped, keeping the last 8 frames.
    static constexpr int64_t kMaxBacklog = 33868800;
    static constexpr int64_t kBacklogKept = 8 * kCyclesPerFrame;
    static constexpr uint64_t kOutputFrames = 65536;
    // Pitch counter span of one 28-sample block (sample index in bits 12 and up).
    static constexpr uint32_t kBlockSpan = 28 << 12;
    static constexpr uint32_t kMaxPitchStep = 0x4000;
    // Envelope levels and volumes. The ADSR-level and volume registers set
    // signed 16-bit values, and every envelope step keeps a level inside them.
    static constexpr int32_t kLevelMin = -0x8000;
    static constexpr int32_t kLevelMax = 0x7FFF;
    // An envelope step adds to its counter until bit 15 comes up; then the
    // level moves and the counter starts again at 0.
    static constexpr uint32_t kEnvelopeCounterBit = 0x8000;
    // What the noise timer gets when it runs out, shifted right by the noise
    // shift.
    static constexpr int32_t kNoiseTimerRefill = 0x20000;
    // Frames are made in chunks of at most this many. Per-frame buffers
    // have room for 8 more, so that loops may run over whole groups of 8.
    static constexpr uint32_t kChunkFrames = 256;
    static constexpr uint32_t kChunkSpace = kChunkFrames + 8;
    // Bytes of each of the four capture buffers, and the 16-bit samples
    // through which the capture index runs.
    static constexpr uint32_t kCaptureBytes = 0x400;
    static constexpr uint32_t kCaptureSamples = kCaptureBytes / 2;

    // Register offsets inside the window.
    enum Reg : uint32_t {
        kMainVolumeLeft = 0x180,
        kMainVolumeRight = 0x182,
        kReverbVolumeLeft = 0x184,
        kReverbVolumeRight = 0x186,
        kKeyOnLow = 0x188,
        kKeyOnHigh = 0x18A,
        kKeyOffLow = 0x18C,
        kKeyOffHigh = 0x18E,
        kPitchModLow = 0x190,
        kNoiseLow = 0x194,
        kReverbEnableLow = 0x198,
        kEndxLow = 0x19C,
        kEndxHigh = 0x19E,
        kReverbStart = 0x1A2,
        kIrqAddress = 0x1A4,
        kTransferAddress = 0x1A6,
        kDataPort = 0x1A8,
        kControl = 0x1AA,
        kTransferControl = 0x1AC,
        kStatus = 0x1AE,
        kCdVolumeLeft = 0x1B0,
        kCdVolumeRight = 0x1B2,
        kCurrentMainLeft = 0x1B8,
        kCurrentMainRight = 0x1BA,
        kReverbRegs = 0x1C0,
        kCurrentVoiceVolumes = 0x200,
        kCurrentVoiceVolumesEnd = 0x260,
    };
    // Voice registers, at 0x10 x voice.
    enum VoiceReg : uint32_t {
        kVolumeLeft = 0x0,
        kVolumeRight = 0x2,
        kPitch = 0x4,
        kStartAddress = 0x6,
        kAdsr1 = 0x8,
        kAdsr2 = 0xA,
        kAdsrLevel = 0xC,
        kRepeatAddress = 0xE,
    };
    // SPUCNT bits.
    static constexpr uint16_t kCntEnable = 1u << 15;
    static constexpr uint16_t kCntUnmute = 1u << 14;
    static constexpr uint16_t kCntReverb = 1u << 7;
    static constexpr uint16_t kCntIrqEnable = 1u << 6;
    static constexpr uint16_t kCntCdReverb = 1u << 2;
    static constexpr uint16_t kCntCdAudio = 1u << 0;
    // SPUSTAT's IRQ flag.
    static constexpr uint16_t kStatIrq = 1u << 6;

    enum AdsrPhase : uint8_t { kOff = 0, kAttack = 1, kDecay = 2, kSustain = 3, kRelease = 4 };

    struct Volume {
        uint16_t reg = 0;         // value last written
        int32_t current = 0;      // volume in use, full scale 0x7FFF
        uint32_t sweep_counter = 0;
    };

    struct Voice {
        uint32_t address = 0;         // current 16-byte ADPCM block
        uint32_t repeat_address = 0;  // loop point
        uint32_t pitch_counter = 0;   // sample index in bits 12+, phase in bits 4-11
        std::array<int16_t, 31> samples{};  // 3 of the previous block, then 28
        int32_t adpcm_old = 0;
        int32_t adpcm_older = 0;
        uint8_t block_flags = 0;  // bit 0 loop end, bit 1 repeat, bit 2 loop start
        uint8_t adsr_phase = kOff;
        int32_t adsr_level = 0;
        uint32_t adsr_counter = 0;
        int16_t last_output = 0;
        Volume volume_left;
        Volume volume_right;
    };

    // What one envelope step (ADSR phase or volume sweep) does.
    struct EnvelopeParams {
        int shift = 0;  // 0-31
        int step = 0;   // 0-3
        bool decreasing = false;
        bool exponential = false;
        bool negative_phase = false;
        bool max_rate = false;
    };

    struct Reverb {
        uint32_t area_start = 0;
        uint32_t area_address = 0;
        uint32_t phase = 0;
        std::array<int16_t, 64> input_left{};
        std::array<int16_t, 64> input_right{};
        std::array<int16_t, 32> output_left{};
        std::array<int16_t, 32> output_right{};
        uint32_t input_count = 0;
        uint32_t output_count = 0;
        // Not saved (a load sets them up from the rings): the rings again,
        // each value also at its position plus the ring's size, so that every
        // filter window is one run of values; and how many core steps in a
        // row (up to 20) gave two outputs of 0, after which the upsampling
        // gives 0.
        std::array<int16_t, 128> input_run_left{};
        std::array<int16_t, 128> input_run_right{};
        std::array<int16_t, 64> output_run_left{};
        std::array<int16_t, 64> output_run_right{};
        uint32_t quiet_steps = 0;

        // The base address after a core step: 2 bytes on, from the end of
        // sound RAM back to the area's start.
        void advance() {
            area_address = (area_address + 2) & 0x7FFFE;
            if (area_address < area_start) area_address = area_start;
        }
    };
    // What a reverb step reads and writes, worked out once for a chunk of
    // frames: the sound-RAM byte address of every sample the registers name
    // (each moves on by 2 bytes a step, from the end of the area back to its
    // start, as the base address does) and the volumes. The addresses are
    // kept as they were `shift` bytes ago, and brought up to date only when
    // one of them reaches the end of sound RAM.
    struct ReverbTaps {
        // The samples of one side; the cross reflection takes the other
        // side's source.
        enum Tap : uint32_t {
            kSame, kSameBefore, kSameSource, kCross, kCrossBefore, kCrossSource,
            kComb1, kComb2, kComb3, kComb4, kApf1, kApf1Delayed, kApf2, kApf2Delayed,
        };
        static constexpr uint32_t kSideTaps = 16;  // the side's taps, padded
        static constexpr uint32_t kMaxSteps = kChunkFrames / 2;
        uint32_t area_start = 0;
        std::array<uint32_t, 2 * kSideTaps> address{};  // side s, tap k at s * 16 + k
        uint32_t shift = 0;
        uint32_t shift_limit = 0;  // the shift at which the first tap reaches the end
        // Outputs of the next steps with the reverb off, worked out ahead
        // (reverb_idle_outputs); the taps have already moved past them.
        std::array<std::array<int16_t, kMaxSteps>, 2> ready{};
        uint32_t ready_count = 0;
        std::array<int32_t, 2> input_volume{};
        std::array<int32_t, 4> comb_volume{};
        int32_t wall = 0, reflection = 0, apf1_volume = 0, apf2_volume = 0;

        uint32_t at(uint32_t tap) const { return address[tap] + shift; }
        void advance(uint32_t steps = 1) {
            shift += 2 * steps;
            if (shift >= shift_limit) settle();
        }
        // Brings the addresses up to date.
        void settle() {
            const uint32_t size = kRamSize - area_start;
            shift_limit = kRamSize;
            for (uint32_t& a : address) {
                a = area_start + (a - area_start + shift) % size;
                shift_limit = std::min(shift_limit, kRamSize - a);
            }
            shift = 0;
        }
    };
    // What stays the same through the frames of a chunk after the voices.
    struct ChunkSettings {
        uint16_t control = 0;
        bool capture_irq = false;
        bool cd_audio = false;
        bool cd_reverb = false;
        int32_t cd_volume_left = 0, cd_volume_right = 0;
        bool heard = false;  // voices and reverb: on and unmuted
        int32_t reverb_volume_left = 0, reverb_volume_right = 0;
    };

    // The four sums a frame's voices add to.
    struct Sums {
        int32_t dry_left = 0;
        int32_t dry_right = 0;
        int32_t reverb_left = 0;
        int32_t reverb_right = 0;
    };
    // The per-frame voice masks (24 bits each).
    struct Masks {
        uint32_t pitch_mod = 0;
        uint32_t noise = 0;
        uint32_t reverb = 0;
    };

    // What the voices leave for the rest of each frame of a chunk.
    struct ChunkBuffers {
        using Frames = std::array<int32_t, kChunkSpace>;
        std::array<int16_t, kChunkFrames> noise{};  // noise_level in each frame
        std::array<std::array<int16_t, kChunkFrames>, kVoices> output{};  // each voice's last_output
        // One voice at a time: its output before truncation to 16 bits, and
        // its volumes, which the mixing turns into what it adds.
        Frames product{};
        Frames mix_left{};
        Frames mix_right{};
        // The voices' sums.
        Frames dry_left{};
        Frames dry_right{};
        Frames reverb_left{};
        Frames reverb_right{};
        // Left and right: the CD input, its share of the mix, the reverb's
        // input and output, the finished frame.
        std::array<Frames, 2> cd{};
        std::array<Frames, 2> cd_mix{};
        std::array<Frames, 2> reverb_in{};
        std::array<Frames, 2> reverb_out{};
        std::array<Frames, 2> mixed{};
        const Frames zeros{};
        // The work-area samples the reverb reads while it is off, one run of
        // steps per tap.
        std::array<std::array<int16_t, ReverbTaps::kMaxSteps>, 12> reverb_reads{};
    };
    // The next frame of a chunk at which each silent voice does something.
    static constexpr uint32_t kNever = std::numeric_limits<uint32_t>::max();
    struct SilentVoices {
        std::array<const int16_t*, kVoices> modulator{};  // outputs of the previous voice, or null
        std::array<uint32_t, kVoices> envelope_at{};      // the release step that turns it off
        std::array<uint32_t, kVoices> block_end_at{};     // its pitch counter passes the block's end
        uint32_t first(uint32_t silent) const;
    };

    static const std::array<int16_t, 512> kGaussTable;
    // The four taps of each phase p in the order of the samples they weigh:
    // G[255 - p], G[511 - p], G[256 + p], G[p].
    static const std::array<std::array<int16_t, 4>, 256> kGaussTaps;
    static const std::array<int16_t, 39> kResampleTaps;

    Spu(Bus& bus, IrqController& irq, Dma& dma);
    ~Spu() override = default;
    Spu(const Spu&) = delete;
    Spu& operator=(const Spu&) = delete;

    // --- Registers, sound RAM, keys (spu.cpp) ---
    uint16_t read_register(uint32_t offset);
    void write_register(uint32_t offset, uint16_t value);
    uint16_t transfer_read();
    void transfer_write(uint16_t value);
    // DMA channel 4: each word is two data-port accesses, low half first.
    void write(std::span<const uint32_t> words) override;
    void read(std::span<uint32_t> words) override;
    void key_on(uint32_t mask);
    void key_off(uint32_t mask);
    void check_irq_address(uint32_t address);
    void check_irq_range(uint32_t start, uint32_t length);
    void set_voice_classifier(VoiceClassifier* hook);
    void set_group_gain(int group, int32_t gain);
    uint16_t status() const;

    // --- Voices (spu_voice.cpp) ---
    void decode_block(Voice& voice);
    void decode_adpcm(Voice& voice, const uint8_t* block);
    void next_block(Voice& voice, int v);
    // The Gaussian interpolation of the four samples at the pitch counter.
    static int32_t interpolate(const Voice& voice) { return interpolate(voice.samples.data(), voice.pitch_counter); }
    static int32_t interpolate(const int16_t* samples, uint32_t pitch_counter) {
        const int16_t* s = samples + (pitch_counter >> 12);
        const int16_t* g = kGaussTaps[(pitch_counter >> 4) & 0xFF].data();
        const int32_t out = ((g[0] * s[0]) >> 15) + ((g[1] * s[1]) >> 15) + ((g[2] * s[2]) >> 15) +
                            ((g[3] * s[3]) >> 15);
        return out < -32768 ? -32768 : out > 32767 ? 32767 : out;
    }
    // One frame's pitch step: the pitch register, scaled by (output + 0x8000)
    // / 0x8000 with the previous voice's output when modulated, at most four
    // samples.
    static uint32_t pitch_step(uint16_t pitch, bool modulated, int16_t modulator) {
        if (!modulated) return std::min<uint32_t>(pitch, kMaxPitchStep);
        const int32_t product = static_cast<int16_t>(pitch) * (modulator + 0x8000);
        return std::min((static_cast<uint32_t>(product) >> 15) & 0xFFFF, kMaxPitchStep);
    }
    static void envelope_step(int32_t& level, uint32_t& counter, const EnvelopeParams& params);
    // What one envelope step adds to the counter, and to the level when the
    // counter's bit 15 comes up.
    static uint32_t envelope_increment(int32_t level, const EnvelopeParams& params);
    static int32_t envelope_delta(int32_t level, const EnvelopeParams& params);
    static EnvelopeParams adsr_params(uint8_t phase, uint16_t adsr1, uint16_t adsr2);
    static EnvelopeParams sweep_params(uint16_t reg);
    static void adsr_step(Voice& voice, uint16_t adsr1, uint16_t adsr2);
    static void sweep_step(Volume& volume);
    static void write_volume(Volume& volume, uint16_t value);
    void noise_step(int shift, int step);
    void voice_step(int v, const Masks& masks, Sums& sums);
    void classify_all();

    // --- The frame, reverb and timing (spu_mix.cpp) ---
    // Starts timed generation: the first batch 0x30000 cycles from now.
    void start(Scheduler& scheduler);
    // One frame: generate_frames(1).
    void generate_sample();
    // The frames in chunks (spu_batch.cpp).
    void generate_frames(uint32_t count);
    // One frame, step by step in the order the hardware works.
    void generate_frame_plain();
    // Everything of a frame after the voices: CD input, capture, reverb, main
    // volume and the output ring.
    void finish_frame(uint16_t control, const Sums& sums, int16_t voice1, int16_t voice3);
    void catch_up(int64_t now);
    // The scheduler's cycle count; only while started.
    int64_t scheduler_now() const;
    void schedule_batch(int64_t time);
    void batch_callback(int64_t time);
    // Without `wanted` the outputs are left 0 (nobody hears them). With
    // taps the core step uses them (reverb_core_taps).
    void reverb(bool enable, int32_t in_left, int32_t in_right, int32_t& out_left, int32_t& out_right,
                bool wanted = true, ReverbTaps* taps = nullptr);
    // The downsampling of the newest inputs (input position n) and the core step.
    void reverb_step(bool enable, uint32_t n, ReverbTaps* taps, int32_t& out_left, int32_t& out_right);
    // `frames` reverb frames with the reverb off and the outputs of their
    // core steps worked out ahead in taps.ready.
    void reverb_ready_frames(const ReverbTaps& taps, const int32_t* in_left, const int32_t* in_right,
                             int32_t* out_left, int32_t* out_right, uint32_t frames, bool wanted);
    void reverb_core(bool enable, int32_t in_left, int32_t in_right, int32_t& out_left, int32_t& out_right);
    int32_t reverb_output(bool enable, bool right);
    uint32_t reverb_byte_address(int32_t offset) const;
    int32_t reverb_read(int32_t offset) const;
    void reverb_write(int32_t offset, int32_t value);

    // --- The frames in chunks (spu_batch.cpp) ---
    // Voices at level 0 whose envelope is off or in release (which turns it
    // off at the next step without a sound).
    uint32_t silent_voices() const;
    // True when no voice that can be heard now can fetch a block during the
    // next n frames from sound RAM that those frames write.
    bool chunk_reads_clear(uint32_t n) const;
    void mix_chunk(uint32_t n);
    // Frames [from, to) of the chunk after the voices, as finish_frame does
    // them (spu_batch_frame.cpp).
    void finish_frames(const ChunkSettings& settings, ReverbTaps& taps, uint32_t from, uint32_t to);
    ChunkSettings chunk_settings(uint16_t control) const;
    ReverbTaps reverb_taps() const;
    void reverb_core_taps(ReverbTaps& taps, bool enable, int32_t in_left, int32_t in_right, int32_t& out_left,
                          int32_t& out_right);
    // With the reverb off and nothing writing where it reads during the
    // next frames [from, to) of the chunk, works out the outputs of their
    // core steps at once into taps.ready.
    void reverb_idle_outputs(ReverbTaps& taps, uint32_t from, uint32_t to);
    // One voice through the chunk's frames, adding to its per-frame sums.
    void mix_voice(int v, uint32_t n, const Masks& masks, const int16_t* modulator);
    void mix_into_sums(int v, uint32_t frames, bool reverb);
    // A silent voice's pitch counter over frames [from, n): stops at the
    // frame whose step passes the block's end and returns it, or kNever.
    uint32_t silent_advance(int v, uint32_t from, uint32_t n, const int16_t* modulator);
    // A silent voice through frames [from, n) of the chunk, fetching its blocks at once.
    void silent_frames(int v, uint32_t from, uint32_t n, const int16_t* modulator);
    static void sweep_frames(Voice& voice, uint32_t n);
    // The silent voices' due work at frame f; returns the next such frame.
    uint32_t silent_events(SilentVoices& quiet, uint32_t silent, uint32_t f, uint32_t n);

    // --- Save state (spu_state.cpp) ---
    // The "SPU0" section with its "SPNZ" and "SPRV" chunks.
    void io(StateIo& io);
    void noise_io(StateIo& io);
    void reverb_io(StateIo& io);

    uint16_t reg(uint32_t offset) const { return regs[(offset >> 1) & 511]; }
    uint32_t mask_reg(uint32_t low_offset) const {
        return reg(low_offset) | (static_cast<uint32_t>(reg(low_offset + 2) & 0xFF) << 16);
    }
    uint16_t voice_reg(int v, uint32_t r) const { return reg(static_cast<uint32_t>(v) * 0x10 + r); }

    IrqController& irq;
    Scheduler* scheduler = nullptr;
    CdAudioSource* cd_audio = nullptr;
    std::vector<uint8_t> ram;
    std::array<uint16_t, 512> regs{};
    uint32_t transfer_address = 0;
    uint32_t active_voices = 0;
    uint32_t endx = 0;
    std::array<Voice, kVoices> voices{};
    VoiceClassifier* classifier = nullptr;
    std::array<uint8_t, kVoices> groups{};
    bool reclassify = false;
    std::array<int32_t, 2> gains{256, 256};
    Volume main_volume_left;
    Volume main_volume_right;
    uint16_t noise_level = 0;
    int32_t noise_counter = 0;
    Reverb reverb_state;
    uint32_t capture_index = 0;
    int64_t last_frame_time = 0;
    uint64_t batch_event = 0;
    uint64_t frames_generated = 0;
    AudioRing output{kOutputFrames};
    // Test switch: every frame step by step (generate_frame_plain), the
    // reference for the chunks.
    bool plain_frames = false;
    std::unique_ptr<ChunkBuffers> chunk = std::make_unique<ChunkBuffers>();
};

}  // namespace zr4
