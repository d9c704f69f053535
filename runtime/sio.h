// Serial port 0 at 0x1F801040: controllers and memory cards. This version keeps
// the registers, the pad sources and the inserted card images; it answers no
// transfers on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace zr4 {

class Bus;
class IrqController;
class Scheduler;
class StateIo;

// Where the controllers' buttons come from.
class PadSource {
public:
    virtual ~PadSource() = default;
    // Pressed buttons as 1 bits in the console's pad layout.
    virtual uint16_t buttons(int port) = 0;
    virtual bool connected(int port) = 0;
};

class Sio {
public:
    static constexpr uint32_t kBase = 0x1F801040;
    static constexpr uint32_t kSize = 0x10;
    static constexpr uint32_t kCardSize = 131072;
    static constexpr uint8_t kNewCardFlag = 0x08;

    struct CardSlot {
        std::span<uint8_t> image;  // the inserter's buffer; empty = no card
        uint8_t flag = kNewCardFlag;
    };

    Sio(Bus& bus, Scheduler& scheduler, IrqController& irq);
    Sio(const Sio&) = delete;
    Sio& operator=(const Sio&) = delete;

    // Lends a 131072-byte card image to slot (slot & 1); false and no change
    // for any other size. The buffer must stay in place while inserted.
    bool insert_card(int slot, std::span<uint8_t> image);

    uint32_t read_register(uint32_t offset, int size);
    void write_register(uint32_t offset, uint32_t value, int size);

    // The "SIO0" section.
    void io(StateIo& io);

    // Called after each sector the guest writes to a card (slot, sector).
    std::function<void(int32_t slot, uint32_t sector)> card_written;
    Scheduler& scheduler;
    IrqController& irq;
    std::array<PadSource*, 2> pads{};
    std::array<CardSlot, 2> cards{};
    uint16_t mode = 0;
    uint16_t ctrl = 0;
    uint16_t baud = 0;
    bool irq_flag = false;
};

}  // namespace zr4
