/*
 * Tracks VRAM areas as lists of half-open rectangles and maps wrapping VRAM rectangles onto the
 * VRAM grid. RectList::add keeps entries pairwise non-overlapping by absorbing whatever a new
 * rectangle touches. take_overlapping and take_all move entries into a new list. The VRAM helpers
 * mask coordinates with the size minus one.
 */
#include "renderer/rect_list.h"

#include <algorithm>

namespace zr4 {

IRect rect_union(const IRect& a, const IRect& b) {
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

void RectList::add(IRect r) {
    if (r.empty()) return;
    // A grown rectangle can reach entries it missed before: repeat until none overlaps.
    for (bool merged = true; merged;) {
        merged = false;
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (rects_overlap(entries_[i], r)) {
                r = rect_union(r, entries_[i]);
                entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
                merged = true;
                break;
            }
        }
    }
    entries_.push_back(r);
    // Past the limit, precision is traded for a bounded list: every entry becomes their single
    // bounding rectangle.
    if (entries_.size() > kMaxEntries) {
        IRect all = entries_[0];
        for (const IRect& e : entries_) all = rect_union(all, e);
        entries_.assign(1, all);
    }
}

bool RectList::overlaps(const IRect& r) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const IRect& e) { return rects_overlap(e, r); });
}

RectList RectList::take_overlapping(const IRect& r) {
    RectList out;
    // Non-overlapping entries stay in front, in their old order; the overlapping tail moves to the
    // returned list.
    auto keep = std::stable_partition(entries_.begin(), entries_.end(),
                                      [&](const IRect& e) { return !rects_overlap(e, r); });
    out.entries_.assign(keep, entries_.end());
    entries_.erase(keep, entries_.end());
    return out;
}

RectList RectList::take_all() {
    RectList out;
    out.entries_.swap(entries_);
    return out;
}

IRect vram_rect_clamp(const VramRect& r) {
    IRect out;
    out.x0 = r.x & (kVramWidth - 1);
    // The 64-bit sum cannot overflow for a huge width.
    int64_t x1 = int64_t{out.x0} + r.w;
    // A rectangle as wide as VRAM, or running past its right edge, covers every column: x0 = W-4
    // with w = 10 becomes 0..W.
    if (r.w >= kVramWidth || x1 > kVramWidth) {
        out.x0 = 0;
        x1 = kVramWidth;
    }
    out.x1 = static_cast<int32_t>(x1);
    out.y0 = r.y & (kVramHeight - 1);
    int64_t y1 = int64_t{out.y0} + r.h;
    if (r.h >= kVramHeight || y1 > kVramHeight) {
        out.y0 = 0;
        y1 = kVramHeight;
    }
    out.y1 = static_cast<int32_t>(y1);
    return out;
}

int vram_rect_split(const VramRect& r, IRect out[4]) {
    if (r.w <= 0 || r.h <= 0) return 0;
    const int32_t x0 = r.x & (kVramWidth - 1), y0 = r.y & (kVramHeight - 1);
    const int32_t w = std::min(r.w, kVramWidth), h = std::min(r.h, kVramHeight);
    const int32_t x1 = std::min(x0 + w, kVramWidth), y1 = std::min(y0 + h, kVramHeight);
    // For x0 = W-4 and w = 10, the parts are [W-4, W) and [0, 6); wrapping on both axes adds a
    // corner part, four in all.
    const bool wrap_x = x0 + w > kVramWidth, wrap_y = y0 + h > kVramHeight;
    int n = 0;
    out[n++] = {x0, y0, x1, y1};
    if (wrap_x) out[n++] = {0, y0, x0 + w - kVramWidth, y1};
    if (wrap_y) {
        out[n++] = {x0, 0, x1, y0 + h - kVramHeight};
        if (wrap_x) out[n++] = {0, 0, x0 + w - kVramWidth, y0 + h - kVramHeight};
    }
    return n;
}

bool copy_rows_overlap(const VramRect& src, int32_t dst_x, int32_t dst_y) {
    if (src.w <= 0 || src.h <= 0) return false;
    // This is the row distance modulo the height; 0 means the same rows, and h or more means
    // disjoint rows.
    const int32_t d = (dst_y - src.y) & (kVramHeight - 1);
    if (d == 0 || d >= src.h) return false;
    // Columns overlap when either start lies less than w past the other, counted with wrap.
    return ((src.x - dst_x) & (kVramWidth - 1)) < src.w || ((dst_x - src.x) & (kVramWidth - 1)) < src.w;
}

}  // namespace zr4
