// The generated code's memory fast paths (zr4/recomp.h), wired to the
// runtime's real callback table, against Bus::read and Bus::write: two
// identical machines get the same accesses around every segment, mirror and
// store boundary, one through the header's inline paths and one through the
// bus, and must read the same values and end in the same memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/host_callbacks.h"
#include "runtime/machine.h"

extern "C" {
// The module's copy of the callback table pointer; here the test's.
const RecompHostApi* zr4_host = nullptr;
}

namespace {

uint32_t fast_read(RecompContext* ctx, uint32_t address, int size) {
    switch (size) {
    case 1: return zr4_read8(ctx, address);
    case 2: return zr4_read16(ctx, address);
    default: return zr4_read32(ctx, address);
    }
}

void fast_write(RecompContext* ctx, uint32_t address, uint32_t value, int size) {
    switch (size) {
    case 1: zr4_write8(ctx, address, value); return;
    case 2: zr4_write16(ctx, address, value); return;
    default: zr4_write32(ctx, address, value); return;
    }
}

// Bytes [offset - 16, offset + 16) of a store, clipped to it.
bool same_window(const uint8_t* a, const uint8_t* b, uint32_t store, uint32_t offset) {
    const uint32_t from = offset >= 16 ? offset - 16 : 0;
    const uint32_t to = offset + 16 <= store ? offset + 16 : store;
    return std::memcmp(a + from, b + from, to - from) == 0;
}

TEST(FastPaths, AgreeWithTheBusAtEveryBoundary) {
    zr4_host = zr4::host_api();
    auto fast = std::make_unique<zr4::Machine>(std::span<const RecompSegment>{});
    auto bus = std::make_unique<zr4::Machine>(std::span<const RecompSegment>{});
    uint32_t seed = 12345;
    for (size_t i = 0; i < fast->bus.ram.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        fast->bus.ram[i] = bus->bus.ram[i] = static_cast<uint8_t>(seed >> 16);
    }
    for (size_t i = 0; i < fast->bus.scratchpad.size(); ++i)
        fast->bus.scratchpad[i] = bus->bus.scratchpad[i] = static_cast<uint8_t>(i * 7 + 3);

    // Physical edges: main memory and its mirrors, the end of the mirrors,
    // both ends of the scratchpad, registers that belong to no device, the
    // BIOS area (unmapped here) and the end of the 512 MiB window.
    const uint32_t edges[] = {0x00000000, 0x00200000, 0x00400000, 0x00600000, 0x00800000, 0x1F800000,
                              0x1F800400, 0x1F801000, 0x1F801060, 0x1FC00000, 0x1FFFFFF8};
    std::vector<uint32_t> addresses;
    for (uint32_t segment = 0; segment < 8; ++segment) {
        for (uint32_t edge : edges) {
            for (uint32_t delta = 0; delta < 16; ++delta) addresses.push_back((segment << 29) + edge - 8 + delta);
        }
    }
    for (uint32_t delta = 0; delta < 16; ++delta) addresses.push_back(0xFFFE0128u + delta);  // cache control

    RecompContext* ctx = &fast->ctx();
    uint32_t value = 0x9E3779B9u;
    for (uint32_t address : addresses) {
        for (int size : {1, 2, 4}) {
            ASSERT_EQ(fast_read(ctx, address, size), bus->bus.read(address, size))
                << std::hex << "read " << address << " size " << size;
            // The fast paths hand the callback only the stored width of the
            // register (as the store instruction writes it); the bus gets
            // the same value.
            value = value * 0x01000193u + 0x2545F491u;
            const uint32_t stored = size == 4 ? value : value & ((1u << (8 * size)) - 1);
            fast_write(ctx, address, value, size);
            bus->bus.write(address, stored, size);
            const uint32_t physical = zr4_physical(address);
            ASSERT_TRUE(same_window(fast->bus.ram.data(), bus->bus.ram.data(), ZR4_RAM_SIZE,
                                    physical & (ZR4_RAM_SIZE - 1)))
                << std::hex << "write " << address << " size " << size;
            ASSERT_TRUE(same_window(fast->bus.scratchpad.data(), bus->bus.scratchpad.data(), ZR4_SCRATCHPAD_SIZE,
                                    physical & (ZR4_SCRATCHPAD_SIZE - 1)))
                << std::hex << "write " << address << " size " << size;
            ASSERT_EQ(fast_read(ctx, address, size), bus->bus.read(address, size))
                << std::hex << "read back " << address << " size " << size;
        }
    }
    EXPECT_EQ(fast->bus.ram, bus->bus.ram);
    EXPECT_EQ(fast->bus.scratchpad, bus->bus.scratchpad);
    EXPECT_EQ(fast->memory_control, bus->memory_control);
    EXPECT_EQ(fast->ram_size, bus->ram_size);
    EXPECT_EQ(fast->cache_control, bus->cache_control);
    // Every access the fast paths did not serve reached the bus as it was.
    EXPECT_EQ(fast->bus.unmapped_reads, bus->bus.unmapped_reads);
    EXPECT_EQ(fast->bus.unmapped_writes, bus->bus.unmapped_writes);
    EXPECT_GT(bus->bus.unmapped_writes, 0u);
    zr4_host = nullptr;
}

}  // namespace
