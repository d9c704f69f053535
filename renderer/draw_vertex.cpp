/*
 * Turns triangles, sprites and lines into DrawVertex records and computes the VRAM areas those
 * primitives clip to or read. Every builder packs the draw state into three words through
 * state_words and appends to the caller's vector. Edge-function triangles carry fixed-point
 * attribute planes and three edge functions and are emitted as a six-vertex bounding box. Sprites
 * and lines are box quads with constant colour planes, and precise triangles are three float
 * vertices. texture_read_rect and clut_rect give the texel and colour table areas a textured
 * primitive samples.
 */
#include "renderer/draw_vertex.h"

#include <algorithm>
#include <bit>

#include "runtime/line_steps.h"

namespace zr4 {
namespace {

bool textured_on(const DrawState& draw, const PrimFlags& flags) { return flags.textured && !draw.texture_disable; }

void put_plane(DrawVertex& v, int i, const Plane& p) {
    v.planes[3 * i] = p.origin;
    v.planes[3 * i + 1] = p.dx;
    v.planes[3 * i + 2] = p.dy;
}

// A flat plane holds value * 4096 plus half a unit. Value 200 gives 821248, and plane_at returns
// 200 at every pixel.
Plane constant_plane(int value) { return {value * 4096 + 2048, 0, 0}; }

// Each bound is cut to its low 8 bits, so out-of-range values wrap: 300 is stored as 44.
uint32_t uv_bounds(int min_u, int max_u, int min_v, int max_v) {
    return static_cast<uint32_t>(min_u & 255) | (static_cast<uint32_t>(max_u & 255) << 8) |
           (static_cast<uint32_t>(min_v & 255) << 16) | (static_cast<uint32_t>(max_v & 255) << 24);
}

// The sprite's texel span along one axis: (min, max), or the whole page when
// the span wraps past either end.
std::pair<int, int> sprite_span(int start, int32_t length, bool flip) {
    // last is the texel the far edge reads, counting down when flipped. Start 10, length 4,
    // flipped gives last 7 and {7, 10}. Start 250, length 10 gives last 259, past the page, so {0,
    // 255}.
    const int64_t last = flip ? int64_t{start} - (length - 1) : int64_t{start} + (length - 1);
    if (start > 255 || last < 0 || last > 255) return {0, 255};
    return {static_cast<int>(std::min<int64_t>(start, last)), static_cast<int>(std::max<int64_t>(start, last))};
}

void emit_quad(float x0, float y0, float x1, float y1, const DrawVertex& proto, std::vector<DrawVertex>& out) {
    const float xs[4] = {x0, x1, x0, x1};
    const float ys[4] = {y0, y0, y1, y1};
    // Two triangles (0,1,2) and (1,3,2) over the corners top-left, top-right, bottom-left and
    // bottom-right, each a copy of proto with only the position changed.
    for (int corner : {0, 1, 2, 1, 3, 2}) {
        DrawVertex v = proto;
        v.x = xs[corner];
        v.y = ys[corner];
        out.push_back(v);
    }
}

}  // namespace

StateWords state_words(const DrawState& draw, const PrimFlags& flags, PrimKind kind) {
    const bool textured = kind != PrimKind::line && textured_on(draw, flags);
    bool dither = false;
    // Sprites never dither. Triangles dither only when Gouraud-shaded or textured without raw
    // texture, lines whenever the state asks, and lines are never textured.
    if (kind == PrimKind::triangle) dither = draw.dither && (flags.gouraud || (textured && !flags.raw_texture));
    if (kind == PrimKind::line) dither = draw.dither;
    StateWords w;
    // s0 packs the flag bits, the semi-transparency mode in bits 6-7 and the texture depth, capped
    // at 2, in bits 8-9.
    w.s0 = (textured ? kS0Textured : 0u) | (textured && flags.raw_texture ? kS0Raw : 0u) |
           (flags.semi_transparent ? kS0Semi : 0u) | (dither ? kS0Dither : 0u) |
           (draw.check_mask ? kS0CheckMask : 0u) | (draw.set_mask ? kS0SetMask : 0u) |
           (static_cast<uint32_t>(draw.semi_mode & 3) << 6) | (static_cast<uint32_t>(std::min<int>(draw.tex_depth, 2)) << 8);
    if (textured) {
        // s1 holds the CLUT word in its low bits, the page column in units of 64 from bit 16 and
        // the page row in units of 256 from bit 20. s2 holds the four 5-bit window fields, and
        // both stay zero for untextured primitives.
        w.s1 = flags.clut | (static_cast<uint32_t>(draw.tex_base_x / 64) << 16) |
               (static_cast<uint32_t>(draw.tex_base_y / 256) << 20);
        w.s2 = (draw.window_mask_x & 31u) | ((draw.window_mask_y & 31u) << 5) | ((draw.window_offset_x & 31u) << 10) |
               ((draw.window_offset_y & 31u) << 15);
    }
    return w;
}

// Solves the plane through the three corners by Cramer's rule on the doubled area. When the
// winding is reversed, the second and third corners are swapped so the divisor is positive.
// Corners (0,0), (4,0), (0,4) with values 0, 4, 0 give area 16, dx 16 * 4096 / 16 = 4096, dy 0 and
// origin 2048, so plane_at at x 2 returns 2.
Plane attribute_plane(int a0, int a1, int a2, const GpuVertex v[3]) {
    int64_t x1 = int64_t{v[1].x} - v[0].x, y1 = int64_t{v[1].y} - v[0].y;
    int64_t x2 = int64_t{v[2].x} - v[0].x, y2 = int64_t{v[2].y} - v[0].y;
    int64_t area = x1 * y2 - y1 * x2;
    Plane p;
    const int64_t value = int64_t{a0} * 4096 + 2048;
    if (area != 0) {
        if (area < 0) {
            std::swap(x1, x2);
            std::swap(y1, y2);
            std::swap(a1, a2);
            area = -area;
        }
        const int64_t d1 = a1 - a0, d2 = a2 - a0;
        p.dx = static_cast<int32_t>(((y2 * d1 - y1 * d2) * 4096) / area);
        p.dy = static_cast<int32_t>(((x1 * d2 - x2 * d1) * 4096) / area);
    }
    // The origin is derived back from corner 0 in wrapping unsigned arithmetic, so the plane
    // equals a0 * 4096 + 2048 there. With zero area, dx and dy stay 0 and the plane is constant.
    const uint32_t origin = static_cast<uint32_t>(value) - static_cast<uint32_t>(p.dx) * static_cast<uint32_t>(v[0].x) -
                            static_cast<uint32_t>(p.dy) * static_cast<uint32_t>(v[0].y);
    p.origin = static_cast<int32_t>(origin);
    return p;
}

IRect draw_clip_rect(const DrawState& draw) {
    const int32_t left = std::max(draw.area_left, 0), top = std::max(draw.area_top, 0);
    // The right limit is kVramWidth - 1 while the area starts inside VRAM and 1599 when it starts
    // past it. Inclusive edges become half-open: area 0-319 by 0-239 gives {0, 0, 320, 240}.
    const int32_t right = std::min(draw.area_right, draw.area_left < kVramWidth ? kVramWidth - 1 : 1599);
    const int32_t bottom = std::min(draw.area_bottom, kVramHeight - 1);
    if (right < left || bottom < top) return {};
    return {left, top, right + 1, bottom + 1};
}

void build_triangle_vertices(const DrawState& draw, const PrimFlags& flags, const GpuVertex v[3], int scale,
                             std::vector<DrawVertex>& out) {
    DrawVertex proto;
    const StateWords sw = state_words(draw, flags, PrimKind::triangle);
    proto.state[0] = sw.s0;
    proto.state[1] = sw.s1;
    proto.state[2] = sw.s2;
    const int64_t area = (int64_t{v[1].x} - v[0].x) * (int64_t{v[2].y} - v[0].y) -
                         (int64_t{v[1].y} - v[0].y) * (int64_t{v[2].x} - v[0].x);
    // Flat-shaded and degenerate triangles take corner 0's colour. Texture planes are set only for
    // a textured triangle with non-zero area, and scale is not used.
    if (flags.gouraud && area != 0) {
        put_plane(proto, 0, attribute_plane(v[0].r, v[1].r, v[2].r, v));
        put_plane(proto, 1, attribute_plane(v[0].g, v[1].g, v[2].g, v));
        put_plane(proto, 2, attribute_plane(v[0].b, v[1].b, v[2].b, v));
    } else {
        put_plane(proto, 0, constant_plane(v[0].r));
        put_plane(proto, 1, constant_plane(v[0].g));
        put_plane(proto, 2, constant_plane(v[0].b));
    }
    if ((sw.s0 & kS0Textured) && area != 0) {
        const Plane pu = attribute_plane(v[0].u, v[1].u, v[2].u, v);
        const Plane pv = attribute_plane(v[0].v, v[1].v, v[2].v, v);
        put_plane(proto, 3, pu);
        put_plane(proto, 4, pv);
        // kS0UnitUv is set when the texture steps one texel per pixel along the axes, within 64 of
        // plus or minus 4096: U with x and V with y, or transposed.
        auto near = [](int32_t g, int32_t target) { return g >= target - 64 && g <= target + 64; };
        const bool straight = (near(pu.dx, 4096) || near(pu.dx, -4096)) && near(pu.dy, 0) && near(pv.dx, 0) &&
                              (near(pv.dy, 4096) || near(pv.dy, -4096));
        const bool transposed = near(pu.dx, 0) && near(pv.dy, 0) && (near(pu.dy, 4096) || near(pu.dy, -4096)) &&
                                (near(pv.dx, 4096) || near(pv.dx, -4096));
        if (straight || transposed) proto.state[0] |= kS0UnitUv;
        proto.uv_rect = uv_bounds(std::min({v[0].u, v[1].u, v[2].u}), std::max({v[0].u, v[1].u, v[2].u}),
                                  std::min({v[0].v, v[1].v, v[2].v}), std::max({v[0].v, v[1].v, v[2].v}));
    }
    (void)scale;
    // A zero-area triangle appends nothing.
    if (area == 0) return;
    // Edges in the order that makes the area positive; a pixel on an edge
    // belongs to the triangle on its top and left edges only.
    const GpuVertex* p[3] = {&v[0], &v[1], &v[2]};
    if (area < 0) std::swap(p[1], p[2]);
    for (int i = 0; i < 3; ++i) {
        const GpuVertex& a = *p[i];
        const GpuVertex& b = *p[(i + 1) % 3];
        const int64_t dx = int64_t{b.x} - a.x, dy = int64_t{b.y} - a.y;
        // The edge value is the cross product of the edge with the pixel's offset from its start.
        // bias 1 applies on edges with dy above 0, or horizontal edges with dx at or below 0.
        // There a pixel exactly on the edge scores -1 and is left out; on the other edges it
        // scores 0 and is covered.
        const int64_t bias = (dy > 0 || (dy == 0 && dx <= 0)) ? 1 : 0;
        proto.edges[3 * i] = static_cast<int32_t>(-dy);
        proto.edges[3 * i + 1] = static_cast<int32_t>(dx);
        proto.edges[3 * i + 2] = static_cast<int32_t>(int64_t{a.x} * dy - int64_t{a.y} * dx - bias);
    }
    // The quad covers the bounding box with maxima plus one; pixels in it outside the triangle are
    // rejected by the edge functions.
    const int32_t x0 = std::min({v[0].x, v[1].x, v[2].x}), x1 = std::max({v[0].x, v[1].x, v[2].x}) + 1;
    const int32_t y0 = std::min({v[0].y, v[1].y, v[2].y}), y1 = std::max({v[0].y, v[1].y, v[2].y}) + 1;
    emit_quad(static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1), static_cast<float>(y1), proto,
              out);
}

