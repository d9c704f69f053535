#include "runtime/dispatch_cache.h"

#include <bit>

namespace zr4 {

namespace {

constexpr size_t kFirstCapacity = 1024;

}  // namespace

DispatchCache::DispatchCache() { rebuild(kFirstCapacity); }

void DispatchCache::store(uint32_t key, uint16_t segment, RecompFunc resolved, RecompFunc called, Probes probes) {
    size_t i = slot_of(key);
    while (slots_[i].key != key && slots_[i].key != 0) i = (i + 1) & mask_;
    if (slots_[i].key == 0) {
        if (2 * (used_ + 1) > slots_.size()) {
            // Full enough: drop the outdated entries, and double the table
            // when the live ones alone would keep it more than a quarter full.
            size_t live = 0;
            for (const Entry& e : slots_) live += e.key != 0 && e.epoch == epoch_ ? 1 : 0;
            rebuild(4 * (live + 1) > slots_.size() ? 2 * slots_.size() : slots_.size());
            i = slot_of(key);
            while (slots_[i].key != 0) i = (i + 1) & mask_;
        }
        ++used_;
    }
    slots_[i] = {key, epoch_, segment, probes.count, probes.first, resolved, called};
}

void DispatchCache::clear() {
    if (++epoch_ != 0) return;
    // The epoch wrapped: entries of the epoch that comes round again must
    // not count, so all of them go.
    epoch_ = 1;
    slots_.assign(slots_.size(), Entry{});
    used_ = 0;
}

void DispatchCache::rebuild(size_t capacity) {
    std::vector<Entry> old;
    old.swap(slots_);
    slots_.assign(capacity, Entry{});
    mask_ = capacity - 1;
    shift_ = 32 - static_cast<uint32_t>(std::countr_zero(capacity));
    used_ = 0;
    for (const Entry& e : old) {
        if (e.key == 0 || e.epoch != epoch_) continue;
        size_t i = slot_of(e.key);
        while (slots_[i].key != 0) i = (i + 1) & mask_;
        slots_[i] = e;
        ++used_;
    }
}

}  // namespace zr4
