#include "runtime/dma.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/bus.h"
#include "runtime/irq.h"
#include "runtime/scheduler.h"
#include "runtime/state_io.h"

namespace zr4 {
namespace {

// Records what the controller asks of it; reads hand out a running sequence.
class FakeDevice : public DmaDevice {
public:
    bool ready(bool to_ram) override {
        ready_calls.push_back(to_ram);
        return is_ready;
    }
    void write(std::span<const uint32_t> words) override {
        write_sizes.push_back(words.size());
        if (on_write) on_write();
        written.insert(written.end(), words.begin(), words.end());
    }
    void read(std::span<uint32_t> words) override {
        read_sizes.push_back(words.size());
        for (uint32_t& w : words) w = next_read++;
    }
    int word_cycles(int) override { return cycles; }

    std::function<void()> on_write;
    bool is_ready = true;
    int cycles = 1;
    uint32_t next_read = 0xA0000000;
    std::vector<bool> ready_calls;
    std::vector<size_t> write_sizes;
    std::vector<uint32_t> written;
    std::vector<size_t> read_sizes;
};

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

struct Rig {
    Bus bus;
    Scheduler scheduler{bus.ctx};
    IrqController irq{bus};
    Dma dma{bus, scheduler, irq};
    FakeDevice device;
    Ranges ram_writes;
    std::vector<std::string> messages;

    // The device on channel `channel`, everything enabled.
    explicit Rig(int channel = 2) {
        dma.devices[channel] = &device;
        dma.ram_write_listener = [this](uint32_t a, uint32_t n) { ram_writes.push_back({a, n}); };
        dma.message_sink = [this](const std::string& m) { messages.push_back(m); };
        write(0x70, 0x0FEDCBA9);  // DPCR: every channel enabled
    }

    uint32_t read(uint32_t offset, int size = 4) { return bus.read(Dma::kBase + offset, size); }
    void write(uint32_t offset, uint32_t value, int size = 4) {
        bus.write(Dma::kBase + offset, value, size);
    }
    uint32_t word(uint32_t address) const {
        uint32_t v;
        std::memcpy(&v, bus.ram.data() + address, 4);
        return v;
    }
    void set_word(uint32_t address, uint32_t v) { std::memcpy(bus.ram.data() + address, &v, 4); }

