/*
 * Tests zr4::Bus, the emulated memory bus, through a fixture that maps a set of I/O windows and
 * records every hook call. Each window's read handler returns its base plus the offset, and its
 * write handler logs "address=value/size", so a result shows which window served it. The tests
 * check four things: how virtual addresses fold onto RAM and its mirrors, the scratchpad and the
 * windows; little-endian storage at each access width; when the watch and unmapped hooks fire; and
 * which window wins when two overlap. The last test checks that host_read and host_write reach the
 * bus through its context.
 */
#include "runtime/bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One access as a hook reports it: physical address, width in bytes, direction and value. The
// defaulted == lets whole vectors of accesses be compared in one EXPECT_EQ.
struct Access {
    uint32_t physical;
    int size;
    bool is_write;
    uint32_t value;
    bool operator==(const Access&) const = default;
};

// A bus with the windows of the assembled machine; every handler answers with
// its own base plus the offset so the table can tell who served a read.
struct BusTest : ::testing::Test {
    zr4::Bus bus;
    std::vector<Access> watched;
    std::vector<Access> unmapped;
    std::vector<std::string> handler_log;

    void SetUp() override {
        // Base and size pairs. For example, {0x1F801000, 0x40} covers 0x1F801000 to 0x1F80103F, so
        // the row at 0xBF80103C lands in it and the next window starts at 0x1F801040.
        const std::vector<std::pair<uint32_t, uint32_t>> windows = {
            {0x1F801000, 0x40}, {0x1F801040, 0x10}, {0x1F801060, 4},   {0x1F801070, 8},
            {0x1F801080, 0x80}, {0x1F801100, 0x30}, {0x1F801800, 4},   {0x1F801810, 8},
            {0x1F801820, 8},    {0x1F801C00, 0x400}, {0xFFFE0130, 4}};
        for (auto [base, size] : windows) {
            zr4::Bus::IoRange range;
            range.base = base;
            range.size = size;
            // Captures base by value so every window answers differently; a read at offset 4 of
            // the 0x1F801070 window returns 0x1F801074, the physical address itself, which is what
            // the table rows expect.
            range.read = [base](uint32_t offset, int) { return base + offset; };
            range.write = [this, base](uint32_t offset, uint32_t value, int size) {
                // Logs numbers in decimal, so a later check for a byte write of 0x55 expects
                // "=85/1".
                handler_log.push_back(std::to_string(base + offset) + "=" + std::to_string(value) + "/" +
                                      std::to_string(size));
            };
            bus.map_io(std::move(range));
        }
        bus.watch_hook = [this](uint32_t p, int size, bool w, uint32_t v) { watched.push_back({p, size, w, v}); };
        bus.unmapped_hook = [this](uint32_t p, int size, bool w, uint32_t v) { unmapped.push_back({p, size, w, v}); };
    }
};

// The context handed to host callbacks must point into this bus's own RAM (2 MiB) and scratchpad,
// and the cycle count starts at zero.
TEST_F(BusTest, ContextPointsAtTheBusStorage) {
    EXPECT_EQ(bus.ram.size(), 0x200000u);
    EXPECT_EQ(bus.ctx.ram, bus.ram.data());
    EXPECT_EQ(bus.ctx.scratchpad, bus.scratchpad.data());
    EXPECT_EQ(bus.ctx.bus, &bus);
    EXPECT_EQ(bus.ctx.cycles, 0);
}

