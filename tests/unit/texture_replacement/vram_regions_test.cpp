// VRAM regions, texture-window mapping and the shelf atlas: table cases and
// randomised runs checked against brute-force models.
#include <gtest/gtest.h>

#include <random>

#include "texture_replacement/vram_regions.h"

using namespace zr4::texrep;

namespace {

// Copies just the rectangles, in list order, so a whole list can be compared with one EXPECT_EQ.
std::vector<Rect> rects_of(const RegionList& list) {
    std::vector<Rect> out;
    for (const Region& r : list.regions()) out.push_back(r.rect);
    return out;
}

// The checks every list must pass after any operation.
void expect_invariants(RegionList& list) {
    ASSERT_LE(list.size(), kMaxRegions);
    // last_id starts at 0, so every id must be at least 1. Ids must rise strictly in list order,
    // keeping the list oldest first, and next_id must exceed the newest id.
    int32_t last_id = 0;
    for (const Region& r : list.regions()) {
        EXPECT_LT(last_id, r.id);
        last_id = r.id;
        EXPECT_TRUE(r.rect.x0 >= 0 && r.rect.x0 < r.rect.x1 && r.rect.x1 <= kVramWidth);
        EXPECT_TRUE(r.rect.y0 >= 0 && r.rect.y0 < r.rect.y1 && r.rect.y1 <= kVramHeight);
        for (const Region& q : list.regions()) {
            // Comparing by address skips a region against itself; every other pair must not
            // overlap.
            if (&q != &r) {
                EXPECT_FALSE(rects_overlap(r.rect, q.rect));
            }
        }
    }
    EXPECT_LT(last_id, list.next_id());
}

}  // namespace

// A region is recorded only for an upload 8 to 128 words wide and 8 to 256 rows high that lies
// wholly inside VRAM. Uploads that wrap off the right or bottom edge, or start at a negative x,
// are not recorded.
TEST(RegionList, UploadSizesDecideWhatIsRecorded) {
    struct Case {
        Rect upload;
        bool recorded;
    };
    const Case cases[] = {
        {{0, 0, 8, 8}, true},            // smallest
        {{0, 0, 128, 256}, true},        // largest
        {{0, 0, 7, 64}, false},          // too narrow
        {{0, 0, 129, 64}, false},        // too wide
        {{0, 0, 64, 7}, false},          // too low
        {{0, 0, 64, 257}, false},        // too high
        {{1000, 0, 1032, 16}, false},    // wraps past the right edge
        {{0, 500, 16, 520}, false},      // wraps past the bottom
        {{-8, 0, 8, 8}, false},          // starts left of VRAM
        {{1016, 504, 1024, 512}, true},  // in the corner
    };
    for (const Case& c : cases) {
        RegionList list;
        list.note_upload(c.upload);
        EXPECT_EQ(list.size(), c.recorded ? 1u : 0u) << c.upload.x0 << "," << c.upload.y0;
    }
}

// The 7-wide upload at 110,110 is too narrow to record, but it still removes the overlapping
// region at 100,100. The other two regions are kept in their original order.
TEST(RegionList, WritesRemoveOverlapsButNotNeighbours) {
    RegionList list;
    list.note_upload({100, 100, 132, 132});
    list.note_upload({200, 100, 232, 132});
    list.note_upload({0, 0, 16, 16});
    // An unrecorded upload still invalidates.
    list.note_upload({110, 110, 117, 120});
    EXPECT_EQ(rects_of(list), (std::vector<Rect>{{200, 100, 232, 132}, {0, 0, 16, 16}}));
    // Touching edges on all four sides leave the region alone.
    for (const Rect& edge : {Rect{184, 100, 200, 132}, Rect{232, 100, 240, 132}, Rect{200, 90, 232, 100},
                             Rect{200, 132, 232, 140}})
        list.invalidate(edge);
    EXPECT_EQ(list.size(), 2u);
    // A one-word overlap at the bottom-right corner of 200..232 is enough to remove that region.
    list.invalidate({231, 131, 232, 132});
    EXPECT_EQ(rects_of(list), (std::vector<Rect>{{0, 0, 16, 16}}));
    // A write that runs past the bottom-right corner reaches the top-left.
    list.note_upload({1020, 508, 1030, 516});
    // The overflow past the right and bottom edges lands at the top-left over {0, 0, 16, 16} and
    // removes it. The upload itself wraps, so it is not recorded.
    EXPECT_EQ(list.size(), 0u);
}