    void start(int channel, uint32_t madr, uint32_t bcr, uint32_t chcr) {
        write(channel * 0x10 + 0, madr);
        write(channel * 0x10 + 4, bcr);
        write(channel * 0x10 + 8, chcr);
    }
    // Cycles from now until the channel's completion.
    int64_t completion_delay(int channel) const {
        return scheduler.time_of(dma.channels[channel].event) - bus.ctx.cycles;
    }
    void run_to(int64_t t) {
        bus.ctx.cycles = t;
        scheduler.run_due();
    }
};

TEST(Dma, OrderingTableClear) {
    Rig rig;
    rig.bus.ctx.cycles = 500;
    rig.start(6, 0x100100, 4, 0x11000000);
    EXPECT_EQ(rig.word(0x100100), 0x001000FCu);
    EXPECT_EQ(rig.word(0x1000FC), 0x001000F8u);
    EXPECT_EQ(rig.word(0x1000F8), 0x001000F4u);
    EXPECT_EQ(rig.word(0x1000F4), 0x00FFFFFFu);
    EXPECT_EQ(rig.word(0x1000F0), 0u);
    EXPECT_EQ(rig.read(0x60), 0x001000F0u);
    EXPECT_EQ(rig.ram_writes, (Ranges{{0x1000F4, 16}}));
    EXPECT_EQ(rig.completion_delay(6), 4);
    EXPECT_TRUE(rig.read(0x68) & Dma::kStart);
    rig.run_to(503);
    EXPECT_TRUE(rig.dma.channels[6].busy);
    rig.run_to(504);
    EXPECT_FALSE(rig.dma.channels[6].busy);
    EXPECT_EQ(rig.read(0x68), 0x00000002u);  // start and trigger cleared, bit 1 always shown

    // Only bits 24, 28 and 30 stick; the table wraps at the bottom of RAM and
    // is reported in two pieces.
    Rig low;
    low.start(6, 0x000008, 4, 0xFFFFFFFF & ~Dma::kStart);
    EXPECT_EQ(low.read(0x68), 0x50000002u);
    low.write(0x68, 0x51000000);
    EXPECT_EQ(low.word(0x8), 0x4u);
    EXPECT_EQ(low.word(0x0), 0x00FFFFFCu);
    EXPECT_EQ(low.word(0x1FFFFC), 0x00FFFFFFu);
    EXPECT_EQ(low.read(0x60), 0x001FFFF8u);
    EXPECT_EQ(low.ram_writes, (Ranges{{0x1FFFFC, 4}, {0, 12}}));
}

TEST(Dma, BlockModeBothDirections) {
    Rig rig;
    for (uint32_t k = 0; k < 4; ++k) rig.set_word(0x1000 + 4 * k, 0x100 + k);
    rig.device.cycles = 3;
    rig.start(2, 0x1000, 4, 0x11000001);  // RAM -> device, forward
    EXPECT_EQ(rig.device.written, (std::vector<uint32_t>{0x100, 0x101, 0x102, 0x103}));
    EXPECT_EQ(rig.read(0x20), 0x1010u);
    EXPECT_EQ(rig.completion_delay(2), 12);
    EXPECT_TRUE(rig.ram_writes.empty());
    EXPECT_EQ(rig.device.ready_calls, (std::vector<bool>{false}));

    // Device -> RAM, backward, across the bottom of RAM.
    rig.run_to(100);
    rig.start(2, 0x000004, 3, 0x11000002);
    EXPECT_EQ(rig.word(0x4), 0xA0000000u);
    EXPECT_EQ(rig.word(0x0), 0xA0000001u);
    EXPECT_EQ(rig.word(0x1FFFFC), 0xA0000002u);
    EXPECT_EQ(rig.read(0x20), 0x1FFFF8u);
    EXPECT_EQ(rig.ram_writes, (Ranges{{0x1FFFFC, 4}, {0, 8}}));

    // Forward across the top of RAM, both ways.
    rig.run_to(200);
    rig.ram_writes.clear();
    rig.start(2, 0x1FFFF8, 3, 0x11000000);
    EXPECT_EQ(rig.word(0x1FFFF8), 0xA0000003u);
    EXPECT_EQ(rig.word(0x1FFFFC), 0xA0000004u);
    EXPECT_EQ(rig.word(0x0), 0xA0000005u);
    EXPECT_EQ(rig.read(0x20), 0x4u);
    EXPECT_EQ(rig.ram_writes, (Ranges{{0x1FFFF8, 8}, {0, 4}}));
    rig.run_to(300);
    rig.device.written.clear();
    rig.start(2, 0x1FFFFC, 2, 0x11000001);
    EXPECT_EQ(rig.device.written, (std::vector<uint32_t>{0xA0000004u, 0xA0000005u}));
    EXPECT_EQ(rig.read(0x20), 0x4u);

    // Block mode waits for the trigger bit; BCR 0 moves 0x10000 words.
    rig.run_to(1000);
    rig.device.written.clear();
    rig.start(2, 0x0, 0, 0x01000001);
    EXPECT_FALSE(rig.dma.channels[2].busy);
    rig.write(0x28, 0x11000001);
    EXPECT_EQ(rig.device.written.size(), 0x10000u);
    EXPECT_EQ(rig.completion_delay(2), 3 * 0x10000);
}

TEST(Dma, RequestModeAndReadiness) {
    Rig rig(3);
    rig.device.cycles = 24;
    rig.device.is_ready = false;
    rig.start(3, 0x2000, 0x00040010, 0x01000200);  // 4 blocks of 16, device -> RAM
    EXPECT_FALSE(rig.dma.channels[3].busy);  // armed, device not ready
    EXPECT_EQ(rig.device.ready_calls, (std::vector<bool>{true}));

    rig.device.is_ready = true;
    rig.dma.try_start(3);
    EXPECT_EQ(rig.device.read_sizes, (std::vector<size_t>{16, 16, 16, 16}));
    EXPECT_EQ(rig.word(0x2000), 0xA0000000u);
    EXPECT_EQ(rig.word(0x20FC), 0xA000003Fu);
    EXPECT_EQ(rig.read(0x34), 0x10u);
    EXPECT_EQ(rig.dma.block_control(3), 0x10u);
    EXPECT_EQ(rig.read(0x30), 0x2100u);
    EXPECT_EQ(rig.ram_writes, (Ranges{{0x2000, 64}, {0x2040, 64}, {0x2080, 64}, {0x20C0, 64}}));
    EXPECT_EQ(rig.completion_delay(3), 64 * 24);

    // A CD-ROM sector: 512 words at 24 cycles each. A block count of 0 moves nothing.
    rig.run_to(100000);
    rig.start(3, 0x4000, 0x00010200, 0x01000200);
    EXPECT_EQ(rig.completion_delay(3), 12288);
    rig.run_to(200000);
    rig.device.read_sizes.clear();
    rig.start(3, 0x4000, 0x00000200, 0x01000200);
    EXPECT_TRUE(rig.device.read_sizes.empty());
    EXPECT_EQ(rig.completion_delay(3), 1);
}

TEST(Dma, LinkedList) {
    Rig rig;
    rig.device.cycles = 2;
    // Three nodes of 2, 0 and 5 words; the payload is read ascending.
    rig.set_word(0x1000, 0x02003000);
    rig.set_word(0x1004, 11);
    rig.set_word(0x1008, 12);
    rig.set_word(0x3000, 0x00000800);
    rig.set_word(0x0800, 0x05FFFFFF);
    for (uint32_t k = 0; k < 5; ++k) rig.set_word(0x0804 + 4 * k, 20 + k);
    rig.start(2, 0x1000, 0, 0x01000403);  // step bit has no effect on lists
    EXPECT_EQ(rig.device.written, (std::vector<uint32_t>{11, 12, 20, 21, 22, 23, 24}));
    EXPECT_EQ(rig.device.write_sizes, (std::vector<size_t>{2, 5}));
    EXPECT_EQ(rig.read(0x20), 0x00FFFFFFu);
    EXPECT_EQ(rig.completion_delay(2), 7 * 2 + 3);
    EXPECT_TRUE(rig.messages.empty());

    // A node that points back to itself stops at the node limit.
    rig.run_to(1000);
    rig.set_word(0x5000, 0x00005000);
    rig.start(2, 0x5000, 0, 0x01000401);
    EXPECT_EQ(rig.dma.list_overruns, 1u);
    EXPECT_EQ(rig.messages, (std::vector<std::string>{"DMA linked list exceeded the node limit (loop?)"}));
    EXPECT_EQ(rig.completion_delay(2), int64_t(Dma::kListNodeLimit));
    EXPECT_EQ(rig.read(0x20), 0x5000u);

    // Toward RAM nothing moves, the channel still completes.
    rig.run_to(2'000'000);
    rig.device.written.clear();
    rig.start(2, 0x1000, 0, 0x01000400);
    EXPECT_EQ(rig.messages.back(), "DMA linked-list transfer must be RAM->device");
    EXPECT_TRUE(rig.device.written.empty());
    EXPECT_EQ(rig.completion_delay(2), 1);

    rig.run_to(3'000'000);
    rig.start(2, 0x1000, 0, 0x01000601);
    EXPECT_EQ(rig.messages.back(), "DMA sync mode 3 is reserved");
    EXPECT_TRUE(rig.dma.channels[2].busy);
}

TEST(Dma, BusyChannelAndDpcr) {
    Rig rig;
    rig.write(0x74, 0x00840000);  // channel 2 interrupt enabled, master enable
    rig.start(2, 0x1000, 8, 0x11000001);
    EXPECT_EQ(rig.device.write_sizes.size(), 1u);
    // A start while busy changes nothing.
    rig.write(0x28, 0x11000000);
    EXPECT_EQ(rig.read(0x28), 0x11000001u);
    EXPECT_EQ(rig.device.write_sizes.size(), 1u);
    // Writing without the start bit abandons the completion.
    rig.write(0x28, 0x00000001);
    EXPECT_FALSE(rig.dma.channels[2].busy);
    EXPECT_TRUE(rig.scheduler.events.empty());
    rig.run_to(1000);
    EXPECT_EQ(rig.irq.stat, 0u);
    EXPECT_EQ(rig.read(0x74) >> 24, 0u);

    // Disabled in DPCR the channel stays armed until enabled.
    rig.write(0x70, 0x0FEDC0A9);  // channel 2 off
    rig.start(2, 0x1000, 8, 0x11000001);
    EXPECT_EQ(rig.device.write_sizes.size(), 1u);
    rig.write(0x71, 0xCB, 1);  // byte write: channel 2 back on
    EXPECT_EQ(rig.read(0x70), 0x0FEDCBA9u);
    EXPECT_EQ(rig.device.write_sizes.size(), 2u);
    EXPECT_TRUE(rig.dma.channels[2].busy);
}

TEST(Dma, DicrInterrupts) {
    Rig rig;
    rig.write(0x74, 0x0004003F);  // channel 2 enabled, master enable clear
    rig.start(2, 0x1000, 1, 0x11000001);
    rig.run_to(10);
    EXPECT_EQ(rig.read(0x74), 0x0404003Fu);  // flag set, master flag 0
    EXPECT_EQ(rig.irq.stat, 0u);
    rig.write(0x74, 0x00840000);  // master enable: the flag now counts
    EXPECT_EQ(rig.irq.stat, IrqController::kDma);
    EXPECT_EQ(rig.read(0x74), 0x84840000u);

    // A word write of 0 clears the enables and keeps the flags; writing 1 to a
    // flag acknowledges it.
    rig.irq.stat = 0;
    rig.write(0x74, 0);
    EXPECT_EQ(rig.read(0x74), 0x04000000u);
    rig.write(0x77, 0x04, 1);
    EXPECT_EQ(rig.read(0x74), 0u);

    // Completion with the master enable set raises at once; a further flag while
    // the master flag is already 1 raises nothing new.
    rig.write(0x74, 0x008C0000);
    rig.start(2, 0x1000, 1, 0x11000001);
    rig.run_to(20);
    EXPECT_EQ(rig.irq.stat, IrqController::kDma);
    rig.irq.stat = 0;
    rig.start(3, 0x1000, 1, 0x11000000);
    rig.run_to(30);
    EXPECT_EQ(rig.irq.stat, 0u);
    EXPECT_EQ(rig.read(0x74), 0x8C8C0000u);
    rig.write(0x74, 0x048C0000);  // acknowledge channel 2 only
    EXPECT_EQ(rig.read(0x74) >> 24, 0x88u);

    // The force bit raises on its own; the lanes of a byte write keep the rest.
    Rig force;
    force.write(0x75, 0x80, 1);
    EXPECT_EQ(force.irq.stat, IrqController::kDma);
    EXPECT_EQ(force.read(0x74), 0x80008000u);
    force.write(0x76, 0xFF, 1);
    EXPECT_EQ(force.read(0x74), 0x80FF8000u);
    EXPECT_EQ(force.read(0x76, 2), 0x80FFu);
}

TEST(Dma, DeviceStartingChannelsFromItsWrite) {
    // A port that becomes ready while taking words starts channels 0 and 1:
    // its own running channel does not start again, the other one runs with
    // its own buffer.
    Rig rig(0);
    FakeDevice out;
    out.is_ready = false;
    rig.dma.devices[1] = &out;
    rig.start(1, 0x8000, 0x00010004, 0x01000200);  // armed: out is not ready yet
    EXPECT_FALSE(rig.dma.channels[1].busy);
    out.is_ready = true;
    for (uint32_t k = 0; k < 8; ++k) rig.set_word(0x1000 + 4 * k, 0x500 + k);
    rig.device.on_write = [&] {
        rig.dma.try_start(0);
        rig.dma.try_start(1);
    };
    rig.start(0, 0x1000, 0x00020004, 0x01000201);
    EXPECT_EQ(rig.device.written,
              (std::vector<uint32_t>{0x500, 0x501, 0x502, 0x503, 0x504, 0x505, 0x506, 0x507}));
    EXPECT_EQ(rig.device.write_sizes.size(), 2u);
    EXPECT_EQ(rig.read(0x00), 0x1020u);
    EXPECT_TRUE(rig.dma.channels[1].busy);
    EXPECT_EQ(out.read_sizes, (std::vector<size_t>{4}));
    EXPECT_EQ(rig.word(0x8000), 0xA0000000u);
    EXPECT_EQ(rig.word(0x800C), 0xA0000003u);
}

std::vector<uint8_t> save(Rig& rig) {
    StateIo io;
    rig.scheduler.io(io);
    rig.dma.io(io);
    return io.buffer;
}

TEST(Dma, SaveLoadSaveIsIdentical) {
    Rig a;
    a.write(0x74, 0x00A40000);
    a.start(2, 0x1000, 0x30, 0x11000001);
    a.start(4, 0x2000, 0x00020010, 0x01000200);
    a.start(6, 0x3000, 0x10, 0x11000000);
    a.run_to(16);  // the table clear completes, the other two are pending
    std::vector<uint8_t> first = save(a);

    Rig b;
    b.bus.ctx.cycles = a.bus.ctx.cycles;
    StateIo in{std::span<const uint8_t>(first)};
    b.scheduler.io(in);
    b.dma.io(in);
    EXPECT_EQ(in.event_count, 2u);
    EXPECT_EQ(save(b), first);

    for (Rig* r : {&a, &b}) r->run_to(100);
    EXPECT_EQ(a.irq.stat, IrqController::kDma);
    EXPECT_EQ(b.irq.stat, IrqController::kDma);
    for (uint32_t offset = 0; offset < 0x80; offset += 4) {
        EXPECT_EQ(a.read(offset), b.read(offset)) << offset;
    }
}

}  // namespace
}  // namespace zr4
