// Cache of unrounded screen positions produced by the GTE's perspective
// transformations, so that the GPU can draw vertices at sub-pixel precision.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zr4 {

// A precise vertex as handed to the GPU: screen position in pixels before the
// drawing offset, and the depth that the GTE computed for it.
struct PreciseVertex {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// A fixed hash table of recently transformed vertices, filed under the
// whole-pixel position the game received. Entries are believed only for a few
// frames, and a position that two different depths claimed at nearly the same
// time is distrusted for a while.
class PreciseVertexCache {
public:
    struct Entry {
        uint32_t position = 0;  // (SY & 0x7FF) << 16 | (SX & 0x7FF)
        uint64_t frame = 0;     // clock value at the last store
        bool valid = false;
        uint64_t conflict = 0;  // 0, or the frame after a contradicting store
        float x = 0.0f;
        float y = 0.0f;
        float z = 0.0f;
    };

    static constexpr uint32_t kEntryCount = 0x8000;
    static constexpr uint32_t kBucketCount = kEntryCount / 2;
    // Frames an entry stays believable after its last store.
    static constexpr uint64_t kMaxAge = 3;

    PreciseVertexCache();

    // Records the unrounded position (x, y) and depth z of a vertex that the
    // game received as the whole pixel (sx, sy). Dropped unless z > 0 and the
    // precise position lies inside that pixel.
    void store(int sx, int sy, double x, double y, double z);

    // Looks a raw GPU vertex word up (x in bits 0-10, y in bits 16-26, both
    // signed 11-bit). Fills `out` and returns true on a hit.
    bool lookup(uint32_t word, PreciseVertex& out);

    // Invalidates every entry; the hit and miss counters stay.
    void reset();

    // Bucket index of a whole-pixel position.
    static uint32_t bucket_of(uint32_t position) {
        return (position * 0x9E3779B1u) >> 18;
    }

    std::vector<Entry> entries;
    std::function<uint64_t()> clock;
    uint64_t hits = 0;
    uint64_t misses = 0;

private:
    uint64_t now() const { return clock ? clock() : 0; }
};

} // namespace zr4
