// SPU mixing cost: nanoseconds per 44100 Hz output frame, generated the way
// the machine generates them (batches of 256 frames through catch_up), for
//   - no voice keyed, reverb configured but switched off, CD audio mixed in;
//   - 1, 8 and 24 voices playing (ADPCM with every filter, Gaussian
//     interpolation, envelopes, volume sweeps, pitch modulation on some
//     voices) with reverb on and CD audio mixed in.
// Real time is 22676 ns per frame. The figure is the thread's CPU time (best
// of three runs), which a busy machine disturbs less than the wall clock.
//
// Usage: bench_spu_mix [frames [scenario]]  (default 400000 frames per run,
// every scenario). A small count, run once, suits an instruction count under
// callgrind, collecting only inside zr4::Spu::catch_up.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <span>

#include "runtime/machine.h"

namespace {

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void w(zr4::Machine& m, uint32_t offset, uint16_t value) { m.bus.write(zr4::Spu::kBase + offset, value, 2); }

struct Scenario {
    const char* name;
    int voices;
    bool reverb;
};

double ns_per_frame(const Scenario& s, int frames) {
    auto m = std::make_unique<zr4::Machine>(std::span<const RecompSegment>());
    zr4::Spu& spu = m->spu;
    // 256 blocks of pseudo-random ADPCM looping in groups of 16.
    uint32_t seed = 7;
    for (uint32_t i = 0; i < 256 * 16; ++i) {
        seed = seed * 1103515245u + 12345u;
        spu.ram[0x1000 + i] = static_cast<uint8_t>(seed >> 16);
    }
    for (uint32_t b = 0; b < 256; ++b) spu.ram[0x1000 + b * 16 + 1] = b % 16 == 0 ? 4 : b % 16 == 15 ? 3 : 0;

    w(*m, zr4::Spu::kControl, static_cast<uint16_t>(0xC000 | (s.reverb ? 0x80 : 0) | 0x05 | (8 << 10)));
    w(*m, zr4::Spu::kMainVolumeLeft, 0x3FFF);
    w(*m, zr4::Spu::kMainVolumeRight, 0x3FFF);
    w(*m, zr4::Spu::kReverbVolumeLeft, 0x4000);
    w(*m, zr4::Spu::kReverbVolumeRight, 0x4000);
    w(*m, zr4::Spu::kCdVolumeLeft, 0x4000);
    w(*m, zr4::Spu::kCdVolumeRight, 0x4000);
    w(*m, zr4::Spu::kReverbStart, 0xC000);
    const uint16_t reverb[32] = {0x00E3, 0x00A9, 0x6F60, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xB4C0,
                                 0x5280, 0x4EC0, 0x0904, 0x0976, 0x0B3B, 0x0BB4, 0x0AF6, 0x0B58,
                                 0x08C1, 0x0BB8, 0x0A09, 0x0A86, 0x0A26, 0x0A1A, 0x05E0, 0x0888,
                                 0x0A7A, 0x0A53, 0x09F5, 0x0A5F, 0x03B8, 0x0486, 0x8000, 0x8000};
    for (uint32_t i = 0; i < 32; ++i) w(*m, zr4::Spu::kReverbRegs + 2 * i, reverb[i]);
    w(*m, zr4::Spu::kReverbEnableLow, 0xFFFF);
    w(*m, zr4::Spu::kReverbEnableLow + 2, 0xFF);
    w(*m, zr4::Spu::kPitchModLow, 0x0A0A);
    for (int v = 0; v < s.voices; ++v) {
        const uint32_t base = static_cast<uint32_t>(v) * 0x10;
        w(*m, base + zr4::Spu::kVolumeLeft, v % 4 == 0 ? 0x8000 | (22 << 2) : 0x2800);
        w(*m, base + zr4::Spu::kVolumeRight, 0x2400);
        w(*m, base + zr4::Spu::kPitch, static_cast<uint16_t>(0x0800 + v * 0x137));
        w(*m, base + zr4::Spu::kStartAddress, static_cast<uint16_t>((0x1000 + (v % 16) * 0x100) / 8));
        w(*m, base + zr4::Spu::kAdsr1, 0x0A4F);
        w(*m, base + zr4::Spu::kAdsr2, 0x5FC0 | 0x0E);
    }
    if (s.voices > 0) spu.key_on(s.voices >= 24 ? 0xFFFFFF : (1u << s.voices) - 1);

    // The SPU is not started: catch_up alone moves it, one batch at a time.
    const int batches = std::max(1, frames / 256);
    int64_t now = spu.last_frame_time;
    const double start = thread_seconds();
    for (int i = 0; i < batches; ++i) {
        if ((i & 3) == 0) {
            for (int k = 0; k < 1024; ++k) m->xa.ring.push(static_cast<int16_t>(k * 3), static_cast<int16_t>(-k));
            spu.output.clear();
        }
        now += zr4::Spu::kBatchCycles;
        spu.catch_up(now);
    }
    const double ns = (thread_seconds() - start) * 1e9 / (batches * 256.0);
    // Keep the result observable so the work cannot be dropped.
    if (spu.frames_generated != static_cast<uint64_t>(batches) * 256) std::printf("unexpected frame count\n");
    return ns;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 400000;
    const int runs = argc > 1 ? 1 : 3;
    const Scenario scenarios[] = {
        {"no voice, reverb off", 0, false},
        {" 1 voice,  reverb on", 1, true},
        {" 8 voices, reverb on", 8, true},
        {"24 voices, reverb on", 24, true},
    };
    const int only = argc > 2 ? std::atoi(argv[2]) : -1;
    for (int i = 0; i < 4; ++i) {
        if (only >= 0 && i != only) continue;
        const Scenario& s = scenarios[i];
        double best = ns_per_frame(s, frames);
        for (int r = 1; r < runs; ++r) best = std::min(best, ns_per_frame(s, frames));
        std::printf("spu_mix: %s: %7.1f ns per frame, %7.1fx real time\n", s.name, best, 1e9 / 44100.0 / best);
    }
    return 0;
}
