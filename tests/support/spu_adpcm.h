// A small SPU-ADPCM encoder for tests: filter 0 only (no prediction), so every
// block decodes on its own and known waveforms can be placed in sound RAM.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zr4test {

// Block flags byte: bit 0 loop end, bit 1 repeat, bit 2 loop start.
inline constexpr uint8_t kSpuLoopEnd = 1;
inline constexpr uint8_t kSpuRepeat = 2;
inline constexpr uint8_t kSpuLoopStart = 4;

// One 16-byte block of 28 samples with filter 0 and the shift (0-12) that
// reproduces them best.
std::array<uint8_t, 16> encode_spu_block(std::span<const int16_t, 28> samples, uint8_t flags);

// The samples as consecutive blocks (the last one padded with zeros). With
// loop set, the first block carries the loop-start flag and the last one loop
// end and repeat, so the sound repeats forever; without it the last block
// ends the voice (loop end alone).
std::vector<uint8_t> encode_spu_adpcm(std::span<const int16_t> samples, bool loop);

// What the SPU decodes from filter-0 blocks (for checks).
std::vector<int16_t> decode_spu_adpcm_filter0(std::span<const uint8_t> blocks);

}  // namespace zr4test
