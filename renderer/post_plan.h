// What the post-processing chain does for one present, decided from the
// PostFx and the picture sizes alone: which passes run in which order, which
// target each writes, what the output pass reads and how, and which targets
// must exist. The chain (renderer/post_chain.*) carries this out on the GPU.
#pragma once

#include <array>
#include <cstdint>

#include "renderer/post_fx.h"

namespace zr4 {

// The nine pass programs; the numbers are their places in the pass table.
enum class PostPass : uint8_t { Output = 0, Cas, Grade, Crt, Easu, Rcas, SmaaEdges, SmaaWeights, SmaaBlend };
inline constexpr int kPostPassCount = 9;

// The chain's render targets. Input-size: color_a .. weights; output-size:
// upscaled, sharpened.
enum class PostSlot : uint8_t { color_a, color_b, edges, weights, upscaled, sharpened };

// The grade is neutral only at exactly (1, 1, 0, 1) / (0, 1, 1, 1).
bool grade_neutral(const PostFx& fx);
// The CRT look is on when any of its four strengths is above 0.
bool crt_on(const PostFx& fx);
// Whether a present with these values needs the chain at all.
bool post_wanted(const PostFx& fx);
// RCAS sharpness in stops for a sharpening amount: 0 above 1, else 2 (1 - amount).
float rcas_stops(float sharpen);
// FSR runs only when the picture is enlarged in at least one direction.
bool fsr_runs(const PostFx& fx, uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h);

struct PostStep {
    PostPass pass = PostPass::Output;
    PostSlot source = PostSlot::color_a;  // the picture it reads (SMAA weights read edges)
    PostSlot dest = PostSlot::color_a;
    bool operator==(const PostStep&) const = default;
};

// The passes before the output pass and what the output pass does.
struct PostSchedule {
    std::array<PostStep, 8> steps{};
    int count = 0;
    int32_t shader = 0;  // output pass: 0 Output, 1 Rcas, 2 Crt
    PostSlot source = PostSlot::color_a;
    bool linear = false;
    float rcas_stops = 0.0f;
    bool fsr = false;
};
PostSchedule schedule_post(const PostFx& fx, uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h);

// The targets `configure` makes for these values (color_a always).
struct PostTargetNeeds {
    bool color_b = false;
    bool smaa = false;  // edges, weights, the lookup tables and the SMAA sets
    bool upscaled = false;
    bool sharpened = false;
    bool operator==(const PostTargetNeeds&) const = default;
};
PostTargetNeeds post_target_needs(const PostFx& fx, uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h);

}  // namespace zr4
