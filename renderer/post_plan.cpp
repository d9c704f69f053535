/*
 * Decides, from the PostFx and the picture sizes alone, which passes the chain records and which
 * targets it must make. schedule_post takes the effects in a fixed order (SMAA, CAS, grade, then
 * EASU and RCAS) and moves between color_a and color_b. post_target_needs repeats the same
 * conditions, so configure makes exactly the targets the schedule writes, and the two must change
 * together.
 */
#include "renderer/post_plan.h"

#include <algorithm>
#include <utility>

namespace zr4 {

bool grade_neutral(const PostFx& fx) {
    return fx.grade_a == std::array<float, 4>{1.0f, 1.0f, 0.0f, 1.0f} &&
           fx.grade_b == std::array<float, 4>{0.0f, 1.0f, 1.0f, 1.0f};
}

bool crt_on(const PostFx& fx) {
    return std::any_of(fx.crt.begin(), fx.crt.end(), [](float v) { return v > 0.0f; });
}

bool post_wanted(const PostFx& fx) {
    return fx.smaa != 0 || fx.sharpen > 0.0f || fx.filter == 2 || !grade_neutral(fx) || crt_on(fx) || fx.hdr_mode != 0;
}

// Smaller amounts give more stops: 0.25 gives 1.5, 0.5 gives 1.0, and anything from 1 upward gives
// 0.
float rcas_stops(float sharpen) { return sharpen > 1.0f ? 0.0f : 2.0f * (1.0f - std::max(sharpen, 0.0f)); }

bool fsr_runs(const PostFx& fx, uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h) {
    return fx.filter == 2 && (in_w < out_w || in_h < out_h);
}

PostSchedule schedule_post(const PostFx& fx, uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h) {
    PostSchedule s;
    s.fsr = fsr_runs(fx, in_w, in_h, out_w, out_h);
    // At most six steps are added, within the eight slots, because CAS runs only without FSR and
    // EASU and RCAS run only with it.
    auto add = [&](PostPass pass, PostSlot source, PostSlot dest) { s.steps[s.count++] = {pass, source, dest}; };
    PostSlot current = PostSlot::color_a, spare = PostSlot::color_b;
    if (fx.smaa == 1) {
        add(PostPass::SmaaEdges, PostSlot::color_a, PostSlot::edges);
        add(PostPass::SmaaWeights, PostSlot::edges, PostSlot::weights);
        add(PostPass::SmaaBlend, PostSlot::color_a, PostSlot::color_b);
        // The blend wrote color_b, so color_a becomes the spare for the next pass.
        std::swap(current, spare);
    }
    if (fx.sharpen > 0.0f && !s.fsr) {
        add(PostPass::Cas, current, spare);
        std::swap(current, spare);
    }
    if (!grade_neutral(fx)) {
        add(PostPass::Grade, current, spare);
        // The grade is the last pass that writes into the pair, so no swap back is needed.
        current = spare;
    }
    s.linear = fx.filter != 0;
    if (s.fsr) {
        add(PostPass::Easu, current, PostSlot::upscaled);
        current = PostSlot::upscaled;
        s.linear = false;
        // Without CRT the output pass itself runs RCAS (shader 1) from upscaled; with CRT, RCAS
        // needs its own pass into sharpened so that the CRT output pass can read it.
        if (fx.sharpen > 0.0f) {
            s.rcas_stops = rcas_stops(fx.sharpen);
            if (crt_on(fx)) {
                add(PostPass::Rcas, PostSlot::upscaled, PostSlot::sharpened);
                current = PostSlot::sharpened;
            } else {
                s.shader = 1;
            }
        }
    }
    if (crt_on(fx)) s.shader = 2;
    s.source = current;
    return s;
}

PostTargetNeeds post_target_needs(const PostFx& fx, uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h) {
    PostTargetNeeds n;
    const bool fsr = fsr_runs(fx, in_w, in_h, out_w, out_h);
    n.color_b = fx.smaa != 0 || (fx.sharpen > 0.0f && !fsr) || !grade_neutral(fx);
    n.smaa = fx.smaa != 0;
    n.upscaled = fsr;
    n.sharpened = fsr && fx.sharpen > 0.0f && crt_on(fx);
    return n;
}

}  // namespace zr4
