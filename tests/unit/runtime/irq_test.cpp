/*
 * Drives the interrupt controller through the bus at its status register 0x1F801070 and its mask
 * register 0x1F801074, both 11 bits wide. The line listener hears only changes of the line, which
 * is high when stat & mask is nonzero. A write to status acknowledges by ANDing each written byte
 * lane. Saving and loading the state restores stat and mask without calling the listener.
 */
#include "runtime/irq.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/bus.h"
#include "runtime/state_io.h"

namespace {

constexpr uint32_t kStat = 0x1F801070;
constexpr uint32_t kMask = 0x1F801074;

struct IrqTest : ::testing::Test {
    zr4::Bus bus;
    // The controller is built over bus, so bus reads and writes at kStat and kMask reach it.
    zr4::IrqController irq{bus};
    std::vector<bool> calls;

    void SetUp() override {
        irq.line_listener = [this](bool level) { calls.push_back(level); };
    }
};

TEST_F(IrqTest, LineFollowsStatusAndMask) {
    // Bit 0 is raised while the mask is still 0, so the line stays low and no call is made.
    irq.raise(1);
    EXPECT_EQ(irq.stat, 1u);
    EXPECT_TRUE(calls.empty());  // masked
    bus.write(kMask, 1, 4);
    EXPECT_EQ(calls, (std::vector<bool>{true}));
    irq.raise(1);  // already set: no change, nobody called
    irq.raise(0x800);  // above bit 10: dropped
    EXPECT_EQ(irq.stat, 1u);
    EXPECT_EQ(calls.size(), 1u);

    // Status writes AND with the current bits. Writing ones keeps every bit, and writing 0 clears
    // them all, which drops the line.
    bus.write(kStat, 0xFFFFFFFF, 4);  // acknowledging with ones changes nothing
    EXPECT_EQ(irq.stat, 1u);
    bus.write(kStat, 0, 4);
    EXPECT_EQ(irq.stat, 0u);
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));

    bus.write(kMask, 0xFFFFFFFF, 4);
    EXPECT_EQ(bus.read(kMask, 4), 0x7FFu);
}

TEST_F(IrqTest, ByteLanes) {
    irq.stat = 0x7FF;
    irq.mask = 0x0A5;

    struct Read {
        uint32_t address;
        int size;
        uint32_t expected;
    };
    for (const Read& r : std::vector<Read>{
             {kStat, 4, 0x7FF}, {kStat, 2, 0x7FF}, {kStat + 1, 1, 0x07}, {kStat + 2, 2, 0},
             {kStat + 3, 1, 0}, {kMask, 4, 0x0A5}, {kMask, 1, 0xA5}, {kMask + 1, 1, 0}}) {
        EXPECT_EQ(bus.read(r.address, r.size), r.expected) << std::hex << r.address << " size " << r.size;
    }

    // Each written lane ANDs only its own bits: 0x7FF & 0xFE in the low byte gives 0x7FE, and a
    // zero in lane 1 gives 0x0FE.
    bus.write(kStat, 0xFE, 1);  // clears bit 0 only
    EXPECT_EQ(irq.stat, 0x7FEu);
    bus.write(kStat + 1, 0x00, 1);  // clears bits 8 to 15 only
    EXPECT_EQ(irq.stat, 0x0FEu);
    bus.write(kStat + 2, 0x0000, 2);  // upper half: nothing there
    EXPECT_EQ(irq.stat, 0x0FEu);
    // 0x0FE & 0xFFF7 = 0x0F6.
    bus.write(kStat, 0xFFF7, 2);  // clears bit 3
    EXPECT_EQ(irq.stat, 0x0F6u);

    // Mask writes replace only their lane: 0x0A5 with 0x07 in lane 1 gives 0x7A5.
    bus.write(kMask + 1, 0x07, 1);  // sets bits 8 to 10, keeps the low byte
    EXPECT_EQ(irq.mask, 0x7A5u);
    bus.write(kMask, 0x00, 1);  // clears the low byte only
    EXPECT_EQ(irq.mask, 0x700u);
    bus.write(kMask + 3, 0xFF, 1);  // lanes above bit 10 hold nothing
    EXPECT_EQ(irq.mask, 0x700u);
}

TEST_F(IrqTest, StateRoundTripCallsNobody) {
    // 0x24 & 0x204 = 0x04, so the line is high in the saved state, yet loading it must not call
    // the listener.
    irq.raise(0x24);
    irq.mask = 0x204;
    zr4::StateIo w;
    irq.io(w);

    zr4::Bus bus2;
    zr4::IrqController other(bus2);
    bool called = false;
    other.line_listener = [&](bool) { called = true; };
    zr4::StateIo r(w.buffer);
    other.io(r);
    EXPECT_EQ(other.stat, 0x24u);
    EXPECT_EQ(other.mask, 0x204u);
    EXPECT_FALSE(called);

    zr4::StateIo again;
    // Saving the loaded controller must give the same bytes as the original save.
    other.io(again);
    EXPECT_EQ(again.buffer, w.buffer);
}

}  // namespace
