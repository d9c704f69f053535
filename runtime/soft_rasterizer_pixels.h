// The per-pixel rules of the software rasterizer: the pixel setup made once
// per primitive, texture lookup and colour modulation (shade_pixel), and the
// mask test, dithering, blending and store (plot_pixel), with the span loops
// built from them. Used only by soft_rasterizer.cpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "runtime/rasterizer.h"

namespace zr4::soft_raster {

// Dither offsets added to each 8-bit channel, by (y AND 3, x AND 3).
inline constexpr int8_t kDither[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};

// Channel tables: an 8-bit level (0-511, saturating at 255, so that a
// modulated texel needs no clamp of its own) to the 5-bit value stored, with
// one table per dither offset (index (y AND 3) * 4 + (x AND 3)) and table 16
// without dithering: clamp(min(level, 255) + offset, 0, 255) >> 3.
struct ChannelTables {
    uint8_t to5[17][512];
};

constexpr ChannelTables make_channel_tables() {
    ChannelTables t{};
    for (int i = 0; i < 17; ++i) {
        const int offset = i < 16 ? kDither[i >> 2][i & 3] : 0;
        for (int level = 0; level < 512; ++level) {
            const int v = std::min(level, 255) + offset;
            t.to5[i][level] = static_cast<uint8_t>(std::clamp(v, 0, 255) >> 3);
        }
    }
    return t;
}

inline constexpr ChannelTables kChannelTables = make_channel_tables();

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
    uint32_t page_x = 0, page_y = 0;
    uint32_t u_and = 0xFF, u_or = 0, v_and = 0xFF, v_or = 0;
    bool dither = false;
    uint16_t clut[256];  // only the entries of the primitive's depth are filled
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
    s.dither = dither;
    s.check_mask = draw.check_mask != 0;
    s.set_mask_bit = draw.set_mask ? 0x8000 : 0;
    s.semi_mode = draw.semi_mode & 3;
    if (!s.textured) return;
    s.depth = draw.tex_depth > 2 ? 2 : draw.tex_depth;
    s.page_x = static_cast<uint32_t>(draw.tex_base_x);
    s.page_y = static_cast<uint32_t>(draw.tex_base_y);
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
        if (column + entries <= kVramWidth) {
            std::memcpy(s.clut, row + column, sizeof(uint16_t) * entries);
        } else {
            for (int i = 0; i < entries; ++i) s.clut[i] = row[(column + i) & 0x3FF];
        }
    }
}

// The four channel tables of row y, by x AND 3.
struct RowLevels {
    const uint8_t* by_x[4];
    RowLevels(const PixelSetup& s, int32_t y) {
        for (int i = 0; i < 4; ++i) by_x[i] = kChannelTables.to5[s.dither ? ((y & 3) << 2) | i : 16];
    }
};

// Mask test, blending with the background and store of one pixel at dst, from
// 5-bit channels (dithering is already in them). Semi is the primitive's
// semi-transparency mode, -1 for opaque; semi_here says whether this pixel
// blends. The pixel steps are forced inline into the span loops: a call per
// pixel costs more than the pixel.
template <int Semi>
[[gnu::always_inline]] inline void plot_pixel(const PixelSetup& s, uint16_t* dst, int r5, int g5, int b5,
                                              bool semi_here, uint32_t mask) {
    const uint32_t p = *dst;
    if (s.check_mask && (p & 0x8000)) return;
    if constexpr (Semi >= 0) {
        // Blended always and then chosen, so that textures mixing blended and
        // opaque texels cost no mispredicted branches.
        const int br = p & 31, bg = (p >> 5) & 31, bb = (p >> 10) & 31;
        int mr, mg, mb;
        if constexpr (Semi == 0) {
            mr = (br + r5) >> 1;
            mg = (bg + g5) >> 1;
            mb = (bb + b5) >> 1;
        } else if constexpr (Semi == 1) {
            mr = std::min(br + r5, 31);
            mg = std::min(bg + g5, 31);
            mb = std::min(bb + b5, 31);
        } else if constexpr (Semi == 2) {
            mr = std::max(br - r5, 0);
            mg = std::max(bg - g5, 0);
            mb = std::max(bb - b5, 0);
        } else {
            mr = std::min(br + (r5 >> 2), 31);
            mg = std::min(bg + (g5 >> 2), 31);
            mb = std::min(bb + (b5 >> 2), 31);
        }
        r5 = semi_here ? mr : r5;
        g5 = semi_here ? mg : g5;
        b5 = semi_here ? mb : b5;
    }
    *dst = static_cast<uint16_t>(static_cast<uint32_t>(r5 | (g5 << 5) | (b5 << 10)) | mask | s.set_mask_bit);
}

