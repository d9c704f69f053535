#include "runtime/spu.h"

#include <cstring>
#include <limits>

#include "runtime/bus.h"
#include "runtime/irq.h"
#include "runtime/scheduler.h"
#include "runtime/state_io.h"
#include "runtime/xa_decoder.h"

namespace zr4 {

namespace {

constexpr uint32_t kIrqAddressReg = 0x1A4 / 2;
constexpr uint32_t kTransferAddressReg = 0x1A6 / 2;
constexpr uint32_t kTransferFifoReg = 0x1A8 / 2;
constexpr uint32_t kControlReg = 0x1AA / 2;
constexpr uint32_t kStatusReg = 0x1AE / 2;
constexpr uint16_t kControlIrqEnable = 0x40;
constexpr uint16_t kStatusIrq = 0x40;

}  // namespace

Spu::Spu(Bus& bus, IrqController& irq_, Dma& dma) : irq(irq_), ram(kRamSize, 0) {
    bus.map_io({kBase, kSize, [this](uint32_t offset, int size) { return read_register(offset, size); },
                [this](uint32_t offset, uint32_t value, int size) { write_register(offset, value, size); }});
    dma.devices[kDmaChannel] = this;
}

void Spu::start(Scheduler& s) {
    scheduler = &s;
    last_frame_time = s.ctx.cycles;
    schedule_batch(last_frame_time + kBatchCycles);
}

void Spu::schedule_batch(int64_t time) {
    batch_event = scheduler->schedule(time, [this](int64_t t) {
        generate_until(t);
        schedule_batch(t + kBatchCycles);
    });
}

void Spu::generate_until(int64_t time) {
    while (time - last_frame_time >= kCyclesPerFrame) {
        int16_t left = 0, right = 0;
        if (cd_audio != nullptr) cd_audio->next_frame(left, right);
        output.push(left, right);
        last_frame_time += kCyclesPerFrame;
        ++frames_generated;
    }
}

void Spu::check_irq_address(uint32_t address) {
    if ((regs[kControlReg] & kControlIrqEnable) == 0) return;
    if ((address & ~7u) != ((static_cast<uint32_t>(regs[kIrqAddressReg]) * 8) & (kRamSize - 1))) return;
    regs[kStatusReg] |= kStatusIrq;
    irq.raise(IrqController::kSpu);
}

uint32_t Spu::read_register(uint32_t offset, int size) {
    const uint32_t index = (offset / 2) & 511;
    auto half = [this](uint32_t i) -> uint32_t {
        i &= 511;
        if (i == kStatusReg) return (regs[kStatusReg] & kStatusIrq) | (regs[kControlReg] & 0x3F);
        return regs[i];
    };
    if (size == 4) return half(index) | (half(index + 1) << 16);
    const uint32_t value = half(index);
    return size == 1 ? (value >> (8 * (offset & 1))) & 0xFF : value;
}

void Spu::write_register(uint32_t offset, uint32_t value, int size) {
    const uint32_t index = (offset / 2) & 511;
    auto store = [this](uint32_t i, uint16_t v) {
        i &= 511;
        if (i == kTransferFifoReg) {
            const uint32_t at = transfer_address & (kRamSize - 2);
            std::memcpy(ram.data() + at, &v, 2);
            check_irq_address(at);
            transfer_address = (at + 2) & (kRamSize - 1);
            return;
        }
        regs[i] = v;
        if (i == kTransferAddressReg) transfer_address = (static_cast<uint32_t>(v) * 8) & (kRamSize - 1);
        if (i == kControlReg && (v & kControlIrqEnable) == 0) regs[kStatusReg] &= ~kStatusIrq;
    };
    if (size == 4) {
        store(index, static_cast<uint16_t>(value));
        store(index + 1, static_cast<uint16_t>(value >> 16));
    } else {
        store(index, static_cast<uint16_t>(value));
    }
}

void Spu::write(std::span<const uint32_t> words) {
    for (uint32_t w : words) {
        const uint32_t at = transfer_address & (kRamSize - 4);
        std::memcpy(ram.data() + at, &w, 4);
        check_irq_address(at);
        transfer_address = (at + 4) & (kRamSize - 1);
    }
}

void Spu::read(std::span<uint32_t> words) {
    for (uint32_t& w : words) {
        const uint32_t at = transfer_address & (kRamSize - 4);
        std::memcpy(&w, ram.data() + at, 4);
        check_irq_address(at);
        transfer_address = (at + 4) & (kRamSize - 1);
    }
}

void Spu::io(StateIo& io) {
    StateSection section(io, "SPU0", 1, 1);
    const uint32_t size = io.length(ram.size(), 1);
    if (io.reading() && size != ram.size()) throw StateError("save state has a sound RAM of another size");
    io.bytes(ram.data(), ram.size());
    for (uint16_t& r : regs) io.u16(r);
    io.u32(transfer_address);
    {
        // Noise generator; this version has none, the chunk keeps the layout.
        StateSection noise(io, "SPNZ", 1, 1);
        uint16_t level = 0;
        int32_t counter = 0;
        io.u16(level);
        io.i32(counter);
    }
    {
        // Reverb work area; this version has none.
        StateSection reverb(io, "SPRV", 1, 1);
        uint32_t area_start = 0;
        io.u32(area_start);
    }
    io.i64(last_frame_time);
    io.u64(frames_generated);
    bool timed = scheduler != nullptr && scheduler->time_of(batch_event) != std::numeric_limits<int64_t>::max();
    io.flag(timed);
    if (io.reading()) {
        transfer_address &= kRamSize - 1;
        output.clear();
        if (timed && scheduler == nullptr)
            throw StateError("SPU state has timed generation but start() was not called");
        if (!timed) batch_event = 0;
    }
    if (timed) {
        scheduler->io_event(io, batch_event, [this] {
            return Scheduler::Callback([this](int64_t t) {
                generate_until(t);
                schedule_batch(t + kBatchCycles);
            });
        });
    }
}

}  // namespace zr4