// The 512 uploads sit 16 words apart in rows of 64, so none overlap and all are kept.
TEST(RegionList, FullListDropsTheOldestQuarterOnUpload) {
    RegionList list;
    for (int i = 0; i < 512; ++i)
        list.note_upload({(i % 64) * 16, (i / 64) * 16, (i % 64) * 16 + 8, (i / 64) * 16 + 8});
    ASSERT_EQ(list.size(), 512u);
    // add never evicts.
    EXPECT_EQ(list.add({0, 300, 4, 304}), nullptr);
    // The upload on the full list drops the 128 oldest ids, 1 to 128. That leaves 384 regions plus
    // the new one with id 513, 385 in all from id 129 to 513. The refused add consumed no id.
    list.note_upload({0, 300, 8, 308});
    EXPECT_EQ(list.size(), 385u);
    EXPECT_EQ(list.regions().front().id, 129);
    EXPECT_EQ(list.regions().back().id, 513);
    EXPECT_EQ(list.regions().back().rect, (Rect{0, 300, 8, 308}));
}

// add refuses a width or height of 1, a width over 128, any overlap with a region and a rect past
// the right edge. It accepts 2x2, which is below note_upload's minimum of 8. The first upload took
// id 1 and the refused adds took none, so the new region gets id 2.
TEST(RegionList, AddRefusesBadSizesOverlapsAndOutsideVram) {
    RegionList list;
    list.note_upload({100, 100, 132, 132});
    EXPECT_EQ(list.add({0, 0, 1, 8}), nullptr);
    EXPECT_EQ(list.add({0, 0, 8, 1}), nullptr);
    EXPECT_EQ(list.add({0, 0, 129, 8}), nullptr);
    EXPECT_EQ(list.add({120, 120, 140, 140}), nullptr);
    EXPECT_EQ(list.add({1020, 0, 1026, 8}), nullptr);
    Region* r = list.add({132, 100, 134, 102});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, 2);
    // Rectangles are half-open, so x 134, equal to x1, is outside.
    EXPECT_EQ(list.find(133, 101), r);
    EXPECT_EQ(list.find(134, 101), nullptr);
}

// region_hash computes the hash on the first call and caches it in the region. VRAM changes not
// passed through note_upload or invalidate are not seen afterwards.
TEST(RegionList, HashIsComputedOnceAndCached) {
    std::vector<uint16_t> vram(kVramWidth * kVramHeight);
    // i * 7 wraps in uint16_t, giving varied content so the hash comparison is meaningful.
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = static_cast<uint16_t>(i * 7);
    RegionList list;
    list.note_upload({10, 20, 42, 52});
    ASSERT_NE(list.find(10, 20), nullptr);
    Region& r = *list.find(10, 20);
    const uint64_t h = region_hash(list, r, vram);
    EXPECT_EQ(h, hash_vram_rect(vram, {10, 20, 42, 52}));
    vram[20 * kVramWidth + 10] ^= 1;  // no write noted: the cached value stays
    EXPECT_EQ(region_hash(list, r, vram), h);
}

// Random uploads, invalidations and adds use rectangles that may start outside VRAM or break the
// size limits. Every 50 steps the invariants are checked, and find is compared with a linear scan
// for the first region containing the point. Regions never overlap, so that region is the only
// match.
TEST(RegionList, RandomOperationsKeepTheInvariantsAndFindMatchesAScan) {
    std::mt19937 rng(12345);
    RegionList list;
    const auto any_rect = [&](int max_w, int max_h) {
        // x runs from -40 to 1059 and y from -20 to 539, so some rects start before VRAM or run
        // past its edges.
        const int x = static_cast<int>(rng() % 1100) - 40;
        const int y = static_cast<int>(rng() % 560) - 20;
        return Rect{x, y, x + 1 + static_cast<int>(rng() % max_w), y + 1 + static_cast<int>(rng() % max_h)};
    };
    for (int step = 0; step < 6000; ++step) {
        // Of ten values, 0 to 5 upload (60%), 6 invalidates (10%) and 7 to 9 add (30%).
        const uint32_t op = rng() % 10;
        if (op < 6) {
            list.note_upload(any_rect(140, 270));
        } else if (op < 7) {
            list.invalidate(any_rect(64, 64));
        } else {
            const Rect r = any_rect(140, 270);
            const size_t before = list.size();
            Region* added = list.add(r);
            if (added) {
                EXPECT_EQ(added->rect, r);
                EXPECT_EQ(list.size(), before + 1);
            }
        }
        if (step % 50 == 0) {
            expect_invariants(list);
            for (int probe = 0; probe < 40; ++probe) {
                const int x = static_cast<int>(rng() % 1024), y = static_cast<int>(rng() % 512);
                const Region* expected = nullptr;
                for (const Region& r : list.regions())
                    if (r.rect.x0 <= x && x < r.rect.x1 && r.rect.y0 <= y && y < r.rect.y1) {
                        expected = &r;
                        break;
                    }
                EXPECT_EQ(list.find(x, y), expected);
            }
        }
    }
    // The run reached the cap and evicted.
    EXPECT_GT(list.next_id(), 600);
}

