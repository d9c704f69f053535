// VRAM regions: the rectangles the game uploaded its 8-bit textures into,
// each with its cached `block` hash, and the split of a draw's texture window
// into pieces that each lie in one region. Also the shelf allocator that
// places replacement pictures in the renderer's atlas.
//
// Used on the renderer's drawing thread only; nothing here locks.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <vector>

#include "texture_replacement/hash.h"

namespace zr4::texrep {

// Most regions kept, and how many of the oldest an upload drops when full.
inline constexpr size_t kMaxRegions = 512;
inline constexpr size_t kRegionsEvicted = 128;

// One uploaded texture rectangle, in words and rows, always inside VRAM.
struct Region {
    Rect rect;
    uint64_t hash = 0;
    bool hash_valid = false;
    int32_t id = 0;
};

// True when the half-open rectangles share a pixel (touching edges do not).
inline bool rects_overlap(const Rect& a, const Rect& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// The known regions, oldest first; no two overlap, at most kMaxRegions.
// Pointers to regions stay valid until the region is removed.
class RegionList {
public:
    // The CPU uploaded `rect`: removes what it overlaps, then records it when
    // it is 8 to 128 words wide, 8 to 256 rows high and lies inside VRAM.
    void note_upload(const Rect& rect);
    // Another VRAM write touched `rect`: removes every region it overlaps.
    // A rectangle that passes the right or bottom edge of VRAM also reaches
    // the columns and rows it wraps to.
    void invalidate(const Rect& rect);
    // A region for a texture window (2 to 128 words, 2 to 256 rows, inside
    // VRAM, overlapping nothing, list not full); null when refused.
    Region* add(const Rect& rect);
    // The oldest region holding word (x, y), or null.
    Region* find(int32_t x, int32_t y);

    const std::list<Region>& regions() const { return regions_; }
    size_t size() const { return regions_.size(); }
    int32_t next_id() const { return next_id_; }

private:
    Region& append(const Rect& rect);
    void remove_overlapping(const Rect& rect);

    std::list<Region> regions_;
    int32_t next_id_ = 1;
};

// The region's `block` hash, computed on first use and kept in the region.
uint64_t region_hash(RegionList& list, Region& region, VramView vram);

// One part of a texture window, in texels of the 8-bit texture page.
struct RegionPiece {
    int32_t u = 0;
    int32_t v = 0;
    int32_t width = 0;
    int32_t height = 0;
    Region* region = nullptr;  // null: the piece lies in no region
    // The region's top-left corner in texels of the page (0 when unmapped);
    // the piece starts at (u - offset_x, v - offset_y) in the region.
    int32_t offset_x = 0;
    int32_t offset_y = 0;
};

// Splits the window of texels (u, v, width, height) of the 8-bit page at VRAM
// word (page_x, page_y) into pieces, top band first, each band left to right.
// With `create`, parts that fall on no region get a new one where possible.
std::vector<RegionPiece> map_texture_window(RegionList& list, int32_t page_x, int32_t page_y, int32_t u, int32_t v,
                                            int32_t width, int32_t height, bool create);

// (atlas_x - offset_x * scale, atlas_y - offset_y * scale), each as a 32-bit
// two's-complement value, x in the low half and y in the high half.
uint64_t scale_offset(int32_t offset_x, int32_t offset_y, int32_t atlas_x, int32_t atlas_y, int32_t scale);

struct AtlasPosition {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const AtlasPosition&) const = default;
};

// Places pictures on shelves in a width x height atlas.
class ShelfAtlas {
public:
    struct Shelf {
        int32_t y = 0;
        int32_t height = 0;  // the height of its first picture
        int32_t used = 0;    // next free column
    };

    ShelfAtlas() = default;
    ShelfAtlas(int32_t atlas_width, int32_t atlas_height) : width(atlas_width), height(atlas_height) {}

    // Where a w x h picture goes, or nothing when it does not fit.
    std::optional<AtlasPosition> allocate(int32_t w, int32_t h);
    void reset();

    int32_t width = 0;
    int32_t height = 0;
    std::vector<Shelf> shelves;
    int32_t next_y = 0;
};

}  // namespace zr4::texrep
