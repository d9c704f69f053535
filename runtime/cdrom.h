// The CD-ROM controller's register window at 0x1F801800 (bank index, interrupt
// enable and flags), its data FIFO on DMA channel 3 and the disc it reads
// through a SectorSource. This version answers no drive commands.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/dma.h"

namespace zr4 {

class Bus;
class IrqController;
class Scheduler;
class StateIo;
struct SectorSource;

// Receives raw 2352-byte XA audio sectors from the drive.
class XaSink {
public:
    virtual ~XaSink() = default;
    virtual void push_sector(const uint8_t* sector) = 0;
};

class Cdrom : public DmaDevice {
public:
    static constexpr uint32_t kBase = 0x1F801800;
    static constexpr uint32_t kSize = 4;
    static constexpr int kDmaChannel = 3;

    Cdrom(Bus& bus, Scheduler& scheduler, IrqController& irq, Dma& dma);
    ~Cdrom() override = default;
    Cdrom(const Cdrom&) = delete;
    Cdrom& operator=(const Cdrom&) = delete;

    // Attaches a disc (null = none) without taking ownership.
    void set_disc(SectorSource* source);

    uint32_t read_register(uint32_t offset);
    void write_register(uint32_t offset, uint32_t value);
    // Raises interrupt bit 2 when an enabled flag is set.
    void update_irq();

    // DMA channel 3: four data-FIFO bytes per word, little-endian.
    void read(std::span<uint32_t> words) override;
    int word_cycles(int channel) override;

    // The "CDRM" section.
    void io(StateIo& io);

    Scheduler& scheduler;
    IrqController& irq;
    SectorSource* disc = nullptr;
    XaSink* xa_sink = nullptr;
    uint8_t index = 0;
    uint8_t irq_enable = 0;
    uint8_t irq_flags = 0;
    bool motor_on = false;
    std::vector<uint8_t> data_fifo;
    uint32_t data_read = 0;
    std::array<uint8_t, 4> volume{0x80, 0, 0x80, 0};  // L->L, L->R, R->R, R->L
    bool xa_muted = false;
};

}  // namespace zr4
