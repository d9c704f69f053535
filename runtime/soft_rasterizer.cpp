// Pixel rules of the software rasterizer. Every pixel a draw operation hands to
// shade_pixel/plot_pixel already lies inside the clip rectangle (the drawing
// area limited to VRAM), so those index VRAM as y * 1024 + x without wrapping.
//
// The pixel pipeline is instantiated per texture depth, raw/modulated texels,
// gouraud shading and semi-transparency mode, so the inner loops carry no
// per-pixel branches on the primitive's kind. Dithering is a table lookup
// whose rows are all zero when it is off.
#include "runtime/soft_rasterizer.h"

#include <algorithm>
#include <type_traits>

#include "runtime/soft_rasterizer_pixels.h"

namespace zr4 {

using namespace soft_raster;

namespace {

// Calls f(depth, raw, gouraud, semi) with compile-time constants for the
// primitive's kind: depth -1 untextured, 0 4-bit, 1 8-bit, 2 15-bit; semi -1
// opaque, else the semi-transparency mode.
template <bool AllowGouraud, class F>
void with_kind(const PixelSetup& s, bool gouraud, F&& f) {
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
    auto pick_gouraud = [&](auto d, auto r) {
        if constexpr (AllowGouraud) {
            if (gouraud) {
                pick_semi(d, r, std::true_type{});
                return;
            }
        }
        pick_semi(d, r, std::false_type{});
    };
    auto pick_raw = [&](auto d) {
        if constexpr (decltype(d)::value >= 0) {
            if (raw) {
                pick_gouraud(d, std::true_type{});
                return;
            }
        }
        pick_gouraud(d, std::false_type{});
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

int64_t ceil_div(int64_t n, int64_t d) { return -floor_div(-n, d); }

// Gradient of one quantity over the triangle in 20.12 fixed point, and its
// value at vertex A (plus one half, so that flooring rounds).
struct Gradient {
    int64_t start = 0;
    int64_t ddx = 0;
    int64_t ddy = 0;
};

struct Edge {
    int64_t px = 0, py = 0, dx = 0, dy = 0, bias = 0;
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
    const GpuVertex* ends[4] = {a, b, c, a};
    for (int i = 0; i < 3; ++i) {
        Edge& e = edges[i];
        e.px = ends[i]->x;
        e.py = ends[i]->y;
        e.dx = int64_t{ends[i + 1]->x} - ends[i]->x;
        e.dy = int64_t{ends[i + 1]->y} - ends[i]->y;
        e.bias = (e.dy > 0 || (e.dy == 0 && e.dx <= 0)) ? 1 : 0;
    }

    with_kind<true>(s, gouraud, [&](auto depth, auto raw, auto gour, auto semi) {
        constexpr int kDepth = decltype(depth)::value;
        constexpr bool kRaw = decltype(raw)::value;
        constexpr bool kGouraud = decltype(gour)::value;
        constexpr int kSemi = decltype(semi)::value;
        for (int32_t y = ystart; y <= yend; ++y) {
            int64_t left = xstart, right = xend;
            bool empty = false;
            for (const Edge& e : edges) {
                const int64_t n = e.px * e.dy + (y - e.py) * e.dx - e.bias;
                if (e.dy == 0) {
                    if (n < 0) empty = true;
                } else if (e.dy < 0) {
                    left = std::max(left, ceil_div(n, e.dy));
                } else {
                    right = std::min(right, floor_div(n, e.dy));
                }
            }
            if (empty || left > right) continue;
            const int64_t ox = left - a->x, oy = int64_t{y} - a->y;
            Span span;
            span.y = y;
            span.x0 = static_cast<int32_t>(left);
            span.x1 = static_cast<int32_t>(right);
            if constexpr (kGouraud) {
                span.r = static_cast<int32_t>(gr.start + ox * gr.ddx + oy * gr.ddy);
                span.g = static_cast<int32_t>(gg.start + ox * gg.ddx + oy * gg.ddy);
                span.b = static_cast<int32_t>(gb.start + ox * gb.ddx + oy * gb.ddy);
                span.dr = static_cast<int32_t>(gr.ddx);
                span.dg = static_cast<int32_t>(gg.ddx);
                span.db = static_cast<int32_t>(gb.ddx);
            } else {
                span.r = a->r;
                span.g = a->g;
                span.b = a->b;
            }
            if constexpr (kDepth >= 0) {
                span.u = static_cast<uint32_t>(gu.start + ox * gu.ddx + oy * gu.ddy);
                span.v = static_cast<uint32_t>(gv.start + ox * gv.ddx + oy * gv.ddy);
                span.du = static_cast<uint32_t>(gu.ddx);
                span.dv = static_cast<uint32_t>(gv.ddx);
            }
            draw_triangle_span<kDepth, kRaw, kGouraud, kSemi>(s, span);
        }
    });
}

void SoftRasterizer::draw_rect(std::span<uint16_t> vram, const DrawState& draw, const PrimFlags& flags,
                               const GpuVertex& corner, int32_t width, int32_t height) {
    if (vram.size() < static_cast<size_t>(kVramPixels)) return;
    if (width <= 0 || height <= 0) return;
    PixelSetup s;
    setup_pixel(s, vram.data(), draw, flags, false);
    const int32_t x0 = std::max(corner.x, s.clip_left);
    const int32_t x1 = std::min(corner.x + width - 1, s.clip_right);
    const int32_t y0 = std::max(corner.y, s.clip_top);
    const int32_t y1 = std::min(corner.y + height - 1, s.clip_bottom);
    if (x0 > x1 || y0 > y1) return;
    const int step_u = draw.flip_x ? -1 : 1;
    const int step_v = draw.flip_y ? -1 : 1;
    with_kind<false>(s, false, [&](auto depth, auto raw, auto, auto semi) {
        constexpr int kDepth = decltype(depth)::value;
        constexpr bool kRaw = decltype(raw)::value;
        constexpr int kSemi = decltype(semi)::value;
        for (int32_t y = y0; y <= y1; ++y) {
            const uint32_t v = static_cast<uint32_t>(corner.v + step_v * (y - corner.y)) & 0xFF;
            const uint32_t u = static_cast<uint32_t>(corner.u + step_u * (x0 - corner.x)) & 0xFF;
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
    const bool gouraud = flags.gouraud != 0;
    PixelSetup s;
    setup_pixel(s, vram.data(), draw, line_flags, gouraud && draw.dither);
    const int64_t dx = int64_t{b.x} - a.x, dy = int64_t{b.y} - a.y;
    const int64_t n = std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy);
    for (int64_t i = 0; i <= n; ++i) {
        int64_t x = a.x, y = a.y;
        int r = a.r, g = a.g, bl = a.b;
        if (n > 0) {
            x += floor_div(dx * 2 * i + n, 2 * n);
            y += floor_div(dy * 2 * i + n, 2 * n);
            if (gouraud) {
                r += static_cast<int>(floor_div((int64_t{b.r} - a.r) * 2 * i + n, 2 * n));
                g += static_cast<int>(floor_div((int64_t{b.g} - a.g) * 2 * i + n, 2 * n));
                bl += static_cast<int>(floor_div((int64_t{b.b} - a.b) * 2 * i + n, 2 * n));
            }
        }
        if (x < s.clip_left || x > s.clip_right || y < s.clip_top || y > s.clip_bottom) continue;
        plot_pixel_any(s, static_cast<int32_t>(x), static_cast<int32_t>(y), r, g, bl, s.semi, 0);
    }
}

}  // namespace zr4
