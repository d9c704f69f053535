// GPU ports, GP0 command intake, the drawing environment and primitives.
#include "runtime/gpu.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/bus.h"
#include "runtime/irq.h"
#include "runtime/precise_vertex_cache.h"

namespace zr4 {

namespace {

// Bit 10 becomes the sign: 0x7FF gives -1 and 0x400 gives -1024.
int32_t sign_extend11(uint32_t v) { return static_cast<int32_t>(v << 21) >> 21; }

void set_colour(GpuVertex& v, uint32_t word) {
    v.r = static_cast<uint8_t>(word);
    v.g = static_cast<uint8_t>(word >> 8);
    v.b = static_cast<uint8_t>(word >> 16);
}

// Callers read the upper halfword, which holds the CLUT or texture page.
void set_texcoord(GpuVertex& v, uint32_t word) {
    v.u = static_cast<uint8_t>(word);
    v.v = static_cast<uint8_t>(word >> 8);
}

// Matches any word whose bits 12-15 and 28-31 are both 5, e.g. 0x55555555.
bool is_polyline_terminator(uint32_t word) { return (word & 0xF000F000u) == 0x50005000u; }

}  // namespace

// VRAM starts zeroed, and reserving the FIFO keeps push_back from allocating within a command.
// Offsets 0-3 are GP0 and GPUREAD, 4-7 are GP1 and GPUSTAT; the access size is ignored. The
// handlers capture `this`.
Gpu::Gpu(Bus& bus_, IrqController& irq_, VideoTiming& timing_, Dma& dma)
    : bus(bus_), irq(irq_), timing(timing_), vram(kVramPixels, 0) {
    fifo.reserve(kMaxCommandWords);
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

// DMA words feed GP0 one by one, and DMA reads pull GPUREAD once per word.
void Gpu::write(std::span<const uint32_t> words) {
    for (uint32_t w : words) gp0(w);
}

void Gpu::read(std::span<uint32_t> words) {
    for (uint32_t& w : words) w = gpuread();
}

// The top three bits of the opcode pick the family. E.g. 0x3C (textured gouraud quad): n=4, t=1,
// g=1, so 1+8+3 = 12 words; 0x20 (flat triangle) is 4. For poly-lines this counts only the first
// two vertices.
int32_t Gpu::gp0_command_words(uint32_t word) {
    const uint32_t op = word >> 24;
    switch (op >> 5) {
    case 0:
        return op == 0x02 ? 3 : 1;
    case 1: {
        const int32_t n = (op & 0x08) ? 4 : 3;
        const int32_t t = (op & 0x04) ? 1 : 0;
        const int32_t g = (op & 0x10) ? 1 : 0;
        return 1 + n * (1 + t) + g * (n - 1);
    }
    case 2:
        return (op & 0x10) ? 4 : 3;
    case 3:
        // E.g. 0x60 (variable size, untextured) needs 3 words, and 0x7C (textured 16x16) also
        // needs 3.
        return 2 + ((op & 0x04) ? 1 : 0) + ((op & 0x18) == 0 ? 1 : 0);
    case 4:
        return 4;
    case 5:
    case 6:
        return 3;
    default:
        return 1;
    }
}

void Gpu::gp0(uint32_t word) {
    // In transfer and poly-line modes words bypass the FIFO entirely.
    if (gp0_mode == 1) {
        cpu_to_vram_word(word);
        return;
    }
    if (gp0_mode == 2) {
        polyline_word(word);
        return;
    }
    // The first word of a command fixes how many words to collect.
    if (fifo.empty()) expected_words = gp0_command_words(word);
    fifo.push_back(word);
    if (static_cast<int32_t>(fifo.size()) < expected_words) return;
    // Executed from a copy, so that the command may start new collection.
    uint32_t words[kMaxCommandWords];
    const size_t n = fifo.size();
    std::copy(fifo.begin(), fifo.end(), words);
    fifo.clear();
    execute(std::span<const uint32_t>(words, n));
}

void Gpu::execute(std::span<const uint32_t> words) {
    ++command_count;
    // In family 0, only 0x02 (fill) and 0x1F (status bit 24 plus GPU interrupt) do anything.
    const uint32_t op = words[0] >> 24;
    switch (op >> 5) {
    case 0:
        if (op == 0x02) {
            gp0_fill(words);
        } else if (op == 0x1F) {
            stored_status |= 1u << 24;
            irq.raise(IrqController::kGpu);
        }
        break;
    case 1:
        gp0_polygon(words);
        break;
    case 2:
        gp0_line(words);
        break;
    case 3:
        gp0_rect(words);
        break;
    case 4:
        gp0_copy_vram(words);
        break;
    case 5:
        start_transfer(words, true);
        break;
    case 6:
        start_transfer(words, false);
        break;
    default:
        gp0_environment(words[0]);
        break;
    }
}

void Gpu::gp0_environment(uint32_t w) {
    switch (w >> 24) {
    // set_texpage writes status bits 0-8, then the low 11 bits of the command overwrite bits 0-10.
    case 0xE1:
        set_texpage(w & 0xFFF);
        draw.dither = (w >> 9) & 1;
        draw.draw_to_display = (w >> 10) & 1;
        stored_status = (stored_status & ~0x7FFu) | (w & 0x7FF);
        draw.flip_x = (w >> 12) & 1;
        draw.flip_y = (w >> 13) & 1;
        break;
    case 0xE2:
        draw.window_mask_x = w & 0x1F;
        draw.window_mask_y = (w >> 5) & 0x1F;
        draw.window_offset_x = (w >> 10) & 0x1F;
        draw.window_offset_y = (w >> 15) & 0x1F;
        break;
    case 0xE3:
        draw.area_left = static_cast<int32_t>(w & 0x3FF);
        draw.area_top = static_cast<int32_t>((w >> 10) & 0x1FF);
        break;
    case 0xE4:
        draw.area_right = static_cast<int32_t>(w & 0x3FF);
        draw.area_bottom = static_cast<int32_t>((w >> 10) & 0x1FF);
        break;
    case 0xE5:
        // Offsets are signed 11-bit values, packed x in bits 0-10 and y in bits 11-21.
        draw.offset_x = sign_extend11(w & 0x7FF);
        draw.offset_y = sign_extend11((w >> 11) & 0x7FF);
        break;
    case 0xE6:
        draw.set_mask = w & 1;
        draw.check_mask = (w >> 1) & 1;
        // The two mask bits are mirrored into status bits 11-12.
        stored_status = (stored_status & ~0x1800u) | ((w & 3) << 11);
        break;
    default:
        break;  // E0h, E7h-FFh: unrecognised
    }
}

void Gpu::set_texpage(uint32_t page) {
    // E.g. page 0x185 gives base (320, 0), semi mode 0, and depth 3, which is stored as 2.
    draw.tex_base_x = static_cast<int32_t>(page & 0xF) * 64;
    draw.tex_base_y = (page & 0x10) ? 256 : 0;
    draw.semi_mode = (page >> 5) & 3;
    const uint8_t depth = (page >> 7) & 3;
    draw.tex_depth = depth == 3 ? 2 : depth;
    // The disable bit takes effect only after GP1(09h) allows it.
    draw.texture_disable = ((page >> 11) & 1) && texture_disable_allowed;
    stored_status = (stored_status & ~0x81FFu) | (page & 0x1FF) | (draw.texture_disable ? 0x8000u : 0);
}

GpuVertex Gpu::make_vertex(uint32_t position) const {
    GpuVertex v;
    // The screen position is the sign-extended word plus the drawing offset; a cached precise
    // value keyed by the raw word gets the same offset.
    v.x = sign_extend11(position & 0x7FF) + draw.offset_x;
    v.y = sign_extend11((position >> 16) & 0x7FF) + draw.offset_y;
    PreciseVertex precise;
    if (precise_cache != nullptr && precise_cache->lookup(position, precise)) {
        v.precise_x = precise.x + static_cast<float>(draw.offset_x);
        v.precise_y = precise.y + static_cast<float>(draw.offset_y);
        v.precise_w = precise.z;
        v.has_precise = 1;
    }
    return v;
}

void Gpu::gp0_polygon(std::span<const uint32_t> words) {
    const uint32_t op = words[0] >> 24;
    const bool textured = op & 0x04;
    const bool gouraud = op & 0x10;
    const int n = (op & 0x08) ? 4 : 3;
    PrimFlags flags;
    flags.textured = textured;
    flags.raw_texture = textured && (op & 0x01);
    flags.semi_transparent = (op >> 1) & 1;
    flags.gouraud = gouraud;

    GpuVertex v[4];
    size_t i = 0;
    for (int k = 0; k < n; ++k) {
        // Trace for a textured gouraud triangle: words 1-2 are position and texcoord 0, 3-5
        // colour, position and texcoord 1, 6-8 those of vertex 2, for 9 words in all.
        const uint32_t colour = (gouraud && k > 0) ? words[i++] : words[0];
        if (k == 0) ++i;  // the first colour shares the command word
        v[k] = make_vertex(words[i++]);
        set_colour(v[k], colour);
        if (textured) {
            const uint32_t tex = words[i++];
            set_texcoord(v[k], tex);
            if (k == 0) flags.clut = static_cast<uint16_t>(tex >> 16);
            // The texture page in vertex 1's texcoord changes the drawing state for this and later
            // primitives.
            if (k == 1) set_texpage(tex >> 16);
        }
    }
    submit_triangle(v[0], v[1], v[2], flags);
    // A quad is drawn as triangles (0,1,2) and (1,2,3).
    if (n == 4) submit_triangle(v[1], v[2], v[3], flags);
}

void Gpu::submit_triangle(const GpuVertex& a, const GpuVertex& b, const GpuVertex& c, const PrimFlags& flags) {
    const int32_t width = std::max({a.x, b.x, c.x}) - std::min({a.x, b.x, c.x});
    const int32_t height = std::max({a.y, b.y, c.y}) - std::min({a.y, b.y, c.y});
    // Triangles wider than 1023 or taller than 511 are dropped without being counted; without a
    // rasterizer they are counted but not drawn.
    if (width > 1023 || height > 511) return;
    ++primitive_count;
    if (rasterizer == nullptr) return;
    const GpuVertex vertices[3] = {a, b, c};
    rasterizer->draw_triangle(view(), draw, flags, vertices);
}

void Gpu::gp0_line(std::span<const uint32_t> words) {
    const uint32_t op = words[0] >> 24;
    const bool gouraud = op & 0x10;
    PrimFlags flags;
    flags.semi_transparent = (op >> 1) & 1;
    flags.gouraud = gouraud;
    GpuVertex a = make_vertex(words[1]);
    set_colour(a, words[0]);
    const uint32_t b_colour = gouraud ? words[2] : words[0];
    GpuVertex b = make_vertex(words[gouraud ? 3 : 2]);
    set_colour(b, b_colour);
    submit_line(a, b, flags);
    // A poly-line keeps its last vertex and colour and switches GP0 into vertex mode until a
    // terminator arrives.
    if (op & 0x08) {
        gp0_mode = 2;
        polyline_flags = flags;
        polyline_last = b;
        polyline_colour = b_colour;
        expects_colour = gouraud;
    }
}

void Gpu::polyline_word(uint32_t word) {
    if (is_polyline_terminator(word)) {
        gp0_mode = 0;
        return;
    }
    // Gouraud poly-lines alternate colour and vertex words; flat ones take every word as a vertex.
    if (polyline_flags.gouraud && expects_colour) {
        polyline_colour = word;
        expects_colour = false;
        return;
    }
    GpuVertex v = make_vertex(word);
    set_colour(v, polyline_colour);
    submit_line(polyline_last, v, polyline_flags);
    polyline_last = v;
    expects_colour = true;
}

void Gpu::submit_line(const GpuVertex& a, const GpuVertex& b, const PrimFlags& flags) {
    // Done in 64 bits so the differences cannot overflow.
    if (std::llabs(int64_t{b.x} - a.x) > 1023 || std::llabs(int64_t{b.y} - a.y) > 511) return;
    ++primitive_count;
    if (rasterizer != nullptr) rasterizer->draw_line(view(), draw, flags, a, b);
}

void Gpu::gp0_rect(std::span<const uint32_t> words) {
    const uint32_t op = words[0] >> 24;
    const bool textured = op & 0x04;
    PrimFlags flags;
    flags.textured = textured;
    flags.raw_texture = textured && (op & 0x01);
    flags.semi_transparent = (op >> 1) & 1;
    GpuVertex corner = make_vertex(words[1]);
    set_colour(corner, words[0]);
    size_t i = 2;
    if (textured) {
        set_texcoord(corner, words[i]);
        flags.clut = static_cast<uint16_t>(words[i] >> 16);
        ++i;
    }
    int32_t width = 0;
    int32_t height = 0;
    switch ((op >> 3) & 3) {
    case 0:
        // Variable size: 10-bit width and 9-bit height from the word after the position and
        // texcoord. A zero dimension drops the rectangle uncounted.
        width = static_cast<int32_t>(words[i] & 0x3FF);
        height = static_cast<int32_t>((words[i] >> 16) & 0x1FF);
        break;
    case 1:
        width = height = 1;
        break;
    case 2:
        width = height = 8;
        break;
    default:
        width = height = 16;
        break;
    }
    if (width == 0 || height == 0) return;
    ++primitive_count;
    if (rasterizer != nullptr) rasterizer->draw_rect(view(), draw, flags, corner, width, height);
}

}  // namespace zr4