// Texture lookup (when Depth >= 0: 0 4-bit, 1 8-bit, 2 15-bit), modulation by
// the colour r, g, b (0-255) unless Raw, dithering through the pixel's
// channel table, then plot. A texel of 0x0000 draws nothing.
template <int Depth, bool Raw, int Semi>
[[gnu::always_inline]] inline void shade_pixel(const PixelSetup& s, uint16_t* dst, const uint8_t* to5, uint32_t r,
                                               uint32_t g, uint32_t b, uint32_t u, uint32_t v) {
    if constexpr (Depth < 0) {
        plot_pixel<Semi>(s, dst, to5[r], to5[g], to5[b], true, 0);
    } else {
        u = (u & s.u_and) | s.u_or;
        v = (v & s.v_and) | s.v_or;
        const uint16_t* row = s.vram + (((s.page_y + v) & 0x1FF) << 10);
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
        const uint32_t tr = texel & 31, tg = (texel >> 5) & 31, tb = (texel >> 10) & 31;
        int r5, g5, b5;
        if constexpr (Raw) {
            r5 = to5[tr << 3];
            g5 = to5[tg << 3];
            b5 = to5[tb << 3];
        } else {
            // min(((t << 3) * c) >> 7, 255), the saturation done by the table.
            r5 = to5[(tr * r) >> 4];
            g5 = to5[(tg * g) >> 4];
            b5 = to5[(tb * b) >> 4];
        }
        plot_pixel<Semi>(s, dst, r5, g5, b5, (texel & 0x8000) != 0, texel & 0x8000);
    }
}

// An untextured pixel with the semi-transparency mode chosen at run time (lines).
inline void plot_pixel_any(const PixelSetup& s, int32_t x, int32_t y, uint32_t r, uint32_t g, uint32_t b) {
    uint16_t* dst = s.vram + static_cast<size_t>(y) * kVramWidth + x;
    const uint8_t* to5 = RowLevels(s, y).by_x[x & 3];
    const int r5 = to5[r], g5 = to5[g], b5 = to5[b];
    if (!s.semi) {
        plot_pixel<-1>(s, dst, r5, g5, b5, false, 0);
        return;
    }
    switch (s.semi_mode) {
    case 0: plot_pixel<0>(s, dst, r5, g5, b5, true, 0); break;
    case 1: plot_pixel<1>(s, dst, r5, g5, b5, true, 0); break;
    case 2: plot_pixel<2>(s, dst, r5, g5, b5, true, 0); break;
    default: plot_pixel<3>(s, dst, r5, g5, b5, true, 0); break;
    }
}

// Colour shading of a triangle's pixels.
enum Shading { kFlat, kGouraud };

// One row of a triangle within the GPU's size limit. Gouraud colours and
// texture coordinates are 20.12 values at x0 that stay within [0, 2^20) on
// every pixel of the row, so red and green share one 64-bit accumulator (red
// in the low half, green in the high half), as do u and v; adding the packed
// steps keeps both halves exact. Flat colours are plain 8-bit values.
struct Span {
    int32_t y = 0, x0 = 0, x1 = -1;
    uint64_t rg = 0, drg = 0;
    uint32_t b = 0, db = 0;
    uint64_t uv = 0, duv = 0;
};

template <int Depth, bool Raw, int Shading, int Semi>
[[gnu::always_inline]] inline void draw_triangle_span(const PixelSetup& s, const Span& span) {
    uint16_t* row = s.vram + static_cast<size_t>(span.y) * kVramWidth;
    const RowLevels levels(s, span.y);
    uint64_t rg = span.rg, uv = span.uv;
    uint32_t b = span.b;
    for (int32_t x = span.x0; x <= span.x1; ++x) {
        uint32_t cr, cg, cb;
        if constexpr (Shading == kGouraud) {
            cr = static_cast<uint32_t>(rg) >> 12;
            cg = static_cast<uint32_t>(rg >> 44);
            cb = b >> 12;
            rg += span.drg;
            b += span.db;
        } else {
            cr = static_cast<uint32_t>(rg);
            cg = static_cast<uint32_t>(rg >> 32);
            cb = b;
        }
        uint32_t tu = 0, tv = 0;
        if constexpr (Depth >= 0) {
            tu = static_cast<uint32_t>(uv) >> 12;
            tv = static_cast<uint32_t>(uv >> 44);
            uv += span.duv;
        }
        shade_pixel<Depth, Raw, Semi>(s, row + x, levels.by_x[x & 3], cr, cg, cb, tu, tv);
    }
}

