// The tables file "zr4_tables.c": per segment the function table, presence
// probes, code ranges and stale list, and one row of zr4_segments.

#include "recompiler/tables.h"

#include <algorithm>

#include "recompiler/probes.h"
#include "recompiler/project.h"
#include "recompiler/strformat.h"
#include "recompiler/translate_function.h"
#include "zr4/recomp.h"

namespace mipsloom {

namespace {

// The size written into a segment row: the configured code size when there
// is one, otherwise the image size.
size_t segment_size(const EmitPlan& plan) {
    return plan.code_size != 0 ? plan.code_size : plan.segment->image.size();
}

} // namespace

std::vector<CodeRange> code_ranges(const EmitPlan& plan) {
    std::vector<CodeRange> ranges;
    const Segment& segment = *plan.segment;
    const uint64_t base = segment.base;
    const uint64_t image_end = base + segment.image.size();
    for (const auto& [start, function] : plan.analysis->functions) {
        const uint64_t lo = std::max<uint64_t>(function.start, base);
        const uint64_t hi = std::min<uint64_t>(function.end, image_end);
        if (lo >= hi)
            continue;
        // hi never exceeds the function's 32-bit end, so both fit.
        if (ranges.empty() || lo > ranges.back().end) {
            ranges.push_back({static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)});
        } else if (hi > ranges.back().end) {
            ranges.back().end = static_cast<uint32_t>(hi);
        }
    }
    return ranges;
}

uint32_t image_hash(const Segment& segment) {
    return zr4_fnv1a32(segment.image.data(), segment.image.size(), ZR4_FNV1A32_BASIS);
}

uint32_t code_hash(uint32_t base, const std::vector<uint8_t>& image,
                   const std::vector<CodeRange>& ranges) {
    // The hash that dispatch computes again over memory (zr4/recomp.h).
    uint32_t hash = ZR4_FNV1A32_BASIS;
    for (const CodeRange& range : ranges) {
        // Only the part of the range that lies inside the image is read.
        const uint64_t from = std::max<uint64_t>(range.start, base);
        const uint64_t to = std::min<uint64_t>(range.end, uint64_t{base} + image.size());
        if (from < to)
            hash = zr4_fnv1a32(image.data() + (from - base), static_cast<size_t>(to - from), hash);
    }
    return hash;
}

SourceFile write_tables(const std::vector<EmitPlan>& plans,
                        std::vector<std::string>* messages) {
    const SharedCodeReport report = check_shared_code(plans);
    if (messages)
        messages->insert(messages->end(), report.warnings.begin(), report.warnings.end());

    std::string declarations;
    std::string arrays;
    std::string rows;

    for (size_t index = 0; index < plans.size(); ++index) {
        const EmitPlan& plan = plans[index];
        const Segment& segment = *plan.segment;
        const SegmentAnalysis& analysis = *plan.analysis;
        const std::string& name = segment.name;

        // Function table. Names are appended rather than formatted so that a
        // long segment name can never be cut by the formatting buffer.
        for (const auto& [start, function] : analysis.functions)
            declarations += "void " + function_symbol(name, start) + "(RecompContext* ctx);\n";
        arrays += "static const RecompFuncEntry funcs_" + name + "[] = {\n";
        for (const auto& [start, function] : analysis.functions)
            arrays += strformat("    {0x%08Xu, ", start) + function_symbol(name, start) + "},\n";
        if (analysis.functions.empty())
            arrays += "    {0, 0},\n";
        arrays += "};\n";

        // Presence probes: sampled ones, plus for overlays the chosen ones,
        // then sorted by address with each address once.
        std::vector<Probe> probes = sample_probes(segment, analysis, 8);
        if (index != 0) {
            for (const Probe& probe : choose_probes(plans, index)) {
                const bool present = std::any_of(probes.begin(), probes.end(), [&](const Probe& p) {
                    return p.address == probe.address;
                });
                if (!present)
                    probes.push_back(probe);
            }
            std::stable_sort(probes.begin(), probes.end(),
                             [](const Probe& a, const Probe& b) { return a.address < b.address; });
            probes.erase(std::unique(probes.begin(), probes.end(),
                                     [](const Probe& a, const Probe& b) {
                                         return a.address == b.address;
                                     }),
                         probes.end());
        }
        arrays += "static const RecompProbe probes_" + name + "[] = {\n";
        for (const Probe& probe : probes)
            arrays += strformat("    {0x%08Xu, 0x%08Xu},\n", probe.address, probe.word);
        if (probes.empty())
            arrays += "    {0, 0},\n";
        arrays += "};\n";

        // Code ranges.
        const std::vector<CodeRange> ranges = code_ranges(plan);
        arrays += "static const RecompRange ranges_" + name + "[] = {\n";
        for (const CodeRange& range : ranges)
            arrays += strformat("    {0x%08Xu, 0x%08Xu},\n", range.start, range.end);
        if (ranges.empty())
            arrays += "    {0, 0},\n";
        arrays += "};\n";

        declarations += "extern const RecompResumeEntry resume_" + name + "[];\n";

        // Stale list.
        const std::vector<uint32_t>& stale =
            index < report.stale.size() ? report.stale[index] : std::vector<uint32_t>{};
        arrays += "static const uint16_t stale_" + name + "[] = {";
        for (uint32_t entry : stale)
            arrays += strformat("%uu, ", entry);
        if (stale.empty())
            arrays += "0";
        arrays += "};\n";

        // Segment row.
        rows += "    {\"" + name + "\", " +
                strformat("0x%08Xu, %zuu, 0x%08Xu, ", segment.base, segment_size(plan),
                          image_hash(segment)) +
                "funcs_" + name + strformat(", %zuu, ", analysis.functions.size()) +
                "probes_" + name + strformat(", %zuu, ", probes.size()) +
                "ranges_" + name +
                strformat(", %zuu, 0x%08Xu, ", ranges.size(),
                          code_hash(segment.base, segment.image, ranges)) +
                "stale_" + name + strformat(", %zuu, ", stale.size()) +
                "resume_" + name + "},\n";
    }

    std::string text = "/* Generated by mipsloom. Do not edit. */\n#include \"zr4/recomp.h\"\n\n";
    text += declarations;
    text += "\n";
    text += arrays;
    text += "\nconst RecompSegment zr4_segments[] = {\n";
    text += rows;
    text += "};\n";
    text += strformat("const uint32_t zr4_segment_count = %zuu;\n", plans.size());
    return {"zr4_tables.c", std::move(text)};
}

} // namespace mipsloom
