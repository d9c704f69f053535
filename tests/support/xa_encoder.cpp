/*
 * Builds XA-ADPCM test sound. Samples are cut into 28-sample units, each unit gets a shift from
 * its peak, and every sample is rounded to a 4-bit multiple of that unit's step with filter 0.
 * encode_xa_groups packs the units into 18 sound groups, raw_xa_sector wraps those groups in a raw
 * Mode 2 sector, and xa_tone_sectors chains the two for a continuous sine. xa_quantized applies
 * the same rounding so tests can predict the decoded samples.
 */
#include "tests/support/xa_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "disc/disc.h"

namespace zr4test {

namespace {

constexpr size_t kUnitSamples = 28;

// The largest shift (finest step) whose range still holds the peak.
int choose_shift(const int16_t* s) {
    int peak = 0;
    for (size_t i = 0; i < kUnitSamples; ++i) peak = std::max(peak, std::abs(static_cast<int>(s[i])));
    // Example: a peak of 100 fails shifts 12 to 9 (ranges 7, 14, 28, 56) and takes shift 8, whose
    // range is 112 and step 16. Shift 0 is returned only when no shift from 1 up covers the peak.
    for (int shift = 12; shift > 0; --shift)
        if ((7 << (12 - shift)) >= peak) return shift;
    return 0;
}

int quantize(int sample, int shift) {
    const int step = 1 << (12 - shift);
    // lround rounds halves away from zero. With step 16, 100 becomes 6, which decodes as 96; the
    // clamp keeps the result in the 4-bit signed range.
    const int n = static_cast<int>(std::lround(static_cast<double>(sample) / step));
    return std::clamp(n, -8, 7);
}

}  // namespace

std::vector<int16_t> xa_quantized(const std::vector<int16_t>& samples) {
    std::vector<int16_t> out;
    for (size_t at = 0; at < samples.size(); at += kUnitSamples) {
        int16_t unit[kUnitSamples] = {};
        // A trailing partial unit is zero-padded for choosing its shift, but only its real samples
        // are output, so the result is as long as the input.
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), std::min(kUnitSamples, samples.size() - at),
                    unit);
        const int shift = choose_shift(unit);
        for (size_t i = 0; i < kUnitSamples && at + i < samples.size(); ++i)
            out.push_back(static_cast<int16_t>(quantize(unit[i], shift) * (1 << (12 - shift))));
    }
    return out;
}

std::vector<uint8_t> encode_xa_groups(const std::vector<int16_t>& left, const std::vector<int16_t>& right,
                                      bool stereo) {
    // 18 groups of 128 bytes make the 2304 bytes of one sector.
    std::vector<uint8_t> out(18 * 128, 0);
    size_t next[2] = {0, 0};
    for (size_t g = 0; g < 18; ++g) {
        uint8_t* group = out.data() + g * 128;
        for (int u = 0; u < 8; ++u) {
            // In stereo, even units carry left and odd units right, and each channel's read
            // position advances on its own; mono uses left for all eight units, 224 samples per
            // group.
            const int ch = (stereo && (u & 1)) ? 1 : 0;
            const std::vector<int16_t>& src = ch == 1 ? right : left;
            int16_t unit[kUnitSamples] = {};
            for (size_t i = 0; i < kUnitSamples; ++i) {
                const size_t at = next[ch] + i;
                unit[i] = at < src.size() ? src[at] : 0;
            }
            next[ch] += kUnitSamples;
            const int shift = choose_shift(unit);
            const uint8_t param = static_cast<uint8_t>(shift);  // filter 0
            // The 16-byte group header repeats each unit's parameter: units 0-3 at bytes 0-3, all
            // eight at bytes 4-11, and units 4-7 at bytes 12-15.
            group[4 + u] = param;
            if (u < 4) group[u] = param;
            if (u >= 4) group[8 + u] = param;
            for (size_t i = 0; i < kUnitSamples; ++i) {
                const uint8_t nibble = static_cast<uint8_t>(quantize(unit[i], shift) & 0x0F);
                // Sample i of every unit shares the 4-byte row at 16 + 4i; unit u uses byte u/2,
                // the low nibble for even u and the high nibble for odd u.
                uint8_t& b = group[16 + 4 * i + u / 2];
                b = (u & 1) ? static_cast<uint8_t>((b & 0x0F) | (nibble << 4)) : static_cast<uint8_t>((b & 0xF0) | nibble);
            }
        }
    }
    return out;
}

std::vector<uint8_t> raw_xa_sector(uint32_t lba, uint8_t file, uint8_t channel, uint8_t coding,
                                   const std::vector<uint8_t>& groups) {
    std::vector<uint8_t> s(2352, 0);
    // Sync pattern: bytes 0 and 11 stay zero around ten 0xFF bytes; byte 15 is the mode.
    for (int i = 1; i <= 10; ++i) s[i] = 0xFF;
    psxdisc::lba_to_bcd_msf(lba, s[12], s[13], s[14]);
    s[15] = 2;
    // The 4-byte subheader is written twice, as Mode 2 stores it.
    for (int copy = 0; copy < 2; ++copy) {
        s[16 + copy * 4 + 0] = file;
        s[16 + copy * 4 + 1] = channel;
        s[16 + copy * 4 + 2] = 0x64;  // audio, form 2, real-time
        s[16 + copy * 4 + 3] = coding;
    }
    // The form 2 payload is 2324 bytes; the 2304 group bytes leave the rest of it, and the
    // trailing EDC, zero.
    std::copy_n(groups.begin(), std::min<size_t>(groups.size(), 2324), s.begin() + 24);
    return s;
}

std::vector<std::vector<uint8_t>> xa_tone_sectors(uint32_t first_lba, uint32_t sectors, double hz, double amplitude,
                                                  bool right_too, uint8_t file, uint8_t channel) {
    const size_t per = xa_samples_per_sector(true);
    std::vector<std::vector<uint8_t>> out;
    // t runs on across sectors, so the sine keeps its phase from one sector to the next.
    size_t t = 0;
    for (uint32_t k = 0; k < sectors; ++k) {
        std::vector<int16_t> left(per);
        std::vector<int16_t> right(per, 0);
        for (size_t i = 0; i < per; ++i, ++t) {
            const double v = amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(t) / 37800.0);
            left[i] = static_cast<int16_t>(std::lround(v));
            if (right_too) right[i] = left[i];
        }
        // Without the half-rate bit the coding means 37800 Hz, matching the sine's time base.
        out.push_back(raw_xa_sector(first_lba + k, file, channel, kXaStereo, encode_xa_groups(left, right, true)));
    }
    return out;
}

}  // namespace zr4test
