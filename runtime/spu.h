// The SPU's register window at 0x1F801C00, its 512 KiB sound RAM on DMA
// channel 4 and the timed generation of output frames (one per 768 CPU
// cycles, in batches of 256 every 0x30000 cycles once started). This version
// mixes only the CD-audio input into the output ring.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/audio_ring.h"
#include "runtime/dma.h"

namespace zr4 {

class Bus;
class CdAudioSource;
class IrqController;
class Scheduler;
class StateIo;

class Spu : public DmaDevice {
public:
    static constexpr uint32_t kBase = 0x1F801C00;
    static constexpr uint32_t kSize = 0x400;
    static constexpr int kDmaChannel = 4;
    static constexpr uint32_t kRamSize = 0x80000;
    static constexpr int64_t kCyclesPerFrame = 768;
    static constexpr int64_t kBatchCycles = 0x30000;
    static constexpr uint64_t kOutputFrames = 65536;

    Spu(Bus& bus, IrqController& irq, Dma& dma);
    ~Spu() override = default;
    Spu(const Spu&) = delete;
    Spu& operator=(const Spu&) = delete;

    // Starts timed generation: the first batch 0x30000 cycles from now.
    void start(Scheduler& scheduler);

    uint32_t read_register(uint32_t offset, int size);
    void write_register(uint32_t offset, uint32_t value, int size);

    // DMA channel 4: sound RAM at the transfer address.
    void write(std::span<const uint32_t> words) override;
    void read(std::span<uint32_t> words) override;

    // The "SPU0" section with its "SPNZ" and "SPRV" chunks.
    void io(StateIo& io);

    IrqController& irq;
    Scheduler* scheduler = nullptr;
    CdAudioSource* cd_audio = nullptr;
    std::vector<uint8_t> ram;
    std::array<uint16_t, 512> regs{};
    uint32_t transfer_address = 0;
    int64_t last_frame_time = 0;
    uint64_t frames_generated = 0;
    uint64_t batch_event = 0;
    AudioRing output{kOutputFrames};

private:
    void schedule_batch(int64_t time);
    void generate_until(int64_t time);
    void check_irq_address(uint32_t address);
};

}  // namespace zr4
