// The interrupt controller: I_STAT and I_MASK at 0x1F801070 and the interrupt
// line they drive.
#pragma once

#include <cstdint>
#include <functional>

namespace zr4 {

class Bus;
class StateIo;

class IrqController {
public:
    static constexpr uint32_t kBase = 0x1F801070;
    static constexpr uint32_t kSize = 8;
    static constexpr uint32_t kBitMask = 0x7FF;

    // Interrupt bits.
    static constexpr uint32_t kVblank = 1u << 0;
    static constexpr uint32_t kGpu = 1u << 1;
    static constexpr uint32_t kCdrom = 1u << 2;
    static constexpr uint32_t kDma = 1u << 3;
    static constexpr uint32_t kTimer0 = 1u << 4;
    static constexpr uint32_t kTimer1 = 1u << 5;
    static constexpr uint32_t kTimer2 = 1u << 6;
    static constexpr uint32_t kSerial = 1u << 7;
    static constexpr uint32_t kSpu = 1u << 9;

    // Registers the register window on the bus.
    explicit IrqController(Bus& bus);

    // Sets status bits (bits above 10 are dropped) and updates the line.
    void raise(uint32_t bits);
    // Recomputes the line and tells the listener when it differs from previous.
    void update_line(bool previous);
    // Current level of the interrupt line.
    bool line() const { return (stat & mask) != 0; }

    // Register window handlers; offset inside the window, size 1, 2 or 4.
    uint32_t read_register(uint32_t offset, int size) const;
    void write_register(uint32_t offset, uint32_t value, int size);

    // The "IRQC" section.
    void io(StateIo& io);

    std::function<void(bool)> line_listener;
    uint32_t stat = 0;
    uint32_t mask = 0;
};

}  // namespace zr4