// Page x and region rects are in 16-bit words, while u, v and offsets are in texels at two per
// word horizontally. The region at word 520 therefore starts (520 - 512) * 2 = 16 texels into the
// page.
TEST(MapTextureWindow, TableCases) {
    // Page at word (512, 0); an uploaded region at words 520..560, rows 16..96
    // (texels 16..96 of the page).
    RegionList list;
    list.note_upload({520, 16, 560, 96});
    const Region* up = &list.regions().front();

    // Inside one region: one piece with the region's offsets.
    auto p = map_texture_window(list, 512, 0, 20, 20, 64, 56, true);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].region, up);
    EXPECT_EQ(p[0].offset_x, 16);
    EXPECT_EQ(p[0].offset_y, 16);

    // Into unregistered VRAM at the right and below: the clipped piece, a new
    // region for the rest of the band, then one for the part below.
    p = map_texture_window(list, 512, 0, 80, 86, 40, 20, true);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].region, up);
    EXPECT_EQ((std::array{p[0].u, p[0].v, p[0].width, p[0].height}), (std::array{80, 86, 16, 10}));
    EXPECT_EQ((std::array{p[1].u, p[1].v, p[1].width, p[1].height}), (std::array{96, 86, 24, 10}));
    ASSERT_NE(p[1].region, nullptr);
    EXPECT_EQ(p[1].region->rect, (Rect{560, 86, 572, 96}));
    // 96 is the new region's first texel, (560 - 512) * 2.
    EXPECT_EQ(p[1].offset_x, 96);
    EXPECT_EQ((std::array{p[2].u, p[2].v, p[2].width, p[2].height}), (std::array{80, 96, 40, 10}));
    ASSERT_NE(p[2].region, nullptr);
    EXPECT_EQ(p[2].region->rect, (Rect{552, 96, 572, 106}));

    // Without create the parts outside are unmapped.
    RegionList fresh;
    fresh.note_upload({520, 16, 560, 96});
    p = map_texture_window(fresh, 512, 0, 80, 86, 40, 20, false);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[1].region, nullptr);
    EXPECT_EQ(p[2].region, nullptr);

    // Past the page's 256 texels: one unmapped piece for the whole window.
    p = map_texture_window(list, 512, 0, 200, 0, 57, 8, true);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].region, nullptr);
    EXPECT_EQ((std::array{p[0].u, p[0].v, p[0].width, p[0].height}), (std::array{200, 0, 57, 8}));
    // Past the bottom of VRAM.
    EXPECT_EQ(map_texture_window(list, 0, 400, 0, 100, 8, 20, true)[0].region, nullptr);

    // An odd first texel makes a region from the word that holds it.
    RegionList odd;
    // Texels 7 to 16 fall in words 3 to 8, so the created region spans x 3..9 and its offset is 3
    // * 2 = 6. The piece keeps u 7 and width 10.
    p = map_texture_window(odd, 0, 256, 7, 0, 10, 4, true);
    ASSERT_EQ(p.size(), 1u);
    ASSERT_NE(p[0].region, nullptr);
    EXPECT_EQ(p[0].region->rect, (Rect{3, 256, 9, 260}));
    EXPECT_EQ(p[0].offset_x, 6);
    EXPECT_EQ(p[0].width, 10);
}

