// The GPU as the game's code and DMA see it: the GP0/GP1 ports at 0x1F801810,
// GPUREAD/GPUSTAT, the 1 MiB VRAM and DMA channel 2. GP0 words are decoded
// into primitives, fills, copies and CPU transfers; primitives go to the
// current rasterizer, while fills, copies and transfers are done on the guest
// VRAM here unless the rasterizer takes them over.
//
// gpu.cpp: ports, command intake, environment and primitives;
// gpu_vram.cpp: fills, copies and CPU transfers;
// gpu_display.cpp: GP1, status, GPUREAD, reset and the 32-bit pictures;
// gpu_state.cpp: the "GPU0" section.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/dma.h"
#include "runtime/rasterizer.h"

namespace zr4 {

class Bus;
class IrqController;
class PreciseVertexCache;
class StateIo;
class VideoTiming;

// A 24-bit command colour (red in bits 0-7) as a 15-bit VRAM pixel, bit 15 clear.
inline uint16_t rgb24_to_bgr555(uint32_t rgb) {
    return static_cast<uint16_t>(((rgb >> 3) & 0x1F) | (((rgb >> 11) & 0x1F) << 5) | (((rgb >> 19) & 0x1F) << 10));
}

struct GpuStats {
    uint64_t commands = 0;
    uint64_t primitives = 0;
};

class Gpu : public DmaDevice {
public:
    static constexpr uint32_t kBase = 0x1F801810;
    static constexpr uint32_t kSize = 8;
    static constexpr int kDmaChannel = 2;
    static constexpr int kVramWidth = 1024;
    static constexpr int kVramHeight = 512;
    static constexpr uint32_t kVramPixels = kVramWidth * kVramHeight;
    static constexpr uint32_t kResetStatus = 0x14802000;
    // The longest GP0 command (a textured gouraud quad).
    static constexpr int kMaxCommandWords = 12;

    Gpu(Bus& bus, IrqController& irq, VideoTiming& timing, Dma& dma);
    ~Gpu() override = default;
    Gpu(const Gpu&) = delete;
    Gpu& operator=(const Gpu&) = delete;

    void set_rasterizer(Rasterizer* r) { rasterizer = r; }

    // The ports.
    void gp0(uint32_t word);
    void gp1(uint32_t word);
    uint32_t gpuread();
    uint32_t status() const;

    // DMA channel 2.
    void write(std::span<const uint32_t> words) override;
    void read(std::span<uint32_t> words) override;

    GpuStats stats() const { return {command_count, primitive_count}; }
    const DisplayState& display_state() const { return display; }

    // The displayed picture as 32-bit pixels (red in the low byte); false and
    // a black picture when the display is off.
    bool display_image(std::vector<uint32_t>& pixels, int& width, int& height);
    // The whole VRAM as 1024 x 512 32-bit pixels.
    void vram_image(std::vector<uint32_t>& pixels);

    // The "GPU0" section.
    void io(StateIo& io);

    // Words of a GP0 command, from its first word.
    static int32_t gp0_command_words(uint32_t word);

    Bus& bus;
    IrqController& irq;
    VideoTiming& timing;
    Rasterizer* rasterizer = nullptr;
    PreciseVertexCache* precise_cache = nullptr;
    std::vector<uint16_t> vram;
    DrawState draw;
    DisplayState display;
    int32_t gp0_mode = 0;  // 0 command words, 1 CPU-to-VRAM pixels, 2 poly-line vertices
    std::vector<uint32_t> fifo;
    int32_t expected_words = 0;
    int32_t transfer_x = 0, transfer_y = 0, transfer_w = 0, transfer_h = 0;
    int32_t transfer_column = 0, transfer_row = 0;
    bool read_transfer = false;
    PrimFlags polyline_flags;
    GpuVertex polyline_last;
    uint32_t polyline_colour = 0;
    bool expects_colour = false;
    uint32_t read_latch = 0;
    uint32_t stored_status = 0;
    uint8_t dma_direction = 0;
    bool texture_disable_allowed = false;
    uint64_t command_count = 0;
    uint64_t primitive_count = 0;

private:
    std::span<uint16_t> view() { return vram; }
    void reset();
    void execute(std::span<const uint32_t> words);
    void gp0_environment(uint32_t word);
    void set_texpage(uint32_t page);
    GpuVertex make_vertex(uint32_t position) const;
    void gp0_polygon(std::span<const uint32_t> words);
    void gp0_line(std::span<const uint32_t> words);
    void polyline_word(uint32_t word);
    void gp0_rect(std::span<const uint32_t> words);
    void submit_triangle(const GpuVertex& a, const GpuVertex& b, const GpuVertex& c, const PrimFlags& flags);
    void submit_line(const GpuVertex& a, const GpuVertex& b, const PrimFlags& flags);
    void gp0_fill(std::span<const uint32_t> words);
    void gp0_copy_vram(std::span<const uint32_t> words);
    void start_transfer(std::span<const uint32_t> words, bool to_vram);
    void cpu_to_vram_word(uint32_t word);
    void write_vram_pixel(int32_t x, int32_t y, uint16_t value);
    bool advance_transfer();
    VramRect transfer_rect() const { return {transfer_x, transfer_y, transfer_w, transfer_h}; }
    void display_mode(uint32_t word);
    void update_video_mode();
    void information_request(uint32_t word);
};

}  // namespace zr4
