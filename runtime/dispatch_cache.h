// A memo in front of function dispatch: for the dispatch key of a function
// that the lookup found in a segment's function table, which segment held it,
// what resolve answered and what lookup answered (the override, or the same
// function); or, for a key whose lookup found an override first, that
// override alone. The machine decides when an entry may be used; this class
// only stores entries and forgets all of them at once by moving to a new
// epoch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zr4/recomp.h"

namespace zr4 {

class DispatchCache {
public:
    // The segment of an entry that holds only lookup()'s answer, an
    // override, found before any segment was chosen.
    static constexpr uint32_t kOverrideOnly = 0xFFFFFFFF;

    struct Entry {
        uint32_t key = 0;      // dispatch key (bit 31 always set); 0 marks a free slot
        uint32_t segment = 0;  // index of the segment whose table held the function, or kOverrideOnly
        uint64_t epoch = 0;    // the entry counts only while this is the cache's epoch
        RecompFunc resolved = nullptr;  // resolve()'s answer; null with kOverrideOnly
        RecompFunc called = nullptr;    // lookup()'s answer: an override or `resolved`
    };

    DispatchCache();

    // The entry stored for a key in the current epoch, or null.
    const Entry* find(uint32_t key) const {
        for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const Entry& e = slots_[i];
            if (e.key == key) return e.epoch == epoch_ ? &e : nullptr;
            if (e.key == 0) return nullptr;
        }
    }

    // Stores (or replaces) the entry of a key in the current epoch.
    void store(uint32_t key, uint32_t segment, RecompFunc resolved, RecompFunc called);

    // Forgets every entry.
    void clear() { ++epoch_; }

    // Slots in use, entries of earlier epochs included (they are dropped when
    // the table grows).
    size_t used() const { return used_; }

private:
    // Fibonacci hashing: function addresses are word-aligned and often evenly
    // spaced, which a plain mask of the low bits would crowd together.
    size_t slot_of(uint32_t key) const { return static_cast<uint32_t>(key * 0x9E3779B1u) >> shift_; }
    void rebuild(size_t capacity);

    // Open addressing with linear probing. Slots are never emptied, only
    // outdated; the table is kept at most half full, so a search ends soon.
    std::vector<Entry> slots_;
    size_t mask_ = 0;
    uint32_t shift_ = 32;
    size_t used_ = 0;
    uint64_t epoch_ = 1;
};

}  // namespace zr4
