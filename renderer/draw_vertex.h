// The vertex of the draw pipeline and the CPU-side builders that turn the
// emulated GPU's primitives into it.
//
// Attributes (red, green, blue, U, V) travel as planes: three signed words in
// 12-bit fixed point, the value at VRAM (0, 0) and the change per pixel in x
// and y. The value at native pixel (x, y) is (w0 + w1 * x + w2 * y) >> 12 in
// wrapping 32-bit arithmetic, which reproduces the software rasterizer's
// interpolation exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "renderer/rect_list.h"
#include "runtime/rasterizer.h"

namespace zr4 {

struct DrawVertex {
    float x = 0.0f, y = 0.0f;
    int32_t planes[15] = {};
    uint32_t state[3] = {};  // s0 flags, s1 texture page and CLUT, s2 texture window
    uint32_t uv_rect = 0;    // smallest U, largest U, smallest V, largest V (bytes 0-3)
    uint32_t hd_offset = 0;
    // Three edge functions (a, b, c): native pixel (x, y) is covered when
    // a * x + b * y + c >= 0 for all three. Triangles are drawn as their
    // bounding box and decide coverage here with the console's exact edge
    // rule, so no GPU's own tie-breaking on edges enters the result; at a
    // larger scale the fragment stage applies the same rule at each
    // sub-pixel's point and takes the planes there too. All zero (everything
    // covered, one word per native pixel) for sprites and lines.
    int32_t edges[9] = {};
};
static_assert(sizeof(DrawVertex) == 124);
static_assert(offsetof(DrawVertex, planes) == 8);
static_assert(offsetof(DrawVertex, state) == 68);
static_assert(offsetof(DrawVertex, uv_rect) == 80);

// s0 bits.
inline constexpr uint32_t kS0Textured = 1u << 0, kS0Raw = 1u << 1, kS0Semi = 1u << 2, kS0Dither = 1u << 3,
                          kS0CheckMask = 1u << 4, kS0SetMask = 1u << 5, kS0UnitUv = 1u << 10,
                          kS0Precise = 1u << 11;

enum class PrimKind { triangle, rect, line };

struct StateWords {
    uint32_t s0 = 0, s1 = 0, s2 = 0;
};
StateWords state_words(const DrawState& draw, const PrimFlags& flags, PrimKind kind);

struct Plane {
    int32_t origin = 0;  // value at VRAM (0, 0)
    int32_t dx = 0;
    int32_t dy = 0;
};
// The plane through three vertices' values; constant (a0) for a degenerate triangle.
Plane attribute_plane(int a0, int a1, int a2, const GpuVertex v[3]);
inline int32_t plane_at(const Plane& p, int32_t x, int32_t y) {
    const uint32_t v = static_cast<uint32_t>(p.origin) + static_cast<uint32_t>(p.dx) * static_cast<uint32_t>(x) +
                       static_cast<uint32_t>(p.dy) * static_cast<uint32_t>(y);
    return static_cast<int32_t>(v) >> 12;
}

// The clip rectangle of a draw state (half-open, empty when the area is empty).
IRect draw_clip_rect(const DrawState& draw);

// Builders append to `out`. Lines return the number of pixels emitted.
void build_triangle_vertices(const DrawState& draw, const PrimFlags& flags, const GpuVertex v[3], int scale,
                             std::vector<DrawVertex>& out);
// Precise geometry: the triangle's own corners (sub-pixel positions from
// scale 2 on) with colour, texture coordinate and w as floats for the GPU to
// interpolate; coverage is the GPU's.
void build_precise_triangle_vertices(const DrawState& draw, const PrimFlags& flags, const GpuVertex v[3], int scale,
                                     std::vector<DrawVertex>& out);
void build_sprite_vertices(const DrawState& draw, const PrimFlags& flags, const GpuVertex& corner, int32_t w,
                           int32_t h, std::vector<DrawVertex>& out);
int build_line_vertices(const DrawState& draw, const PrimFlags& flags, const GpuVertex& a, const GpuVertex& b,
                        const IRect& clip, std::vector<DrawVertex>& out);

// VRAM areas a textured primitive may read: texels and colour table.
IRect texture_read_rect(const DrawState& draw, int min_u, int max_u, int min_v, int max_v);
IRect clut_rect(const DrawState& draw, const PrimFlags& flags);

}  // namespace zr4
