// What the machine core relies on of the peripherals: register windows, DMA
// channels, interrupt bits, timing calls and save sections.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disc/disc_views.h"
#include "runtime/machine.h"
#include "runtime/state_io.h"

namespace {

class PeripheralsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The machine has no code segments; only its peripherals are exercised.
        machine = std::make_unique<zr4::Machine>(std::span<const RecompSegment>());
        // Records the address of every access that reaches no device, so a test can require that
        // none happened.
        machine->bus.unmapped_hook = [this](uint32_t p, int, bool, uint32_t) { unmapped.push_back(p); };
    }

    zr4::Bus& bus() { return machine->bus; }

    std::unique_ptr<zr4::Machine> machine;
    std::vector<uint32_t> unmapped;
};

TEST_F(PeripheralsTest, EveryDeviceWindowIsMapped) {
    struct Window {
        uint32_t base, size;
    };
    // Reads the first and last byte of each register window. A window mapped shorter than this
    // would reach the hook.
    for (Window w : {Window{0x1F801810, 8}, Window{0x1F801800, 4}, Window{0x1F801C00, 0x400},
                     Window{0x1F801040, 0x10}, Window{0x1F801820, 8}}) {
        bus().read(w.base, 1);
        bus().read(w.base + w.size - 1, 1);
    }
    EXPECT_TRUE(unmapped.empty());
    // DMA channels 5 and 6 have no device attached.
    EXPECT_EQ(machine->dma.devices[5], nullptr);
    EXPECT_EQ(machine->dma.devices[6], nullptr);
}

TEST_F(PeripheralsTest, GpuInterruptRequestAndDisplayMode) {
    zr4::Gpu& gpu = machine->gpu;
    // Parameter words of a longer command are not commands.
    bus().write(0x1F801810, 0x28000000, 4);  // flat quad: four vertex words follow
    for (int i = 0; i < 4; ++i) bus().write(0x1F801810, 0x1F000000, 4);
    EXPECT_EQ(machine->irq.stat & 2, 0u);
    // The single quad counts as two primitives.
    EXPECT_EQ(gpu.primitive_count, 2u);
    // Once the quad's four parameter words are consumed, this same word is taken as a command. It
    // raises interrupt bit 1 and status bit 24, and the write to the second port below clears bit
    // 24 again.
    bus().write(0x1F801810, 0x1F000000, 4);
    EXPECT_EQ(machine->irq.stat & 2, 2u);
    EXPECT_NE(gpu.status() & (1u << 24), 0u);
    bus().write(0x1F801814, 0x02000000, 4);
    EXPECT_EQ(gpu.status() & (1u << 24), 0u);

    // Each case writes the display-mode command with `mode` in its low bits. For example, 0x2A
    // gives PAL, interlace and divider 5, while 0x40 gives divider 7.
    const struct {
        uint32_t mode;
        int32_t pal;
        bool interlace;
        int divider;
    } cases[] = {{0x00, 0, false, 10}, {0x01, 0, false, 8}, {0x2A, 1, true, 5}, {0x03, 0, false, 4},
                 {0x40, 0, false, 7}};
    for (const auto& c : cases) {
        bus().write(0x1F801814, 0x08000000 | c.mode, 4);
        EXPECT_EQ(machine->video.pal, c.pal) << c.mode;
        EXPECT_EQ(machine->video.interlace, c.interlace) << c.mode;
        EXPECT_EQ(machine->video.dot_divider, c.divider) << c.mode;
    }
}

TEST_F(PeripheralsTest, GpuTransfersThroughPortAndDma) {
    // CPU to VRAM, 2x2 at (10, 20), then read it back through GPUREAD.
    for (uint32_t w : {0xA0000000u, 0x0014000Au, 0x00020002u, 0x22221111u, 0x44443333u})
        bus().write(0x1F801810, w, 4);
    // VRAM is 1024 pixels wide, so pixel (11, 20) sits at index 20 * 1024 + 11 and holds the high
    // half of the first data word.
    EXPECT_EQ(machine->gpu.vram[20 * 1024 + 11], 0x2222);
    EXPECT_EQ(machine->gpu.vram[21 * 1024 + 10], 0x3333);
    // Copies the same rectangle back; gpu.read then drains it as whole words.
    for (uint32_t w : {0xC0000000u, 0x0014000Au, 0x00020002u}) bus().write(0x1F801810, w, 4);
    std::vector<uint32_t> words(2);
    machine->gpu.read(words);
    EXPECT_EQ(words, (std::vector<uint32_t>{0x22221111u, 0x44443333u}));
}

