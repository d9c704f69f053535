// The SPU's save state: a busy SPU (every voice, reverb, noise, sweeps, CD
// input, capture, a batch half done) saved and loaded into a fresh machine
// plays on exactly as the original, and damaged states are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device_state_table.h"
#include "machine_fixture.h"
#include "runtime/spu.h"
#include "runtime/state_io.h"

namespace {

using zr4::Spu;

constexpr uint32_t kSafePoint = 0x80010000;

void w(zr4::Machine& m, uint32_t offset, uint16_t value) { m.bus.write(Spu::kBase + offset, value, 2); }

uint64_t fnv(const void* data, size_t n, uint64_t h = 0xCBF29CE484222325ull) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

// Every part of the SPU in use, with values away from their defaults, and
// emulated time in the middle of a batch. The SPU must have been started.
void drive_busy_spu(zr4::Machine& m) {
    zr4::Spu& spu = m.spu;
    // Pseudo-random ADPCM (all filters and shifts) in 64 blocks at 0x1000,
    // with loop points: blocks 8k start loops, blocks 8k + 7 end them; block
    // 64 loops on itself, so voice 0 is always in a loop-end block.
    uint32_t seed = 12345;
    for (uint32_t i = 0; i < 65 * 16; ++i) {
        seed = seed * 1103515245u + 12345u;
        spu.ram[0x1000 + i] = static_cast<uint8_t>(seed >> 16);
    }
    for (uint32_t b = 0; b < 64; ++b) {
        uint8_t flags = 0;
        if (b % 8 == 0) flags |= 4;
        if (b % 8 == 7) flags |= b == 63 ? 1 : 3;  // the last one ends its voice
        spu.ram[0x1000 + b * 16 + 1] = flags;
    }
    spu.ram[0x1400 + 1] = 7;
    w(m, Spu::kControl, 0xC000 | (12 << 10) | (1 << 8) | 0x80 | 0x40 | 0x05);
    w(m, Spu::kMainVolumeLeft, 0x3FFF);
    w(m, Spu::kMainVolumeRight, 0x8000 | (20 << 2) | 1);  // slow rising sweep
    w(m, Spu::kReverbVolumeLeft, 0x5000);
    w(m, Spu::kReverbVolumeRight, 0x5000);
    w(m, Spu::kCdVolumeLeft, 0x6000);
    w(m, Spu::kCdVolumeRight, 0x6000);
    w(m, Spu::kPitchModLow, 0xAAAA);
    w(m, Spu::kNoiseLow, 0x0020);
    w(m, Spu::kReverbEnableLow, 0xFFFF);
    w(m, Spu::kReverbEnableLow + 2, 0x00FF);
    // A small work area (16 KiB at the end of sound RAM) whose reads wrap
    // around its end by the time of the save, with short delays, so that
    // echoes come back within a batch.
    w(m, Spu::kReverbStart, 0xF800);
    const uint16_t reverb[32] = {0x0010, 0x0008, 0x6000, 0x5000, 0xC000, 0x4000, 0xB000, 0x5000,
                                 0x5800, 0x5000, 0x0200, 0x0300, 0x01F8, 0x02F0, 0x01E0, 0x02E8,
                                 0x01F0, 0x02F8, 0x0400, 0x0500, 0x03F0, 0x04F0, 0x03E8, 0x04E0,
                                 0x04F0, 0x03F0, 0x0600, 0x0680, 0x0700, 0x0780, 0x7000, 0x7000};
    for (uint32_t i = 0; i < 32; ++i) w(m, Spu::kReverbRegs + 2 * i, reverb[i]);
    for (int v = 0; v < Spu::kVoices; ++v) {
        const uint32_t base = static_cast<uint32_t>(v) * 0x10;
        const bool sweep = v % 3 == 0;
        w(m, base + Spu::kVolumeLeft, sweep ? static_cast<uint16_t>(0x8000 | (19 << 2) | (v & 3)) : 0x3000);
        w(m, base + Spu::kVolumeRight, sweep ? static_cast<uint16_t>(0xE000 | (18 << 2)) : 0x2800);
        w(m, base + Spu::kPitch, static_cast<uint16_t>(0x0700 + v * 0x1A3));
        w(m, base + Spu::kStartAddress, static_cast<uint16_t>((v == 0 ? 0x1400 : 0x1000 + (v % 8) * 0x80) / 8));
        // Slow attacks (a step every 512 frames) on odd voices, fast ones on even.
        w(m, base + Spu::kAdsr1, v % 2 ? 0x5000 | 0x8F : 0x0A00 | 0x4A);
        w(m, base + Spu::kAdsr2, static_cast<uint16_t>(0x5000 | (v % 2 ? 0x1A : 0x0E)));
    }
    w(m, Spu::kIrqAddress, (0x1000 + 0x3F0) / 8);
    w(m, Spu::kTransferAddress, 0x7000 / 8);
    for (int i = 0; i < 4000; ++i) m.xa.ring.push(static_cast<int16_t>(i * 7), static_cast<int16_t>(-i * 5));

    RecompContext& c = m.ctx();
    c.cycles = 2 * Spu::kBatchCycles + 40000;
    m.scheduler.run_due();
    w(m, Spu::kKeyOnLow, 0xFFFF);
    w(m, Spu::kKeyOnHigh, 0x00FF);
    c.cycles += 3 * Spu::kBatchCycles + 77777;
    m.scheduler.run_due();
    w(m, Spu::kKeyOffLow, 0x0300);  // voices 8 and 9 into release
    w(m, Spu::kKeyOnLow, 0x0010);   // voice 4 restarts, mid-batch
    m.spu.output.clear();           // drained, as the audio output would
}

// Everything the guest can read back, the frames produced since the last
// look (drained from the ring), and the two fields that no read reveals.
std::vector<uint64_t> observe_spu(zr4::Machine& m) {
    std::vector<uint64_t> v;
    for (uint32_t o = 0; o < Spu::kSize; o += 2)
        if (o != Spu::kDataPort) v.push_back(m.bus.read(Spu::kBase + o, 2));
    v.push_back(m.bus.read(Spu::kBase + Spu::kDataPort, 2));
    v.push_back(m.spu.frames_generated);
    uint64_t h = fnv(nullptr, 0);
    int16_t l = 0, r = 0;
    while (m.spu.output.pop(l, r)) {
        h = fnv(&l, 2, h);
        h = fnv(&r, 2, h);
    }
    v.push_back(h);
    v.push_back(fnv(m.spu.ram.data(), m.spu.ram.size()));
    v.push_back(m.spu.active_voices);
    for (const Spu::Voice& voice : m.spu.voices) v.push_back(static_cast<uint16_t>(voice.last_output));
    return v;
}

ZR4_DEVICE_STATE_ROW(spu) {
    zr4test::DeviceStateRow row;
    row.name = "spu: voices, envelopes, sweeps, noise, reverb, capture, CD input, batch in progress";
    row.prepare = [](zr4::Machine& m) { m.spu.start(m.scheduler); };
    row.drive = drive_busy_spu;
    row.observe = observe_spu;
    row.run_cycles = 1'500'000;
    row.step_cycles = 5000;
    return row;
}

class SpuStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        table.add(zr4test::resumable_main(kSafePoint));
    }
    std::unique_ptr<zr4::Machine> started() {
        auto m = std::make_unique<zr4::Machine>(table.rows());
        m->spu.start(m->scheduler);
        return m;
    }
    static std::vector<uint8_t> save(zr4::Machine& m) { return zr4test::save_machine(m, kSafePoint); }
    // Runs the machine's events for n batches and returns what the ring got.
    static std::vector<int16_t> play(zr4::Machine& m, int batches) {
        std::vector<int16_t> out;
        for (int i = 0; i < batches; ++i) {
            m.ctx().cycles += Spu::kBatchCycles;
            m.scheduler.run_due();
            int16_t l = 0, r = 0;
            while (m.spu.output.pop(l, r)) {
                out.push_back(l);
                out.push_back(r);
            }
        }
        return out;
    }
    // The SPU section alone, saved from a non-started SPU with one field set
    // by `damage`, then loaded into another; returns the error text.
    std::string load_error(const std::function<void(Spu&)>& damage) {
        zr4::Machine a(table.rows());
        damage(a.spu);
        zr4::StateIo writer;
        a.spu.io(writer);
        return load_error(writer.buffer);
    }
    std::string load_error(const std::vector<uint8_t>& bytes) {
        zr4::Machine b(table.rows());
        zr4::StateIo reader(bytes);
        try {
            b.spu.io(reader);
        } catch (const zr4::StateError& e) {
            return e.what();
        }
        return "<no error>";
    }
    zr4test::SegmentTable table;
};

