// SPU voices: ADPCM block decoding with the loop flags, Gaussian
// interpolation, the envelope shared by ADSR and volume sweeps, the noise
// generator and one voice's share of an output frame.
#include "runtime/spu.h"

#include <algorithm>

#include "runtime/spu_common.h"

namespace zr4 {

using spu::clamp16;

namespace {

// Indexed by the filter number from a block's first byte; decode_adpcm caps that number at 4, so
// these five entries cover every value it can produce.
constexpr int32_t kFilterK0[5] = {0, 60, 115, 98, 122};
constexpr int32_t kFilterK1[5] = {0, 0, -52, -55, -60};

}  // namespace

// Keeps the previous block's last three samples in samples[0..2], ahead of the 28 new ones that
// decode_adpcm writes from samples[3]. It then stores the flag byte for next_block. A block with
// flag bit 2 set records its own address as the repeat point.
void Spu::decode_block(Voice& voice) {
    // Only a block starting in the last 16 bytes wraps to the start of sound RAM.
    uint8_t wrapped[16];
    const uint8_t* block = ram.data() + voice.address;
    // For example, a block at kRamSize - 8 takes bytes 8 to 15 from the start of RAM through
    // kRamMask. The copy lets decode_adpcm read 16 bytes in a row either way.
    if (voice.address > kRamSize - 16) {
        for (uint32_t i = 0; i < 16; ++i) wrapped[i] = ram[(voice.address + i) & kRamMask];
        block = wrapped;
    }
    voice.samples[0] = voice.samples[28];
    voice.samples[1] = voice.samples[29];
    voice.samples[2] = voice.samples[30];
    decode_adpcm(voice, block);
    voice.block_flags = block[1];
    if (voice.block_flags & 4) voice.repeat_address = voice.address;
    check_irq_range(voice.address, 16);
}

// Byte 0 holds the shift in its low nibble and the filter in bits 4-6, and bytes 2-15 give 28
// samples. Each sample is its nibble shifted down plus a prediction from the two samples before
// it. That history carries across blocks through adpcm_old and adpcm_older.
void Spu::decode_adpcm(Voice& voice, const uint8_t* block) {
    int shift = block[0] & 0xF;
    // Shift values 13 to 15 are treated as 9.
    if (shift > 12) shift = 9;
    const int filter = std::min((block[0] >> 4) & 7, 4);
    const int32_t k0 = kFilterK0[filter];
    const int32_t k1 = kFilterK1[filter];
    int32_t old = voice.adpcm_old;
    int32_t older = voice.adpcm_older;
    int16_t* out = voice.samples.data() + 3;
    // Two samples a byte, low nibble first; each nibble becomes bits 12-15 of
    // a 16-bit value.
    for (int i = 0; i < 14; ++i) {
        const uint32_t byte = block[2 + i];
        for (const uint32_t nibble : {byte << 12, byte << 8}) {
            // Viewing the masked value as int16_t makes the nibble signed. Nibble 8 becomes
            // -32768, and with shift 12 the arithmetic right shift gives -8.
            const auto top = static_cast<int16_t>(static_cast<uint16_t>(nibble & 0xF000));
            // Adding 32 rounds the prediction before the >> 6. Clamping keeps old and older within
            // 16 bits, the range the save-state loader checks.
            const int32_t sample = clamp16((top >> shift) + ((k0 * old + k1 * older + 32) >> 6));
            *out++ = static_cast<int16_t>(sample);
            older = old;
            old = sample;
        }
    }
    voice.adpcm_old = old;
    voice.adpcm_older = older;
}

// Called once pitch_counter reaches kBlockSpan. Flag bit 0 marks a loop end: the voice's endx bit
// is set and decoding jumps to repeat_address. Otherwise the address moves 16 bytes on, wrapping
// through kRamMask.
void Spu::next_block(Voice& voice, int v) {
    if (voice.block_flags & 1) {
        endx |= 1u << v;
        voice.address = voice.repeat_address & kRamMask;
        if ((voice.block_flags & 2) == 0) {
            // A loop end without repeat: silent at once, off at the next envelope step.
            voice.adsr_phase = kRelease;
            voice.adsr_level = 0;
            active_voices &= ~(1u << v);
        }
    } else {
        voice.address = (voice.address + 16) & kRamMask;
    }
    decode_block(voice);
}

// The counter's increment: 0x8000 >> (shift - 11), smaller near the top of
// an exponential rise; 1 when that is 0 unless at the maximum rate.
uint32_t Spu::envelope_increment(int32_t level, const EnvelopeParams& p) {
    // Shift 11 or less gives 0x8000, so every step changes the level. Shift 13 gives 0x8000 >> 2 =
    // 0x2000, so the level changes on every fourth step.
    uint32_t increment = 0x8000u >> std::max(0, p.shift - 11);
    if (p.exponential && !p.decreasing && level > 0x6000) {
        if (p.shift == 10)
            increment = 0x4000;
        else if (p.shift >= 11)
            increment = 0x2000u >> (p.shift - 11);
    }
    // Only a max_rate envelope can keep a zero increment, and then its counter and level stop
    // changing. For example, shift 31 gives 0x8000 >> 20 = 0.
    return increment == 0 && !p.max_rate ? 1 : increment;
}

// The level's change: (7 - step) or (step - 8) << (11 - shift), smaller near
// the top of an exponential rise, proportional to the level in an
// exponential fall.
int32_t Spu::envelope_delta(int32_t level, const EnvelopeParams& p) {
    // The base is 7 - step when decreasing equals negative_phase, otherwise the negative step - 8.
    // With step 2 and shift 9, a rise gets 5 << 2 = 20 and a plain fall gets -6 << 2 = -24. The
    // cast through uint32_t keeps the left shift of a negative base defined.
    const int32_t base = p.decreasing == p.negative_phase ? 7 - p.step : p.step - 8;
    int32_t delta = static_cast<int32_t>(static_cast<uint32_t>(base) << std::max(0, 11 - p.shift));
    if (p.exponential) {
        if (!p.decreasing && level > 0x6000) {
            if (p.shift <= 9)
                delta /= 4;
            else if (p.shift == 10)
                delta >>= 1;
        }
        // In an exponential fall the change shrinks with the level: at level 0x4000 it is halved,
        // since 0x4000 is half of 0x8000.
        if (p.decreasing) delta = (delta * level) >> 15;
    }
    return delta;
}

// Shared by adsr_step and sweep_step. The level moves only on the step where the counter reaches
// kEnvelopeCounterBit, and the counter then restarts at 0.
void Spu::envelope_step(int32_t& level, uint32_t& counter, const EnvelopeParams& p) {
    counter += envelope_increment(level, p);
    if ((counter & kEnvelopeCounterBit) == 0) return;
    counter = 0;
    level += envelope_delta(level, p);
    // A fall stops at 0, or in the negative phase stays between kLevelMin and 0. A rise is held
    // within kLevelMin to kLevelMax.
    if (p.decreasing)
        level = p.negative_phase ? std::clamp(level, kLevelMin, 0) : std::max(level, 0);
    else
        level = std::clamp(level, kLevelMin, kLevelMax);
}

// Attack reads register a's upper byte, decay its bits 4-7, sustain register b's bits 6-15 and
// release b's bits 0-5. Decay always falls exponentially.
Spu::EnvelopeParams Spu::adsr_params(uint8_t phase, uint16_t a, uint16_t b) {
    EnvelopeParams p;
    switch (phase) {
        case kAttack:
            p.shift = (a >> 10) & 0x1F;
            p.step = (a >> 8) & 3;
            p.exponential = (a & 0x8000) != 0;
            p.max_rate = (a & 0x7F00) == 0x7F00;
            break;
        case kDecay:
            p.shift = (a >> 4) & 0xF;
            p.decreasing = true;
            p.exponential = true;
            break;
        case kSustain:
            p.shift = (b >> 8) & 0x1F;
            p.step = (b >> 6) & 3;
            p.decreasing = (b & 0x4000) != 0;
            p.exponential = (b & 0x8000) != 0;
            p.max_rate = (b & 0x1FC0) == 0x1FC0;
            break;
        case kRelease:
            p.shift = b & 0x1F;
            p.decreasing = true;
            p.exponential = (b & 0x20) != 0;
            p.max_rate = (b & 0x1F) == 0x1F;
            break;
        default: break;
    }
    return p;
}

void Spu::adsr_step(Voice& voice, uint16_t a, uint16_t b) {
    if (voice.adsr_phase < kAttack || voice.adsr_phase > kRelease) return;
    envelope_step(voice.adsr_level, voice.adsr_counter, adsr_params(voice.adsr_phase, a, b));
    switch (voice.adsr_phase) {
        case kAttack:
            if (voice.adsr_level >= kLevelMax) voice.adsr_phase = kDecay;
            break;
        case kDecay:
            // Decay ends at the sustain level taken from a's low nibble: nibble 3 gives (3 + 1) *
            // 0x800 = 0x2000. Sustain has no exit in this switch.
            if (voice.adsr_level <= ((a & 0xF) + 1) * 0x800) voice.adsr_phase = kSustain;
            break;
        case kRelease:
            if (voice.adsr_level <= 0) voice.adsr_phase = kOff;
            break;
        default: break;
    }
}

// Reads the same fields from a volume register that has bit 15 set. Unlike the ADSR phases, a
// sweep can use negative_phase.
Spu::EnvelopeParams Spu::sweep_params(uint16_t r) {
    EnvelopeParams p;
    p.exponential = (r & 0x4000) != 0;
    p.decreasing = (r & 0x2000) != 0;
    p.negative_phase = (r & 0x1000) != 0;
    p.shift = (r >> 2) & 0x1F;
    p.step = r & 3;
    p.max_rate = (r & 0x7F) == 0x7F;
    return p;
}

void Spu::sweep_step(Volume& volume) {
    if ((volume.reg & 0x8000) == 0) return;
    envelope_step(volume.current, volume.sweep_counter, sweep_params(volume.reg));
}

// Each call takes step + 4 from the timer. When the timer drops below 0, the 16-bit level shifts
// left and takes in the inverted XOR of its bits 15, 12, 11 and 10. A larger shift refills the
// timer with less, so the level changes more often.
void Spu::noise_step(int shift, int step) {
    noise_counter -= step + 4;
    if (noise_counter >= 0) return;
    const uint32_t n = noise_level;
    const uint32_t feedback = 1u ^ (((n >> 15) ^ (n >> 12) ^ (n >> 11) ^ (n >> 10)) & 1u);
    noise_level = static_cast<uint16_t>((n << 1) | feedback);
    noise_counter += kNoiseTimerRefill >> shift;
    if (noise_counter < 0) noise_counter += kNoiseTimerRefill >> shift;
}

// Mixes one voice into sums, then advances its envelope, volume sweeps and pitch. The sample is
// scaled by the envelope (>> 15), then each side by its volume (>> 15) and by a group gain (>> 8).
// Reverb sums get the same values when the voice's reverb bit is set.
void Spu::voice_step(int v, const Masks& masks, Sums& sums) {
    Voice& voice = voices[v];
    const uint32_t bit = 1u << v;
    if (voice.adsr_level == 0) {
        // A silent voice stores 0, so the next voice, which reads last_output for pitch
        // modulation, sees no stale sample.
        voice.last_output = 0;
    } else {
        const int32_t sample =
            (masks.noise & bit) ? static_cast<int16_t>(noise_level) : interpolate(voice);
        const int32_t out = (sample * voice.adsr_level) >> 15;
        voice.last_output = static_cast<int16_t>(out);
        // Only bit 0 of the voice's group picks between the two gains.
        const int64_t gain = gains[groups[v] & 1];
        const auto left = static_cast<int32_t>((((out * voice.volume_left.current) >> 15) * gain) >> 8);
        const auto right = static_cast<int32_t>((((out * voice.volume_right.current) >> 15) * gain) >> 8);
        sums.dry_left += left;
        sums.dry_right += right;
        if (masks.reverb & bit) {
            sums.reverb_left += left;
            sums.reverb_right += right;
        }
    }
    // The checks are repeated here so that idle voices cost no calls.
    if (voice.adsr_phase != kOff) adsr_step(voice, voice_reg(v, kAdsr1), voice_reg(v, kAdsr2));
    if (voice.volume_left.reg & 0x8000) sweep_step(voice.volume_left);
    if (voice.volume_right.reg & 0x8000) sweep_step(voice.volume_right);

    // Voice 0 has no previous voice, so it is never modulated.
    const bool modulated = v > 0 && (masks.pitch_mod & bit) != 0;
    voice.pitch_counter += pitch_step(voice_reg(v, kPitch), modulated, modulated ? voices[v - 1].last_output : 0);
    if (voice.pitch_counter >= kBlockSpan) {
        // Subtracting rather than resetting carries the leftover position into the new block.
        voice.pitch_counter -= kBlockSpan;
        next_block(voice, v);
    }
}

}  // namespace zr4
