// The SPU's frames made in chunks against the same frames made one by one.
// Two machines run the same randomised register programs, one of them with
// every frame made step by step, and must agree after every step on every
// output frame, the whole saved SPU state (sound RAM, registers, voices,
// envelopes, sweeps, reverb, noise, capture, timing), every register the
// guest can read and the interrupt controller.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "runtime/machine.h"
#include "runtime/spu.h"
#include "runtime/state_io.h"

namespace {

using zr4::Spu;

// Sample data with every kind of block flag: most blocks plain, some loop
// starts, loop ends with and without repeat, over the first 32 KiB of sound
// RAM, capture buffers included.
void fill_sound_ram(Spu& spu, std::mt19937& rng) {
    static const uint8_t kFlags[] = {0, 0, 0, 0, 0, 0, 4, 4, 3, 3, 1, 7, 2, 6};
    for (uint32_t a = 0; a < 0x8000; ++a) spu.ram[a] = static_cast<uint8_t>(rng());
    for (uint32_t a = 0; a < 0x8000; a += 16) spu.ram[a + 1] = kFlags[rng() % sizeof(kFlags)];
    for (uint32_t a = 0x78000; a < 0x80000; ++a) spu.ram[a] = static_cast<uint8_t>(rng());
}

// Odd voices in group 1, even ones in group 0.
class OddEven : public zr4::VoiceClassifier {
public:
    uint8_t classify(uint32_t voice) override { return voice & 1; }
};

class Twins {
public:
    Twins() {
        for (auto* m : {&plain, &chunked}) {
            *m = std::make_unique<zr4::Machine>(std::span<const RecompSegment>());
            (*m)->spu.start((*m)->scheduler);
        }
        plain->spu.plain_frames = true;
    }

    void write(uint32_t offset, uint16_t value) {
        for (auto* m : {plain.get(), chunked.get()}) m->bus.write(Spu::kBase + offset, value, 2);
    }
    void advance(int64_t cycles) {
        for (auto* m : {plain.get(), chunked.get()}) {
            m->ctx().cycles += cycles;
            m->scheduler.run_due();
        }
    }
    void push_cd(int frames, int16_t left, int16_t right) {
        for (auto* m : {plain.get(), chunked.get()})
            for (int i = 0; i < frames; ++i) m->xa.ring.push(static_cast<int16_t>(left + i), right);
    }

    // The first difference between the two machines, or "".
    std::string difference() {
        const std::vector<int16_t> a = drain(*plain), b = drain(*chunked);
        if (a != b) return "output frames (" + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ")";
        const std::vector<uint8_t> sa = state(*plain), sb = state(*chunked);
        if (sa.size() != sb.size()) return "state size";
        for (size_t i = 0; i < sa.size(); ++i)
            if (sa[i] != sb[i]) return "state byte " + std::to_string(i);
        for (uint32_t o = 0; o < Spu::kSize; o += 2) {
            if (o == Spu::kDataPort) continue;  // reading it moves the transfer address
            if (plain->spu.read_register(o) != chunked->spu.read_register(o)) return "register " + std::to_string(o);
        }
        if (plain->irq.stat != chunked->irq.stat) return "interrupt status";
        if (plain->xa.ring.count != chunked->xa.ring.count) return "CD input";
        return "";
    }

    std::unique_ptr<zr4::Machine> plain, chunked;
    OddEven classifier;

private:
    static std::vector<int16_t> drain(zr4::Machine& m) {
        std::vector<int16_t> out;
        int16_t l = 0, r = 0;
        while (m.spu.output.pop(l, r)) {
            out.push_back(l);
            out.push_back(r);
        }
        return out;
    }
    static std::vector<uint8_t> state(zr4::Machine& m) {
        zr4::StateIo io;
        m.spu.io(io);
        return io.buffer;
    }
};

// Runs one random program; counts the chunks that could be mixed voice by
// voice (the rest are made frame by frame).
void run_program(uint32_t seed, int& clear_chunks, int& other_chunks) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    Twins t;
    fill_sound_ram(t.plain->spu, rng);
    t.chunked->spu.ram = t.plain->spu.ram;