// Up to 300 random uploads are made; some are dropped by later overlapping ones. Then 3000 windows
// on 64-word page boundaries must each be tiled exactly once by their pieces, and every mapped
// piece must lie inside its region.
TEST(MapTextureWindow, RandomWindowsAreTiledExactly) {
    std::mt19937 rng(777);
    RegionList list;
    for (int i = 0; i < 300; ++i) {
        const int x = static_cast<int>(rng() % 1000), y = static_cast<int>(rng() % 500);
        list.note_upload({x, y, x + 8 + static_cast<int>(rng() % 40), y + 8 + static_cast<int>(rng() % 60)});
    }
    for (int trial = 0; trial < 3000; ++trial) {
        const int page_x = static_cast<int>(rng() % 16) * 64, page_y = static_cast<int>(rng() % 2) * 256;
        const int u = static_cast<int>(rng() % 256), v = static_cast<int>(rng() % 256);
        // w and h are capped so that u + w and v + h stay within the page's 256 texels.
        const int w = 1 + static_cast<int>(rng() % std::min(100, 256 - u));
        const int h = 1 + static_cast<int>(rng() % std::min(100, 256 - v));
        const auto pieces = map_texture_window(list, page_x, page_y, u, v, w, h, rng() % 2 == 0);
        // cover counts how many pieces cover each window texel: 0 is a gap and 2 an overlap.
        std::vector<int> cover(static_cast<size_t>(w) * h, 0);
        for (const RegionPiece& p : pieces) {
            ASSERT_TRUE(p.width >= 1 && p.height >= 1);
            ASSERT_TRUE(p.u >= u && p.v >= v && p.u + p.width <= u + w && p.v + p.height <= v + h);
            for (int y = p.v; y < p.v + p.height; ++y)
                for (int x = p.u; x < p.u + p.width; ++x) ++cover[static_cast<size_t>(y - v) * w + (x - u)];
            if (p.region) {
                // The piece lies inside its region.
                const Rect& r = p.region->rect;
                // A mapped piece's offsets are its region's start relative to the page, with x
                // doubled because each word holds two texels.
                EXPECT_EQ(p.offset_x, (r.x0 - page_x) * 2);
                EXPECT_EQ(p.offset_y, r.y0 - page_y);
                EXPECT_GE(p.u, p.offset_x);
                EXPECT_GE(p.v, p.offset_y);
                EXPECT_LE(p.u + p.width - p.offset_x, (r.x1 - r.x0) * 2);
                EXPECT_LE(p.v + p.height - p.offset_y, r.y1 - r.y0);
            }
        }
        for (int c : cover) ASSERT_EQ(c, 1) << "trial " << trial;
        // With create set the mapping adds regions, so the list invariants are rechecked.
        if (trial % 100 == 0) expect_invariants(list);
    }
}

TEST(ScaleOffset, PacksTwoSignedHalves) {
    // The low 32 bits hold 100 - 16 * 4 = 36 and the high 32 bits hold 20 - 8 * 4 = -12, each read
    // as signed. With zero first arguments the inputs pass through unchanged.
    const uint64_t o = scale_offset(16, 8, 100, 20, 4);
    EXPECT_EQ(static_cast<int32_t>(o & 0xffffffffu), 100 - 64);
    EXPECT_EQ(static_cast<int32_t>(o >> 32), 20 - 32);
    EXPECT_EQ(scale_offset(0, 0, 7, 9, 2), 7ull | (9ull << 32));
}

// 100x32 opens a shelf of height 32 at y 0, and 50x20 fits beside it at x 100. 10x64 is too tall,
// so it opens a shelf at y 32. For 10x15, both 32 and 64 exceed 2 x 15, so a third shelf opens at
// 32 + 64 = 96.
TEST(ShelfAtlas, ShelvesTakePicturesOfSimilarHeight) {
    ShelfAtlas atlas(4096, 4096);
    EXPECT_EQ(atlas.allocate(100, 32), (AtlasPosition{0, 0}));
    EXPECT_EQ(atlas.allocate(50, 20), (AtlasPosition{100, 0}));
    EXPECT_EQ(atlas.allocate(10, 64), (AtlasPosition{0, 32}));
    EXPECT_EQ(atlas.allocate(10, 15), (AtlasPosition{0, 96}));  // 32 > 2 x 15: a new shelf
    // A zero or oversized dimension gives an empty result. reset clears the shelves but keeps the
    // atlas size.
    EXPECT_FALSE(atlas.allocate(1, 4097));
    EXPECT_FALSE(atlas.allocate(4097, 1));
    EXPECT_FALSE(atlas.allocate(0, 5));
    atlas.reset();
    EXPECT_EQ(atlas.allocate(5, 5), (AtlasPosition{0, 0}));
    EXPECT_EQ(atlas.width, 4096);
}

// Sizes up to 80x80 are placed until 50 refusals. Each placement must fit inside 512x512 and not
// overlap an earlier one. The run must place more than 30 and fill the atlas enough that some
// requests are refused.
TEST(ShelfAtlas, RandomPlacementsStayInsideAndApart) {
    std::mt19937 rng(99);
    ShelfAtlas atlas(512, 512);
    struct Placed {
        int x, y, w, h;
    };
    std::vector<Placed> placed;
    int refused = 0;
    for (int i = 0; i < 2000 && refused < 50; ++i) {
        const int w = 1 + static_cast<int>(rng() % 80), h = 1 + static_cast<int>(rng() % 80);
        const auto at = atlas.allocate(w, h);
        if (!at) {
            ++refused;
            continue;
        }
        ASSERT_TRUE(at->x >= 0 && at->y >= 0 && at->x + w <= 512 && at->y + h <= 512);
        for (const Placed& p : placed)
            ASSERT_FALSE(at->x < p.x + p.w && p.x < at->x + w && at->y < p.y + p.h && p.y < at->y + h);
        placed.push_back({at->x, at->y, w, h});
    }
    EXPECT_GT(placed.size(), 30u);
    EXPECT_GT(refused, 0);
}
