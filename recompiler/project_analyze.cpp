/*
 * Runs discovery on each segment in load order and reports progress after each one. It then builds
 * one emit plan per segment, only once every analysis is in place, so the plans' pointers are not
 * moved by later appends.
 */
#include "recompiler/project.h"

namespace mipsloom {

bool Project::analyze(const RunControl& control)
{
    analyses.clear();
    plans.clear();

    const size_t count = segments.size();
    analyses.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // Cancellation is checked only between segments. A cancelled run returns with analyses
        // partly filled and plans empty.
        if (control.cancel != nullptr && control.cancel->load()) {
            return false;
        }
        analyses.push_back(analyze_segment(segments[i], segments[i].options));
        if (control.progress) {
            control.progress("Analysing", i + 1, count);
        }
    }

    plans.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        EmitPlan plan;
        plan.segment = &segments[i];
        plan.analysis = &analyses[i];
        const uint32_t code_end = segments[i].options.code_end;
        plan.code_size = code_end != 0 ? code_end - segments[i].base : 0;
        plans.push_back(plan);
    }
    return true;
}

}  // namespace mipsloom
