/*
 * Maps an eight-byte register window onto the bus and holds its status and mask words; offset bit
 * 2 selects mask over status, and accesses of 1, 2 or 4 bytes hit byte lanes within that word.
 * Each change compares the line (status AND mask nonzero) before and after, and calls the listener
 * only when it flips.
 */
#include "runtime/irq.h"

#include "runtime/bus.h"
#include "runtime/state_io.h"

namespace zr4 {

namespace {

// Any size other than 1 or 2 is treated as a full word.
uint32_t width_mask(int size) {
    switch (size) {
    case 1: return 0xFFu;
    case 2: return 0xFFFFu;
    default: return 0xFFFFFFFFu;
    }
}

}  // namespace

IrqController::IrqController(Bus& bus) {
    Bus::IoRange range;
    range.base = kBase;
    range.size = kSize;
    range.read = [this](uint32_t offset, int size) { return read_register(offset, size); };
    range.write = [this](uint32_t offset, uint32_t value, int size) { write_register(offset, value, size); };
    bus.map_io(std::move(range));
}

void IrqController::raise(uint32_t bits) {
    const bool previous = line();
    stat |= bits & kBitMask;
    update_line(previous);
}

void IrqController::update_line(bool previous) {
    const bool now = line();
    if (now != previous && line_listener) line_listener(now);
}

// Example: a 2-byte read at offset 6 shifts the mask right by 16 and keeps 16 bits, its upper
// half.
uint32_t IrqController::read_register(uint32_t offset, int size) const {
    const uint32_t shift = 8 * (offset & 3);
    const uint32_t reg = (offset & 4) ? mask : stat;
    return (reg >> shift) & width_mask(size);
}

void IrqController::write_register(uint32_t offset, uint32_t value, int size) {
    const uint32_t m = width_mask(size);
    const uint32_t shift = 8 * (offset & 3);
    // A lane past bit 31 does not exist; shifting in 64 bits drops it.
    const uint32_t v = static_cast<uint32_t>(static_cast<uint64_t>(value & m) << shift);
    // Bits outside the addressed lanes keep their value in either register.
    const uint32_t lanes = static_cast<uint32_t>(static_cast<uint64_t>(m) << shift);
    const bool previous = line();
    if (offset & 4) {
        mask = ((mask & ~lanes) | v) & kBitMask;
    } else {
        // Acknowledge: a 0 inside the addressed lanes clears the bit.
        stat &= v | ~lanes;
    }
    update_line(previous);
}

void IrqController::io(StateIo& io) {
    StateSection section(io, "IRQC", 1, 1);
    io.u32(stat);
    io.u32(mask);
}

}  // namespace zr4
