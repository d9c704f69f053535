// The software rasterizer against a slow reference of the same pixel rules,
// written pixel by pixel (an edge test per pixel and the interpolation formula
// evaluated afresh at every pixel), on random primitives over random VRAM.
// The optimised span loops must agree with it word for word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "runtime/soft_rasterizer.h"

namespace {

using zr4::DrawState;
using zr4::GpuVertex;
using zr4::PrimFlags;

// C++ division truncates toward zero, so a negative quotient is moved down by one when there is a
// remainder. For example, floor_div(-7, 2) gives q = -3 with remainder -1, and the signs differ,
// so the result is -4. Interpolation and line positions use it so that values left of or above a
// vertex round the same way as values to the right.
int64_t floor_div(int64_t n, int64_t d) {
    int64_t q = n / d;
    if (n % d != 0 && ((n < 0) != (d < 0))) --q;
    return q;
}

// A slow model that draws one pixel at a time. It holds references to the VRAM, draw state and
// flags, so all three must outlive it. Each primitive method sets dither before any pixel is
// plotted.
struct Reference {
    std::vector<uint16_t>& vram;
    const DrawState& d;
    const PrimFlags& f;
    bool dither = false;
    uint16_t clut[256] = {};  // the colour table as it was when the primitive began

    // The colour table is copied when the model is constructed, before the primitive draws. Texels
    // then still read the old entries if the primitive overwrites those VRAM pixels. Bits 6..14 of
    // clut pick the row and the low six bits times 16 pick the column, wrapping at 1024: clut
    // 0x0041 gives row 1, column 16.
    Reference(std::vector<uint16_t>& vram_, const DrawState& d_, const PrimFlags& f_) : vram(vram_), d(d_), f(f_) {
        const int row = ((f.clut >> 6) & 511) * 1024, column = (f.clut & 0x3F) * 16;
        for (int i = 0; i < 256; ++i) clut[i] = vram[row + ((column + i) & 1023)];
    }

    // The drawing area is clipped to VRAM (0..1023 by 0..511), and inside() is inclusive on all
    // four edges.
    int left() const { return std::max(d.area_left, 0); }
    int top() const { return std::max(d.area_top, 0); }
    int right() const { return std::min(d.area_right, 1023); }
    int bottom() const { return std::min(d.area_bottom, 511); }
    bool inside(int64_t x, int64_t y) const { return x >= left() && x <= right() && y >= top() && y <= bottom(); }
    bool textured() const { return f.textured && !d.texture_disable; }

