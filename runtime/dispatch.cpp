// Turning guest addresses into recompiled functions: overrides, BIOS vectors,
// low-memory traps and the function tables of whichever segment is in memory,
// with the residency bookkeeping that decides which overlay that is.
#include "runtime/dispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/platform.h"
#include "runtime/host_callbacks.h"
#include "runtime/machine.h"

namespace zr4 {

namespace {

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Segment range [start, end) in 64 bits, so that a range ending at the top of
// memory cannot wrap.
struct Span64 {
    uint64_t start;
    uint64_t end;
};

Span64 segment_span(const RecompSegment& s) {
    const uint64_t start = ram_offset(s.base);
    return {start, start + s.size};
}

}  // namespace

void bios_vector_a0(RecompContext* ctx) { host_bios_call(ctx, 0xA0, ctx->r[9]); }
void bios_vector_b0(RecompContext* ctx) { host_bios_call(ctx, 0xB0, ctx->r[9]); }
void bios_vector_c0(RecompContext* ctx) { host_bios_call(ctx, 0xC0, ctx->r[9]); }

bool Machine::in_range(uint32_t segment, uint32_t physical) const {
    const Span64 span = segment_span(segments[segment]);
    return span.start <= physical && physical < span.end;
}

RecompFunc Machine::lookup_uncached(uint32_t address) {
    if (!overrides.empty()) {
        const uint32_t key = dispatch_key(address);
        auto it = overrides.find(key);
        if (it != overrides.end()) {
            ++lookups;
            // Kept unless resolve already stored the full answer for the key.
            if (dispatch_cache.find(key) == nullptr)
                dispatch_cache.store(key, DispatchCache::kOverrideOnly, nullptr, it->second);
            return it->second;
        }
    }
    return resolve_uncached(address);
}

RecompFunc Machine::resolve_uncached(uint32_t address) {
    ++lookups;
    const uint32_t p = ram_offset(address);
    if (p == 0xA0) return bios_vector_a0;
    if (p == 0xC0) return bios_vector_c0;
    if (p == 0xB0) return bios_vector_b0;
    if (p <= 0xFFFF && !traps.empty()) {
        auto it = traps.find(p);
        if (it != traps.end()) return it->second;
    }
    const uint32_t key = p | 0x80000000u;
    RecompContext& c = ctx();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int32_t s = select_segment(key);
        if (s < 0) {
            zr4app::fatal("jump to " + hex32(address) + " outside any resident recompiled segment (ra " +
                          hex32(c.r[31]) + ", sp " + hex32(c.r[29]) + ")");
        }
        const RecompSegment& seg = segments[static_cast<size_t>(s)];
        const RecompFuncEntry* first = seg.funcs;
        const RecompFuncEntry* last = seg.funcs + (seg.funcs ? seg.func_count : 0);
        const RecompFuncEntry* hit = std::lower_bound(
            first, last, key, [](const RecompFuncEntry& e, uint32_t k) { return e.address < k; });
        if (hit != last && hit->address == key) {
            // Addresses a trap could claim stay out of the cache, since the
            // BIOS fills the trap table directly.
            if (p > 0xFFFF) cache_answer(key, static_cast<uint32_t>(s), hit->function);
            return hit->function;
        }
        if (s == 0 || attempt == 1) {
            zr4app::fatal("no recompiled function at " + hex32(address) + " in segment " +
                          std::string(seg.name ? seg.name : "") + " (ra " + hex32(c.r[31]) + ")");
        }
        // The overlay may have been replaced by another one since it was
        // verified: choose again with the full test.
        set_verified(static_cast<size_t>(s), false);
    }
    return nullptr;  // not reached
}

void Machine::set_override(uint32_t address, RecompFunc function) {
    const uint32_t key = dispatch_key(address);
    if (function == nullptr) {
        overrides.erase(key);
    } else {
        overrides[key] = function;
    }
    dispatch_cache.clear();
}

void Machine::set_verified(size_t segment, bool value) {
    if (verified[segment] == value) return;
    verified[segment] = value;
    // Which segment answers for an address depends on these bits.
    dispatch_cache.clear();
}

void Machine::list_probes() {
    probe_lists.assign(segments.size(), ProbeList{});
    for (size_t i = 0; i < segments.size(); ++i) {
        const RecompSegment& s = segments[i];
        ProbeList& list = probe_lists[i];
        list.first = static_cast<uint32_t>(probe_words.size());
        list.counted = s.probe_count != 0;
        list.present = list.counted && s.probes != nullptr;
        for (uint32_t k = 0; list.present && k < s.probe_count; ++k) {
            const uint32_t offset = ram_offset(s.probes[k].address);
            if (offset <= Bus::kRamSize - 4) {
                probe_words.push_back({offset, s.probes[k].word});
            } else if (s.probes[k].word != 0) {
                list.matchable = false;  // memory past its end reads as 0
            }
        }
        list.count = static_cast<uint32_t>(probe_words.size()) - list.first;
    }
}

bool Machine::probes_match(uint32_t segment) const {
    const ProbeList& list = probe_lists[segment];
    if (!list.present || !list.matchable) return false;
    return DispatchCache::hold(probe_words.data() + list.first, list.count, ctx().ram);
}