TEST_F(PeripheralsTest, GpuLooksVerticesUpOnlyWithTheCache) {
    zr4::PreciseVertexCache& cache = machine->vertex_cache;
    bus().write(0x1F801810, 0x20000000, 4);  // flat triangle
    for (int i = 0; i < 3; ++i) bus().write(0x1F801810, 0x00100010, 4);
    // With precise geometry off, the GPU makes no cache lookups at all.
    EXPECT_EQ(cache.hits + cache.misses, 0u);
    machine->enable_precise_geometry();
    cache.store(16, 16, 16.25, 16.25, 100.0);
    bus().write(0x1F801810, 0x20000000, 4);
    for (int i = 0; i < 3; ++i) bus().write(0x1F801810, 0x00100010, 4);
    EXPECT_EQ(cache.hits + cache.misses, 3u);
    // Each vertex word 0x00100010 is pixel (16, 16), and the stored position 16.25 lies inside
    // that pixel, so all three lookups hit.
    EXPECT_EQ(cache.hits, 3u);
}

// Reports ten sectors, and every read succeeds without writing the buffer.
struct FakeDisc : zr4::SectorSource {
    uint32_t sector_count() override { return 10; }
    bool read_sector(uint32_t, uint8_t*) override { return true; }
};

TEST_F(PeripheralsTest, CdromInterruptEnableAndDisc) {
    zr4::Cdrom& cd = machine->cdrom;
    // Selects bank 1 through the index register. The 0xFF written to the enable register is kept
    // as 0x1F, and bank 0 reads it back with the upper three bits set: 0x1F | 0xE0 = 0xFF.
    bus().write(0x1F801800, 1, 1);
    bus().write(0x1F801802, 0xFF, 1);
    EXPECT_EQ(cd.irq_enable, 0x1F);
    EXPECT_EQ(bus().read(0x1F801803, 1), 0xE0u);  // bank 1: flags
    bus().write(0x1F801800, 0, 1);
    EXPECT_EQ(bus().read(0x1F801803, 1), 0xFFu);  // bank 0: enable mask

    FakeDisc disc;
    EXPECT_FALSE(cd.motor_on);
    // Inserting a disc turns the motor on and exposes the source's sector count; a null disc turns
    // it off and the count reads 0.
    cd.set_disc(&disc);
    EXPECT_EQ(cd.source, &disc);
    EXPECT_TRUE(cd.motor_on);
    EXPECT_EQ(cd.disc_sectors(), 10u);
    cd.set_disc(nullptr);
    EXPECT_FALSE(cd.motor_on);
    EXPECT_EQ(cd.disc_sectors(), 0u);

    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    std::memcpy(cd.data_fifo.data(), bytes, 5);
    cd.data_size = 5;
    std::vector<uint32_t> words(2);
    // The data FIFO packs bytes little-endian into words, so the fifth byte sits alone in the
    // second word with zero padding.
    cd.read(words);
    EXPECT_EQ(words, (std::vector<uint32_t>{0x04030201u, 0x00000005u}));
    // Three words cost 24 cycles, that is, 8 per word.
    EXPECT_EQ(cd.word_cycles(3), 24);
}

