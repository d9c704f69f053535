// GPU fills, VRAM-to-VRAM copies and CPU transfers in both directions, done
// on the guest VRAM unless the rasterizer takes a fill or copy over. Around
// them the rasterizer is told which pixels the GPU is about to read or has
// just written.
#include <array>

#include "runtime/gpu.h"

namespace zr4 {

namespace {

int32_t size_x(uint32_t size) { return static_cast<int32_t>(((size - 1) & 0x3FF) + 1); }
int32_t size_y(uint32_t size) { return static_cast<int32_t>((((size >> 16) - 1) & 0x1FF) + 1); }
int32_t pos_x(uint32_t position) { return static_cast<int32_t>(position & 0x3FF); }
int32_t pos_y(uint32_t position) { return static_cast<int32_t>((position >> 16) & 0x1FF); }

}  // namespace

void Gpu::write_vram_pixel(int32_t x, int32_t y, uint16_t value) {
    uint16_t& target = vram[static_cast<uint32_t>(y & 0x1FF) * kVramWidth + static_cast<uint32_t>(x & 0x3FF)];
    if (draw.check_mask && (target & 0x8000)) return;
    target = static_cast<uint16_t>(value | (draw.set_mask ? 0x8000 : 0));
}

void Gpu::gp0_fill(std::span<const uint32_t> words) {
    const uint16_t colour = rgb24_to_bgr555(words[0]);
    const int32_t width = static_cast<int32_t>(((words[2] & 0x3FF) + 15) & 0x7F0);
    const int32_t height = static_cast<int32_t>((words[2] >> 16) & 0x1FF);
    if (width == 0 || height == 0) return;
    const VramRect rect{static_cast<int32_t>(words[1] & 0x3F0), pos_y(words[1]), width, height};
    if (rasterizer != nullptr && rasterizer->fill_rect(rect, colour)) return;
    for (int32_t j = 0; j < height; ++j) {
        uint16_t* row = &vram[static_cast<uint32_t>((rect.y + j) & 0x1FF) * kVramWidth];
        for (int32_t i = 0; i < width; ++i) row[(rect.x + i) & 0x3FF] = colour;
    }
    if (rasterizer != nullptr) rasterizer->upload(view(), rect);
}

void Gpu::gp0_copy_vram(std::span<const uint32_t> words) {
    const VramRect src{pos_x(words[1]), pos_y(words[1]), size_x(words[3]), size_y(words[3])};
    const int32_t dx = pos_x(words[2]);
    const int32_t dy = pos_y(words[2]);
    const VramRect dst{dx, dy, src.w, src.h};
    if (rasterizer != nullptr) {
        if (rasterizer->copy_rect(src, dx, dy, draw.check_mask != 0, draw.set_mask != 0)) return;
        rasterizer->read_back(view(), src);
        if (draw.check_mask) rasterizer->read_back(view(), dst);
    }
    // Each source row is taken whole before it is written, so overlap within
    // a row acts as a move; later rows see what earlier rows wrote.
    std::array<uint16_t, kVramWidth> row;
    for (int32_t j = 0; j < src.h; ++j) {
        const uint16_t* from = &vram[static_cast<uint32_t>((src.y + j) & 0x1FF) * kVramWidth];
        for (int32_t i = 0; i < src.w; ++i) row[i] = from[(src.x + i) & 0x3FF];
        for (int32_t i = 0; i < src.w; ++i) write_vram_pixel(dx + i, dy + j, row[i]);
    }
    if (rasterizer != nullptr) rasterizer->upload(view(), dst);
}

void Gpu::start_transfer(std::span<const uint32_t> words, bool to_vram) {
    transfer_x = pos_x(words[1]);
    transfer_y = pos_y(words[1]);
    transfer_w = size_x(words[2]);
    transfer_h = size_y(words[2]);
    transfer_column = 0;
    transfer_row = 0;
    if (to_vram) {
        gp0_mode = 1;
    } else {
        read_transfer = true;
    }
    if (rasterizer != nullptr) rasterizer->read_back(view(), transfer_rect());
}

// Moves the transfer cursor one pixel on; true when that was the last pixel.
bool Gpu::advance_transfer() {
    if (++transfer_column >= transfer_w) {
        transfer_column = 0;
        ++transfer_row;
    }
    return transfer_row >= transfer_h;
}

void Gpu::cpu_to_vram_word(uint32_t word) {
    for (int half = 0; half < 2; ++half) {
        write_vram_pixel(transfer_x + transfer_column, transfer_y + transfer_row,
                         static_cast<uint16_t>(word >> (16 * half)));
        if (advance_transfer()) {
            gp0_mode = 0;
            if (rasterizer != nullptr) rasterizer->upload(view(), transfer_rect());
            return;  // a second pixel in this word is discarded
        }
    }
}

uint32_t Gpu::gpuread() {
    if (!read_transfer) return read_latch;
    uint32_t word = 0;
    for (int half = 0; half < 2; ++half) {
        const uint32_t x = static_cast<uint32_t>(transfer_x + transfer_column) & 0x3FF;
        const uint32_t y = static_cast<uint32_t>(transfer_y + transfer_row) & 0x1FF;
        word |= static_cast<uint32_t>(vram[y * kVramWidth + x]) << (16 * half);
        if (advance_transfer()) {
            read_transfer = false;
            break;
        }
    }
    read_latch = word;
    return word;
}

}  // namespace zr4
