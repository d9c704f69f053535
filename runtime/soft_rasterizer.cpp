// Pixel rules of the software rasterizer. Every pixel a draw operation hands to
// shade_pixel/plot_pixel already lies inside the clip rectangle (the drawing
// area limited to VRAM), so those index VRAM as y * 1024 + x without wrapping.
//
// The pixel pipeline is instantiated per texture depth, raw/modulated texels,
// gouraud shading and semi-transparency mode, so the inner loops carry no
// per-pixel branches on the primitive's kind; dithering, the 8-to-5-bit
// reduction and the saturation of modulated texels are one table lookup per
// channel.
#include "runtime/soft_rasterizer.h"

#include <algorithm>
#include <type_traits>

#include "runtime/line_steps.h"
#include "runtime/soft_rasterizer_pixels.h"

namespace zr4 {

using namespace soft_raster;

namespace {

// Calls f(depth, raw, shading, semi) with compile-time constants for the
// primitive's kind: depth -1 untextured, 0 4-bit, 1 8-bit, 2 15-bit; shading
// kFlat or kGouraud; semi -1 opaque, else the semi-transparency mode.
template <bool AllowGouraud, class F>
void with_kind(const PixelSetup& s, int shading, F&& f) {
    const int depth = s.textured ? s.depth : -1;
    const bool raw = s.textured && s.raw;
    const int semi = s.semi ? s.semi_mode : -1;
    auto pick_semi = [&](auto d, auto r, auto g) {
        switch (semi) {
        case 0: f(d, r, g, std::integral_constant<int, 0>{}); break;
        case 1: f(d, r, g, std::integral_constant<int, 1>{}); break;
        case 2: f(d, r, g, std::integral_constant<int, 2>{}); break;
        case 3: f(d, r, g, std::integral_constant<int, 3>{}); break;
        default: f(d, r, g, std::integral_constant<int, -1>{}); break;
        }
    };
    auto pick_shading = [&](auto d, auto r) {
        if constexpr (AllowGouraud) {
            if (shading == kGouraud) {
                pick_semi(d, r, std::integral_constant<int, kGouraud>{});
                return;
            }
        }
        pick_semi(d, r, std::integral_constant<int, kFlat>{});
    };
    auto pick_raw = [&](auto d) {
        if constexpr (decltype(d)::value >= 0) {
            if (raw) {
                pick_shading(d, std::true_type{});
                return;
            }
        }
        pick_shading(d, std::false_type{});
    };
    switch (depth) {
    case 0: pick_raw(std::integral_constant<int, 0>{}); break;
    case 1: pick_raw(std::integral_constant<int, 1>{}); break;
    case 2: pick_raw(std::integral_constant<int, 2>{}); break;
    default: pick_raw(std::integral_constant<int, -1>{}); break;
    }
}

int64_t floor_div(int64_t n, int64_t d) {
    int64_t q = n / d;
    if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
    return q;
}

// Gradient of one quantity over the triangle in 20.12 fixed point, and its
// value at vertex A (plus one half, so that flooring rounds).
struct Gradient {
    int64_t start = 0;
    int64_t ddx = 0;
    int64_t ddy = 0;
};

// One edge P -> Q of a triangle as a bound on the pixels of each row. A pixel
// (x, y) lies on the inner side when x * dy <= N(y), with
// N(y) = P.x * dy + (y - P.y) * dx - bias: for dy > 0 that is x <= floor(N / dy)
// (a right bound), for dy < 0 x >= -floor(N / -dy) (a left bound), and for
// dy = 0 the whole row when N >= 0. The quotient floor(N / |dy|) is carried
// from row to row with its remainder, so no row needs a division.
struct Edge {
    int64_t dy = 0;
    int64_t n = 0;         // N(y) of the current row, for dy = 0
    int64_t dx = 0;
    int64_t q = 0, rem = 0;  // floor(N / |dy|) and N mod |dy| of the current row
    int64_t step_q = 0, step_rem = 0;

    void start(const GpuVertex& p, const GpuVertex& q_end, int32_t y) {
        dx = int64_t{q_end.x} - p.x;
        dy = int64_t{q_end.y} - p.y;
        const int64_t bias = (dy > 0 || (dy == 0 && dx <= 0)) ? 1 : 0;
        n = int64_t{p.x} * dy + (int64_t{y} - p.y) * dx - bias;
        if (dy == 0) return;
        const int64_t d = dy < 0 ? -dy : dy;
        q = floor_div(n, d);
        rem = n - q * d;
        step_q = floor_div(dx, d);
        step_rem = dx - step_q * d;
    }

    void next_row() {
        if (dy == 0) {
            n += dx;
            return;
        }
        q += step_q;
        rem += step_rem;
        const int64_t d = dy < 0 ? -dy : dy;
        if (rem >= d) {
            rem -= d;
            ++q;
        }
    }