// Every region of the address space, one row each: what a word read returns
// and what served it.
TEST_F(BusTest, AddressRegions) {
    bus.ram[0x1234] = 0x5A;
    bus.ram[0x1FFFFC] = 0x77;
    bus.scratchpad[0] = 0x11;
    bus.scratchpad[0x3FF] = 0x22;

    enum Target { kRam, kScratch, kWindow, kUnmapped };
    struct Row {
        const char* name;
        uint32_t address;
        int size;
        Target target;
        uint32_t expected;
    };
    // RAM repeats every 2 MiB up to 8 MiB. So 0x007FFFFC reads RAM offset 0x1FFFFC, and only that
    // byte is set, giving 0x77. Upper segments fold onto the same physical space: 0xBF8003FF
    // reaches scratchpad 0x3FF. 0xFFFE0130 is matched as is, while 0xDFFE0130 is not folded and is
    // unmapped.
    const std::vector<Row> rows = {
        {"user space", 0x00001234, 1, kRam, 0x5A},
        {"cached kernel", 0x80001234, 1, kRam, 0x5A},
        {"uncached kernel", 0xA0001234, 1, kRam, 0x5A},
        {"mirror +2 MiB", 0x00201234, 1, kRam, 0x5A},
        {"mirror +4 MiB", 0x80401234, 1, kRam, 0x5A},
        {"mirror +6 MiB", 0xA0601234, 1, kRam, 0x5A},
        {"last ram word of last mirror", 0x007FFFFC, 4, kRam, 0x77},
        {"past the mirrors", 0x00800000, 4, kUnmapped, 0},
        {"past the mirrors, kseg0", 0x80800000, 4, kUnmapped, 0},
        {"scratchpad first", 0x1F800000, 1, kScratch, 0x11},
        {"scratchpad last", 0x1F8003FF, 1, kScratch, 0x22},
        {"scratchpad through kseg0", 0x9F800000, 1, kScratch, 0x11},
        {"scratchpad through kseg1", 0xBF8003FF, 1, kScratch, 0x22},
        {"after the scratchpad", 0x1F800400, 4, kUnmapped, 0},
        {"memory control", 0x1F801000, 4, kWindow, 0x1F801000},
        {"memory control last word", 0xBF80103C, 4, kWindow, 0x1F80103C},
        {"gap after the serial port", 0x1F801054, 4, kUnmapped, 0},
        {"serial port", 0x1F801044, 2, kWindow, 0x1F801044},
        {"ram size", 0x1F801060, 4, kWindow, 0x1F801060},
        {"interrupt controller", 0x1F801074, 4, kWindow, 0x1F801074},
        {"dma", 0x1F8010F4, 4, kWindow, 0x1F8010F4},
        {"root counters", 0x1F801120, 2, kWindow, 0x1F801120},
        {"after root counters", 0x1F801130, 4, kUnmapped, 0},
        {"cd-rom", 0x1F801803, 1, kWindow, 0x1F801803},
        {"gpu", 0x1F801814, 4, kWindow, 0x1F801814},
        {"mdec", 0x1F801820, 4, kWindow, 0x1F801820},
        {"spu", 0x1F801DAA, 2, kWindow, 0x1F801DAA},
        {"after spu", 0x1F802000, 4, kUnmapped, 0},
        {"bios rom", 0xBFC00000, 4, kUnmapped, 0},
        {"cache control", 0xFFFE0130, 4, kWindow, 0xFFFE0130},
        {"kseg2 is not folded", 0xDFFE0130, 4, kUnmapped, 0},
        {"kseg2 low", 0xC0001234, 1, kUnmapped, 0},
    };
    for (const Row& row : rows) {
        // The unmapped read counter must rise by exactly one for unmapped rows and stay put for
        // all others.
        const uint64_t reads_before = bus.unmapped_reads;
        unmapped.clear();
        EXPECT_EQ(bus.read(row.address, row.size), row.expected) << row.name;
        const bool counted = bus.unmapped_reads == reads_before + 1;
        EXPECT_EQ(counted, row.target == kUnmapped) << row.name;
        if (row.target == kUnmapped) {
            ASSERT_EQ(unmapped.size(), 1u) << row.name;
            // The hook sees the folded physical address, not the virtual one, with the value 0 for
            // a read.
            EXPECT_EQ(unmapped[0], (Access{zr4::Bus::physical(row.address), row.size, false, 0})) << row.name;
        } else {
            EXPECT_TRUE(unmapped.empty()) << row.name;
        }
    }
    EXPECT_TRUE(watched.empty());  // watch window empty
}

