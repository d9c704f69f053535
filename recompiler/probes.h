// Presence probes and shared-code analysis for overlays that share a load
// address. A probe is a (guest address, word) pair that holds in main memory
// while a segment is loaded; the runtime checks them to tell which overlay is
// in memory. The shared-code analysis finds overlays whose code is contained
// word for word in another overlay's image and records them in stale lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "recompiler/project.h"

namespace mipsloom {

struct Probe {
    uint32_t address = 0;
    uint32_t word = 0;
};

struct SharedCodeReport {
    // One list per emit plan, in plan order: ascending indices of segments
    // that are taken to be loaded when both they and this one match memory.
    std::vector<std::vector<uint32_t>> stale;
    std::vector<std::string> warnings;
};

// Most chosen probes one overlay receives.
constexpr size_t kMaxChosenProbes = 48;

// Up to 2 * samples probes from the starts (and start + 4) of an evenly
// spaced selection of the segment's functions.
std::vector<Probe> sample_probes(const Segment& segment, const SegmentAnalysis& analysis,
                                 size_t samples);

// Probes for the overlay of plan `index` that tell it apart from every other
// overlapping overlay that differs from it in at least one of its code words,
// chosen greedily, in the order chosen.
std::vector<Probe> choose_probes(const std::vector<EmitPlan>& plans, size_t index);

// Stale lists and shared-code warnings over all overlays (the executable,
// plan 0, takes no part).
SharedCodeReport check_shared_code(const std::vector<EmitPlan>& plans);

}  // namespace mipsloom