void build_precise_triangle_vertices(const DrawState& draw, const PrimFlags& flags, const GpuVertex v[3], int scale,
                                     std::vector<DrawVertex>& out) {
    const StateWords sw = state_words(draw, flags, PrimKind::triangle);
    const bool textured = (sw.s0 & kS0Textured) != 0;
    const bool all_precise = v[0].has_precise && v[1].has_precise && v[2].has_precise;
    // Positions move by half a native pixel divided by scale, 0.25 at scale 2. Sub-pixel positions
    // are used only from scale 2 and only for corners that have them.
    const float half = 0.5f / static_cast<float>(scale);
    const auto bits = [](float f) { return std::bit_cast<int32_t>(f); };
    for (int i = 0; i < 3; ++i) {
        const GpuVertex& p = v[i];
        const GpuVertex& colour = flags.gouraud ? p : v[0];
        const bool sub_pixel = scale >= 2 && p.has_precise;
        DrawVertex d;
        d.x = (sub_pixel ? p.precise_x : static_cast<float>(p.x)) + half;
        d.y = (sub_pixel ? p.precise_y : static_cast<float>(p.y)) + half;
        // Values are floats stored bit for bit in the integer plane slots, with 0.5 added to
        // colours and texture coordinates. w is written only when all three corners are precise,
        // otherwise 0.
        d.planes[0] = bits(colour.r + 0.5f);
        d.planes[1] = bits(colour.g + 0.5f);
        d.planes[2] = bits(colour.b + 0.5f);
        d.planes[3] = bits(textured ? p.u + 0.5f : 0.0f);
        d.planes[4] = bits(textured ? p.v + 0.5f : 0.0f);
        d.planes[5] = bits(all_precise ? p.precise_w : 0.0f);
        d.state[0] = sw.s0 | kS0Precise;
        d.state[1] = sw.s1;
        d.state[2] = sw.s2;
        if (textured)
            d.uv_rect = uv_bounds(std::min({v[0].u, v[1].u, v[2].u}), std::max({v[0].u, v[1].u, v[2].u}),
                                  std::min({v[0].v, v[1].v, v[2].v}), std::max({v[0].v, v[1].v, v[2].v}));
        // Three vertices per triangle are appended, not a six-vertex quad.
        out.push_back(d);
    }
}

