// Helpers shared by the SPU's source files: 16-bit clamping, the 15-bit
// fixed-point product, 16-bit samples in sound RAM and the reverb registers.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/spu.h"

namespace zr4::spu {

inline int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

// (a x b) >> 15 on the 32-bit two's-complement product. The reverb's
// reflection term reaches about 98302 x 32767, beyond 32 bits: the product is
// formed in 64 bits and wrapped to 32 as the hardware's arithmetic does.
inline int32_t mul15(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<int64_t>(a) * b) >> 15; }

// The first `count` values scaled by a gain in 1/256 units (256 leaves them
// as they are). The values are 16-bit, so for gains up to 0xFFFF the
// products fit 32 bits and the loop is vectorised.
inline void apply_gain(int32_t* values, uint32_t count, int32_t gain) {
    if (gain == 256) return;
    if (gain >= 0 && gain <= 0xFFFF) {
        for (uint32_t i = 0; i < count; ++i) values[i] = (values[i] * gain) >> 8;
    } else {
        for (uint32_t i = 0; i < count; ++i) values[i] = static_cast<int32_t>((static_cast<int64_t>(values[i]) * gain) >> 8);
    }
}

// The little-endian 16-bit sample at a byte address of sound RAM.
inline int32_t sample_at(const std::vector<uint8_t>& ram, uint32_t at) {
    return static_cast<int16_t>(static_cast<uint16_t>(ram[at] | (ram[(at + 1) & Spu::kRamMask] << 8)));
}

inline void set_sample(std::vector<uint8_t>& ram, uint32_t at, int32_t value) {
    ram[at] = static_cast<uint8_t>(value);
    ram[(at + 1) & Spu::kRamMask] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> 8);
}

// Reverb registers.
enum ReverbReg : uint32_t {
    kApf1Delay = 0x1C0,
    kApf2Delay = 0x1C2,
    kReflectionVolume = 0x1C4,
    kCombVolume1 = 0x1C6,
    kWallVolume = 0x1CE,
    kApf1Volume = 0x1D0,
    kApf2Volume = 0x1D2,
    kSameReflection = 0x1D4,
    kComb1 = 0x1D8,
    kComb2 = 0x1DC,
    kSameSource = 0x1E0,
    kCrossReflection = 0x1E4,
    kComb3 = 0x1E8,
    kComb4 = 0x1EC,
    kCrossSource = 0x1F0,
    kApf1Address = 0x1F4,
    kApf2Address = 0x1F8,
    kInputVolume = 0x1FC,
};

}  // namespace zr4::spu
