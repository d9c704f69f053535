/*
 * Builds presence probes and the shared-code report from emit plans, comparing segments word by
 * word at the same guest address. sample_probes looks at one segment alone and takes words from
 * the starts of evenly spaced functions. choose_probes and check_shared_code compare overlays
 * pairwise, starting their loops at plan 1, so plan 0 is never compared. Only code words from
 * code_ranges count, and only where the other image covers that address.
 */
#include "recompiler/probes.h"

#include <map>

#include "recompiler/exe_image.h"
#include "recompiler/tables.h"

namespace mipsloom {

namespace {

uint64_t image_end(const Segment& segment) {
    // 64-bit so base plus size cannot wrap at the top of the address space.
    return uint64_t(segment.base) + segment.image.size();
}

bool overlaps(const Segment& a, const Segment& b) {
    // Tests whether the two half-open ranges [base, end) intersect.
    return uint64_t(a.base) < image_end(b) && uint64_t(b.base) < image_end(a);
}

bool word_inside(const Segment& segment, uint32_t address) {
    return address >= segment.base && uint64_t(address) + 4 <= image_end(segment);
}

// Calls visit(address) for every code word of the ranges; stops early and
// returns true when visit returns true.
template <typename Visit>
bool any_code_word(const std::vector<CodeRange>& ranges, Visit visit) {
    for (const CodeRange& range : ranges) {
        // A trailing partial word of a range is skipped because a + 4 must not pass end.
        for (uint64_t a = range.start; a + 4 <= range.end; a += 4) {
            if (visit(uint32_t(a))) {
                return true;
            }
        }
    }
    return false;
}

// True when some code word of `a` that lies inside b's image holds a
// different word in b's image.
bool code_differs(const Segment& a, const std::vector<CodeRange>& a_ranges, const Segment& b) {
    return any_code_word(a_ranges, [&](uint32_t w) {
        return word_inside(b, w) && read_image_word(b, w) != read_image_word(a, w);
    });
}

}  // namespace

std::vector<Probe> sample_probes(const Segment& segment, const SegmentAnalysis& analysis,
                                 size_t samples) {
    std::vector<Probe> probes;
    const size_t n = analysis.functions.size();
    if (n == 0) {
        return probes;
    }
    // Picks functions at index 0, step, 2 * step and so on: with 10 functions and samples 3, step
    // 3 picks indices 0, 3, 6 and 9, and the limit of 6 cuts the last off. With samples 0 the
    // limit is 0, so nothing is returned.
    size_t step = samples != 0 ? n / samples : 0;
    if (step == 0) {
        step = 1;
    }
    const size_t limit = 2 * samples;
    size_t index = 0;
    for (const auto& [start, info] : analysis.functions) {
        if (index++ % step != 0) {
            continue;
        }
        // The word at start + 4 is taken only when it is still below the function's end.
        for (uint64_t a = start; a <= uint64_t(start) + 4; a += 4) {
            if (probes.size() >= limit) {
                return probes;
            }
            if (a < info.end) {
                probes.push_back({uint32_t(a), read_image_word(segment, uint32_t(a))});
            }
        }
    }
    return probes;
}

std::vector<Probe> choose_probes(const std::vector<EmitPlan>& plans, size_t index) {
    std::vector<Probe> probes;
    if (index >= plans.size()) {
        return probes;
    }
    const Segment& self = *plans[index].segment;

    std::vector<size_t> others;
    // Starts at 1, so the executable never becomes a rival.
    for (size_t b = 1; b < plans.size(); ++b) {
        if (b != index && overlaps(self, *plans[b].segment)) {
            others.push_back(b);
        }
    }
    if (others.empty()) {
        return probes;
    }

    // For every code word, the others whose image differs from ours there.
    std::map<uint32_t, std::vector<size_t>> differences;
    // The visitor returns false, so every code word of this plan is examined.
    any_code_word(code_ranges(plans[index]), [&](uint32_t w) {
        const uint32_t ours = read_image_word(self, w);
        for (size_t b : others) {
            const Segment& other = *plans[b].segment;
            if (word_inside(other, w) && read_image_word(other, w) != ours) {
                differences[w].push_back(b);
            }
        }
        return false;
    });

    std::vector<bool> covered(plans.size(), false);
    // Greedy cover: each round takes the address that tells apart the most rivals not yet covered,
    // with ties going to the lowest address because map order is ascending and the comparison is
    // strict.
    while (probes.size() < kMaxChosenProbes) {
        size_t best_count = 0;
        uint32_t best_address = 0;
        for (const auto& [address, list] : differences) {
            size_t count = 0;
            for (size_t b : list) {
                count += covered[b] ? 0 : 1;
            }
            if (count > best_count) {
                best_count = count;
                best_address = address;
            }
        }
        // Rivals that agree with us on every code word never appear in differences and so are
        // never covered.
        if (best_count == 0) {
            break;
        }
        for (size_t b : differences[best_address]) {
            covered[b] = true;
        }
        // The word recorded is ours: while this overlay is loaded memory holds it, and every
        // covered rival holds something else there.
        probes.push_back({best_address, read_image_word(self, best_address)});
    }
    return probes;
}

SharedCodeReport check_shared_code(const std::vector<EmitPlan>& plans) {
    SharedCodeReport report;
    // One list per plan; entry 0 stays empty because the loops start at 1.
    report.stale.resize(plans.size());

    std::vector<std::vector<CodeRange>> ranges(plans.size());
    for (size_t i = 1; i < plans.size(); ++i) {
        // Each plan's code ranges are computed once and reused for every pairing.
        ranges[i] = code_ranges(plans[i]);
    }

    for (size_t i = 1; i < plans.size(); ++i) {
        const Segment& si = *plans[i].segment;
        for (size_t j = 1; j < plans.size(); ++j) {
            const Segment& sj = *plans[j].segment;
            if (j == i || ranges[i].empty() || ranges[j].empty() || !overlaps(si, sj)) {
                continue;
            }
            // i's code differs somewhere inside j's image: unrelated.
            if (code_differs(si, ranges[i], sj)) {
                continue;
            }
            // i's code is contained in j's image, but j's code differs from
            // i's image: when both match memory, j is the one loaded.
            if (code_differs(sj, ranges[j], si)) {
                // Because j runs upward, each stale list comes out in ascending order.
                report.stale[i].push_back(uint32_t(j));
                continue;
            }
            // The two agree on all code of both.
            const bool j_larger = sj.image.size() > si.image.size() ||
                                  (sj.image.size() == si.image.size() && j < i);
            if (!j_larger) {
                continue;
            }
            const auto& fi = plans[i].analysis->functions;
            const auto& fj = plans[j].analysis->functions;
            // Warns when the smaller image starts a function the larger one lacks; the break keeps
            // it to one warning per pair.
            for (const auto& entry : fi) {
                if (fj.count(entry.first) == 0) {
                    report.warnings.push_back(si.name + " and " + sj.name +
                                              " share their code but " + si.name +
                                              " has functions the larger image lacks");
                    break;
                }
            }
        }
    }
    return report;
}

}  // namespace mipsloom
