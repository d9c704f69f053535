/*
 * Routes each guest load and store. The address is reduced to physical form; RAM and its mirrors
 * and the scratchpad are served straight from host arrays, and anything else goes to the first
 * mapped I/O window covering it, with watch and unmapped hooks observing. The constructor points
 * the shared RecompContext at the RAM and scratchpad buffers and at the bus itself, which
 * host_read and host_write rely on to find the bus again.
 */
#include "runtime/bus.h"

#include <cstddef>
#include <cstring>

namespace zr4 {

namespace {

constexpr uint32_t kMirrorEnd = ZR4_RAM_MIRRORS_END - 1;  // last physical address of the four RAM mirrors

// Clamps an access so that it stays inside a store of `store` bytes; callers
// pass aligned accesses, so this only matters for malformed ones.
inline uint32_t clamp_offset(uint32_t offset, int size, uint32_t store) {
    // An access that would run past the end is pulled back to end minus size; for example, offset
    // store - 2 with size 4 becomes store - 4.
    return offset <= store - static_cast<uint32_t>(size) ? offset : store - static_cast<uint32_t>(size);
}

// Any size other than 1 or 2 is treated as 4, so memcpy never copies more than a word.
inline int checked_size(int size) { return size == 1 || size == 2 ? size : 4; }

}  // namespace

Bus::Bus() : ram(kRamSize, 0) {
    // ctx keeps raw pointers into ram and scratchpad; ram is sized once in the initializer and
    // must not be resized, or ctx.ram would dangle.
    ctx.ram = ram.data();
    ctx.scratchpad = scratchpad.data();
    ctx.bus = this;
}

uint32_t Bus::physical(uint32_t address) { return zr4_physical(address); }

void Bus::map_io(IoRange range) { ranges.push_back(std::move(range)); }

Bus::IoRange* Bus::find_range(uint32_t physical) {
    for (IoRange& range : ranges) {
        // Comparing physical - base against size avoids computing base + size, which could wrap at
        // the top of the address space.
        if (range.base <= physical && physical - range.base < range.size) return &range;
    }
    return nullptr;
}

uint32_t Bus::read(uint32_t address, int size) {
    size = checked_size(size);
    const uint32_t p = physical(address);
    uint32_t value = 0;
    // p & (kRamSize - 1) folds every mirror onto the same bytes, which relies on kRamSize being a
    // power of two.
    if (p <= kMirrorEnd) {
        std::memcpy(&value, ram.data() + clamp_offset(p & (kRamSize - 1), size, kRamSize), size);
        return value;
    }
    // Matches when p lies in the kScratchpadSize-byte block at kScratchpadBase, which needs the
    // base aligned to that size.
    if ((p & ~(kScratchpadSize - 1)) == kScratchpadBase) {
        std::memcpy(&value, scratchpad.data() + clamp_offset(p & (kScratchpadSize - 1), size, kScratchpadSize), size);
        return value;
    }
    IoRange* range = find_range(p);
    // Only the first covering window is tried; if it has no read handler, the access counts as
    // unmapped even when a later window has one.
    if (range && range->read) {
        value = range->read(p - range->base, size);
        // The watch hook sees only I/O window accesses, never RAM or scratchpad.
        if (watch_hook && watch_begin <= p && p < watch_end) watch_hook(p, size, false, value);
        return value;
    }
    // Unmapped reads return 0.
    ++unmapped_reads;
    if (unmapped_hook) unmapped_hook(p, size, false, 0);
    return 0;
}

void Bus::write(uint32_t address, uint32_t value, int size) {
    size = checked_size(size);
    const uint32_t p = physical(address);
    if (p <= kMirrorEnd) {
        std::memcpy(ram.data() + clamp_offset(p & (kRamSize - 1), size, kRamSize), &value, size);
        return;
    }
    if ((p & ~(kScratchpadSize - 1)) == kScratchpadBase) {
        std::memcpy(scratchpad.data() + clamp_offset(p & (kScratchpadSize - 1), size, kScratchpadSize), &value, size);
        return;
    }
    IoRange* range = find_range(p);
    if (range && range->write) {
        range->write(p - range->base, value, size);
        if (watch_hook && watch_begin <= p && p < watch_end) watch_hook(p, size, true, value);
        return;
    }
    ++unmapped_writes;
    if (unmapped_hook) unmapped_hook(p, size, true, value);
}

uint32_t host_read(RecompContext* ctx, uint32_t address, uint32_t size) {
    // The bus comes from ctx, which the Bus constructor pointed at itself.
    return ctx->bus->read(address, static_cast<int>(size));
}

void host_write(RecompContext* ctx, uint32_t address, uint32_t value, uint32_t size) {
    ctx->bus->write(address, value, static_cast<int>(size));
}

}  // namespace zr4
