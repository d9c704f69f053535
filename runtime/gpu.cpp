#include "runtime/gpu.h"

#include "runtime/bus.h"
#include "runtime/irq.h"
#include "runtime/precise_vertex_cache.h"
#include "runtime/rasterizer.h"
#include "runtime/state_io.h"
#include "runtime/video_timing.h"

namespace zr4 {

namespace {

constexpr uint32_t kStatusIrq = 1u << 24;
constexpr uint32_t kStatusDisplayOff = 1u << 23;
constexpr uint32_t kStatusReady = (1u << 26) | (1u << 27) | (1u << 28);
constexpr uint32_t kStatusReset = 0x14802000u;

// Words of a GP0 command, from its first word; 0 for poly-lines, which end
// with a terminator word instead.
int32_t command_words(uint32_t word) {
    const uint32_t op = word >> 24;
    if (op == 0x02) return 3;
    if (op >= 0x20 && op < 0x40) {
        const int32_t vertices = (op & 0x08) ? 4 : 3;
        const int32_t per_vertex = (op & 0x04) ? 2 : 1;
        const int32_t colours = (op & 0x10) ? vertices - 1 : 0;
        return 1 + vertices * per_vertex + colours;
    }
    if (op >= 0x40 && op < 0x60) {
        if (op & 0x08) return 0;
        return (op & 0x10) ? 4 : 3;
    }
    if (op >= 0x60 && op < 0x80) return 2 + ((op & 0x04) ? 1 : 0) + (((op >> 3) & 3) == 0 ? 1 : 0);
    if (op >= 0x80 && op < 0xA0) return 4;
    if (op >= 0xA0 && op < 0xE0) return 3;
    return 1;
}

int32_t sign11(uint32_t v) { return static_cast<int32_t>(v << 21) >> 21; }

}  // namespace

Gpu::Gpu(Bus& bus_, IrqController& irq_, VideoTiming& timing_, Dma& dma)
    : bus(bus_), irq(irq_), timing(timing_), vram(static_cast<size_t>(kVramWidth) * kVramHeight, 0) {
    reset();
    bus.map_io({kBase, kSize, [this](uint32_t offset, int) { return offset < 4 ? gpuread() : status(); },
                [this](uint32_t offset, uint32_t value, int) {
                    if (offset < 4) {
                        gp0(value);
                    } else {
                        gp1(value);
                    }
                }});
    dma.devices[kDmaChannel] = this;
}

void Gpu::reset() {
    gp0_mode = 0;
    fifo.clear();
    expected_words = 0;
    read_transfer = false;
    drawing_offset_x = 0;
    drawing_offset_y = 0;
    stored_status = kStatusReset;
    dma_direction = 0;
}

void Gpu::store_pixel(uint16_t pixel) {
    if (transfer_row >= transfer_h) return;
    const uint32_t x = static_cast<uint32_t>(transfer_x + transfer_column) & (kVramWidth - 1);
    const uint32_t y = static_cast<uint32_t>(transfer_y + transfer_row) & (kVramHeight - 1);
    vram[y * kVramWidth + x] = pixel;
    if (++transfer_column >= transfer_w) {
        transfer_column = 0;
        ++transfer_row;
    }
}

void Gpu::look_up_vertex(uint32_t word) {
    if (precise_cache == nullptr) return;
    PreciseVertex vertex;
    if (precise_cache->lookup(word, vertex)) ++precise_hits;
}

void Gpu::gp0(uint32_t word) {
    if (gp0_mode == 1) {
        store_pixel(static_cast<uint16_t>(word));
        store_pixel(static_cast<uint16_t>(word >> 16));
        if (transfer_row >= transfer_h) gp0_mode = 0;
        return;
    }
    if (gp0_mode == 2) {
        if ((word & 0xF000F000u) == 0x50005000u && fifo.size() >= 3) {
            gp0_mode = 0;
            fifo.clear();
            return;
        }
        const bool gouraud = (fifo[0] >> 24) & 0x10;
        fifo.push_back(word);
        // Gouraud poly-lines alternate colour and vertex words.
        if (!gouraud || (fifo.size() % 2) == 0) {
            look_up_vertex(word);
            ++primitive_count;
        }
        return;
    }
    if (fifo.empty()) {
        expected_words = command_words(word);
        if (expected_words == 0) {
            fifo.push_back(word);
            gp0_mode = 2;
            ++command_count;
            return;
        }
    }
    fifo.push_back(word);
    if (static_cast<int32_t>(fifo.size()) < expected_words) return;
    run_command();
    fifo.clear();
}

void Gpu::run_command() {
    ++command_count;
    const uint32_t op = fifo[0] >> 24;
    if (op == 0x1F) {
        stored_status |= kStatusIrq;
        irq.raise(IrqController::kGpu);
    } else if (op == 0x02) {
        const uint32_t c = fifo[0];
        const uint16_t pixel = static_cast<uint16_t>(((c >> 3) & 0x1F) | (((c >> 11) & 0x1F) << 5) |
                                                     (((c >> 19) & 0x1F) << 10));
        const uint32_t x0 = fifo[1] & 0x3F0;
        const uint32_t y0 = (fifo[1] >> 16) & 0x1FF;
        const uint32_t w = ((fifo[2] & 0x3FF) + 0xF) & ~0xFu;
        const uint32_t h = (fifo[2] >> 16) & 0x1FF;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                vram[((y0 + y) & (kVramHeight - 1)) * kVramWidth + ((x0 + x) & (kVramWidth - 1))] = pixel;
    } else if (op >= 0x20 && op < 0x80) {
        // Vertex words follow the first word, each possibly preceded by a
        // colour and followed by a texture coordinate.
        if (op < 0x40) {
            const bool textured = op & 0x04;
            const bool gouraud = op & 0x10;
            const int vertices = (op & 0x08) ? 4 : 3;
            size_t i = 1;
            for (int v = 0; v < vertices; ++v) {
                if (gouraud && v > 0) ++i;
                look_up_vertex(fifo[i++]);
                if (textured) ++i;
            }
            primitive_count += vertices == 4 ? 2 : 1;
        } else if (op < 0x60) {
            const bool gouraud = op & 0x10;
            look_up_vertex(fifo[1]);
            look_up_vertex(fifo[gouraud ? 3 : 2]);
            ++primitive_count;
        } else {
            look_up_vertex(fifo[1]);
            ++primitive_count;
        }
    } else if (op >= 0x80 && op < 0xA0) {
        const uint32_t sx = fifo[1] & 0x3FF, sy = (fifo[1] >> 16) & 0x1FF;
        const uint32_t dx = fifo[2] & 0x3FF, dy = (fifo[2] >> 16) & 0x1FF;
        const uint32_t w = ((fifo[3] - 1) & 0x3FF) + 1, h = (((fifo[3] >> 16) - 1) & 0x1FF) + 1;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                vram[((dy + y) & 511) * kVramWidth + ((dx + x) & 1023)] =
                    vram[((sy + y) & 511) * kVramWidth + ((sx + x) & 1023)];
    } else if (op >= 0xA0 && op < 0xE0) {
        transfer_x = static_cast<int32_t>(fifo[1] & 0x3FF);
        transfer_y = static_cast<int32_t>((fifo[1] >> 16) & 0x1FF);
        transfer_w = static_cast<int32_t>(((fifo[2] - 1) & 0x3FF) + 1);
        transfer_h = static_cast<int32_t>((((fifo[2] >> 16) - 1) & 0x1FF) + 1);
        transfer_column = 0;
        transfer_row = 0;
        if (op < 0xC0) {
            gp0_mode = 1;
        } else {
            read_transfer = true;
        }
    } else if (op >= 0xE1 && op <= 0xE6) {
        const uint32_t w = fifo[0];
        if (op == 0xE1) stored_status = (stored_status & ~0x87FFu) | (w & 0x7FF) | ((w & 0x800) << 4);
        if (op == 0xE5) {
            drawing_offset_x = sign11(w & 0x7FF);
            drawing_offset_y = sign11((w >> 11) & 0x7FF);
        }
        if (op == 0xE6) stored_status = (stored_status & ~0x1800u) | ((w & 3) << 11);
    }
}

void Gpu::gp1(uint32_t word) {
    const uint32_t op = (word >> 24) & 0x3F;
    switch (op) {
    case 0x00:
        reset();
        break;
    case 0x01:
        gp0_mode = 0;
        fifo.clear();
        break;
    case 0x02:
        stored_status &= ~kStatusIrq;
        break;
    case 0x03:
        stored_status = (stored_status & ~kStatusDisplayOff) | ((word & 1) << 23);
        break;
    case 0x04:
        dma_direction = static_cast<uint8_t>(word & 3);
        break;
    case 0x05:
        if (rasterizer) rasterizer->display_start();
        break;
    case 0x08: {
        stored_status = (stored_status & ~0x7F4000u) | ((word & 0x3F) << 17) | ((word & 0x40) << 10) |
                        ((word & 0x80) << 7);
        static const int kDividers[4] = {10, 8, 5, 4};
        timing.set_pal((word & 0x08) != 0);
        timing.set_interlace((word & 0x20) != 0);
        timing.set_dot_divider((word & 0x40) ? 7 : kDividers[word & 3]);
        break;
    }
    default:
        if (op >= 0x10 && op < 0x20) {
            switch (word & 7) {
            case 5:
                read_latch = (static_cast<uint32_t>(drawing_offset_x) & 0x7FF) |
                             ((static_cast<uint32_t>(drawing_offset_y) & 0x7FF) << 11);
                break;
            case 7:
                read_latch = 2;
                break;
            default:
                break;
            }
        }
        break;
    }
}

uint32_t Gpu::gpuread() {
    if (!read_transfer) return read_latch;
    uint32_t word = 0;
    for (int half = 0; half < 2 && transfer_row < transfer_h; ++half) {
        const uint32_t x = static_cast<uint32_t>(transfer_x + transfer_column) & (kVramWidth - 1);
        const uint32_t y = static_cast<uint32_t>(transfer_y + transfer_row) & (kVramHeight - 1);
        word |= static_cast<uint32_t>(vram[y * kVramWidth + x]) << (16 * half);
        if (++transfer_column >= transfer_w) {
            transfer_column = 0;
            ++transfer_row;
        }
    }
    if (transfer_row >= transfer_h) read_transfer = false;
    read_latch = word;
    return word;
}

uint32_t Gpu::status() const {
    const int64_t now = bus.ctx.cycles;
    uint32_t s = stored_status | kStatusReady | (static_cast<uint32_t>(dma_direction) << 29);
    if (dma_direction != 0) s |= 1u << 25;
    if (!timing.in_vblank(now) && (timing.current_line(now) & 1)) s |= 1u << 31;
    return s;
}

void Gpu::write(std::span<const uint32_t> words) {
    for (uint32_t w : words) gp0(w);
}

void Gpu::read(std::span<uint32_t> words) {
    for (uint32_t& w : words) w = gpuread();
}

void Gpu::io(StateIo& io) {
    StateSection section(io, "GPU0", 1, 1);
    const uint32_t pixels = io.length(vram.size(), 2);
    if (io.reading() && pixels != vram.size()) throw StateError("save state has a VRAM of another size");
    io.bytes(vram.data(), vram.size() * 2);
    io.i32(gp0_mode);
    if (io.reading() && (gp0_mode < 0 || gp0_mode > 2)) throw StateError("save state has an invalid GPU mode");
    const uint32_t n = io.length(fifo.size(), 4);
    if (io.reading()) fifo.assign(n, 0);
    for (uint32_t& w : fifo) io.u32(w);
    if (io.reading() && gp0_mode == 2 && fifo.empty()) throw StateError("save state has an invalid GPU mode");
    io.i32(expected_words);
    io.i32(transfer_x);
    io.i32(transfer_y);
    io.i32(transfer_w);
    io.i32(transfer_h);
    io.i32(transfer_column);
    io.i32(transfer_row);
    io.flag(read_transfer);
    io.i32(drawing_offset_x);
    io.i32(drawing_offset_y);
    io.u32(read_latch);
    io.u32(stored_status);
    io.u8(dma_direction);
    io.u64(command_count);
    io.u64(primitive_count);
    if (io.reading()) {
        dma_direction &= 3;
        // A partly collected command must still be waiting for words, or the
        // next word would run it with too few.
        if (gp0_mode == 0 && !fifo.empty()) {
            expected_words = command_words(fifo[0]);
            if (expected_words == 0 || fifo.size() >= static_cast<size_t>(expected_words))
                throw StateError("save state has an invalid GPU command buffer");
        }
    }
}

}  // namespace zr4