TEST_F(PeripheralsTest, SpuGeneratesBatchesOnceStarted) {
    zr4::Spu& spu = machine->spu;
    RecompContext& c = machine->ctx();
    c.cycles = 1000;
    // Nothing has been started yet, so running due events produces no audio.
    machine->scheduler.run_due();
    EXPECT_EQ(spu.frames_generated, 0u);
    spu.start(machine->scheduler);
    // start() schedules the first batch 0x30000 cycles after the current cycle count.
    EXPECT_EQ(machine->scheduler.time_of(spu.batch_event), 1000 + 0x30000);
    // CD audio on at full volume, main volume just below unity.
    bus().write(0x1F801DAA, 0x0001, 2);
    bus().write(0x1F801DB0, 0x7FFF7FFF, 4);
    bus().write(0x1F801D80, 0x3FFF3FFF, 4);
    // One stereo sample goes into the XA ring; the batch of 256 frames consumes it.
    machine->xa.ring.push(0x1000, -0x1000);
    c.cycles = 1000 + 0x30000;
    machine->scheduler.run_due();
    EXPECT_EQ(spu.frames_generated, 256u);
    EXPECT_EQ(spu.output.count, 256u);
    EXPECT_EQ(machine->xa.ring.count, 0u);
    int16_t l = 0, r = 0;
    ASSERT_TRUE(spu.output.pop(l, r));
    EXPECT_EQ(l, 4094);  // 0x1000 through CD volume 0x7FFF and main volume 0x7FFE
    EXPECT_EQ(r, -4096);
    // After the batch runs, the next one is planned another 0x30000 cycles later.
    EXPECT_EQ(machine->scheduler.time_of(spu.batch_event), 1000 + 2 * 0x30000);

    // Sound RAM through the transfer registers and DMA channel 4.
    bus().write(0x1F801DA6, 0x10, 2);  // transfer address 0x80
    std::vector<uint32_t> words = {0x11223344, 0x55667788};
    spu.write(words);
    // Words are stored little-endian from 0x80, so the low byte 0x44 lands at 0x80 and the top
    // byte of the second word lands at 0x87.
    EXPECT_EQ(spu.ram[0x80], 0x44);
    EXPECT_EQ(spu.ram[0x87], 0x55);
}

TEST_F(PeripheralsTest, SioCardInsertion) {
    zr4::Sio& sio = machine->sio;
    // Only an image of exactly 131072 bytes is accepted; a rejected image leaves the slot empty.
    std::vector<uint8_t> card(131072), small(131071), big(131073);
    EXPECT_FALSE(sio.insert_card(0, small));
    EXPECT_FALSE(sio.insert_card(0, big));
    EXPECT_TRUE(sio.cards[0].image.empty());
    sio.cards[1].flag = 0;
    EXPECT_TRUE(sio.insert_card(3, card));  // only bit 0 of the slot counts
    // The card keeps a view of the caller's buffer rather than its own copy, so the vector must
    // outlive the inserted card.
    EXPECT_EQ(sio.cards[1].image.data(), card.data());
    EXPECT_EQ(sio.cards[1].image.size(), 131072u);
    EXPECT_EQ(sio.cards[1].flag, 0x08);
    EXPECT_FALSE(sio.card_written);
    EXPECT_EQ(sio.pads[0], nullptr);
}

TEST_F(PeripheralsTest, MdecInputPortFollowsItsRequest) {
    zr4::Mdec& mdec = machine->mdec;
    EXPECT_FALSE(mdec.in.ready(false));
    bus().write(0x1F801824, 0x40000000, 4);  // enable the input request
    EXPECT_TRUE(mdec.in.ready(false));
    // Neither port reports ready when asked with true.
    EXPECT_FALSE(mdec.in.ready(true));
    EXPECT_FALSE(mdec.out.ready(true));
    bus().write(0x1F801824, 0x80000000, 4);  // reset
    EXPECT_FALSE(mdec.in.ready(false));
}

TEST_F(PeripheralsTest, SectionsInSaveOrder) {
    machine->ctx().safe_point = 0x80010000;
    zr4::StateIo io;
    // The machine refuses without an entry point only when reading; writing
    // a machine without segments is enough to see the section order.
    machine->io(io);
    std::vector<std::string> tags;
    // Walk the top-level sections: tag, version, length, payload.
    for (size_t at = 0; at + 12 <= io.buffer.size();) {
        tags.emplace_back(reinterpret_cast<const char*>(io.buffer.data() + at), 4);
        uint32_t length = 0;
        std::memcpy(&length, io.buffer.data() + at + 8, 4);
        at += 12 + length;
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"MACH", "MEM0", "SCHD", "IRQC", "VTIM", "TMRS", "DMA0", "GTE0",
                                              "GPU0", "CDRM", "XADC", "SPU0", "SIO0", "MDEC"}));
    const std::string all(io.buffer.begin(), io.buffer.end());
    // These chunks are nested inside sections, so they are found by searching the raw bytes.
    for (const char* chunk : {"ARNG", "SPNZ", "SPRV"}) EXPECT_NE(all.find(chunk), std::string::npos) << chunk;
}

}  // namespace