void Machine::cache_answer(uint32_t key, uint32_t segment, RecompFunc function) {
    // Entries name segments and count probes in 16 bits; a table beyond
    // that is answered without the cache.
    if (segment >= DispatchCache::kOverrideOnly) return;
    DispatchCache::Probes probes;
    if (segment != 0) {
        const ProbeList& list = probe_lists[segment];
        // A segment whose probes can never all match is never chosen; if
        // it answered anyway, its answer is not kept.
        if (list.counted && (!list.present || !list.matchable)) return;
        if (list.count > 0xFFFF) return;
        probes = {list.first, static_cast<uint16_t>(list.count)};
    }
    auto it = overrides.find(key);
    dispatch_cache.store(key, static_cast<uint16_t>(segment), function,
                         it != overrides.end() ? it->second : function, probes);
}

bool Machine::code_hash_matches(uint32_t segment) const {
    const RecompSegment& s = segments[segment];
    if (s.range_count == 0 || s.ranges == nullptr) return true;
    uint32_t hash = kFnvOffsetBasis;
    for (uint32_t i = 0; i < s.range_count; ++i) {
        const RecompRange& r = s.ranges[i];
        if (r.start >= r.end) continue;
        // Ranges lie in main memory by construction; clip anyway so that a
        // damaged table cannot read past the 2 MiB.
        const uint64_t start = ram_offset(r.start);
        const uint64_t end = std::min<uint64_t>(start + (r.end - r.start), Bus::kRamSize);
        if (start < end) hash = fnv1a32(ctx().ram + start, static_cast<size_t>(end - start), hash);
    }
    return hash == s.code_hash;
}

int32_t Machine::select_segment(uint32_t address) {
    const size_t n = segments.size();
    if (n == 0) return -1;
    const uint32_t p = ram_offset(address);
    if (verified[0] && in_range(0, p)) return 0;
    if (n == 1) return -1;

    // Fast pass: an overlay confirmed earlier needs only its probes.
    for (size_t i = 1; i < n; ++i) {
        if (!verified[i] || !in_range(static_cast<uint32_t>(i), p)) continue;
        if (fast_pass_accepts(static_cast<uint32_t>(i))) return static_cast<int32_t>(i);
        set_verified(i, false);
        resident[i] = false;
    }

    std::vector<uint32_t> candidates;
    for (size_t i = 1; i < n; ++i) {
        const uint32_t s = static_cast<uint32_t>(i);
        if (in_range(s, p) && probes_match(s) && code_hash_matches(s)) candidates.push_back(s);
    }
    if (candidates.empty()) return -1;

    // A candidate is stale when a segment it names as its successor is in
    // memory too: that one was loaded over it.
    auto is_stale = [this](uint32_t c) {
        const RecompSegment& s = segments[c];
        for (uint32_t k = 0; k < s.stale_count && s.stale != nullptr; ++k) {
            const uint32_t other = s.stale[k];
            if (other >= segments.size()) continue;
            if (probes_match(other) && code_hash_matches(other)) return true;
        }
        return false;
    };
    int64_t best = -1;
    for (uint32_t c : candidates) {
        if (is_stale(c)) continue;
        if (best < 0 || segments[c].size > segments[static_cast<size_t>(best)].size) best = c;
    }
    if (best < 0) {
        for (uint32_t c : candidates) {
            if (best < 0 || segments[c].size > segments[static_cast<size_t>(best)].size) best = c;
        }
    }

    const uint32_t winner = static_cast<uint32_t>(best);
    const uint32_t winner_base = ram_offset(segments[winner].base);
    for (size_t l = 1; l < n; ++l) {
        if (l == winner || !resident[l]) continue;
        if (in_range(static_cast<uint32_t>(l), winner_base)) {
            set_verified(l, false);
            resident[l] = false;
        }
    }
    set_verified(winner, true);
    resident[winner] = true;
    return static_cast<int32_t>(winner);
}

void Machine::invalidate_range(uint32_t address, uint32_t length) {
    if (segments.size() < 2) return;
    const uint64_t a = ram_offset(address);
    const uint64_t end = a + length;
    for (size_t i = 1; i < segments.size(); ++i) {
        const Span64 span = segment_span(segments[i]);
        if (span.start < end && a < span.end) set_verified(i, false);
    }
}

void Machine::fill_resume_counts() {
    resume_counts.assign(segments.size(), 0);
    for (size_t i = 0; i < segments.size(); ++i) {
        const RecompResumeEntry* rows = segments[i].resume;
        if (rows == nullptr) continue;
        uint32_t count = 0;
        while (rows[count].address != 0 || rows[count].function != nullptr) ++count;
        resume_counts[i] = count;
    }
}

RecompFunc Machine::find_resume(uint32_t address) {
    const uint32_t key = dispatch_key(address);
    const int32_t s = select_segment(key);
    if (s < 0 || segments[static_cast<size_t>(s)].resume == nullptr) return nullptr;
    if (resume_counts.size() != segments.size()) fill_resume_counts();
    const RecompResumeEntry* first = segments[static_cast<size_t>(s)].resume;
    const RecompResumeEntry* last = first + resume_counts[static_cast<size_t>(s)];
    const RecompResumeEntry* hit = std::lower_bound(
        first, last, key, [](const RecompResumeEntry& e, uint32_t k) { return e.address < k; });
    if (hit != last && hit->address == key) return hit->function;
    return nullptr;
}

}  // namespace zr4