void build_sprite_vertices(const DrawState& draw, const PrimFlags& flags, const GpuVertex& c, int32_t w, int32_t h,
                           std::vector<DrawVertex>& out) {
    DrawVertex proto;
    const StateWords sw = state_words(draw, flags, PrimKind::rect);
    proto.state[0] = sw.s0;
    proto.state[1] = sw.s1;
    proto.state[2] = sw.s2;
    put_plane(proto, 0, constant_plane(c.r));
    put_plane(proto, 1, constant_plane(c.g));
    put_plane(proto, 2, constant_plane(c.b));
    if (sw.s0 & kS0Textured) {
        // Sprites step texture coordinates by exactly one texel per pixel, 4096 in either
        // direction, so a textured sprite always gets kS0UnitUv.
        const int32_t su = draw.flip_x ? -4096 : 4096, sv = draw.flip_y ? -4096 : 4096;
        // at returns the origin that makes the plane equal value * 4096 + 2048 at position pos, in
        // wrapping arithmetic.
        const auto at = [](int value, int32_t step, int32_t pos) {
            return static_cast<int32_t>(static_cast<uint32_t>(value * 4096 + 2048) -
                                        static_cast<uint32_t>(step) * static_cast<uint32_t>(pos));
        };
        // With X flip the corner pixel shows texel u + 1 (then u, u - 1, ...).
        const int first_u = c.u + (draw.flip_x ? 1 : 0);
        put_plane(proto, 3, {at(first_u, su, c.x), su, 0});
        put_plane(proto, 4, {at(c.v, sv, c.y), 0, sv});
        proto.state[0] |= kS0UnitUv;
        // With u 10, width 4 and X flip, first_u is 11 and the U span is {8, 11}.
        const auto [u0, u1] = sprite_span(first_u, w, draw.flip_x);
        const auto [v0, v1] = sprite_span(c.v, h, draw.flip_y);
        proto.uv_rect = uv_bounds(u0, u1, v0, v1);
    }
    // The right and bottom edges are summed in 64 bits before conversion to float.
    emit_quad(static_cast<float>(c.x), static_cast<float>(c.y), static_cast<float>(int64_t{c.x} + w),
              static_cast<float>(int64_t{c.y} + h), proto, out);
}