    // Narrows [left, right] to this edge's inner side; false when the row is empty.
    bool clip(int64_t& left, int64_t& right) const {
        if (dy == 0) return n >= 0;
        if (dy > 0) {
            right = std::min(right, q);
        } else {
            left = std::max(left, -q);
        }
        return true;
    }
};

}  // namespace

void SoftRasterizer::draw_triangle(std::span<uint16_t> vram, const DrawState& draw, const PrimFlags& flags,
                                   const GpuVertex vertices[3]) {
    if (vram.size() < static_cast<size_t>(kVramPixels)) return;
    const GpuVertex* a = &vertices[0];
    const GpuVertex* b = &vertices[1];
    const GpuVertex* c = &vertices[2];
    int64_t cross = (int64_t{b->x} - a->x) * (int64_t{c->y} - a->y) - (int64_t{b->y} - a->y) * (int64_t{c->x} - a->x);
    if (cross == 0) return;
    if (cross < 0) {
        std::swap(b, c);
        cross = -cross;
    }
    const int64_t area = cross;

    const bool textured = flags.textured && !draw.texture_disable;
    const bool gouraud = flags.gouraud != 0;
    const bool dither = draw.dither && (gouraud || (textured && !flags.raw_texture));
    PixelSetup s;
    setup_pixel(s, vram.data(), draw, flags, dither);

    const int32_t ystart = std::max({std::min({a->y, b->y, c->y}), s.clip_top});
    const int32_t yend = std::min({std::max({a->y, b->y, c->y}), s.clip_bottom});
    const int32_t xstart = std::max({std::min({a->x, b->x, c->x}), s.clip_left});
    const int32_t xend = std::min({std::max({a->x, b->x, c->x}), s.clip_right});
    if (ystart > yend || xstart > xend) return;

    const int64_t bax = int64_t{b->x} - a->x, bay = int64_t{b->y} - a->y;
    const int64_t cax = int64_t{c->x} - a->x, cay = int64_t{c->y} - a->y;
    auto gradient = [&](int qa, int qb, int qc) {
        const int64_t d1 = qb - qa, d2 = qc - qa;
        Gradient g;
        g.ddx = ((cay * d1 - bay * d2) * 4096) / area;
        g.ddy = ((bax * d2 - cax * d1) * 4096) / area;
        g.start = int64_t{qa} * 4096 + 2048;
        return g;
    };
    Gradient gr, gg, gb, gu, gv;
    if (gouraud) {
        gr = gradient(a->r, b->r, c->r);
        gg = gradient(a->g, b->g, c->g);
        gb = gradient(a->b, b->b, c->b);
    }
    if (textured) {
        gu = gradient(a->u, b->u, c->u);
        gv = gradient(a->v, b->v, c->v);
    }

    Edge edges[3];
    edges[0].start(*a, *b, ystart);
    edges[1].start(*b, *c, ystart);
    edges[2].start(*c, *a, ystart);

    // Inside the triangle an interpolated value (colour or texture
    // coordinate, 0-255 at the vertices) differs from the exact one only by
    // the truncation of its gradients, less than one unit per pixel of
    // distance from vertex A. Within the GPU's size limit (1023 x 511) that
    // stays below the half unit added to the start value, so every value lies
    // in [0, 256 * 4096): no clamp and no wrap are needed, and two values fit
    // in the halves of one 64-bit accumulator. Larger triangles (never sent
    // by the GPU) take the general path.
    const bool small = std::max({a->x, b->x, c->x}) - int64_t{std::min({a->x, b->x, c->x})} <= 1023 &&
                       std::max({a->y, b->y, c->y}) - int64_t{std::min({a->y, b->y, c->y})} <= 511;
    auto rows = [&](auto&& draw_row) {
        for (int32_t y = ystart; y <= yend; ++y) {
            int64_t left = xstart, right = xend;
            bool empty = false;
            for (Edge& e : edges) {
                if (!e.clip(left, right)) empty = true;
                e.next_row();
            }
            if (empty || left > right) continue;
            const int64_t ox = left - a->x, oy = int64_t{y} - a->y;
            auto at = [&](const Gradient& g) { return g.start + ox * g.ddx + oy * g.ddy; };
            draw_row(y, static_cast<int32_t>(left), static_cast<int32_t>(right), at);
        }
    };
    if (!small) {
        rows([&](int32_t y, int32_t x0, int32_t x1, auto at) {
            LargeSpan span;
            span.y = y;
            span.x0 = x0;
            span.x1 = x1;
            span.gouraud = gouraud;
            if (gouraud) {
                span.r = at(gr);
                span.g = at(gg);
                span.b = at(gb);
                span.dr = gr.ddx;
                span.dg = gg.ddx;
                span.db = gb.ddx;
            } else {
                span.r = a->r;
                span.g = a->g;
                span.b = a->b;
            }
            if (textured) {
                span.u = at(gu);
                span.v = at(gv);
                span.du = gu.ddx;
                span.dv = gv.ddx;
            }
            draw_large_triangle_span(s, span);
        });
        return;
    }
    auto pack = [](int64_t low, int64_t high) {
        return static_cast<uint64_t>(low) + (static_cast<uint64_t>(high) << 32);
    };
    with_kind<true>(s, gouraud ? kGouraud : kFlat, [&](auto depth, auto raw, auto shade, auto semi) {
        constexpr int kDepth = decltype(depth)::value;
        constexpr bool kRaw = decltype(raw)::value;
        constexpr int kShading = decltype(shade)::value;
        constexpr int kSemi = decltype(semi)::value;
        rows([&](int32_t y, int32_t x0, int32_t x1, auto at) {
            Span span;
            span.y = y;
            span.x0 = x0;
            span.x1 = x1;
            if constexpr (kShading != kFlat) {
                span.rg = pack(at(gr), at(gg));
                span.drg = pack(gr.ddx, gg.ddx);
                span.b = static_cast<uint32_t>(at(gb));
                span.db = static_cast<uint32_t>(gb.ddx);
            } else {
                span.rg = pack(a->r, a->g);
                span.b = a->b;
            }
            if constexpr (kDepth >= 0) {
                span.uv = pack(at(gu), at(gv));
                span.duv = pack(gu.ddx, gv.ddx);
            }
            draw_triangle_span<kDepth, kRaw, kShading, kSemi>(s, span);
        });
    });
}

void SoftRasterizer::draw_rect(std::span<uint16_t> vram, const DrawState& draw, const PrimFlags& flags,
                               const GpuVertex& corner, int32_t width, int32_t height) {
    if (vram.size() < static_cast<size_t>(kVramPixels)) return;
    if (width <= 0 || height <= 0) return;
    PixelSetup s;
    setup_pixel(s, vram.data(), draw, flags, false);
    const int32_t x0 = static_cast<int32_t>(std::max<int64_t>(corner.x, s.clip_left));
    const int32_t x1 = static_cast<int32_t>(std::min<int64_t>(int64_t{corner.x} + width - 1, s.clip_right));
    const int32_t y0 = static_cast<int32_t>(std::max<int64_t>(corner.y, s.clip_top));
    const int32_t y1 = static_cast<int32_t>(std::min<int64_t>(int64_t{corner.y} + height - 1, s.clip_bottom));
    if (x0 > x1 || y0 > y1) return;
    // With X flip the corner pixel shows texel u + 1 and u falls by one per
    // pixel from there; with Y flip the corner row shows row v.
    const int step_u = draw.flip_x ? -1 : 1;
    const int step_v = draw.flip_y ? -1 : 1;
    const int64_t first_u = int64_t{corner.u} + (draw.flip_x ? 1 : 0);
    with_kind<false>(s, kFlat, [&](auto depth, auto raw, auto, auto semi) {
        constexpr int kDepth = decltype(depth)::value;
        constexpr bool kRaw = decltype(raw)::value;
        constexpr int kSemi = decltype(semi)::value;
        for (int32_t y = y0; y <= y1; ++y) {
            const auto v = static_cast<uint32_t>(corner.v + step_v * (int64_t{y} - corner.y)) & 0xFF;
            const auto u = static_cast<uint32_t>(first_u + step_u * (int64_t{x0} - corner.x)) & 0xFF;
            draw_rect_span<kDepth, kRaw, kSemi>(s, y, x0, x1, corner.r, corner.g, corner.b, u, step_u, v);
        }
    });
}

void SoftRasterizer::draw_line(std::span<uint16_t> vram, const DrawState& draw, const PrimFlags& flags,
                               const GpuVertex& a, const GpuVertex& b) {
    if (vram.size() < static_cast<size_t>(kVramPixels)) return;
    PrimFlags line_flags = flags;
    line_flags.textured = 0;
    line_flags.raw_texture = 0;
    // Lines are dithered whenever dithering is on, flat ones included.
    PixelSetup s;
    setup_pixel(s, vram.data(), draw, line_flags, draw.dither != 0);
    const LineSteps steps(a, b, flags.gouraud != 0);
    for (int64_t i = 0; i < steps.points(); ++i) {
        const LinePoint p = steps.at(i);
        if (p.x < s.clip_left || p.x > s.clip_right || p.y < s.clip_top || p.y > s.clip_bottom) continue;
        plot_pixel_any(s, static_cast<int32_t>(p.x), static_cast<int32_t>(p.y), p.r, p.g, p.b);
    }
}

}  // namespace zr4
