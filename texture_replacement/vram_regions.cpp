/*
 * Keeps a list of VRAM rectangles that hold uploaded textures, oldest first, and maps texture
 * windows onto them. Uploads and other VRAM writes first remove every region they overlap, so no
 * two regions ever overlap. Uploads of a suitable size are then recorded. map_texture_window walks
 * a draw's texel window and cuts it wherever a region ends, optionally adding regions for
 * uncovered parts. region_hash fills each region's hash on first use. ShelfAtlas is separate: it
 * packs replacement pictures in shelves from the top of the atlas down.
 */
#include "texture_replacement/vram_regions.h"

#include <algorithm>

namespace zr4::texrep {

namespace {

// Also rejects empty or inverted rectangles, since x0 < x1 and y0 < y1 are required.
bool inside_vram(const Rect& r) {
    return r.x0 >= 0 && r.y0 >= 0 && r.x0 < r.x1 && r.y0 < r.y1 && r.x1 <= kVramWidth && r.y1 <= kVramHeight;
}

// The spans of [start, end) on an axis of `size` that wraps: at most two,
// both inside [0, size). Returns how many were written.
int wrapped_spans(int64_t start, int64_t end, int64_t size, int64_t out[2][2]) {
    // Length is capped at one lap of the axis, so at most two spans result. With size 1024, [1020,
    // 1030) gives [1020, 1024) and [0, 6), and a start of -4 also maps to 1020.
    const int64_t length = std::min(end - start, size);
    if (length <= 0) return 0;
    const int64_t first = ((start % size) + size) % size;
    out[0][0] = first;
    out[0][1] = std::min(first + length, size);
    if (first + length <= size) return 1;
    out[1][0] = 0;
    out[1][1] = first + length - size;
    return 2;
}

}  // namespace

Region& RegionList::append(const Rect& rect) {
    Region& r = regions_.emplace_back();
    r.rect = rect;
    r.id = next_id_++;
    return r;
}

void RegionList::remove_overlapping(const Rect& rect) {
    regions_.remove_if([&](const Region& r) { return rects_overlap(r.rect, rect); });
}

void RegionList::invalidate(const Rect& rect) {
    int64_t xs[2][2];
    int64_t ys[2][2];
    // Every x span is crossed with every y span, so a rectangle wrapping on both axes clears up to
    // four corner rectangles.
    const int nx = wrapped_spans(rect.x0, rect.x1, kVramWidth, xs);
    const int ny = wrapped_spans(rect.y0, rect.y1, kVramHeight, ys);
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            remove_overlapping({static_cast<int32_t>(xs[i][0]), static_cast<int32_t>(ys[j][0]),
                                static_cast<int32_t>(xs[i][1]), static_cast<int32_t>(ys[j][1])});
}

void RegionList::note_upload(const Rect& rect) {
    // Overlapping regions go even when the upload itself is not recorded, because their texels
    // have changed.
    invalidate(rect);
    const int64_t w = static_cast<int64_t>(rect.x1) - rect.x0;
    const int64_t h = static_cast<int64_t>(rect.y1) - rect.y0;
    if (w < 8 || w > 128 || h < 8 || h > 256) return;
    // An upload that wraps around VRAM is not one picture in VRAM's rows;
    // recording it would make the hash read past the end of VRAM.
    if (!inside_vram(rect)) return;
    // Eviction pops from the front of the std::list, which holds the oldest regions. Pointers to
    // the regions that remain stay valid.
    if (regions_.size() >= kMaxRegions)
        for (size_t i = 0; i < kRegionsEvicted && !regions_.empty(); ++i) regions_.pop_front();
    append(rect);
}

Region* RegionList::add(const Rect& rect) {
    const int64_t w = static_cast<int64_t>(rect.x1) - rect.x0;
    const int64_t h = static_cast<int64_t>(rect.y1) - rect.y0;
    // Lower limits than uploads (2 rather than 8). A full list refuses instead of evicting, so
    // pointers held by callers mid-walk remain valid.
    if (w < 2 || w > 128 || h < 2 || h > 256 || !inside_vram(rect)) return nullptr;
    for (const Region& r : regions_)
        if (rects_overlap(r.rect, rect)) return nullptr;
    if (regions_.size() >= kMaxRegions) return nullptr;
    return &append(rect);
}

Region* RegionList::find(int32_t x, int32_t y) {
    for (Region& r : regions_)
        if (r.rect.x0 <= x && x < r.rect.x1 && r.rect.y0 <= y && y < r.rect.y1) return &r;
    return nullptr;
}

uint64_t region_hash(RegionList&, Region& region, VramView vram) {
    // The cache never needs refreshing: any write reported through invalidate or note_upload
    // removes the region first.
    if (!region.hash_valid) {
        region.hash = hash_vram_rect(vram, region.rect);
        region.hash_valid = true;
    }
    return region.hash;
}

namespace {

void map_window(RegionList& list, int32_t page_x, int32_t page_y, int32_t u, int32_t v, int32_t w, int32_t h,
                bool create, std::vector<RegionPiece>& out) {
    // Each call maps the first band's left piece, then the rest of that band,
    // then loops on everything below the band.
    while (w >= 1 && h >= 1) {
        // tx is in texels, two per VRAM word. With page_x 64 and u 10, tx is 138, which is word
        // 69.
        const int32_t tx = 2 * page_x + u;
        const int32_t ty = page_y + v;
        Region* region = list.find(tx >> 1, ty);
        // The right edge rounds up to a whole word. For tx 138 and w 5, (138 + 5 + 1) >> 1 is 72,
        // giving words 69 to 71.
        if (!region && create) region = list.add({tx >> 1, ty, (tx + w + 1) >> 1, ty + h});
        if (!region) {
            out.push_back({u, v, w, h, nullptr, 0, 0});
            return;
        }
        // The piece is clipped to the region's right and bottom edges, converted to texels.
        const int32_t pw = std::min(2 * region->rect.x1, tx + w) - tx;
        const int32_t ph = std::min(region->rect.y1, ty + h) - ty;
        out.push_back({u, v, pw, ph, region, (region->rect.x0 - page_x) * 2, region->rect.y0 - page_y});
        // The rest of this band, only ph rows high, is mapped to the right before the loop moves
        // below the band.
        if (pw < w) map_window(list, page_x, page_y, u + pw, v, w - pw, ph, create, out);
        v += ph;
        h -= ph;
    }
}

}  // namespace

std::vector<RegionPiece> map_texture_window(RegionList& list, int32_t page_x, int32_t page_y, int32_t u, int32_t v,
                                            int32_t width, int32_t height, bool create) {
    std::vector<RegionPiece> pieces;
    const int64_t right = 2 * static_cast<int64_t>(page_x) + u + width;
    const int64_t bottom = static_cast<int64_t>(page_y) + v + height;
    // A window outside the 256x256 page, or past VRAM's edges, becomes one unmapped piece.
    if (u < 0 || v < 0 || static_cast<int64_t>(u) + width > 256 || static_cast<int64_t>(v) + height > 256 ||
        right > 2 * kVramWidth || bottom > kVramHeight || page_x < 0 || page_y < 0) {
        pieces.push_back({u, v, width, height, nullptr, 0, 0});
        return pieces;
    }
    map_window(list, page_x, page_y, u, v, width, height, create, pieces);
    return pieces;
}

uint64_t scale_offset(int32_t offset_x, int32_t offset_y, int32_t atlas_x, int32_t atlas_y, int32_t scale) {
    // Unsigned arithmetic wraps, so a negative result keeps its two's-complement bits without
    // signed overflow.
    const uint32_t x = static_cast<uint32_t>(atlas_x) - static_cast<uint32_t>(offset_x) * static_cast<uint32_t>(scale);
    const uint32_t y = static_cast<uint32_t>(atlas_y) - static_cast<uint32_t>(offset_y) * static_cast<uint32_t>(scale);
    return static_cast<uint64_t>(x) | (static_cast<uint64_t>(y) << 32);
}

std::optional<AtlasPosition> ShelfAtlas::allocate(int32_t w, int32_t h) {
    if (w <= 0 || h <= 0 || w > width || h > height) return std::nullopt;
    for (Shelf& s : shelves) {
        // A shelf takes pictures from half its height up to its full height, so a 32-row shelf
        // accepts h from 16 to 32.
        if (h <= s.height && static_cast<int64_t>(s.height) <= 2 * static_cast<int64_t>(h) &&
            static_cast<int64_t>(s.used) + w <= width) {
            const AtlasPosition at{s.used, s.y};
            s.used += w;
            return at;
        }
    }
    if (static_cast<int64_t>(next_y) + h > height) return std::nullopt;
    shelves.push_back({next_y, h, w});
    const AtlasPosition at{0, next_y};
    next_y += h;
    return at;
}

// width and height are kept, so the atlas can be refilled at the same size.
void ShelfAtlas::reset() {
    shelves.clear();
    next_y = 0;
}

}  // namespace zr4::texrep