TEST_F(BusTest, RamAndScratchpadWidths) {
    // Little-endian: 0x11223344 puts 0x44 at offset 0x100 and 0x11 at 0x103. The halfword 0xBEEF
    // then overwrites 0x102 and 0x103, so the word reads 0xBEEF3344.
    bus.write(0x80000100, 0x11223344, 4);
    EXPECT_EQ(bus.ram[0x100], 0x44);
    EXPECT_EQ(bus.ram[0x103], 0x11);
    bus.write(0xA0000102, 0xBEEF, 2);  // exactly two bytes change
    EXPECT_EQ(bus.read(0x100, 4), 0xBEEF3344u);
    EXPECT_EQ(bus.ram[0x104], 0);
    bus.ram[0x200] = 0xF0;
    EXPECT_EQ(bus.read(0x200, 1), 0xF0u);  // zero-extended
    EXPECT_EQ(bus.read(0x200, 2), 0x00F0u);
    bus.write(0x1F8003FE, 0xA1B2C3D4, 2);  // only the low halfword is stored
    EXPECT_EQ(bus.scratchpad[0x3FE], 0xD4);
    EXPECT_EQ(bus.scratchpad[0x3FF], 0xC3);
    // Bytes 0x3FC and 0x3FD were never written, so the word is 0xC3D4 shifted into the top half.
    EXPECT_EQ(bus.read(0x9F8003FC, 4), 0xC3D40000u);
    EXPECT_TRUE(handler_log.empty());
    EXPECT_TRUE(unmapped.empty());
}

TEST_F(BusTest, WindowsWatchAndUnmappedWrites) {
    // Only accesses inside the watch window reach watch_hook. The read at 0x1F801080 and the write
    // at 0x1F801100 lie outside it, so only two records appear, each with its physical address and
    // the value moved.
    bus.watch_begin = 0x1F801070;
    bus.watch_end = 0x1F801078;
    EXPECT_EQ(bus.read(0xBF801074, 2), 0x1F801074u);
    EXPECT_EQ(bus.read(0x1F801080, 4), 0x1F801080u);  // outside the watch window
    bus.write(0x1F801070, 0x55, 1);
    bus.write(0x1F801100, 7, 4);
    EXPECT_EQ(watched, (std::vector<Access>{{0x1F801074, 2, false, 0x1F801074}, {0x1F801070, 1, true, 0x55}}));
    EXPECT_EQ(handler_log, (std::vector<std::string>{std::to_string(0x1F801070) + "=85/1",
                                                     std::to_string(0x1F801100) + "=7/4"}));

    // Earlier windows win; a window without a write handler is no window for writes.
    zr4::Bus plain;
    // Brace-initialised IoRange with base, size, read handler and an empty write handler.
    plain.map_io({0x1F802000, 0x10, [](uint32_t o, int) { return 0xA000u + o; }, {}});
    plain.map_io({0x1F802000, 0x20, [](uint32_t o, int) { return 0xB000u + o; },
                  [](uint32_t, uint32_t, int) {}});
    // 0x1F802004 lies in both windows and the first one mapped answers; 0x1F802014 lies only in
    // the 0x20-byte window.
    EXPECT_EQ(plain.read(0x1F802004, 4), 0xA004u);
    EXPECT_EQ(plain.read(0x1F802014, 4), 0xB014u);
    EXPECT_EQ(plain.find_range(0x1F802010)->size, 0x20u);
    // 0x1F802020 is base plus 0x20, the first address past the larger window.
    EXPECT_EQ(plain.find_range(0x1F802020), nullptr);
    std::vector<Access> seen;
    plain.unmapped_hook = [&](uint32_t p, int s, bool w, uint32_t v) { seen.push_back({p, s, w, v}); };
    // The second window covers this address and has a write handler, yet the first match decides,
    // so the write counts as unmapped.
    plain.write(0x1F802004, 9, 4);  // first window has no write handler
    plain.write(0x00800000, 1, 4);  // nothing there
    EXPECT_EQ(plain.unmapped_writes, 2u);
    EXPECT_EQ(seen, (std::vector<Access>{{0x1F802004, 4, true, 9}, {0x00800000, 4, true, 1}}));
    EXPECT_EQ(plain.unmapped_reads, 0u);
}

TEST_F(BusTest, HostCallbacksReachTheBus) {
    // Written as a halfword through kseg0, read back as a word through kseg1, so the upper half is
    // zero.
    zr4::host_write(&bus.ctx, 0x80000010, 0xCAFE, 2);
    EXPECT_EQ(zr4::host_read(&bus.ctx, 0xA0000010, 4), 0xCAFEu);
    EXPECT_EQ(zr4::host_read(&bus.ctx, 0x1F801810, 4), 0x1F801810u);
}

}  // namespace
