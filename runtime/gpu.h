// The GPU as the game's code and DMA see it: the GP0/GP1 ports at 0x1F801810,
// GPUREAD/GPUSTAT, the 1 MiB VRAM and DMA channel 2. This version follows the
// command stream (command lengths, CPU transfers, fills, the interrupt
// request, display mode) and draws no primitives itself.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/dma.h"

namespace zr4 {

class Bus;
class IrqController;
class PreciseVertexCache;
class Rasterizer;
class StateIo;
class VideoTiming;

class Gpu : public DmaDevice {
public:
    static constexpr uint32_t kBase = 0x1F801810;
    static constexpr uint32_t kSize = 8;
    static constexpr int kDmaChannel = 2;
    static constexpr int kVramWidth = 1024;
    static constexpr int kVramHeight = 512;

    Gpu(Bus& bus, IrqController& irq, VideoTiming& timing, Dma& dma);
    ~Gpu() override = default;
    Gpu(const Gpu&) = delete;
    Gpu& operator=(const Gpu&) = delete;

    void set_rasterizer(Rasterizer* r) { rasterizer = r; }

    void gp0(uint32_t word);
    void gp1(uint32_t word);
    uint32_t gpuread();
    uint32_t status() const;

    // DMA channel 2.
    void write(std::span<const uint32_t> words) override;
    void read(std::span<uint32_t> words) override;

    // The "GPU0" section.
    void io(StateIo& io);

    Bus& bus;
    IrqController& irq;
    VideoTiming& timing;
    Rasterizer* rasterizer = nullptr;
    PreciseVertexCache* precise_cache = nullptr;
    std::vector<uint16_t> vram;
    int32_t gp0_mode = 0;  // 0 command words, 1 CPU-to-VRAM pixels, 2 poly-line vertices
    std::vector<uint32_t> fifo;
    int32_t expected_words = 0;
    int32_t transfer_x = 0, transfer_y = 0, transfer_w = 0, transfer_h = 0;
    int32_t transfer_column = 0, transfer_row = 0;
    bool read_transfer = false;
    int32_t drawing_offset_x = 0;
    int32_t drawing_offset_y = 0;
    uint32_t read_latch = 0;
    uint32_t stored_status = 0;
    uint8_t dma_direction = 0;
    uint64_t command_count = 0;
    uint64_t primitive_count = 0;
    uint64_t precise_hits = 0;

private:
    void reset();
    void run_command();
    void look_up_vertex(uint32_t word);
    void store_pixel(uint16_t pixel);
};

}  // namespace zr4
