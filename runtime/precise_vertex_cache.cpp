/*
 * Keeps the unrounded GTE screen positions in a two-way hash table filed under the packed
 * whole-pixel position, and answers GPU vertex lookups from it. On a store, a bucket's pair gives
 * up the matching entry, then a free one, then the one stored less recently. On a lookup, a match
 * is refused if it is stale, recently contradicted, or its floor differs from the word's
 * sign-extended coordinates. Time comes from the optional clock, which reads 0 when unset.
 */
#include "runtime/precise_vertex_cache.h"

#include <cmath>

namespace zr4 {

namespace {

// Moves bits 0-10 to the top and shifts them back arithmetically, so 0x7FF becomes -1 and 0x3FF
// stays 1023.
int sign_extend11(uint32_t v) {
    return static_cast<int>(static_cast<int32_t>(v << 21) >> 21);
}

} // namespace

PreciseVertexCache::PreciseVertexCache() : entries(kEntryCount) {}

void PreciseVertexCache::store(int sx, int sy, double x, double y, double z) {
    // The comparisons are written so that NaN fails them.
    if (!(z > 0.0)) return;
    if (!(std::floor(x) == static_cast<double>(sx))) return;
    if (!(std::floor(y) == static_cast<double>(sy))) return;

    // This is the same layout a GPU word masked with 0x07FF07FF gives, so sx = -1 files under
    // 0x7FF.
    const uint32_t position = ((static_cast<uint32_t>(sy) << 16) & 0x7FF0000u) |
                              (static_cast<uint32_t>(sx) & 0x7FFu);
    const uint64_t frame = now();
    Entry* pair = &entries[bucket_of(position) * 2];

    Entry* e;
    if (pair[0].valid && pair[0].position == position) {
        e = &pair[0];
    } else if (pair[1].valid && pair[1].position == position) {
        e = &pair[1];
    } else if (!pair[0].valid) {
        e = &pair[0];
    } else if (!pair[1].valid) {
        e = &pair[1];
    } else {
        e = pair[1].frame < pair[0].frame ? &pair[1] : &pair[0];
    }

    if (e->valid && e->position == position && frame - e->frame <= kMaxAge) {
        // The same pixel was produced recently: when the depths disagree the
        // two stores came from different vertices and the pixel is ambiguous.
        if (std::fabs(static_cast<double>(e->z) - z) > 0.25 * z) {
            // Storing frame + 1 keeps 0 free to mean no conflict, even at frame 0.
            e->conflict = frame + 1;
        }
    } else {
        e->conflict = 0;
    }

    e->position = position;
    e->frame = frame;
    e->valid = true;
    e->x = static_cast<float>(x);
    e->y = static_cast<float>(y);
    e->z = static_cast<float>(z);
}

bool PreciseVertexCache::lookup(uint32_t word, PreciseVertex& out) {
    const uint32_t position = word & 0x07FF07FFu;
    const uint64_t frame = now();
    Entry* pair = &entries[bucket_of(position) * 2];

    const Entry* e = nullptr;
    if (pair[0].valid && pair[0].position == position) {
        e = &pair[0];
    } else if (pair[1].valid && pair[1].position == position) {
        e = &pair[1];
    }
    // With conflict = f + 1, the test reduces to frame - f < 4, so the pixel is distrusted for
    // frames f to f + 3. The floor tests refuse positions that match only after 11-bit wrapping,
    // such as x 2047.5 stored for 0x7FF against -1.
    if (e == nullptr || frame - e->frame > kMaxAge ||
        (e->conflict != 0 && frame - e->conflict + 1 < kMaxAge + 1) ||
        std::floor(e->x) != static_cast<float>(sign_extend11(word)) ||
        std::floor(e->y) != static_cast<float>(sign_extend11(word >> 16))) {
        ++misses;
        return false;
    }
    ++hits;
    out.x = e->x;
    out.y = e->y;
    out.z = e->z;
    return true;
}

void PreciseVertexCache::reset() {
    for (Entry& e : entries) e.valid = false;
}

} // namespace zr4
