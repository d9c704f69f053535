#include "runtime/sio.h"

#include "runtime/bus.h"
#include "runtime/irq.h"
#include "runtime/state_io.h"

namespace zr4 {

namespace {

constexpr uint32_t kStatTxReady = 1u << 0;
constexpr uint32_t kStatTxDone = 1u << 2;
constexpr uint32_t kStatIrq = 1u << 9;
constexpr uint16_t kCtrlAcknowledge = 1u << 4;
constexpr uint16_t kCtrlReset = 1u << 6;

}  // namespace

Sio::Sio(Bus& bus, Scheduler& scheduler_, IrqController& irq_) : scheduler(scheduler_), irq(irq_) {
    bus.map_io({kBase, kSize, [this](uint32_t offset, int size) { return read_register(offset, size); },
                [this](uint32_t offset, uint32_t value, int size) { write_register(offset, value, size); }});
}

bool Sio::insert_card(int slot, std::span<uint8_t> image) {
    if (image.size() != kCardSize) return false;
    CardSlot& card = cards[static_cast<size_t>(slot & 1)];
    card.image = image;
    card.flag = kNewCardFlag;
    return true;
}

uint32_t Sio::read_register(uint32_t offset, int) {
    switch (offset & 0xF) {
    case 0x0:
        return 0xFF;  // nothing answers on the wire
    case 0x4:
        return kStatTxReady | kStatTxDone | (irq_flag ? kStatIrq : 0);
    case 0x8:
        return mode;
    case 0xA:
        return ctrl;
    case 0xE:
        return baud;
    default:
        return 0;
    }
}

void Sio::write_register(uint32_t offset, uint32_t value, int) {
    switch (offset & 0xF) {
    case 0x8:
        mode = static_cast<uint16_t>(value);
        break;
    case 0xA:
        if (value & kCtrlReset) {
            mode = 0;
            ctrl = 0;
            baud = 0;
            irq_flag = false;
            break;
        }
        if (value & kCtrlAcknowledge) irq_flag = false;
        ctrl = static_cast<uint16_t>(value & ~(kCtrlAcknowledge | kCtrlReset));
        break;
    case 0xE:
        baud = static_cast<uint16_t>(value);
        break;
    default:
        break;
    }
}

void Sio::io(StateIo& io) {
    StateSection section(io, "SIO0", 1, 1);
    io.u16(mode);
    io.u16(ctrl);
    io.u16(baud);
    io.flag(irq_flag);
    for (CardSlot& card : cards) io.u8(card.flag);
}

}  // namespace zr4
