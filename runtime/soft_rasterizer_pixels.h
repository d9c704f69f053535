// The per-pixel rules of the software rasterizer: the pixel setup made once
// per primitive, texture lookup and colour modulation (shade_pixel), and the
// mask test, dithering, blending and store (plot_pixel), with the span loops
// built from them. Used only by soft_rasterizer.cpp.
#pragma once

#include <algorithm>
#include <cstdint>

#include "runtime/rasterizer.h"

namespace zr4::soft_raster {

// Dither offsets added to each 8-bit channel, by (y AND 3, x AND 3).
inline constexpr int8_t kDither[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
inline constexpr int8_t kNoDither[4][4] = {};

struct PixelSetup {
    uint16_t* vram = nullptr;
    int32_t clip_left = 0, clip_top = 0, clip_right = -1, clip_bottom = -1;
    bool textured = false;
    bool raw = false;
    bool semi = false;
    bool check_mask = false;
    uint16_t set_mask_bit = 0;
    int semi_mode = 0;
    int depth = 0;
    int32_t page_x = 0, page_y = 0;
    uint32_t u_and = 0xFF, u_or = 0, v_and = 0xFF, v_or = 0;
    const int8_t (*dither)[4] = kNoDither;
    uint16_t clut[256] = {};
};

inline void setup_pixel(PixelSetup& s, uint16_t* vram, const DrawState& draw, const PrimFlags& flags, bool dither) {
    s.vram = vram;
    s.clip_left = std::max(draw.area_left, 0);
    s.clip_top = std::max(draw.area_top, 0);
    s.clip_right = std::min(draw.area_right, kVramWidth - 1);
    s.clip_bottom = std::min(draw.area_bottom, kVramHeight - 1);
    s.textured = flags.textured && !draw.texture_disable;
    s.raw = flags.raw_texture != 0;
    s.semi = flags.semi_transparent != 0;
    s.dither = dither ? kDither : kNoDither;
    s.check_mask = draw.check_mask != 0;
    s.set_mask_bit = draw.set_mask ? 0x8000 : 0;
    s.semi_mode = draw.semi_mode & 3;
    if (!s.textured) return;
    s.depth = draw.tex_depth > 2 ? 2 : draw.tex_depth;
    s.page_x = draw.tex_base_x;
    s.page_y = draw.tex_base_y;
    s.u_and = ~(uint32_t{draw.window_mask_x} << 3) & 0xFF;
    s.u_or = ((uint32_t{draw.window_offset_x} & draw.window_mask_x) << 3) & 0xFF;
    s.v_and = ~(uint32_t{draw.window_mask_y} << 3) & 0xFF;
    s.v_or = ((uint32_t{draw.window_offset_y} & draw.window_mask_y) << 3) & 0xFF;
    if (s.depth < 2) {
        // The colour table is read once per primitive; texels are read as
        // each pixel is drawn.
        const int entries = s.depth == 0 ? 16 : 256;
        const uint16_t* row = vram + static_cast<size_t>((flags.clut >> 6) & 0x1FF) * kVramWidth;
        const uint32_t column = (flags.clut & 0x3Fu) * 16;
        for (int i = 0; i < entries; ++i) s.clut[i] = row[(column + i) & 0x3FF];
    }
}

inline int clamp_channel(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Mask test, dithering, blending with the background and store of one pixel
// at dst (column x). Semi is the semi-transparency mode the primitive was
// drawn with, -1 for opaque; semi_here says whether this pixel blends.
template <int Semi>
inline void plot_pixel(const PixelSetup& s, uint16_t* dst, const int8_t* dither_row, int32_t x, int r, int g, int b,
                       bool semi_here, uint16_t mask) {
    const uint32_t p = *dst;
    if (s.check_mask && (p & 0x8000)) return;
    const int d = dither_row[x & 3];
    int r5 = clamp_channel(r + d) >> 3;
    int g5 = clamp_channel(g + d) >> 3;
    int b5 = clamp_channel(b + d) >> 3;
    if constexpr (Semi >= 0) {
        if (semi_here) {
            const int br = p & 31, bg = (p >> 5) & 31, bb = (p >> 10) & 31;
            if constexpr (Semi == 0) {
                r5 = (br + r5) >> 1;
                g5 = (bg + g5) >> 1;
                b5 = (bb + b5) >> 1;
            } else if constexpr (Semi == 1) {
                r5 = std::min(br + r5, 31);
                g5 = std::min(bg + g5, 31);
                b5 = std::min(bb + b5, 31);
            } else if constexpr (Semi == 2) {
                r5 = std::max(br - r5, 0);
                g5 = std::max(bg - g5, 0);
                b5 = std::max(bb - b5, 0);
            } else {
                r5 = std::min(br + (r5 >> 2), 31);
                g5 = std::min(bg + (g5 >> 2), 31);
                b5 = std::min(bb + (b5 >> 2), 31);
            }
        }
    }
    *dst = static_cast<uint16_t>(r5 | (g5 << 5) | (b5 << 10) | mask | s.set_mask_bit);
}

// Texture lookup (when Depth >= 0: 0 4-bit, 1 8-bit, 2 15-bit), modulation by
// the colour unless Raw, then plot. A texel of 0x0000 draws nothing.
template <int Depth, bool Raw, int Semi>
inline void shade_pixel(const PixelSetup& s, uint16_t* dst, const int8_t* dither_row, int32_t x, int r, int g, int b,
                        uint32_t u, uint32_t v) {
    if constexpr (Depth < 0) {
        plot_pixel<Semi>(s, dst, dither_row, x, r, g, b, true, 0);
    } else {
        u = (u & s.u_and) | s.u_or;
        v = (v & s.v_and) | s.v_or;
        const uint16_t* row = s.vram + static_cast<size_t>((s.page_y + v) & 0x1FF) * kVramWidth;
        uint32_t texel;
        if constexpr (Depth == 0) {
            const uint32_t word = row[(s.page_x + (u >> 2)) & 0x3FF];
            texel = s.clut[(word >> ((u & 3) * 4)) & 0xF];
        } else if constexpr (Depth == 1) {
            const uint32_t word = row[(s.page_x + (u >> 1)) & 0x3FF];
            texel = s.clut[(word >> ((u & 1) * 8)) & 0xFF];
        } else {
            texel = row[(s.page_x + u) & 0x3FF];
        }
        if (texel == 0) return;
        int tr = static_cast<int>(texel & 31) << 3;
        int tg = static_cast<int>((texel >> 5) & 31) << 3;
        int tb = static_cast<int>((texel >> 10) & 31) << 3;
        if constexpr (!Raw) {
            tr = std::min((tr * r) >> 7, 255);
            tg = std::min((tg * g) >> 7, 255);
            tb = std::min((tb * b) >> 7, 255);
        }
        plot_pixel<Semi>(s, dst, dither_row, x, tr, tg, tb, (texel & 0x8000) != 0, static_cast<uint16_t>(texel & 0x8000));
    }
}

// plot_pixel with the semi-transparency mode chosen at run time (lines).
inline void plot_pixel_any(const PixelSetup& s, int32_t x, int32_t y, int r, int g, int b, bool semi, uint16_t mask) {
    uint16_t* dst = s.vram + static_cast<size_t>(y) * kVramWidth + x;
    const int8_t* dither_row = s.dither[y & 3];
    if (!semi) {
        plot_pixel<-1>(s, dst, dither_row, x, r, g, b, false, mask);
        return;
    }
    switch (s.semi_mode) {
    case 0: plot_pixel<0>(s, dst, dither_row, x, r, g, b, true, mask); break;
    case 1: plot_pixel<1>(s, dst, dither_row, x, r, g, b, true, mask); break;
    case 2: plot_pixel<2>(s, dst, dither_row, x, r, g, b, true, mask); break;
    default: plot_pixel<3>(s, dst, dither_row, x, r, g, b, true, mask); break;
    }
}

// One row of a triangle: colour (20.12 when gouraud, else plain 8-bit) and
// texture coordinate (20.12, wrapping) at x0, and their steps per pixel.
struct Span {
    int32_t y = 0, x0 = 0, x1 = -1;
    int32_t r = 0, g = 0, b = 0;
    int32_t dr = 0, dg = 0, db = 0;
    uint32_t u = 0, v = 0, du = 0, dv = 0;
};

template <int Depth, bool Raw, bool Gouraud, int Semi>
inline void draw_triangle_span(const PixelSetup& s, const Span& span) {
    uint16_t* row = s.vram + static_cast<size_t>(span.y) * kVramWidth;
    const int8_t* dither_row = s.dither[span.y & 3];
    int32_t r = span.r, g = span.g, b = span.b;
    uint32_t u = span.u, v = span.v;
    for (int32_t x = span.x0; x <= span.x1; ++x) {
        int cr, cg, cb;
        if constexpr (Gouraud) {
            cr = clamp_channel(r >> 12);
            cg = clamp_channel(g >> 12);
            cb = clamp_channel(b >> 12);
            r += span.dr;
            g += span.dg;
            b += span.db;
        } else {
            cr = r;
            cg = g;
            cb = b;
        }
        uint32_t tu = 0, tv = 0;
        if constexpr (Depth >= 0) {
            tu = (u >> 12) & 0xFF;
            tv = (v >> 12) & 0xFF;
            u += span.du;
            v += span.dv;
        }
        shade_pixel<Depth, Raw, Semi>(s, row + x, dither_row, x, cr, cg, cb, tu, tv);
    }
}

template <int Depth, bool Raw, int Semi>
inline void draw_rect_span(const PixelSetup& s, int32_t y, int32_t x0, int32_t x1, int r, int g, int b, uint32_t u,
                           int step_u, uint32_t v) {
    uint16_t* row = s.vram + static_cast<size_t>(y) * kVramWidth;
    const int8_t* dither_row = s.dither[y & 3];
    for (int32_t x = x0; x <= x1; ++x) {
        shade_pixel<Depth, Raw, Semi>(s, row + x, dither_row, x, r, g, b, u & 0xFF, v);
        u += static_cast<uint32_t>(step_u);
    }
}

}  // namespace zr4::soft_raster
