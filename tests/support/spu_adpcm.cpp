/*
 * Encodes and decodes SPU-ADPCM blocks with filter 0 only, where each 4-bit nibble is a signed
 * step placed in the top of a 16-bit word and then shifted right. encode_spu_block tries every
 * shift from 0 to 12 and keeps the one with the least total absolute error. It then packs the 28
 * nibbles low-nibble-first. encode_spu_adpcm cuts the input into 28-sample chunks and sets the
 * loop flags, and the decoder reverses the nibble packing so the results can be checked.
 */
#include "tests/support/spu_adpcm.h"

#include <algorithm>
#include <cstdlib>

namespace zr4test {

namespace {

// What filter 0 makes of a nibble with this shift.
int32_t decoded(int nibble, int shift) {
    // The nibble goes into bits 12-15 and is read back as int16, so it is sign-extended; the
    // arithmetic shift then scales it, e.g. nibble 0xF with shift 4 gives -4096 >> 4 = -256.
    return static_cast<int16_t>(static_cast<uint16_t>((nibble & 0xF) << 12)) >> shift;
}

int nibble_for(int32_t sample, int shift) {
    // Each nibble step is worth 1 << (12 - shift); round to the nearest.
    const int32_t unit = 1 << (12 - shift);
    // Integer division truncates toward zero, so adding or subtracting half a unit first rounds
    // half away from zero: sample 100 with shift 8 (unit 16) gives 108 / 16 = 6. The clamp
    // saturates loud samples to the 4-bit range.
    const int32_t q = (sample >= 0 ? sample + unit / 2 : sample - unit / 2) / unit;
    return std::clamp(q, -8, 7);
}

}  // namespace

std::array<uint8_t, 16> encode_spu_block(std::span<const int16_t, 28> samples, uint8_t flags) {
    int best_shift = 0;
    int64_t best_error = INT64_MAX;
    for (int shift = 0; shift <= 12; ++shift) {
        int64_t error = 0;
        for (int16_t s : samples) error += std::llabs(decoded(nibble_for(s, shift), shift) - s);
        // Strict less-than keeps the smallest shift among equal errors.
        if (error < best_error) {
            best_error = error;
            best_shift = shift;
        }
    }
    // Zero-initialised because the nibbles below are ORed in.
    std::array<uint8_t, 16> block{};
    block[0] = static_cast<uint8_t>(best_shift);  // filter 0
    block[1] = flags;
    for (int i = 0; i < 28; ++i) {
        const int n = nibble_for(samples[static_cast<size_t>(i)], best_shift) & 0xF;
        // Even samples take the low nibble and odd ones the high nibble, filling bytes 2 to 15.
        block[2 + i / 2] |= static_cast<uint8_t>(n << ((i & 1) * 4));
    }
    return block;
}

std::vector<uint8_t> encode_spu_adpcm(std::span<const int16_t> samples, bool loop) {
    // Empty input still yields one all-zero block; 29 samples give (29 + 27) / 28 = 2 blocks.
    const size_t blocks = std::max<size_t>(1, (samples.size() + 27) / 28);
    std::vector<uint8_t> out;
    out.reserve(blocks * 16);
    for (size_t b = 0; b < blocks; ++b) {
        std::array<int16_t, 28> chunk{};
        for (size_t i = 0; i < 28 && b * 28 + i < samples.size(); ++i) chunk[i] = samples[b * 28 + i];
        uint8_t flags = 0;
        if (loop && b == 0) flags |= kSpuLoopStart;
        // A one-block looping sound carries loop start, loop end and repeat together.
        if (b + 1 == blocks) flags |= loop ? kSpuLoopEnd | kSpuRepeat : kSpuLoopEnd;
        const auto block = encode_spu_block(chunk, flags);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

std::vector<int16_t> decode_spu_adpcm_filter0(std::span<const uint8_t> blocks) {
    std::vector<int16_t> out;
    // Trailing bytes short of a whole 16-byte block are ignored; only the low nibble of the header
    // byte is read as the shift.
    for (size_t b = 0; b + 16 <= blocks.size(); b += 16) {
        const int shift = blocks[b] & 0xF;
        for (int i = 0; i < 28; ++i) {
            const int n = (blocks[b + 2 + i / 2] >> ((i & 1) * 4)) & 0xF;
            out.push_back(static_cast<int16_t>(decoded(n, shift)));
        }
    }
    return out;
}

}  // namespace zr4test
