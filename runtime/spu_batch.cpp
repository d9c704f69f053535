// The SPU's frames made in chunks. A chunk of up to 256 frames leaves exactly
// the frames, sound RAM, registers, interrupts and state that making its
// frames one by one leaves, with much less work:
//  1. Every voice that can be heard at the chunk's start runs through all of
//     the chunk's frames on its own, in voice order (a modulated voice reads
//     the outputs the previous voice had in the same frames), and its mixed
//     output is added to per-frame sums in loops the compiler can vectorise.
//     The sums are exact integer sums, so their order does not matter. The
//     voices' block fetches move ahead of the capture and reverb writes of
//     the same frames, so this is done only when no block such a voice can
//     reach during the chunk lies where those writes go; otherwise the chunk
//     is made frame by frame.
//  2. The rest of the frames follows in frame order (spu_batch_frame.cpp):
//     CD input, capture, reverb, main volume, output ring. Silent voices
//     (level 0, envelope off) add nothing; what remains of them, the pitch
//     counter moving through sound RAM with the block fetches, loop flags,
//     ENDX and IRQ address checks, happens at the frames where a block ends,
//     before those frames' writes, so it keeps its place among them; between
//     those frames the counter moves in one step.
// A matching IRQ address check sets the flag and raises the interrupt once,
// whichever check comes first, so fetches moved within a chunk leave it as it
// was; ENDX and the active-voice bits are only ever set or cleared.
#include <algorithm>

#include "runtime/spu.h"
#include "runtime/spu_common.h"

