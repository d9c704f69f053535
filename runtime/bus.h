// The console's memory map: main memory, scratchpad and the I/O windows of the
// devices, plus the CPU context that the recompiled code runs on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "zr4/recomp.h"

namespace zr4 {

class Bus {
public:
    // The memory map is the generated-code header's.
    static constexpr uint32_t kRamSize = ZR4_RAM_SIZE;
    static constexpr uint32_t kScratchpadSize = ZR4_SCRATCHPAD_SIZE;
    static constexpr uint32_t kScratchpadBase = ZR4_SCRATCHPAD_BASE;

    using AccessHook = std::function<void(uint32_t physical, int size, bool is_write, uint32_t value)>;

    // One register window; handlers receive the offset inside the window and
    // the access size in bytes (1, 2 or 4).
    struct IoRange {
        uint32_t base = 0;
        uint32_t size = 0;
        std::function<uint32_t(uint32_t offset, int size)> read;
        std::function<void(uint32_t offset, uint32_t value, int size)> write;
    };

    Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Adds a window; earlier windows win where windows overlap.
    void map_io(IoRange range);
    // The first window holding a physical address, or null.
    IoRange* find_range(uint32_t physical);

    // One guest access of 1, 2 or 4 bytes at a virtual address.
    uint32_t read(uint32_t address, int size);
    void write(uint32_t address, uint32_t value, int size);

    // Physical form of a guest address (segment mask by its top three bits).
    static uint32_t physical(uint32_t address);

    AccessHook watch_hook;
    uint32_t watch_begin = 0;
    uint32_t watch_end = 0;
    AccessHook unmapped_hook;
    std::vector<uint8_t> ram;
    std::array<uint8_t, kScratchpadSize> scratchpad{};
    std::vector<IoRange> ranges;
    RecompContext ctx{};
    uint64_t unmapped_reads = 0;
    uint64_t unmapped_writes = 0;
};

// The read and write entries of the host callback table: the slow paths of the
// recompiled code's loads and stores.
uint32_t host_read(RecompContext* ctx, uint32_t address, uint32_t size);
void host_write(RecompContext* ctx, uint32_t address, uint32_t value, uint32_t size);

}  // namespace zr4
