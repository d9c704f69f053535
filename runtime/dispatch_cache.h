// A memo in front of function dispatch: for the dispatch key of a function
// that the lookup found in a segment's function table, which segment held it,
// the probe words that segment must still show in main memory for the answer
// to hold, what resolve answered and what lookup answered (the override, or
// the same function); or, for a key whose lookup found an override first,
// that override alone. The machine decides when an entry may be used; this
// class only stores entries, checks their probe words and forgets all of them
// at once by moving to a new epoch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zr4/recomp.h"

namespace zr4 {

class DispatchCache {
public:
    // The segment of an entry that holds only lookup()'s answer, an
    // override, found before any segment was chosen.
    static constexpr uint16_t kOverrideOnly = 0xFFFF;

    // A word expected at an offset into main memory.
    struct Probe {
        uint32_t offset;
        uint32_t word;
    };
    // A run of the probe array the machine handed over (set_probes).
    struct Probes {
        uint32_t first = 0;
        uint16_t count = 0;
    };

    // Two entries to a cache line: the table of a large game stays small
    // enough to be answered from the processor's caches.
    struct alignas(32) Entry {
        uint32_t key = 0;          // dispatch key (bit 31 always set); 0 marks a free slot
        uint32_t epoch = 0;        // the entry counts only while this is the cache's epoch
        uint16_t segment = 0;      // index of the segment whose table held the function, or kOverrideOnly
        uint16_t probe_count = 0;  // words the segment must show for the entry to answer ...
        uint32_t probe_first = 0;  // ... from this index of the probe array on
        RecompFunc resolved = nullptr;  // resolve()'s answer; null with kOverrideOnly
        RecompFunc called = nullptr;    // lookup()'s answer: an override or `resolved`
    };

    DispatchCache();

    // The array that entries' probe runs index; the caller keeps it alive
    // and unchanged while entries refer to it.
    void set_probes(const Probe* probes) {
        probes_ = probes;
        clear();
    }

    // The entry stored for a key in the current epoch, or null.
    const Entry* find(uint32_t key) const {
        for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const Entry& e = slots_[i];
            if (e.key == key) return e.epoch == epoch_ ? &e : nullptr;
            if (e.key == 0) return nullptr;
        }
    }

    // True when main memory holds every probe word of the entry. Each call
    // into a verified overlay pays this, so the words are compared four at
    // a time with one branch.
    bool probes_hold(const Entry& e, const uint8_t* ram) const {
        return e.probe_count == 0 || hold(probes_ + e.probe_first, e.probe_count, ram);
    }
    static bool hold(const Probe* p, uint32_t n, const uint8_t* ram) {
        for (; n >= 4; n -= 4, p += 4) {
            if ((differs(ram, p[0]) | differs(ram, p[1]) | differs(ram, p[2]) | differs(ram, p[3])) != 0)
                return false;
        }
        uint32_t differ = 0;
        for (; n > 0; --n, ++p) differ |= differs(ram, *p);
        return differ == 0;
    }

    // Stores (or replaces) the entry of a key in the current epoch.
    void store(uint32_t key, uint16_t segment, RecompFunc resolved, RecompFunc called, Probes probes);
    // ... for an entry with no probe words to check.
    void store(uint32_t key, uint16_t segment, RecompFunc resolved, RecompFunc called) {
        store(key, segment, resolved, called, Probes{0, 0});
    }

    // Forgets every entry.
    void clear();

    // Slots in use, entries of earlier epochs included (they are dropped when
    // the table grows).
    size_t used() const { return used_; }

private:
    // Non-zero when main memory's word differs from the probe's.
    static uint32_t differs(const uint8_t* ram, const Probe& probe) {
        uint32_t word;
        std::memcpy(&word, ram + probe.offset, 4);
        return word ^ probe.word;
    }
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
    uint32_t epoch_ = 1;
    const Probe* probes_ = nullptr;
};

}  // namespace zr4