// One row of a triangle beyond the GPU's size limit: 64-bit 20.12 values,
// colours clamped, texture coordinates wrapped, the pixel kind chosen per
// pixel at run time.
struct LargeSpan {
    int32_t y = 0, x0 = 0, x1 = -1;
    bool gouraud = false;
    int64_t r = 0, g = 0, b = 0, dr = 0, dg = 0, db = 0;
    int64_t u = 0, v = 0, du = 0, dv = 0;
};

inline void shade_pixel_any(const PixelSetup& s, uint16_t* dst, const uint8_t* to5, uint32_t r, uint32_t g,
                            uint32_t b, uint32_t u, uint32_t v) {
    const int depth = s.textured ? s.depth : -1;
    const bool raw = s.textured && s.raw;
    const int semi = s.semi ? s.semi_mode : -1;
    auto with_semi = [&](auto d, auto w) {
        constexpr int kD = decltype(d)::value;
        constexpr bool kW = decltype(w)::value;
        switch (semi) {
        case 0: shade_pixel<kD, kW, 0>(s, dst, to5, r, g, b, u, v); break;
        case 1: shade_pixel<kD, kW, 1>(s, dst, to5, r, g, b, u, v); break;
        case 2: shade_pixel<kD, kW, 2>(s, dst, to5, r, g, b, u, v); break;
        case 3: shade_pixel<kD, kW, 3>(s, dst, to5, r, g, b, u, v); break;
        default: shade_pixel<kD, kW, -1>(s, dst, to5, r, g, b, u, v); break;
        }
    };
    auto with_raw = [&](auto d) {
        if (raw) {
            with_semi(d, std::true_type{});
        } else {
            with_semi(d, std::false_type{});
        }
    };
    switch (depth) {
    case 0: with_raw(std::integral_constant<int, 0>{}); break;
    case 1: with_raw(std::integral_constant<int, 1>{}); break;
    case 2: with_raw(std::integral_constant<int, 2>{}); break;
    default: with_semi(std::integral_constant<int, -1>{}, std::false_type{}); break;
    }
}

inline void draw_large_triangle_span(const PixelSetup& s, const LargeSpan& span) {
    uint16_t* row = s.vram + static_cast<size_t>(span.y) * kVramWidth;
    const RowLevels levels(s, span.y);
    for (int32_t x = span.x0; x <= span.x1; ++x) {
        const int64_t i = x - span.x0;
        auto r = static_cast<uint32_t>(span.r), g = static_cast<uint32_t>(span.g), b = static_cast<uint32_t>(span.b);
        if (span.gouraud) {
            r = static_cast<uint32_t>(std::clamp<int64_t>((span.r + i * span.dr) >> 12, 0, 255));
            g = static_cast<uint32_t>(std::clamp<int64_t>((span.g + i * span.dg) >> 12, 0, 255));
            b = static_cast<uint32_t>(std::clamp<int64_t>((span.b + i * span.db) >> 12, 0, 255));
        }
        const uint32_t u = static_cast<uint32_t>((span.u + i * span.du) >> 12) & 0xFF;
        const uint32_t v = static_cast<uint32_t>((span.v + i * span.dv) >> 12) & 0xFF;
        shade_pixel_any(s, row + x, levels.by_x[x & 3], r, g, b, u, v);
    }
}

template <int Depth, bool Raw, int Semi>
[[gnu::always_inline]] inline void draw_rect_span(const PixelSetup& s, int32_t y, int32_t x0, int32_t x1, uint32_t r,
                                                  uint32_t g, uint32_t b, uint32_t u, int step_u, uint32_t v) {
    uint16_t* row = s.vram + static_cast<size_t>(y) * kVramWidth;
    const uint8_t* to5 = kChannelTables.to5[16];  // rectangles are never dithered
    for (int32_t x = x0; x <= x1; ++x) {
        shade_pixel<Depth, Raw, Semi>(s, row + x, to5, r, g, b, u & 0xFF, v);
        u += static_cast<uint32_t>(step_u);
    }
}

}  // namespace zr4::soft_raster
