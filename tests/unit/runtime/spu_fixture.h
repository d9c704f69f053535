// Shared helpers of the SPU tests: a machine whose SPU is reached through the
// bus, sound RAM filled with test blocks and frames taken from the ring.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "runtime/machine.h"
#include "tests/support/spu_adpcm.h"

namespace zr4test {

using Frame = std::pair<int16_t, int16_t>;

class SpuTest : public ::testing::Test {
protected:
    void SetUp() override { machine = std::make_unique<zr4::Machine>(std::span<const RecompSegment>()); }

    zr4::Spu& spu() { return machine->spu; }
    zr4::Spu::Voice& voice(int v) { return machine->spu.voices[static_cast<size_t>(v)]; }

    // A 16-bit register write through the bus.
    void w(uint32_t offset, uint16_t value) { machine->bus.write(zr4::Spu::kBase + offset, value, 2); }
    uint16_t r(uint32_t offset) { return static_cast<uint16_t>(machine->bus.read(zr4::Spu::kBase + offset, 2)); }

    void put(uint32_t address, std::span<const uint8_t> bytes) {
        std::memcpy(spu().ram.data() + address, bytes.data(), bytes.size());
    }

    // SPU on and unmuted, main volume and the voice's volumes just below unity.
    void enable() {
        w(zr4::Spu::kControl, 0xC000);
        w(zr4::Spu::kMainVolumeLeft, 0x3FFF);
        w(zr4::Spu::kMainVolumeRight, 0x3FFF);
    }
    // Default envelope: attack in 3 frames, one decay step, sustain rises to
    // full scale: the voice holds 0x7FFF from its 7th frame on.
    void setup_voice(int v, uint32_t address, uint16_t pitch, uint16_t adsr1 = 0x000F, uint16_t adsr2 = 0x0000) {
        const uint32_t base = static_cast<uint32_t>(v) * 0x10;
        w(base + zr4::Spu::kVolumeLeft, 0x3FFF);
        w(base + zr4::Spu::kVolumeRight, 0x3FFF);
        w(base + zr4::Spu::kPitch, pitch);
        w(base + zr4::Spu::kStartAddress, static_cast<uint16_t>(address / 8));
        w(base + zr4::Spu::kAdsr1, adsr1);
        w(base + zr4::Spu::kAdsr2, adsr2);
    }
    void key_on(uint32_t mask) {
        w(zr4::Spu::kKeyOnLow, static_cast<uint16_t>(mask));
        w(zr4::Spu::kKeyOnHigh, static_cast<uint16_t>(mask >> 16));
    }
    void key_off(uint32_t mask) {
        w(zr4::Spu::kKeyOffLow, static_cast<uint16_t>(mask));
        w(zr4::Spu::kKeyOffHigh, static_cast<uint16_t>(mask >> 16));
    }

    // Generates n frames directly (no clock) and takes them from the ring.
    std::vector<Frame> frames(int n) {
        for (int i = 0; i < n; ++i) spu().generate_sample();
        return drain();
    }
    std::vector<Frame> drain() {
        std::vector<Frame> out;
        Frame f;
        while (spu().output.pop(f.first, f.second)) out.push_back(f);
        return out;
    }

    std::unique_ptr<zr4::Machine> machine;
};

// One block of 28 samples: the first half +amplitude, the second -amplitude.
inline std::vector<int16_t> square_block(int16_t amplitude) {
    std::vector<int16_t> s(28, amplitude);
    for (size_t i = 14; i < 28; ++i) s[i] = static_cast<int16_t>(-amplitude);
    return s;
}

}  // namespace zr4test
