// The GPU's save-state section "GPU0". Every loaded value that sizes, indexes
// or selects something is checked before the GPU uses it.
#include <string>

#include "runtime/gpu.h"
#include "runtime/state_io.h"

namespace zr4 {

namespace {

// Throws StateError with the field's name, so one bad value ends the whole load before the GPU
// uses it.
void check(bool ok, const char* what) {
    if (!ok) throw StateError(std::string("GPU state: bad ") + what);
}

// On writing, any nonzero byte is saved as true; on reading, the byte becomes exactly 0 or 1
// whatever the stream held.
void flag8(StateIo& io, uint8_t& v) {
    bool b = v != 0;
    io.flag(b);
    v = b ? 1 : 0;
}

// Inclusive at both ends: in(1023, 0, 1023) holds, in(1024, 0, 1023) does not.
bool in(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

void io_draw_state(StateIo& io, DrawState& d) {
    io.i32(d.tex_base_x);
    io.i32(d.tex_base_y);
    io.u8(d.semi_mode);
    // The texel depth is kept as 4 bytes.
    uint32_t depth = d.tex_depth;
    // Read into a 32-bit value so that, say, 258 fails the check instead of narrowing to 2 in the
    // uint8_t field.
    io.u32(depth);
    if (io.reading()) check(depth <= 2, "texture depth");
    d.tex_depth = static_cast<uint8_t>(depth);
    for (uint8_t* f : {&d.dither, &d.draw_to_display, &d.texture_disable, &d.flip_x, &d.flip_y}) flag8(io, *f);
    for (uint8_t* f : {&d.window_mask_x, &d.window_mask_y, &d.window_offset_x, &d.window_offset_y}) io.u8(*f);
    for (int32_t* f : {&d.area_left, &d.area_top, &d.area_right, &d.area_bottom, &d.offset_x, &d.offset_y})
        io.i32(*f);
    flag8(io, d.set_mask);
    flag8(io, d.check_mask);
    if (!io.reading()) return;
    // Page base X must be a multiple of 64 from 0 to 960 and Y either 0 or 256; e.g. 64 passes, 96
    // fails the multiple test.
    check((d.tex_base_x & 63) == 0 && in(d.tex_base_x, 0, 960) && (d.tex_base_y == 0 || d.tex_base_y == 256),
          "texture page");
    check(d.semi_mode <= 3, "semi-transparency mode");
    // Each texture window field must fit in 5 bits.
    check(d.window_mask_x < 32 && d.window_mask_y < 32 && d.window_offset_x < 32 && d.window_offset_y < 32,
          "texture window");
    check(in(d.area_left, 0, 1023) && in(d.area_right, 0, 1023) && in(d.area_top, 0, 511) &&
              in(d.area_bottom, 0, 511),
          "drawing area");
    // Offsets may be negative, from -1024 to 1023.
    check(in(d.offset_x, -1024, 1023) && in(d.offset_y, -1024, 1023), "drawing offset");
}

void io_display_state(StateIo& io, DisplayState& d) {
    for (uint8_t* f : {&d.enabled, &d.color24, &d.interlace, &d.pal}) flag8(io, *f);
    for (int32_t* f : {&d.start_x, &d.start_y, &d.range_x1, &d.range_x2, &d.range_y1, &d.range_y2, &d.width,
                       &d.height})
        io.i32(*f);
    if (!io.reading()) return;
    // The start column must be even, so 1022 is the last allowed.
    check(in(d.start_x, 0, 1022) && (d.start_x & 1) == 0 && in(d.start_y, 0, 511), "display start");
    const int32_t w = d.width;
    check(w == 256 || w == 320 || w == 368 || w == 512 || w == 640, "display width");
    // Height follows the loaded pal flag: 256 or 512 when it is set, 240 or 480 when it is clear,
    // so the flag must be read before this check.
    check(d.height == (d.pal ? 256 : 240) || d.height == (d.pal ? 512 : 480), "display height");
}

void io_vertex(StateIo& io, GpuVertex& v) {
    io.i32(v.x);
    io.i32(v.y);
    for (uint8_t* f : {&v.r, &v.g, &v.b, &v.u, &v.v}) io.u8(*f);
    // Floats are copied as their raw 4 bytes.
    for (float* f : {&v.precise_x, &v.precise_y, &v.precise_w}) io.bytes(f, 4);
    flag8(io, v.has_precise);
    // Vertex positions are 11-bit coordinates plus an 11-bit offset.
    if (io.reading()) check(in(v.x, -2048, 2046) && in(v.y, -2048, 2046), "poly-line vertex");
}

}  // namespace

void Gpu::io(StateIo& io) {
    // Before saving, the rasterizer's whole VRAM is read back so the saved image holds what it
    // drew.
    if (io.writing() && rasterizer != nullptr) rasterizer->read_back(view(), {0, 0, kVramWidth, kVramHeight});
    StateSection section(io, "GPU0", 1, 1);
    const uint32_t pixels = io.length(vram.size(), 2);
    // VRAM is not resized on load, so any pixel count other than kVramPixels is refused before its
    // bytes are copied.
    if (io.reading() && pixels != kVramPixels) throw StateError("GPU state: bad VRAM size");
    io.bytes(vram.data(), vram.size() * 2);
    io_draw_state(io, draw);
    io_display_state(io, display);
    io.i32(gp0_mode);
    if (io.reading()) check(in(gp0_mode, 0, 2), "GP0 mode");
    const uint32_t n = io.length(fifo.size(), 4);
    // The word count is bounded before fifo.assign, so a corrupt length never allocates a huge
    // buffer.
    if (io.reading()) check(n < static_cast<uint32_t>(kMaxCommandWords), "command buffer");
    if (io.reading()) fifo.assign(n, 0);
    for (uint32_t& w : fifo) io.u32(w);
    io.i32(expected_words);
    // A half-collected command is only ever waiting in mode 0, for the words
    // its first word asks for, so the next word can never overrun it.
    if (io.reading() && !fifo.empty())
        check(gp0_mode == 0 && expected_words == gp0_command_words(fifo[0]) &&
                  static_cast<int32_t>(fifo.size()) < expected_words,
              "command buffer");
    if (io.reading()) check(in(expected_words, 0, kMaxCommandWords), "command length");
    for (int32_t* f : {&transfer_x, &transfer_y, &transfer_w, &transfer_h, &transfer_column, &transfer_row})
        io.i32(*f);
    io.flag(read_transfer);
    if (io.reading()) {
        // transfer_row may equal transfer_h, with the cursor standing just past the last row.
        check(in(transfer_x, 0, 1023) && in(transfer_y, 0, 511) && in(transfer_w, 0, 1024) &&
                  in(transfer_h, 0, 512) && in(transfer_column, 0, transfer_w > 0 ? transfer_w - 1 : 0) &&
                  in(transfer_row, 0, transfer_h),
              "transfer");
        // While a CPU-to-VRAM transfer is running, it must still have a pixel left to take.
        if (gp0_mode == 1) check(transfer_w > 0 && transfer_row < transfer_h, "transfer");
        // A read left open by a later write transfer shares its rectangle,
        // whose cursor may stand at its end.
        if (read_transfer) check(transfer_w > 0, "transfer");
    }
    for (uint8_t* f : {&polyline_flags.textured, &polyline_flags.raw_texture, &polyline_flags.semi_transparent,
                       &polyline_flags.gouraud})
        flag8(io, *f);
    io.u16(polyline_flags.clut);
    io_vertex(io, polyline_last);
    io.u32(polyline_colour);
    io.flag(expects_colour);
    io.u32(read_latch);
    io.u32(stored_status);
    io.u8(dma_direction);
    if (io.reading()) check(dma_direction <= 3, "DMA direction");
    io.flag(texture_disable_allowed);
    io.u64(command_count);
    io.u64(primitive_count);
    // After loading, the restored VRAM is pushed to the rasterizer whole, replacing what it held.
    if (io.reading() && rasterizer != nullptr) rasterizer->upload(view(), {0, 0, kVramWidth, kVramHeight});
}

}  // namespace zr4