// Each point of the line inside clip becomes a 1 by 1 quad of six vertices with that point's
// colour. Only s0 is set, since lines are never textured. The result counts emitted pixels and is
// zero when every point is clipped.
int build_line_vertices(const DrawState& draw, const PrimFlags& flags, const GpuVertex& a, const GpuVertex& b,
                        const IRect& clip, std::vector<DrawVertex>& out) {
    DrawVertex proto;
    const StateWords sw = state_words(draw, flags, PrimKind::line);
    proto.state[0] = sw.s0;
    const LineSteps steps(a, b, flags.gouraud != 0);
    int emitted = 0;
    for (int64_t i = 0; i < steps.points(); ++i) {
        const LinePoint p = steps.at(i);
        if (p.x < clip.x0 || p.x >= clip.x1 || p.y < clip.y0 || p.y >= clip.y1) continue;
        put_plane(proto, 0, constant_plane(p.r));
        put_plane(proto, 1, constant_plane(p.g));
        put_plane(proto, 2, constant_plane(p.b));
        emit_quad(static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.x + 1),
                  static_cast<float>(p.y + 1), proto, out);
        ++emitted;
    }
    return emitted;
}

IRect texture_read_rect(const DrawState& draw, int min_u, int max_u, int min_v, int max_v) {
    // A texture window makes the whole 256 by 256 page readable.
    if (draw.window_mask_x != 0 || draw.window_mask_y != 0) {
        min_u = min_v = 0;
        max_u = max_v = 255;
    }
    min_u = std::clamp(min_u, 0, 255);
    max_u = std::clamp(max_u, 0, 255);
    min_v = std::clamp(min_v, 0, 255);
    max_v = std::clamp(max_v, 0, 255);
    // U is divided by 4, 2 or 1 according to depth to give VRAM columns. Depth 0 with u 0-255 at
    // tex_base_x 512 gives columns 512 to 575, and rows start at tex_base_y.
    const int shift = draw.tex_depth == 0 ? 2 : draw.tex_depth == 1 ? 1 : 0;
    const VramRect r{(min_u >> shift) + draw.tex_base_x, min_v + draw.tex_base_y,
                     (max_u >> shift) - (min_u >> shift) + 1, max_v - min_v + 1};
    return vram_rect_clamp(r);
}

IRect clut_rect(const DrawState& draw, const PrimFlags& flags) {
    // Depth 2 or above reads no table. Otherwise the CLUT word gives column (clut & 63) * 16 and
    // row (clut >> 6) & 511, 256 entries wide at depth 1 and 16 at depth 0; clut 130 gives column
    // 32, row 2.
    if (draw.tex_depth >= 2) return {};
    const VramRect r{(flags.clut & 63) * 16, (flags.clut >> 6) & 511, draw.tex_depth == 1 ? 256 : 16, 1};
    return vram_rect_clamp(r);
}

}  // namespace zr4