TEST_F(SpuStateTest, LoadMidBatchWithReverbPlaysOnIdentically) {
    auto a = started();
    drive_busy_spu(*a);
    ASSERT_NE(a->spu.last_frame_time % Spu::kBatchCycles, a->ctx().cycles % Spu::kBatchCycles);
    const std::vector<uint8_t> bytes = save(*a);

    auto b = started();
    zr4::StateIo reader(bytes);
    b->io(reader);
    b->check_event_records(reader);
    EXPECT_EQ(b->spu.output.count, 0u);
    EXPECT_EQ(b->spu.frames_generated, a->spu.frames_generated);
    EXPECT_TRUE(b->spu.reclassify);

    const std::vector<int16_t> original = play(*a, 20);
    const std::vector<int16_t> restored = play(*b, 20);
    ASSERT_EQ(original.size(), restored.size());
    EXPECT_GT(original.size(), 2u * 19 * 256);
    EXPECT_TRUE(original == restored);
    EXPECT_EQ(a->spu.reverb_state.output_count, b->spu.reverb_state.output_count);
    EXPECT_TRUE(a->spu.ram == b->spu.ram);
}

TEST_F(SpuStateTest, DamagedStatesAreRefused) {
    struct Case {
        const char* name;
        std::function<void(Spu&)> damage;
        const char* error;
    } cases[] = {
        {"transfer address", [](Spu& s) { s.transfer_address = 0x80000; }, "transfer address"},
        {"voice address", [](Spu& s) { s.voices[3].address = 0x80010; }, "voice address"},
        {"repeat address", [](Spu& s) { s.voices[23].repeat_address = 0xFFFFFFF0; }, "voice address"},
        {"pitch counter", [](Spu& s) { s.voices[0].pitch_counter = 0x1C000; }, "pitch counter"},
        {"envelope phase", [](Spu& s) { s.voices[5].adsr_phase = 5; }, "envelope phase"},
        {"reverb start", [](Spu& s) { s.reverb_state.area_start = 0x80000; }, "reverb area start"},
        {"reverb address below start",
         [](Spu& s) {
             s.reverb_state.area_start = 0x40000;
             s.reverb_state.area_address = 0x3FFFE;
         },
         "reverb address"},
        {"reverb address odd", [](Spu& s) { s.reverb_state.area_address = 0x101; }, "reverb address"},
        {"reverb phase", [](Spu& s) { s.reverb_state.phase = 2; }, "reverb phase"},
        {"capture index", [](Spu& s) { s.capture_index = 512; }, "capture index"},
    };
    for (const Case& c : cases) EXPECT_NE(load_error(c.damage).find(c.error), std::string::npos) << c.name;
    EXPECT_EQ(load_error([](Spu&) {}), "<no error>");

    // Another sound-RAM length, and a truncated section.
    zr4::Machine a(table.rows());
    zr4::StateIo writer;
    a.spu.io(writer);
    std::vector<uint8_t> bytes = writer.buffer;
    const uint32_t half = 0x40000;
    std::memcpy(bytes.data() + 12, &half, 4);  // after the section's tag, version and length
    EXPECT_EQ(load_error(bytes), "SPU state has a sound RAM of another size");
    bytes = writer.buffer;
    bytes.resize(bytes.size() - 9);
    EXPECT_NE(load_error(bytes), "<no error>");

    // A timed state needs a started SPU.
    auto timed = started();
    zr4::StateIo timed_writer;
    timed->spu.io(timed_writer);
    EXPECT_EQ(load_error(timed_writer.buffer), "SPU state has timed generation but start() was not called");
}

}  // namespace
