#include "runtime/cdrom.h"

#include "runtime/bus.h"
#include "runtime/disc_views.h"
#include "runtime/irq.h"
#include "runtime/state_io.h"

namespace zr4 {

Cdrom::Cdrom(Bus& bus, Scheduler& scheduler_, IrqController& irq_, Dma& dma) : scheduler(scheduler_), irq(irq_) {
    bus.map_io({kBase, kSize, [this](uint32_t offset, int) { return read_register(offset); },
                [this](uint32_t offset, uint32_t value, int) { write_register(offset, value); }});
    dma.devices[kDmaChannel] = this;
}

void Cdrom::set_disc(SectorSource* source) {
    disc = source;
    motor_on = source != nullptr;
}

uint32_t Cdrom::read_register(uint32_t offset) {
    switch (offset & 3) {
    case 0: {
        uint32_t status = index | 0x18;  // parameter FIFO empty and not full
        if (data_read < data_fifo.size()) status |= 0x40;
        return status;
    }
    case 2:
        return data_read < data_fifo.size() ? data_fifo[data_read++] : 0;
    case 3:
        return ((index & 1) ? irq_flags : irq_enable) | 0xE0;
    default:
        return 0;
    }
}

void Cdrom::write_register(uint32_t offset, uint32_t value) {
    const uint8_t byte = static_cast<uint8_t>(value);
    switch (offset & 3) {
    case 0:
        index = byte & 3;
        break;
    case 1:
        if (index == 2) volume[0] = byte;
        if (index == 3) volume[2] = byte;
        break;
    case 2:
        if (index == 1) {
            irq_enable = byte & 0x1F;
            update_irq();
        }
        if (index == 2) volume[1] = byte;
        if (index == 3) volume[3] = byte;
        break;
    case 3:
        if (index == 1) irq_flags &= static_cast<uint8_t>(~(byte & 0x1F));
        if (index == 3) xa_muted = (byte & 1) != 0;
        break;
    }
}

void Cdrom::update_irq() {
    if ((irq_flags & irq_enable & 0x1F) != 0) irq.raise(IrqController::kCdrom);
}

void Cdrom::read(std::span<uint32_t> words) {
    for (uint32_t& word : words) {
        word = 0;
        for (int i = 0; i < 4; ++i) {
            const uint32_t b = data_read < data_fifo.size() ? data_fifo[data_read++] : 0;
            word |= b << (8 * i);
        }
    }
}

int Cdrom::word_cycles(int) { return 24; }

void Cdrom::io(StateIo& io) {
    StateSection section(io, "CDRM", 1, 1);
    io.u8(index);
    io.u8(irq_enable);
    io.u8(irq_flags);
    io.flag(motor_on);
    const uint32_t n = io.length(data_fifo.size(), 1);
    if (io.reading()) data_fifo.assign(n, 0);
    io.bytes(data_fifo.data(), data_fifo.size());
    io.u32(data_read);
    io.bytes(volume.data(), volume.size());
    io.flag(xa_muted);
    if (io.reading()) {
        index &= 3;
        if (data_read > data_fifo.size()) throw StateError("save state has an invalid CD-ROM data FIFO");
    }
}

}  // namespace zr4