    // Every fourth program plays its voices, and has its reverb work area,
    // where the capture buffers and the reverb write, so that its chunks
    // must be made frame by frame.
    const bool crowded = seed % 4 == 0;
    // A block address: mostly sample data, now and then a capture buffer or
    // the end of sound RAM (a reverb work area in some programs).
    auto block = [&]() -> uint16_t {
        const uint32_t r = pick(10);
        uint32_t address = r == 0 ? pick(0x100) * 16 : r == 1 ? 0x78000 + pick(0x800) * 16 : 0x1000 + pick(0x700) * 16;
        if (crowded) address = pick(0x180) * 16;
        return static_cast<uint16_t>(address / 8);
    };
    // Envelopes and sweeps: half of them random, half quick enough to pass
    // through their phases and ends within a few batches.
    auto adsr1 = [&]() -> uint16_t {
        if (pick(2)) return static_cast<uint16_t>(rng());
        const uint32_t sustain = pick(2) ? 0xF : pick(16);  // 0xF: decay ends at once
        return static_cast<uint16_t>(pick(2) << 15 | pick(8) << 10 | pick(4) << 8 | pick(16) << 4 | sustain);
    };
    auto adsr2 = [&]() -> uint16_t {
        if (pick(2)) return static_cast<uint16_t>(rng());
        return static_cast<uint16_t>(pick(4) << 14 | (4 + pick(12)) << 8 | pick(4) << 6 | pick(2) << 5 | pick(12));
    };
    auto volume = [&]() -> uint16_t {
        switch (pick(3)) {
            case 0: return static_cast<uint16_t>(rng() & 0x7FFF);
            case 1: return static_cast<uint16_t>(0x8000 | pick(8) << 12 | (8 + pick(8)) << 2 | pick(4));  // a sweep
            default: return static_cast<uint16_t>(rng());
        }
    };
    static const uint16_t kAreaStarts[] = {0xF000, 0xE000, 0x0E00, 0x0000, 0xFFFF, 0xFFF0};
    auto voice_register = [&](uint32_t base, uint32_t which) {
        switch (which) {
            case 0:
            case 1:
                // Now and then a sweep starts high, to rise through the top
                // of its range, where an exponential sweep slows down.
                if (pick(3) == 0) t.write(base + 2 * which, static_cast<uint16_t>(0x2F00 + pick(0x100)));
                t.write(base + 2 * which, volume());
                break;
            case 2: t.write(base + Spu::kPitch, static_cast<uint16_t>(pick(4) ? pick(0x4400) : rng())); break;
            case 3: t.write(base + Spu::kStartAddress, block()); break;
            case 4: t.write(base + Spu::kAdsr1, adsr1()); break;
            case 5: t.write(base + Spu::kAdsr2, adsr2()); break;
            case 6: t.write(base + Spu::kAdsrLevel, static_cast<uint16_t>(pick(3) ? 0 : rng())); break;
            default: t.write(base + Spu::kRepeatAddress, block()); break;
        }
    };
    // Gains as the music and effects volumes set them, and beyond.
    static const int32_t kGains[] = {256, 256, 128, 0, 300, 5000};
    if (pick(2)) {
        const int32_t music = kGains[pick(6)], effects = kGains[pick(6)];
        for (auto* m : {t.plain.get(), t.chunked.get()}) {
            m->spu.set_voice_classifier(&t.classifier);
            m->spu.set_group_gain(0, music);
            m->spu.set_group_gain(1, effects);
        }
    }
    t.write(Spu::kReverbStart, crowded ? (pick(2) ? 0x0200 : 0x0000) : kAreaStarts[pick(6)]);
    t.write(Spu::kControl, 0xC000);
    t.write(Spu::kMainVolumeLeft, 0x3FFF);
    t.write(Spu::kMainVolumeRight, 0x3FFF);
    for (uint32_t v = 0; v < 24; ++v)
        for (uint32_t which = 0; which < 8; ++which)
            if (which != 6) voice_register(v * 0x10, which);
    for (int step = 0; step < 150; ++step) {
        switch (pick(12)) {
            case 0:
            case 1:  // a voice register
                voice_register(pick(24) * 0x10, pick(8));
                break;
            case 2: {  // keys, a few voices at a time
                const uint32_t mask = (1u << pick(24)) | (pick(2) ? 1u << pick(24) : 0);
                t.write(pick(2) ? Spu::kKeyOnLow : Spu::kKeyOffLow, static_cast<uint16_t>(mask));
                t.write(pick(2) ? Spu::kKeyOnHigh : Spu::kKeyOffHigh, static_cast<uint16_t>(mask >> 16));
                break;
            }
            case 3: {  // pitch modulation, noise and reverb masks
                static const uint32_t kMasks[] = {Spu::kPitchModLow, Spu::kNoiseLow, Spu::kReverbEnableLow};
                const uint32_t reg = kMasks[pick(3)];
                const uint32_t mask = pick(3) ? rng() & rng() : rng();
                t.write(reg, static_cast<uint16_t>(mask));
                t.write(reg + 2, static_cast<uint16_t>((mask >> 16) & 0xFF));
                break;
            }
            case 4: {  // SPUCNT: mostly on and unmuted; the IRQ is re-armed now and then
                uint16_t c = static_cast<uint16_t>(rng() & 0x3FC5);
                if (pick(6)) c |= 0xC000;
                if (pick(3) == 0) t.write(Spu::kControl, static_cast<uint16_t>(c & ~Spu::kCntIrqEnable));
                t.write(Spu::kControl, c);
                break;
            }
            case 5: {  // volumes and the capture interrupt
                static const uint32_t kRegs[] = {Spu::kMainVolumeLeft, Spu::kMainVolumeRight, Spu::kReverbVolumeLeft,
                                                 Spu::kReverbVolumeRight, Spu::kCdVolumeLeft, Spu::kCdVolumeRight,
                                                 Spu::kTransferControl};
                const uint32_t reg = kRegs[pick(7)];
                t.write(reg, reg == Spu::kTransferControl ? static_cast<uint16_t>(pick(16)) : volume());
                break;
            }
            case 6:  // a reverb register: small offsets, any volume
                t.write(Spu::kReverbRegs + 2 * pick(32),
                        static_cast<uint16_t>(crowded ? pick(0x40) : pick(2) ? pick(0x400) : rng()));
                break;
            case 7:
                t.write(Spu::kIrqAddress, block());
                break;
            case 8: {  // the data port writes some sound RAM
                t.write(Spu::kTransferAddress, block());
                for (uint32_t i = pick(24); i > 0; --i) t.write(Spu::kDataPort, static_cast<uint16_t>(rng()));
                break;
            }
            default: {  // time passes: up to three batches, CD audio coming in
                if (crowded || pick(2))
                    t.push_cd(static_cast<int>(pick(800)), static_cast<int16_t>(rng()), static_cast<int16_t>(rng()));
                if (t.chunked->spu.chunk_reads_clear(Spu::kChunkFrames))
                    ++clear_chunks;
                else
                    ++other_chunks;
                t.advance(static_cast<int64_t>(pick(3 * Spu::kBatchCycles)));
                break;
            }
        }
        const std::string difference = t.difference();
        ASSERT_EQ(difference, "") << "seed " << seed << ", step " << step;
    }
}

TEST(SpuChunks, RandomProgramsMatchFrameByFrame) {
    int clear_chunks = 0, other_chunks = 0;
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        run_program(seed, clear_chunks, other_chunks);
        if (HasFatalFailure()) return;
    }
    // Both ways of making a chunk were taken.
    EXPECT_GT(clear_chunks, 200);
    EXPECT_GT(other_chunks, 20);
}

}  // namespace
