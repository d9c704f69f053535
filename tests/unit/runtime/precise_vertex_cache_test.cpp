#include "runtime/precise_vertex_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace zr4 {
namespace {

// A raw GPU vertex word for whole-pixel (x, y).
uint32_t word(int x, int y) {
    return ((static_cast<uint32_t>(y) & 0x7FF) << 16) | (static_cast<uint32_t>(x) & 0x7FF);
}

uint32_t position(int x, int y) { return word(x, y); }

struct CacheFixture : ::testing::Test {
    CacheFixture() {
        cache.clock = [this] { return frame; };
    }
    bool found(int x, int y) {
        PreciseVertex v;
        return cache.lookup(word(x, y), v);
    }
    uint64_t frame = 100;
    PreciseVertexCache cache;
};

TEST_F(CacheFixture, StoreAcceptsOnlyPositionsInsideTheDeliveredPixel) {
    cache.store(10, -4, 10.75, -3.25, 512.0);
    PreciseVertex v;
    ASSERT_TRUE(cache.lookup(word(10, -4), v));
    EXPECT_FLOAT_EQ(v.x, 10.75f);
    EXPECT_FLOAT_EQ(v.y, -3.25f);
    EXPECT_FLOAT_EQ(v.z, 512.0f);
    // The word carries the high bits above the 11-bit fields too.
    EXPECT_TRUE(cache.lookup(word(10, -4) | 0xF800F800u, v));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    cache.store(21, 5, 20.5, 5.5, 100.0);   // x outside pixel 21
    cache.store(30, 5, 30.5, 6.0, 100.0);   // y outside pixel 5
    cache.store(40, 5, 40.5, 5.5, 0.0);     // depth 0
    cache.store(41, 5, 41.5, 5.5, -1.0);    // negative depth
    cache.store(42, 5, 42.5, 5.5, nan);     // no depth
    cache.store(43, 5, nan, 5.5, 100.0);    // no position
    EXPECT_FALSE(found(21, 5));
    EXPECT_FALSE(found(20, 5));
    EXPECT_FALSE(found(30, 5));
    EXPECT_FALSE(found(40, 5));
    EXPECT_FALSE(found(41, 5));
    EXPECT_FALSE(found(42, 5));
    EXPECT_FALSE(found(43, 5));

    // Screen edges: the 11-bit fields are signed.
    cache.store(-1024, 1023, -1023.5, 1023.25, 1.0);
    EXPECT_TRUE(found(-1024, 1023));
}

TEST_F(CacheFixture, EntriesAgeOutAfterThreeFrames) {
    cache.store(10, -4, 10.75, -3.25, 512.0);
    EXPECT_TRUE(found(10, -4));
    frame += 3;
    EXPECT_TRUE(found(10, -4));
    frame += 1;
    EXPECT_FALSE(found(10, -4));
    EXPECT_EQ(cache.hits, 2u);
    EXPECT_EQ(cache.misses, 1u);

    // A store from the past (a clock that went back) is not believed either.
    frame = 50;
    EXPECT_FALSE(found(10, -4));
}

TEST_F(CacheFixture, ContradictingDepthsDistrustThePositionForFourFrames) {
    cache.store(7, 7, 7.5, 7.5, 100.0);
    cache.store(7, 7, 7.25, 7.25, 200.0);  // |100 - 200| > 0.25 * 200
    for (int n = 0; n < 4; ++n) {
        EXPECT_FALSE(found(7, 7)) << "frame +" << n;
        cache.store(7, 7, 7.25, 7.25, 210.0);  // still being produced, agreeing now
        ++frame;
    }
    PreciseVertex v;
    ASSERT_TRUE(cache.lookup(word(7, 7), v));
    EXPECT_FLOAT_EQ(v.z, 210.0f);

    // A position that is no longer stored stays out once the entry ages.
    cache.store(8, 8, 8.5, 8.5, 100.0);
    cache.store(8, 8, 8.5, 8.5, 300.0);
    frame += 4;
    EXPECT_FALSE(found(8, 8));
    // After a pause longer than the age limit a new store starts clean.
    cache.store(8, 8, 8.5, 8.5, 100.0);
    EXPECT_TRUE(found(8, 8));
}

TEST_F(CacheFixture, CloseDepthsDoNotConflict) {
    cache.store(7, 7, 7.5, 7.5, 100.0);
    cache.store(7, 7, 7.5, 7.5, 120.0);  // 20 <= 0.25 * 120
    EXPECT_TRUE(found(7, 7));
    // A contradiction more than three frames apart is no conflict.
    frame += 4;
    cache.store(7, 7, 7.5, 7.5, 1000.0);
    EXPECT_TRUE(found(7, 7));
}

TEST_F(CacheFixture, FullBucketReplacesTheLeastRecentlyStoredEntry) {
    // Three positions of one bucket.
    std::vector<std::pair<int, int>> same;
    const uint32_t target = PreciseVertexCache::bucket_of(position(0, 0));
    for (int y = -1024; y < 1024 && same.size() < 3; ++y) {
        for (int x = -1024; x < 1024 && same.size() < 3; ++x) {
            if (PreciseVertexCache::bucket_of(position(x, y)) == target) same.emplace_back(x, y);
        }
    }
    ASSERT_EQ(same.size(), 3u);
    auto store = [&](int i) {
        cache.store(same[i].first, same[i].second, same[i].first + 0.5, same[i].second + 0.5, 10.0);
    };
    auto hit = [&](int i) { return found(same[i].first, same[i].second); };

    store(0);
    frame += 1;
    store(1);
    frame += 1;
    store(0);  // refreshes entry 0: now entry 1 is the older one
    frame += 1;
    store(2);
    EXPECT_TRUE(hit(0));
    EXPECT_FALSE(hit(1));
    EXPECT_TRUE(hit(2));

    // Same frame for both entries: the bucket's first entry (position 0) goes.
    store(0);
    store(1);
    EXPECT_FALSE(hit(0));
    EXPECT_TRUE(hit(1));
    EXPECT_TRUE(hit(2));
}

TEST_F(CacheFixture, FloatRoundingIntoTheNextPixelIsAMiss) {
    // Inside pixel 10 as a double, but 11.0 once stored as a float.
    cache.store(10, 3, 10.999999999, 3.5, 1.0);
    EXPECT_FALSE(found(10, 3));
    EXPECT_FALSE(found(11, 3));
}

TEST(PreciseVertexCache, WithoutClockEverythingIsFrameZeroAndResetKeepsCounters) {
    PreciseVertexCache cache;
    EXPECT_EQ(cache.entries.size(), 0x8000u);
    cache.store(1, 2, 1.5, 2.5, 3.0);
    PreciseVertex v;
    EXPECT_TRUE(cache.lookup(word(1, 2), v));
    EXPECT_FALSE(cache.lookup(word(2, 1), v));
    cache.reset();
    EXPECT_FALSE(cache.lookup(word(1, 2), v));
    EXPECT_EQ(cache.hits, 1u);
    EXPECT_EQ(cache.misses, 2u);
    for (const auto& e : cache.entries) ASSERT_FALSE(e.valid);
    // The next store after a reset starts without a conflict.
    cache.store(1, 2, 1.5, 2.5, 300.0);
    EXPECT_TRUE(cache.lookup(word(1, 2), v));
}

} // namespace
} // namespace zr4
