// GPU control port (GP1), the status word, the reset and the 32-bit pictures
// of the displayed area and of the whole VRAM.
#include "runtime/bus.h"
#include "runtime/gpu.h"
#include "runtime/video_timing.h"

namespace zr4 {

namespace {

constexpr uint32_t kStatusIrq = 1u << 24;
constexpr uint32_t kStatusDisplayOff = 1u << 23;

// A 15-bit VRAM pixel as an opaque 32-bit pixel, red in the low byte.
uint32_t widen(uint16_t p) {
    const uint32_t r = p & 0x1F, g = (p >> 5) & 0x1F, b = (p >> 10) & 0x1F;
    return 0xFF000000u | (((b << 3) | (b >> 2)) << 16) | (((g << 3) | (g >> 2)) << 8) | ((r << 3) | (r >> 2));
}

}  // namespace

// VRAM, counters, the read latch and the transfer fields are left as they are.
void Gpu::reset() {
    draw = DrawState{};
    display.enabled = display.color24 = display.interlace = display.pal = 0;
    display.start_x = display.start_y = 0;
    display.range_x1 = 512;
    display.range_x2 = 3072;
    display.range_y1 = 16;
    display.range_y2 = 256;
    display.width = 320;
    display.height = 240;
    display.aspect_x = 4;
    display.aspect_y = 3;
    gp0_mode = 0;
    fifo.clear();
    read_transfer = false;
    dma_direction = 0;
    texture_disable_allowed = false;
    stored_status = kResetStatus;
}

void Gpu::gp1(uint32_t word) {
    const uint32_t op = (word >> 24) & 0x3F;
    switch (op) {
    case 0x00:
        // A CPU-to-VRAM transfer cut short leaves its pixels to the back end,
        // exactly as GP1(01h) does, so that none keeps stale pixels.
        if (gp0_mode == 1 && rasterizer != nullptr) rasterizer->upload(view(), transfer_rect());
        reset();
        break;
    case 0x01:
        // Pending command words are dropped, and transfer or poly-line mode ends.
        fifo.clear();
        if (gp0_mode == 1 && rasterizer != nullptr) rasterizer->upload(view(), transfer_rect());
        gp0_mode = 0;
        break;
    case 0x02:
        stored_status &= ~kStatusIrq;
        break;
    case 0x03:
        // Bit 0 set turns the display off, and status bit 23 mirrors it.
        display.enabled = (word & 1) == 0;
        stored_status = (stored_status & ~kStatusDisplayOff) | ((word & 1) << 23);
        break;
    case 0x04:
        dma_direction = static_cast<uint8_t>(word & 3);
        stored_status = (stored_status & ~(3u << 29)) | ((word & 3) << 29);
        break;
    case 0x05:
        // The x start is kept even.
        display.start_x = static_cast<int32_t>(word & 0x3FE);
        display.start_y = static_cast<int32_t>((word >> 10) & 0x1FF);
        if (rasterizer != nullptr) rasterizer->display_start();
        break;
    case 0x06:
        display.range_x1 = static_cast<int32_t>(word & 0xFFF);
        display.range_x2 = static_cast<int32_t>((word >> 12) & 0xFFF);
        break;
    case 0x07:
        display.range_y1 = static_cast<int32_t>(word & 0x3FF);
        display.range_y2 = static_cast<int32_t>((word >> 10) & 0x3FF);
        break;
    case 0x08:
        display_mode(word);
        break;
    case 0x09:
        texture_disable_allowed = word & 1;
        break;
    default:
        // Only 10h-1Fh are information requests.
        if (op >= 0x10 && op < 0x20) information_request(word);
        break;  // 0Ah-0Fh, 20h-3Fh: unrecognised
    }
}

void Gpu::display_mode(uint32_t word) {
    display.pal = (word >> 3) & 1;
    display.color24 = (word >> 4) & 1;
    display.interlace = (word >> 5) & 1;
    static constexpr int32_t kWidths[4] = {256, 320, 512, 640};
    static constexpr int kDividers[4] = {10, 8, 5, 4};
    const bool wide368 = word & 0x40;
    // Bit 6 overrides bits 0-1; e.g. word 0x01 gives width 320, divider 8 and NTSC height 240.
    display.width = wide368 ? 368 : kWidths[word & 3];
    const int divider = wide368 ? 7 : kDividers[word & 3];
    // The height doubles only with bit 2 and interlace (bit 5) both set.
    const bool tall = (word & 0x04) && (word & 0x20);
    display.height = display.pal ? (tall ? 512 : 256) : (tall ? 480 : 240);
    // Word bits 0-5 go to status bits 17-22, bit 6 to bit 16 and bit 7 to bit 14.
    stored_status = (stored_status & ~0x7F4000u) | ((word & 0x3F) << 17) | ((word & 0x40) << 10) | ((word & 0x80) << 7);
    timing.set_dot_divider(divider);
    update_video_mode();
}

void Gpu::update_video_mode() {
    timing.set_pal(display.pal != 0);
    timing.set_interlace(display.interlace != 0);
}

void Gpu::information_request(uint32_t word) {
    switch (word & 7) {
    case 2:
        read_latch = draw.window_mask_x | (draw.window_mask_y << 5) | (draw.window_offset_x << 10) |
                     (draw.window_offset_y << 15);
        break;
    case 3:
        // The area packs y into bits 10 and up and x into bits 0-9.
        read_latch = (static_cast<uint32_t>(draw.area_top) << 10) | static_cast<uint32_t>(draw.area_left);
        break;
    case 4:
        read_latch = (static_cast<uint32_t>(draw.area_bottom) << 10) | static_cast<uint32_t>(draw.area_right);
        break;
    case 5:
        read_latch = (static_cast<uint32_t>(draw.offset_x) & 0x7FF) |
                     ((static_cast<uint32_t>(draw.offset_y) << 11) & 0x3FF800);
        break;
    case 7:
        read_latch = 2;  // GPU version
        break;
    default:
        break;  // 0, 1, 6: the latch keeps its value
    }
}

uint32_t Gpu::status() const {
    // Bits 25-28 and 31 are cleared and recomputed from the current state.
    uint32_t s = stored_status & ~0x9E000000u;
    const bool ready_for_command = gp0_mode == 0 && fifo.empty();
    const bool ready_to_send = read_transfer;
    const bool ready_for_block = gp0_mode != 2;
    bool dma_request = false;
    // Direction 1 requests DMA always, 2 mirrors bit 28 and 3 mirrors bit 27; 0 leaves it clear.
    switch (dma_direction & 3) {
    case 1:
        dma_request = true;
        break;
    case 2:
        dma_request = ready_for_block;
        break;
    case 3:
        dma_request = ready_to_send;
        break;
    default:
        break;
    }
    s |= (dma_request ? 1u << 25 : 0) | (ready_for_command ? 1u << 26 : 0) | (ready_to_send ? 1u << 27 : 0) |
         (ready_for_block ? 1u << 28 : 0);
    const int64_t now = bus.ctx.cycles;
    // Bit 31 is set on odd lines outside vertical blank.
    if (!timing.in_vblank(now) && (timing.current_line(now) & 1)) s |= 1u << 31;
    return s;
}

bool Gpu::display_image(std::vector<uint32_t>& pixels, int& width, int& height) {
    width = display.width;
    height = display.height;
    // Prefilled with opaque black, which is what an off display returns.
    pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0xFF000000u);
    if (!display.enabled) return false;
    if (rasterizer != nullptr) {
        // 24-bit rows span 3 bytes per pixel, rounded up to halfwords; width 320 reads back 480
        // halfwords.
        const int32_t halfwords = display.color24 ? (3 * width + 1) / 2 : width;
        rasterizer->read_back(view(), {display.start_x, display.start_y, halfwords, height});
    }
    for (int r = 0; r < height; ++r) {
        // Rows wrap at 512 and columns at 1024.
        const uint16_t* row = &vram[static_cast<uint32_t>((display.start_y + r) & 0x1FF) * kVramWidth];
        uint32_t* out = &pixels[static_cast<size_t>(r) * static_cast<size_t>(width)];
        if (!display.color24) {
            for (int c = 0; c < width; ++c) out[c] = widen(row[(display.start_x + c) & 0x3FF]);
            continue;
        }
        // 24-bit pixels: a byte stream from halfword start_x on, low byte first.
        auto byte_at = [&](int i) -> uint32_t {
            const uint16_t h = row[(display.start_x + (i >> 1)) & 0x3FF];
            return (i & 1) ? (h >> 8) : (h & 0xFF);
        };
        // Pixel c takes bytes 3c to 3c+2, red first. E.g. c=1 takes the high byte of halfword 1
        // and both bytes of halfword 2.
        for (int c = 0; c < width; ++c)
            out[c] = 0xFF000000u | (byte_at(3 * c + 2) << 16) | (byte_at(3 * c + 1) << 8) | byte_at(3 * c);
    }
    return true;
}

void Gpu::vram_image(std::vector<uint32_t>& pixels) {
    // The back end's pixels are read into VRAM first, so the picture matches what was drawn.
    if (rasterizer != nullptr) rasterizer->read_back(view(), {0, 0, kVramWidth, kVramHeight});
    pixels.resize(kVramPixels);
    for (uint32_t i = 0; i < kVramPixels; ++i) pixels[i] = widen(vram[i]);
}

}  // namespace zr4
