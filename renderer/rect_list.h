// Rectangle helpers of the renderer: half-open rectangles in native VRAM
// pixels, the list that tracks out-of-date areas, and the wrapping rules of
// VRAM rectangles.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/rasterizer.h"

namespace zr4 {

struct IRect {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    bool operator==(const IRect&) const = default;
};

// Strict overlap: touching edges do not overlap.
inline bool rects_overlap(const IRect& a, const IRect& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}
IRect rect_union(const IRect& a, const IRect& b);

class RectList {
public:
    static constexpr size_t kMaxEntries = 48;
    // Merges every entry the rectangle overlaps into it, then appends it; past
    // 48 entries the list collapses into its bounding rectangle.
    void add(IRect r);
    bool overlaps(const IRect& r) const;
    RectList take_overlapping(const IRect& r);
    RectList take_all();
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }
    const std::vector<IRect>& entries() const { return entries_; }

private:
    std::vector<IRect> entries_;
};

// The rectangle a (possibly wrapping) VRAM rectangle touches; one that wraps
// becomes the full width or height.
IRect vram_rect_clamp(const VramRect& r);
// The up to four non-wrapping parts of a wrapping rectangle; returns the count.
int vram_rect_split(const VramRect& r, IRect out[4]);
// Whether a copy's destination rows overlap its source rows below the first
// one, so that copying in one pass would read rows it has already written.
bool copy_rows_overlap(const VramRect& src, int32_t dst_x, int32_t dst_y);

// The 8-bit RGBA encoding of a VRAM word and back; exact inverses.
inline uint32_t encode_vram_word(uint16_t w) {
    auto t = [](uint32_t i) { return (i << 3) | (i >> 2); };
    return t(w & 31) | (t((w >> 5) & 31) << 8) | (t((w >> 10) & 31) << 16) | ((w & 0x8000) ? 0xFF000000u : 0u);
}
inline uint16_t decode_vram_word(uint32_t rgba) {
    return static_cast<uint16_t>(((rgba >> 3) & 31) | (((rgba >> 11) & 31) << 5) | (((rgba >> 19) & 31) << 10) |
                                 ((rgba >> 31) << 15));
}

}  // namespace zr4
