// The post-processing plan: which passes run, into which targets, and what
// the output pass does, for each combination the settings can give.
#include <gtest/gtest.h>

#include <vector>

#include "renderer/post_plan.h"

namespace {

using zr4::PostFx;
using zr4::PostPass;
using zr4::PostSlot;
using zr4::PostStep;

// Starts from a default PostFx and applies one edit, so each row names only the fields it changes.
PostFx fx_with(void (*edit)(PostFx&)) {
    PostFx fx;
    edit(fx);
    return fx;
}

// One expected schedule: settings and sizes in; steps, output shader, the slot the output pass
// reads, linear sampling and RCAS stops out.
struct PlanRow {
    const char* name;
    PostFx fx;
    uint32_t in_w, in_h, out_w, out_h;
    std::vector<PostStep> steps;
    int shader;
    PostSlot source;
    bool linear;
    float rcas_stops;
};

TEST(PostPlan, PassesTargetsAndOutputForEachCase) {
    // Steps shared by several rows. The SMAA passes go from color_a through edges and weights and
    // blend into color_b, and EASU writes the upscaled slot.
    const PostStep edges{PostPass::SmaaEdges, PostSlot::color_a, PostSlot::edges};
    const PostStep weights{PostPass::SmaaWeights, PostSlot::edges, PostSlot::weights};
    const PostStep blend{PostPass::SmaaBlend, PostSlot::color_a, PostSlot::color_b};
    const PostStep easu{PostPass::Easu, PostSlot::color_a, PostSlot::upscaled};
    // EASU runs whenever either dimension grows (640×481 and 700×300 both count), and the output
    // then samples unfiltered. At equal size CAS sharpens instead. Further passes alternate
    // between color_a and color_b, so the output reads whichever was written last. The expected
    // stops fit 2·(1 - sharpen): 0.55 gives 0.9.
    const std::vector<PlanRow> rows = {
        {"nothing asked", PostFx{}, 320, 240, 1280, 960, {}, 0, PostSlot::color_a, false, 0.0f},
        {"linear output only", fx_with([](PostFx& f) { f.filter = 1; }), 320, 240, 1280, 960, {}, 0, PostSlot::color_a,
         true, 0.0f},
        {"FSR not enlarged: CAS sharpens, output filters bilinearly",
         fx_with([](PostFx& f) { f.filter = 2; f.sharpen = 0.3f; }), 640, 480, 640, 480,
         {{PostPass::Cas, PostSlot::color_a, PostSlot::color_b}}, 0, PostSlot::color_b, true, 0.0f},
        {"FSR smaller output: no EASU", fx_with([](PostFx& f) { f.filter = 2; }), 640, 480, 320, 240, {}, 0,
         PostSlot::color_a, true, 0.0f},
        {"FSR enlarged in height only", fx_with([](PostFx& f) { f.filter = 2; }), 640, 480, 640, 481, {easu}, 0,
         PostSlot::upscaled, false, 0.0f},
        {"FSR enlarged in width only", fx_with([](PostFx& f) { f.filter = 2; }), 640, 480, 700, 300, {easu}, 0,
         PostSlot::upscaled, false, 0.0f},
        {"FSR with low sharpening", fx_with([](PostFx& f) { f.filter = 2; f.sharpen = 0.3f; }), 320, 240, 1280, 960,
         {easu}, 1, PostSlot::upscaled, false, 1.4f},
        {"FSR with medium sharpening", fx_with([](PostFx& f) { f.filter = 2; f.sharpen = 0.55f; }), 320, 240, 1280,
         960, {easu}, 1, PostSlot::upscaled, false, 0.9f},
        {"FSR with high sharpening", fx_with([](PostFx& f) { f.filter = 2; f.sharpen = 0.85f; }), 320, 240, 1280, 960,
         {easu}, 1, PostSlot::upscaled, false, 0.3f},
        {"scanlines with FSR and sharpening: RCAS becomes its own pass",
         fx_with([](PostFx& f) { f.filter = 2; f.sharpen = 0.55f; f.crt = {0.8f, 0, 0, 0}; }), 320, 240, 1280, 960,
         {easu, {PostPass::Rcas, PostSlot::upscaled, PostSlot::sharpened}}, 2, PostSlot::sharpened, false, 0.9f},
        {"SMAA alone", fx_with([](PostFx& f) { f.smaa = 1; }), 320, 240, 1280, 960, {edges, weights, blend}, 0,
         PostSlot::color_b, false, 0.0f},
        {"gamma 1.2 alone runs the grade", fx_with([](PostFx& f) { f.grade_a[3] = 1.2f; }), 320, 240, 640, 480,
         {{PostPass::Grade, PostSlot::color_a, PostSlot::color_b}}, 0, PostSlot::color_b, false, 0.0f},
        {"SMAA, CAS and grade ping-pong",
         fx_with([](PostFx& f) { f.smaa = 1; f.sharpen = 0.3f; f.grade_b[0] = 0.1f; }), 320, 240, 640, 480,
         {edges, weights, blend, {PostPass::Cas, PostSlot::color_b, PostSlot::color_a},
          {PostPass::Grade, PostSlot::color_a, PostSlot::color_b}},
         0, PostSlot::color_b, false, 0.0f},
        {"CRT look without FSR", fx_with([](PostFx& f) { f.crt = {0.8f, 0.45f, 0.35f, 0.5f}; }), 320, 240, 1280, 960,
         {}, 2, PostSlot::color_a, false, 0.0f},
    };
    for (const PlanRow& row : rows) {
        SCOPED_TRACE(row.name);
        const zr4::PostSchedule s = zr4::schedule_post(row.fx, row.in_w, row.in_h, row.out_w, row.out_h);
        // Only the first s.count entries of steps are meaningful, so the comparison takes just
        // those.
        EXPECT_EQ(std::vector<PostStep>(s.steps.begin(), s.steps.begin() + s.count), row.steps);
        EXPECT_EQ(s.shader, row.shader);
        EXPECT_EQ(s.source, row.source);
        EXPECT_EQ(s.linear, row.linear);
        EXPECT_NEAR(s.rcas_stops, row.rcas_stops, 1e-6);
    }
}

TEST(PostPlan, TargetNeedsAndWhatCountsAsAskingForPostProcessing) {
    using N = zr4::PostTargetNeeds;
    // With nothing asked, no extra target is needed.
    EXPECT_EQ(zr4::post_target_needs(PostFx{}, 320, 240, 640, 480), N{});
    EXPECT_EQ(zr4::post_target_needs(fx_with([](PostFx& f) { f.smaa = 1; }), 320, 240, 640, 480),
              (N{true, true, false, false}));
    // FSR takes sharpening over from CAS, so no second input-size target.
    EXPECT_EQ(zr4::post_target_needs(fx_with([](PostFx& f) { f.filter = 2; f.sharpen = 0.3f; }), 320, 240, 640, 480),
              (N{false, false, true, false}));
    // Setting crt[3] on top of FSR sharpening adds the fourth flag to the third.
    EXPECT_EQ(zr4::post_target_needs(fx_with([](PostFx& f) { f.filter = 2; f.sharpen = 0.3f; f.crt[3] = 0.5f; }), 320,
                                     240, 640, 480),
              (N{false, false, true, true}));
    // At equal sizes sharpening falls back to CAS, which needs the first flag instead of the
    // third.
    EXPECT_EQ(zr4::post_target_needs(fx_with([](PostFx& f) { f.filter = 2; f.sharpen = 0.3f; }), 640, 480, 640, 480),
              (N{true, false, false, false}));

    // Linear output alone does not count as asking for post-processing, while FSR, HDR or a
    // brightness change does.
    EXPECT_FALSE(zr4::post_wanted(PostFx{}));
    EXPECT_FALSE(zr4::post_wanted(fx_with([](PostFx& f) { f.filter = 1; })));
    EXPECT_TRUE(zr4::post_wanted(fx_with([](PostFx& f) { f.filter = 2; })));
    EXPECT_TRUE(zr4::post_wanted(fx_with([](PostFx& f) { f.hdr_mode = 1; })));
    EXPECT_TRUE(zr4::post_wanted(fx_with([](PostFx& f) { f.grade_b[0] = 0.05f; })));
    // Stops are held to 0..2. By the 2·(1 - sharpen) fit, 1.5 would give -1 and -1 would give 4.
    EXPECT_EQ(zr4::rcas_stops(1.5f), 0.0f);
    EXPECT_EQ(zr4::rcas_stops(-1.0f), 2.0f);
}

}  // namespace