namespace zr4 {

using spu::apply_gain;

namespace {

// Whether [a, a + a_length) and [b, b + b_length), both wrapping at the end of
// sound RAM, share a byte.
bool spans_overlap(uint32_t a, uint32_t a_length, uint32_t b, uint32_t b_length) {
    return ((b - a) & Spu::kRamMask) < a_length || ((a - b) & Spu::kRamMask) < b_length;
}

// Envelope steps (of the ADSR or a sweep) that only add `increment` to
// `counter`, before bit 15 comes up; kNever when nothing is added.
uint32_t counter_frames(uint32_t counter, uint32_t increment) {
    if (counter >= Spu::kEnvelopeCounterBit) return 0;
    return increment == 0 ? Spu::kNever : (Spu::kEnvelopeCounterBit - 1 - counter) / increment;
}

// A volume stepped frame after frame, held here until finish() puts it back.
// Until the sweep counter's bit 15 comes up a step only adds the increment,
// which depends on the level alone.
class SweepFrames {
public:
    explicit SweepFrames(const Spu::Volume& volume)
        : on((volume.reg & 0x8000) != 0),
          params(Spu::sweep_params(volume.reg)),
          level(volume.current),
          counter(volume.sweep_counter),
          increment(Spu::envelope_increment(level, params)) {}
    int32_t current() const { return level; }
    // Steps that only move the counter, and taking them at once.
    uint32_t quiet() const { return on ? counter_frames(counter, increment) : Spu::kNever; }
    void skip(uint32_t frames) {
        if (on) counter += frames * increment;
    }
    void step() {
        if (!on) return;
        if (((counter + increment) & Spu::kEnvelopeCounterBit) == 0) {
            counter += increment;
            return;
        }
        Spu::envelope_step(level, counter, params);
        increment = Spu::envelope_increment(level, params);
    }
    void finish(Spu::Volume& volume) const {
        volume.current = level;
        volume.sweep_counter = counter;
    }

private:
    bool on;
    Spu::EnvelopeParams params;
    int32_t level;
    uint32_t counter;
    uint32_t increment;
};

}  // namespace

void Spu::generate_frames(uint32_t count) {
    while (count > 0) {
        const uint32_t n = std::min(count, kChunkFrames);
        if (plain_frames || !chunk_reads_clear(n)) {
            for (uint32_t f = 0; f < n; ++f) generate_frame_plain();
        } else {
            mix_chunk(n);
        }
        count -= n;
    }
}

uint32_t Spu::silent_voices() const {
    uint32_t mask = 0;
    for (int v = 0; v < kVoices; ++v) {
        const Voice& voice = voices[v];
        if (voice.adsr_level == 0 && (voice.adsr_phase == kOff || voice.adsr_phase == kRelease)) mask |= 1u << v;
    }
    return mask;
}

bool Spu::chunk_reads_clear(uint32_t n) const {
    const uint32_t heard = ~silent_voices() & 0xFFFFFF;
    const uint32_t pitch_mod = mask_reg(kPitchModLow);
    const bool reverb_writes = (reg(kControl) & kCntReverb) != 0;
    const uint32_t area_start = reverb_state.area_start;
    // The chunk's capture positions, wrapping inside each buffer.
    const uint32_t capture_first = 2 * capture_index;
    const uint32_t capture_length = std::min(2 * n, kCaptureBytes - capture_first);
    const uint32_t capture_wrapped = 2 * n - capture_length;
    for (int v = 0; v < kVoices; ++v) {
        if ((heard & (1u << v)) == 0) continue;
        const Voice& voice = voices[v];
        const bool modulated = v > 0 && (pitch_mod & (1u << v)) != 0;
        const uint32_t step = modulated ? kMaxPitchStep : pitch_step(voice_reg(v, kPitch), false, 0);
        const uint32_t block_ends = (voice.pitch_counter + n * step) / kBlockSpan;
        if (block_ends == 0) continue;
        // Every block fetched is one of the next block_ends blocks from the
        // current address or from the repeat address (a loop start only moves
        // the repeat address to a block already reached).
        const uint32_t reach = 16 * (block_ends + 1);
        for (const uint32_t origin : {voice.address, voice.repeat_address}) {
            if (reverb_writes && spans_overlap(origin, reach, area_start, kRamSize - area_start)) return false;
            for (uint32_t k = 0; k < 4; ++k) {
                const uint32_t buffer = k * kCaptureBytes;
                if (spans_overlap(origin, reach, buffer + capture_first, capture_length)) return false;
                if (capture_wrapped > 0 && spans_overlap(origin, reach, buffer, capture_wrapped)) return false;
            }
        }
    }
    return true;
}

void Spu::mix_chunk(uint32_t n) {
    ChunkBuffers& b = *chunk;
    const uint16_t c = reg(kControl);
    const Masks masks{mask_reg(kPitchModLow), mask_reg(kNoiseLow), mask_reg(kReverbEnableLow)};
    const uint32_t silent = silent_voices();
    if (reclassify) classify_all();
    for (uint32_t f = 0; f < n; ++f) {
        noise_step((c >> 10) & 0xF, (c >> 8) & 3);
        b.noise[f] = static_cast<int16_t>(noise_level);
    }

    std::fill_n(b.dry_left.begin(), n, 0);
    std::fill_n(b.dry_right.begin(), n, 0);
    std::fill_n(b.reverb_left.begin(), n, 0);
    std::fill_n(b.reverb_right.begin(), n, 0);
    SilentVoices quiet;
    for (int v = 0; v < kVoices; ++v) {
        const uint32_t bit = 1u << v;
        // A silent previous voice modulates with outputs of 0, which leave the step as it is.
        const bool modulated = v > 0 && (masks.pitch_mod & bit) != 0 && (silent & (bit >> 1)) == 0;
        const int16_t* modulator = modulated ? b.output[v - 1].data() : nullptr;
        if ((silent & bit) == 0) {
            mix_voice(v, n, masks, modulator);
            continue;
        }
        Voice& voice = voices[v];
        voice.last_output = 0;
        if (v == 1 || v == 3) std::fill_n(b.output[v].begin(), n, 0);  // captured
        sweep_frames(voice, n);
        quiet.modulator[v] = modulator;
        quiet.envelope_at[v] = voice.adsr_phase == kRelease ? 0 : kNever;
        quiet.block_end_at[v] = silent_advance(v, 0, n, modulator);
    }

    // The frames between two frames with silent-voice work are finished in one go.
    const ChunkSettings settings = chunk_settings(c);
    ReverbTaps taps = reverb_taps();
    uint32_t next_event = silent != 0 ? quiet.first(silent) : kNever;
    for (uint32_t f = 0; f < n;) {
        if (f == next_event) next_event = silent_events(quiet, silent, f, n);
        const uint32_t to = std::min(next_event, n);
        finish_frames(settings, taps, f, to);
        f = to;
    }
}

uint32_t Spu::SilentVoices::first(uint32_t silent) const {
    uint32_t at = kNever;
    for (int v = 0; v < kVoices; ++v)
        if (silent & (1u << v)) at = std::min({at, envelope_at[v], block_end_at[v]});
    return at;
}

uint32_t Spu::silent_events(SilentVoices& quiet, uint32_t silent, uint32_t f, uint32_t n) {
    for (int v = 0; v < kVoices; ++v) {
        if ((silent & (1u << v)) == 0) continue;
        Voice& voice = voices[v];
        if (quiet.envelope_at[v] == f) {
            // The release step that turns a voice left at level 0 off.
            adsr_step(voice, voice_reg(v, kAdsr1), voice_reg(v, kAdsr2));
            quiet.envelope_at[v] = kNever;
        }
        if (quiet.block_end_at[v] == f) {
            next_block(voice, v);
            if (voice.adsr_phase != kOff) quiet.envelope_at[v] = f + 1;
            quiet.block_end_at[v] = silent_advance(v, f + 1, n, quiet.modulator[v]);
        }
    }
    return quiet.first(silent);
}

uint32_t Spu::silent_advance(int v, uint32_t from, uint32_t n, const int16_t* modulator) {
    Voice& voice = voices[v];
    const uint16_t pitch = voice_reg(v, kPitch);
    if (modulator != nullptr) {
        for (uint32_t f = from; f < n; ++f) {
            voice.pitch_counter += pitch_step(pitch, true, modulator[f]);
            if (voice.pitch_counter >= kBlockSpan) {
                voice.pitch_counter -= kBlockSpan;
                return f;
            }
        }
        return kNever;
    }
    const uint32_t step = pitch_step(pitch, false, 0);
    if (from >= n || step == 0) return kNever;
    // The counter is below the block span, and a step passes it at most once.
    const uint32_t frames = (kBlockSpan - voice.pitch_counter + step - 1) / step;
    if (frames > n - from) {
        voice.pitch_counter += step * (n - from);
        return kNever;
    }
    voice.pitch_counter += step * frames - kBlockSpan;
    return from + frames - 1;
}

void Spu::silent_frames(int v, uint32_t from, uint32_t n, const int16_t* modulator) {
    Voice& voice = voices[v];
    std::fill(chunk->output[v].begin() + from, chunk->output[v].begin() + n, 0);
    sweep_frames(voice, n - from);
    for (uint32_t f = from;;) {
        const uint32_t end = silent_advance(v, f, n, modulator);
        if (end == kNever) break;
        next_block(voice, v);
        f = end + 1;
        // A loop end without repeat: the next frame's release step turns the
        // voice off (at the next chunk's start when this one is over).
        if (voice.adsr_phase != kOff && f < n) adsr_step(voice, voice_reg(v, kAdsr1), voice_reg(v, kAdsr2));
    }
}

void Spu::sweep_frames(Voice& voice, uint32_t n) {
    for (Volume* volume : {&voice.volume_left, &voice.volume_right}) {
        if ((volume->reg & 0x8000) == 0) continue;
        SweepFrames sweep(*volume);
        for (uint32_t f = 0; f < n; ++f) sweep.step();
        sweep.finish(*volume);
    }
}

void Spu::mix_voice(int v, uint32_t n, const Masks& masks, const int16_t* modulator) {
    ChunkBuffers& b = *chunk;
    Voice& voice = voices[v];
    const uint32_t bit = 1u << v;
    const uint16_t pitch = voice_reg(v, kPitch);
    const uint16_t adsr1 = voice_reg(v, kAdsr1);
    const uint16_t adsr2 = voice_reg(v, kAdsr2);
    const int16_t* noise = (masks.noise & bit) != 0 ? b.noise.data() : nullptr;
    int16_t* output = b.output[v].data();
    int32_t* product = b.product.data();
    int32_t* mix_left = b.mix_left.data();
    int32_t* mix_right = b.mix_right.data();
    SweepFrames sweep_left(voice.volume_left);
    SweepFrames sweep_right(voice.volume_right);
    // The envelope and the pitch counter stay in locals through the frames
    // and go back to the voice around the calls that take it.
    int32_t level = voice.adsr_level;
    uint8_t phase = voice.adsr_phase;
    uint32_t counter = voice.adsr_counter;
    uint32_t position = voice.pitch_counter;
    auto put_back = [&] {
        voice.adsr_level = level;
        voice.adsr_phase = phase;
        voice.adsr_counter = counter;
        voice.pitch_counter = position;
    };
    auto take = [&] {
        level = voice.adsr_level;
        phase = voice.adsr_phase;
        counter = voice.adsr_counter;
    };
    // After a full envelope step that kept the phase, and until the counter's
    // bit 15 comes up, a step only adds the same increment to the counter:
    // the level, and with it the phase's end test, stay as they were.
    bool steady = false;
    uint32_t increment = 0;
    const uint32_t step = pitch_step(pitch, false, 0);
    auto step_at = [&](uint32_t frame) { return modulator != nullptr ? pitch_step(pitch, true, modulator[frame]) : step; };
    uint32_t f = 0;
    while (f < n && (level != 0 || phase != kOff)) {
        // The frames before the next block end or envelope or sweep step
        // that changes a level only sound and move on.
        uint32_t run = 0;
        if (phase == kOff || steady) {
            run = n - f;
            if (phase != kOff) run = std::min(run, counter_frames(counter, increment));
            run = std::min({run, sweep_left.quiet(), sweep_right.quiet()});
            if (modulator == nullptr) {
                if (step > 0) run = std::min(run, (kBlockSpan - 1 - position) / step);
            } else {
                uint32_t frames = 0;
                for (uint32_t p = position; frames < run && p + step_at(f + frames) < kBlockSpan; ++frames)
                    p += step_at(f + frames);
                run = frames;
            }
        }
        if (run > 0) {
            const uint32_t end = f + run;
            if (level == 0) {
                std::fill(output + f, output + end, 0);
                std::fill(product + f, product + end, 0);
            } else if (noise != nullptr) {
                for (uint32_t i = f; i < end; ++i) {
                    product[i] = (noise[i] * level) >> 15;
                    output[i] = static_cast<int16_t>(product[i]);
                }
            } else {
                const int16_t* samples = voice.samples.data();
                auto sound = [&](uint32_t i) {
                    product[i] = (interpolate(samples, position) * level) >> 15;
                    output[i] = static_cast<int16_t>(product[i]);
                };
                if (modulator == nullptr) {
                    for (uint32_t i = f; i < end; ++i, position += step) sound(i);
                } else {
                    for (uint32_t i = f; i < end; ++i) {
                        sound(i);
                        position += step_at(i);
                    }
                }
            }
            if (level == 0 || noise != nullptr) {
                if (modulator == nullptr)
                    position += run * step;
                else
                    for (uint32_t i = f; i < end; ++i) position += step_at(i);
            }
            std::fill(mix_left + f, mix_left + end, sweep_left.current());
            std::fill(mix_right + f, mix_right + end, sweep_right.current());
            if (phase != kOff) counter += run * increment;
            sweep_left.skip(run);
            sweep_right.skip(run);
            f = end;
            continue;
        }
        int32_t out = 0;
        if (level != 0) out = ((noise != nullptr ? noise[f] : interpolate(voice.samples.data(), position)) * level) >> 15;
        output[f] = static_cast<int16_t>(out);
        product[f] = out;
        mix_left[f] = sweep_left.current();
        mix_right[f] = sweep_right.current();
        if (phase != kOff) {
            if (steady && ((counter + increment) & kEnvelopeCounterBit) == 0) {
                counter += increment;
            } else {
                const uint8_t before = phase;
                put_back();
                adsr_step(voice, adsr1, adsr2);
                take();
                steady = phase == before;
                increment = envelope_increment(level, adsr_params(phase, adsr1, adsr2));
            }
        }
        sweep_left.step();
        sweep_right.step();
        position += step_at(f);
        if (position >= kBlockSpan) {
            position -= kBlockSpan;
            put_back();
            next_block(voice, v);
            // Only a loop end without repeat changes the envelope here.
            if (voice.adsr_phase != phase || voice.adsr_level != level) steady = false;
            take();
        }
        ++f;
    }
    put_back();
    sweep_left.finish(voice.volume_left);
    sweep_right.finish(voice.volume_right);
    mix_into_sums(v, f, (masks.reverb & bit) != 0);
    if (f < n) silent_frames(v, f, n, modulator);
    voice.last_output = output[n - 1];
}

void Spu::mix_into_sums(int v, uint32_t frames, bool reverb) {
    ChunkBuffers& b = *chunk;
    // Whole groups of 8 frames, so that the loops are vectorised without a
    // scalar tail; the frames past the last one add 0.
    const uint32_t count = (frames + 7) & ~7u;
    std::fill(b.product.begin() + frames, b.product.begin() + count, 0);
    for (uint32_t f = 0; f < count; ++f) {
        b.mix_left[f] = (b.product[f] * b.mix_left[f]) >> 15;
        b.mix_right[f] = (b.product[f] * b.mix_right[f]) >> 15;
    }
    apply_gain(b.mix_left.data(), count, gains[groups[v] & 1]);
    apply_gain(b.mix_right.data(), count, gains[groups[v] & 1]);
    for (uint32_t f = 0; f < count; ++f) {
        b.dry_left[f] += b.mix_left[f];
        b.dry_right[f] += b.mix_right[f];
    }
    if (reverb) {
        for (uint32_t f = 0; f < count; ++f) {
            b.reverb_left[f] += b.mix_left[f];
            b.reverb_right[f] += b.mix_right[f];
        }
    }
}

}  // namespace zr4