    // When check_mask is set, any pixel with bit 15 set is left alone. Dither adds the 4x4 table
    // entry for (y & 3, x & 3), clamps to 0..255, and then drops to 5 bits. Semi modes 0..3
    // average, add, subtract and add a quarter; for example, mode 3 with b5 = 20 and f5 = 16 gives
    // 24.
    void plot(int x, int y, int r, int g, int b, bool semi, int mask) {
        static const int kTable[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
        uint16_t& p = vram[y * 1024 + x];
        if (d.check_mask && (p & 0x8000)) return;
        int c[3] = {r, g, b};
        for (int i = 0; i < 3; ++i) {
            if (dither) c[i] = std::clamp(c[i] + kTable[y & 3][x & 3], 0, 255);
            int f5 = c[i] >> 3;
            const int b5 = (p >> (5 * i)) & 31;
            if (semi) {
                switch (d.semi_mode & 3) {
                case 0: f5 = (b5 + f5) >> 1; break;
                case 1: f5 = std::min(b5 + f5, 31); break;
                case 2: f5 = std::max(b5 - f5, 0); break;
                default: f5 = std::min(b5 + (f5 >> 2), 31); break;
                }
            }
            c[i] = f5;
        }
        p = static_cast<uint16_t>(c[0] | c[1] << 5 | c[2] << 10 | mask | (d.set_mask ? 0x8000 : 0));
    }

    void shade(int x, int y, int r, int g, int b, int u, int v) {
        if (!textured()) return plot(x, y, r, g, b, f.semi_transparent, 0);
        // The texture window replaces the bits selected by mask << 3 with the offset's bits. With
        // mask_x = 1, offset_x = 1 and u = 0x13, bit 3 is forced on, giving 0x1B.
        u = (u & ~(d.window_mask_x << 3) & 0xFF) | ((d.window_offset_x & d.window_mask_x) << 3);
        v = (v & ~(d.window_mask_y << 3) & 0xFF) | ((d.window_offset_y & d.window_mask_y) << 3);
        const int row = ((d.tex_base_y + v) & 511) * 1024;
        int texel;
        // At depth 0 each VRAM word holds four 4-bit indices: u >> 2 picks the word and (u & 3) *
        // 4 picks the nibble. Depth 1 holds two 8-bit indices per word, and depth 2 reads the
        // pixel directly.
        if (d.tex_depth == 0) {
            const int index = (vram[row + ((d.tex_base_x + (u >> 2)) & 1023)] >> ((u & 3) * 4)) & 0xF;
            texel = clut[index];
        } else if (d.tex_depth == 1) {
            const int index = (vram[row + ((d.tex_base_x + (u >> 1)) & 1023)] >> ((u & 1) * 8)) & 0xFF;
            texel = clut[index];
        } else {
            texel = vram[row + ((d.tex_base_x + u) & 1023)];
        }
        // A texel of exactly zero is transparent and draws nothing.
        if (texel == 0) return;
        int t[3] = {(texel & 31) << 3, ((texel >> 5) & 31) << 3, ((texel >> 10) & 31) << 3};
        const int c[3] = {r, g, b};
        // Modulation scales by colour / 128, so 128 leaves the texel unchanged. For example, t =
        // 200 with c = 255 gives 398, which is clamped to 255. The texel's bit 15 both enables
        // semi-transparency and is written out as the mask bit.
        if (!f.raw_texture)
            for (int i = 0; i < 3; ++i) t[i] = std::min((t[i] * c[i]) >> 7, 255);
        plot(x, y, t[0], t[1], t[2], f.semi_transparent && (texel & 0x8000), texel & 0x8000);
    }

    void triangle(const GpuVertex* in) {
        GpuVertex a = in[0], b = in[1], c = in[2];
        // The cross product's sign gives the winding. A zero-area triangle draws nothing, and a
        // negative one swaps b and c so every edge is walked in the same orientation.
        int64_t cross = int64_t{b.x - a.x} * (c.y - a.y) - int64_t{b.y - a.y} * (c.x - a.x);
        if (cross == 0) return;
        if (cross < 0) std::swap(b, c);
        const int64_t area = std::abs(cross);
        dither = d.dither && (f.gouraud || (textured() && !f.raw_texture));
        // The fourth entry repeats a, so edge e always runs from p[e] to p[e + 1], including the
        // closing edge from c back to a.
        const GpuVertex* p[4] = {&a, &b, &c, &a};
        // Returns the attribute at offset (dx, dy) from a, in 12-bit fixed point. gx and gy are
        // the plane slopes times 4096, truncated by the division. The extra 2048 is half a unit,
        // so the later floor_div by 4096 rounds to nearest.
        auto at = [&](int qa, int qb, int qc, int64_t dx, int64_t dy) {
            const int64_t d1 = qb - qa, d2 = qc - qa;
            const int64_t gx = ((int64_t{c.y - a.y} * d1 - int64_t{b.y - a.y} * d2) * 4096) / area;
            const int64_t gy = ((int64_t{b.x - a.x} * d2 - int64_t{c.x - a.x} * d1) * 4096) / area;
            return qa * 4096 + 2048 + dx * gx + dy * gy;
        };
        for (int y = top(); y <= bottom(); ++y) {
            for (int x = left(); x <= right(); ++x) {
                bool in_triangle = true;
                for (int e = 0; e < 3; ++e) {
                    const int64_t dx = p[e + 1]->x - p[e]->x, dy = p[e + 1]->y - p[e]->y;
                    // A pixel lying exactly on an edge counts as inside only when that edge has dy
                    // < 0, or is horizontal with dx > 0. Any other edge excludes its own points.
                    const bool bias = dy > 0 || (dy == 0 && dx <= 0);
                    const int64_t side = int64_t{x - p[e]->x} * dy - int64_t{y - p[e]->y} * dx;
                    if (!(side < 0 || (side == 0 && !bias))) in_triangle = false;
                }
                if (!in_triangle) continue;
                const int64_t dx = x - a.x, dy = y - a.y;
                int r = a.r, g = a.g, bl = a.b, u = 0, v = 0;
                if (f.gouraud) {
                    // Rounding near the edges, or at points outside the triangle's span, can
                    // overshoot, so colours are clamped to 0..255 while u and v wrap at 256.
                    r = static_cast<int>(std::clamp<int64_t>(floor_div(at(a.r, b.r, c.r, dx, dy), 4096), 0, 255));
                    g = static_cast<int>(std::clamp<int64_t>(floor_div(at(a.g, b.g, c.g, dx, dy), 4096), 0, 255));
                    bl = static_cast<int>(std::clamp<int64_t>(floor_div(at(a.b, b.b, c.b, dx, dy), 4096), 0, 255));
                }
                if (textured()) {
                    u = static_cast<int>(floor_div(at(a.u, b.u, c.u, dx, dy), 4096) & 0xFF);
                    v = static_cast<int>(floor_div(at(a.v, b.v, c.v, dx, dy), 4096) & 0xFF);
                }
                shade(x, y, r, g, bl, u, v);
            }
        }
    }

    void rect(const GpuVertex& c, int w, int h) {
        dither = false;
        for (int y = c.y; y < c.y + h; ++y)
            for (int x = c.x; x < c.x + w; ++x)
                if (inside(x, y))
                    shade(x, y, c.r, c.g, c.b, (c.u + (d.flip_x ? 1 - (x - c.x) : x - c.x)) & 0xFF,
                          (c.v + (d.flip_y ? -(y - c.y) : y - c.y)) & 0xFF);
    }

    // Each point's exact position a + (b - a) * i / n, rounded to the nearest
    // pixel with x halves to the left and y halves downward; colours as
    // 12-bit fixed-point sums of a truncated step.
    void line(const GpuVertex& a, const GpuVertex& b) {
        dither = d.dither;
        // n is the length of the longer axis, and the loop plots n + 1 points, which include both
        // ends.
        const int64_t n = std::max(std::abs(b.x - a.x), std::abs(b.y - a.y));
        auto nearest = [&](int from, int to, int64_t i, bool halves_up) {
            if (n == 0) return int64_t{from};
            // For example, from 0 to 1 with n = 2 and i = 1: twice = 2 and rest = 2 = n, an exact
            // half. x rounds down to 0, while y (halves_up) rounds up to 1.
            const int64_t twice = 2 * (int64_t{from} * n + int64_t{to - from} * i);  // 2n times the position
            const int64_t below = floor_div(twice, 2 * n);
            const int64_t rest = twice - below * 2 * n;  // 0 .. 2n - 1
            return below + (rest > n || (rest == n && halves_up) ? 1 : 0);
        };
        auto colour = [&](int from, int to, int64_t i) {
            if (!f.gouraud || n == 0) return from;
            // For example, from 0 to 255 with n = 2: step = 522240, and at i = 1 the value is
            // (2048 + 522240) / 4096 = 128.
            const int64_t step = (int64_t{to - from} * 4096) / n;
            return static_cast<int>(floor_div(int64_t{from} * 4096 + 2048 + step * i, 4096));
        };
        for (int64_t i = 0; i <= n; ++i) {
            const int64_t x = nearest(a.x, b.x, i, false), y = nearest(a.y, b.y, i, true);
            if (!inside(x, y)) continue;
            plot(static_cast<int>(x), static_cast<int>(y), colour(a.r, b.r, i), colour(a.g, b.g, i),
                 colour(a.b, b.b, i), f.semi_transparent, 0);
        }
    }
};

TEST(SoftRasterizerReference, RandomPrimitivesMatchThePixelRules) {
    // The fixed seed makes every run draw the same primitives. One pixel in eight starts as 0 or
    // 0x8000, to exercise transparent texels and the mask bits.
    std::mt19937 rng(20240611);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<uint16_t> fast(zr4::kVramPixels), slow;
    for (uint16_t& p : fast) p = static_cast<uint16_t>(pick(0, 7) == 0 ? (pick(0, 1) ? 0x8000 : 0) : pick(0, 0xFFFF));
    slow = fast;
    zr4::SoftRasterizer raster;
    // Colours often at the ends of their range, so that rounding at the
    // edges of a gouraud triangle is tried against the clamp; now and then a
    // vertex far away, for triangles beyond the GPU's size limit.
    auto channel = [&] { return static_cast<uint8_t>(pick(0, 1) ? pick(0, 1) * 255 : pick(0, 255)); };
    auto vertex = [&] {
        GpuVertex v;
        // About one vertex in 21 reaches out to ±3000, beyond the GPU's size limit.
        const int reach = pick(0, 20) == 0 ? 3000 : 140;
        v.x = pick(-reach, reach);
        v.y = pick(-reach, reach);
        v.r = channel();
        v.g = channel();
        v.b = channel();
        v.u = static_cast<uint8_t>(pick(0, 255));
        v.v = static_cast<uint8_t>(pick(0, 255));
        return v;
    };
    for (int i = 0; i < 6000; ++i) {
        DrawState d;
        d.area_left = pick(0, 30);
        d.area_top = pick(0, 30);
        d.area_right = pick(60, 110);
        d.area_bottom = pick(60, 110);
        d.tex_base_x = pick(0, 15) * 64;
        d.tex_base_y = pick(0, 1) * 256;
        d.tex_depth = static_cast<uint8_t>(pick(0, 2));
        d.semi_mode = static_cast<uint8_t>(pick(0, 3));
        d.dither = static_cast<uint8_t>(pick(0, 1));
        d.texture_disable = static_cast<uint8_t>(pick(0, 5) == 0);
        d.flip_x = static_cast<uint8_t>(pick(0, 1));
        d.flip_y = static_cast<uint8_t>(pick(0, 1));
        d.window_mask_x = static_cast<uint8_t>(pick(0, 2) ? 0 : pick(0, 31));
        d.window_mask_y = static_cast<uint8_t>(pick(0, 2) ? 0 : pick(0, 31));
        d.window_offset_x = static_cast<uint8_t>(pick(0, 31));
        d.window_offset_y = static_cast<uint8_t>(pick(0, 31));
        d.set_mask = static_cast<uint8_t>(pick(0, 3) == 0);
        d.check_mask = static_cast<uint8_t>(pick(0, 3) == 0);
        PrimFlags f;
        f.textured = static_cast<uint8_t>(pick(0, 2) != 0);
        f.raw_texture = static_cast<uint8_t>(f.textured && pick(0, 2) == 0);
        f.semi_transparent = static_cast<uint8_t>(pick(0, 2) == 0);
        f.gouraud = static_cast<uint8_t>(pick(0, 1));
        f.clut = static_cast<uint16_t>(pick(0, 0x7FFF));
        // The model is constructed before either draw, so both sides take their colour table from
        // identical VRAM.
        Reference ref(slow, d, f);
        const int kind = pick(0, 2);
        if (kind == 0) {
            const GpuVertex v[3] = {vertex(), vertex(), vertex()};
            raster.draw_triangle(fast, d, f, v);
            ref.triangle(v);
        } else if (kind == 1) {
            // Rectangles never use gouraud shading, and lines are always untextured, so these
            // flags are cleared before drawing.
            f.gouraud = 0;
            const GpuVertex c = vertex();
            const int w = pick(1, 70), h = pick(1, 70);
            raster.draw_rect(fast, d, f, c, w, h);
            ref.rect(c, w, h);
        } else {
            f.textured = f.raw_texture = 0;
            f.clut = 0;
            const GpuVertex a = vertex(), b = vertex();
            raster.draw_line(fast, d, f, a, b);
            ref.line(a, b);
        }
        // The whole VRAM is compared after every primitive, so the test stops at the first
        // primitive whose pixels differ.
        ASSERT_TRUE(fast == slow) << "primitive " << i << " kind " << kind;
    }
}

}  // namespace
