/*
 * Runs presentation post-processing on Vulkan. The picture is drawn into an input target, then
 * scheduled SMAA, sharpening, grading and upscaling passes move it between intermediate targets,
 * and a final pass draws the result into the caller's target. Each frame, configure sizes the
 * targets to the input and output sizes and uploads the SMAA tables; input_target then readies the
 * input for drawing, run records the scheduled passes and fills a Plan, and final_pass draws from
 * that Plan. Pipelines and layouts are made on first use, and targets of earlier sizes are cached
 * so that switching back reuses them.
 */
#include "renderer/post_chain.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zr4::shaders {
extern const uint32_t k_post_vert[];
extern const size_t k_post_vert_words;
#define ZR4_POST_SHADER(name)               \
    extern const uint32_t k_##name##_frag[]; \
    extern const size_t k_##name##_frag_words;
ZR4_POST_SHADER(post_output)
ZR4_POST_SHADER(post_cas)
ZR4_POST_SHADER(post_grade)
ZR4_POST_SHADER(post_crt)
ZR4_POST_SHADER(post_easu)
ZR4_POST_SHADER(post_rcas)
ZR4_POST_SHADER(post_smaa_edges)
ZR4_POST_SHADER(post_smaa_weights)
ZR4_POST_SHADER(post_smaa_blend)
#undef ZR4_POST_SHADER
}  // namespace zr4::shaders

// SMAA's published lookup tables (area: 160 x 560 R, G; search: 64 x 16 R).
extern const uint8_t kSmaaAreaTex[];
extern const size_t kSmaaAreaTex_size;
extern const uint8_t kSmaaSearchTex[];
extern const size_t kSmaaSearchTex_size;

namespace zr4 {
namespace {

// In the upload buffer, area rows are 192 texels apart, wider than the 160-texel table.
// copy_buffer_to_image passes this pitch as the row length.
constexpr uint32_t kAreaW = 160, kAreaH = 560, kAreaPitch = 192;
constexpr uint32_t kSearchW = 64, kSearchH = 16, kSearchPitch = 64;
// 192 x 560 rows x 4 bytes = 430080, the first byte after the area table. kLutBytes adds 64 x 16 x
// 4 = 4096 for the search table.
constexpr VkDeviceSize kSearchOffset = 430080;
constexpr VkDeviceSize kLutBytes = 434176;

constexpr VkImageUsageFlags kTargetUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                           VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

std::span<const uint32_t> pass_spirv(PostPass pass) {
    using namespace shaders;
    switch (pass) {
        case PostPass::Output: return {k_post_output_frag, k_post_output_frag_words};
        case PostPass::Cas: return {k_post_cas_frag, k_post_cas_frag_words};
        case PostPass::Grade: return {k_post_grade_frag, k_post_grade_frag_words};
        case PostPass::Crt: return {k_post_crt_frag, k_post_crt_frag_words};
        case PostPass::Easu: return {k_post_easu_frag, k_post_easu_frag_words};
        case PostPass::Rcas: return {k_post_rcas_frag, k_post_rcas_frag_words};
        case PostPass::SmaaEdges: return {k_post_smaa_edges_frag, k_post_smaa_edges_frag_words};
        case PostPass::SmaaWeights: return {k_post_smaa_weights_frag, k_post_smaa_weights_frag_words};
        case PostPass::SmaaBlend: return {k_post_smaa_blend_frag, k_post_smaa_blend_frag_words};
    }
    // Reached only for a value outside the enumeration.
    return {};
}

// Moves the image to copy-destination use, copies mip 0 of layer 0 from the given offset with rows
// row_texels apart, then leaves the image ready for sampling.
void copy_buffer_to_image(VkCommandBuffer cmd, const vkl::Buffer& buffer, VkDeviceSize offset, uint32_t row_texels,
                          vkl::Image& image) {
    vkl::use_image(cmd, image, vkl::Use::copy_dst);
    VkBufferImageCopy region{};
    region.bufferOffset = offset;
    region.bufferRowLength = row_texels;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {image.width, image.height, 1};
    vkCmdCopyBufferToImage(cmd, buffer.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    vkl::use_image(cmd, image, vkl::Use::shader_read);
}

}  // namespace

// Counts the sampled images a pass reads, which picks the set layout and pipeline layout at index
// count - 1. SmaaWeights reads edges plus the area and search tables, and SmaaBlend reads the
// input and the weights.
uint32_t post_pass_textures(PostPass pass) {
    if (pass == PostPass::SmaaWeights) return 3;
    if (pass == PostPass::SmaaBlend) return 2;
    return 1;
}

PostChain::PostChain(vkl::Context& ctx, VkFormat target_format) : ctx_(ctx), format_(target_format) {}

// Targets and cached sets are freed before the pool they came from, and pipelines before the
// layouts they use.
PostChain::~PostChain() {
    for (InputSet& s : input_cache_) destroy_input_set(s);
    for (OutputSet& s : output_cache_) {
        destroy_target(s.upscaled);
        destroy_target(s.sharpened);
    }
    drop_smaa_sets();
    for (PostTarget* t : {&sharpened_, &upscaled_, &weights_, &edges_, &color_b_, &color_a_}) destroy_target(*t);
    vkl::destroy_image(ctx_, search_tex_);
    vkl::destroy_image(ctx_, area_tex_);
    vkl::destroy_buffer(ctx_, lut_upload_);
    for (VkPipeline& p : pipelines_)
        if (p != VK_NULL_HANDLE) vkDestroyPipeline(ctx_.device, p, nullptr);
    for (VkPipelineLayout& l : layouts_)
        if (l != VK_NULL_HANDLE) vkDestroyPipelineLayout(ctx_.device, l, nullptr);
    for (vkl::SetLayout& l : set_layouts_)
        if (l.layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(ctx_.device, l.layout, nullptr);
    if (pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(ctx_.device, pool_, nullptr);
}

PostTarget& PostChain::target(PostSlot slot) {
    switch (slot) {
        case PostSlot::color_a: return color_a_;
        case PostSlot::color_b: return color_b_;
        case PostSlot::edges: return edges_;
        case PostSlot::weights: return weights_;
        case PostSlot::upscaled: return upscaled_;
        case PostSlot::sharpened: break;
    }
    // The sharpened slot, and any value outside the enumeration, returns the sharpened target.
    return sharpened_;
}

VkDescriptorSet PostChain::make_set(std::initializer_list<const vkl::Image*> images) {
    const size_t n = images.size();
    // Three images at most, matching the set layouts indexed n - 1.
    if (n == 0 || n > 3) return VK_NULL_HANDLE;
    // The free-set flag lets free_set return sets one at a time.
    if (pool_ == VK_NULL_HANDLE) {
        // Every cached size set and the current targets fit with room to spare.
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 512};
        VkDescriptorPoolCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        ci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        ci.maxSets = 256;
        ci.poolSizeCount = 1;
        ci.pPoolSizes = &size;
        if (vkCreateDescriptorPool(ctx_.device, &ci, nullptr, &pool_) != VK_SUCCESS) {
            pool_ = VK_NULL_HANDLE;
            return VK_NULL_HANDLE;
        }
    }
    vkl::SetLayout& layout = set_layouts_[n - 1];
    if (layout.layout == VK_NULL_HANDLE && !vkl::create_set_layout(ctx_, static_cast<uint32_t>(n), layout)) {
        // A failed layout is reset so the next request tries again.
        layout = {};
        return VK_NULL_HANDLE;
    }
    std::vector<const vkl::Image*> list(images);
    return vkl::allocate_set(ctx_, pool_, layout, list);
}

void PostChain::free_set(VkDescriptorSet& set) {
    if (set != VK_NULL_HANDLE) vkFreeDescriptorSets(ctx_.device, pool_, 1, &set);
    // Resetting the handle makes a repeated call a no-op.
    set = VK_NULL_HANDLE;
}

void PostChain::destroy_target(PostTarget& t) {
    free_set(t.set);
    vkl::destroy_image(ctx_, t.image);
}

void PostChain::drop_smaa_sets() {
    free_set(weights_set_);
    free_set(blend_set_);
}

bool PostChain::ensure_target(PostTarget& t, uint32_t w, uint32_t h, const std::function<void()>& wait_idle) {
    // A target of the right size is kept. The GPU is waited on only when an old image exists,
    // since earlier frames may still sample it.
    if (t && t.image.width == w && t.image.height == h) return true;
    if (t) wait_idle();
    destroy_target(t);
    // The SMAA sets refer to the input, edge and weight images, so remaking any of these drops
    // both sets; configure makes them again.
    if (&t == &color_a_ || &t == &edges_ || &t == &weights_) drop_smaa_sets();
    if (!vkl::create_image(ctx_, w, h, format_, kTargetUsage, t.image)) return false;
    ++images_created_;
    t.set = make_set({&t.image});
    // A target without its one-image set counts as a failure.
    return t.set != VK_NULL_HANDLE;
}

void PostChain::destroy_input_set(InputSet& s) {
    free_set(s.weights_set);
    free_set(s.blend_set);
    for (PostTarget* t : {&s.weights, &s.edges, &s.color_b, &s.color_a}) destroy_target(*t);
}

void PostChain::stash_input_set(uint32_t w, uint32_t h, const std::function<void()>& wait_idle) {
    if (!color_a_ || (color_a_.image.width == w && color_a_.image.height == h)) return;
    InputSet old;
    old.w = color_a_.image.width;
    old.h = color_a_.image.height;
    old.color_a = std::exchange(color_a_, {});
    old.color_b = std::exchange(color_b_, {});
    old.edges = std::exchange(edges_, {});
    old.weights = std::exchange(weights_, {});
    old.weights_set = std::exchange(weights_set_, VK_NULL_HANDLE);
    old.blend_set = std::exchange(blend_set_, VK_NULL_HANDLE);
    // The current set is cached before the lookup and cannot match, since its size differs. On a
    // hit, that set becomes current again and leaves the cache. On a miss, the targets stay empty
    // for ensure_target to create. Example: 320 x 240, then 640 x 480, then 320 x 240 again reuses
    // the first images.
    input_cache_.push_back(std::move(old));
    auto hit = std::find_if(input_cache_.begin(), input_cache_.end(),
                            [&](const InputSet& s) { return s.w == w && s.h == h; });
    if (hit != input_cache_.end()) {
        color_a_ = hit->color_a;
        color_b_ = hit->color_b;
        edges_ = hit->edges;
        weights_ = hit->weights;
        weights_set_ = hit->weights_set;
        blend_set_ = hit->blend_set;
        input_cache_.erase(hit);
    }
    // Beyond kCachedSizes, the oldest entry is destroyed after a GPU wait, because earlier frames
    // may still use it.
    if (input_cache_.size() > kCachedSizes) {
        wait_idle();
        destroy_input_set(input_cache_.front());
        input_cache_.erase(input_cache_.begin());
    }
}

void PostChain::stash_output_set(uint32_t w, uint32_t h, const std::function<void()>& wait_idle) {
    // Same scheme as stash_input_set, for the upscaled and sharpened targets, keyed by the
    // upscaled size.
    if (!upscaled_ || (upscaled_.image.width == w && upscaled_.image.height == h)) return;
    OutputSet old;
    old.w = upscaled_.image.width;
    old.h = upscaled_.image.height;
    old.upscaled = std::exchange(upscaled_, {});
    old.sharpened = std::exchange(sharpened_, {});
    output_cache_.push_back(std::move(old));
    auto hit = std::find_if(output_cache_.begin(), output_cache_.end(),
                            [&](const OutputSet& s) { return s.w == w && s.h == h; });
    if (hit != output_cache_.end()) {
        upscaled_ = hit->upscaled;
        sharpened_ = hit->sharpened;
        output_cache_.erase(hit);
    }
    if (output_cache_.size() > kCachedSizes) {
        wait_idle();
        destroy_target(output_cache_.front().upscaled);
        destroy_target(output_cache_.front().sharpened);
        output_cache_.erase(output_cache_.begin());
    }
}

bool PostChain::upload_smaa_luts(VkCommandBuffer cmd) {
    // Tables are uploaded once per chain. luts_ready_ is set as soon as the copies are recorded
    // into cmd.
    if (luts_ready_) return true;
    if (!lut_upload_.buffer &&
        !vkl::create_buffer(ctx_, kLutBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, vkl::MemoryKind::upload, lut_upload_))
        return false;
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (!area_tex_ && !vkl::create_image(ctx_, kAreaW, kAreaH, VK_FORMAT_R8G8B8A8_UNORM, usage, area_tex_)) return false;
    if (!search_tex_ && !vkl::create_image(ctx_, kSearchW, kSearchH, VK_FORMAT_R8G8B8A8_UNORM, usage, search_tex_))
        return false;
    // Sizes are checked before any byte is written: the area table has two bytes per texel and the
    // search table one.
    if (kSmaaAreaTex_size != kAreaW * kAreaH * 2 || kSmaaSearchTex_size != kSearchW * kSearchH) return false;
    auto* out = static_cast<uint8_t*>(lut_upload_.map);
    // The zero fill leaves blue at 0, and green too for the search table, and pads area rows past
    // texel 159.
    std::memset(out, 0, kLutBytes);
    for (uint32_t y = 0; y < kAreaH; ++y)
        for (uint32_t x = 0; x < kAreaW; ++x) {
            uint8_t* t = out + (static_cast<size_t>(y) * kAreaPitch + x) * 4;
            const uint8_t* s = kSmaaAreaTex + (static_cast<size_t>(y) * kAreaW + x) * 2;
            t[0] = s[0];
            t[1] = s[1];
            t[3] = 255;
        }
    for (uint32_t y = 0; y < kSearchH; ++y)
        for (uint32_t x = 0; x < kSearchW; ++x) {
            uint8_t* t = out + kSearchOffset + (static_cast<size_t>(y) * kSearchPitch + x) * 4;
            t[0] = kSmaaSearchTex[y * kSearchW + x];
            t[3] = 255;
        }
    // Host writes are flushed before the recorded copies read the buffer.
    vkl::flush_buffer(ctx_, lut_upload_);
    copy_buffer_to_image(cmd, lut_upload_, 0, kAreaPitch, area_tex_);
    copy_buffer_to_image(cmd, lut_upload_, kSearchOffset, kSearchPitch, search_tex_);
    luts_ready_ = true;
    return true;
}

bool PostChain::create_smaa_sets() {
    // Only missing sets are made, so sets kept from an earlier frame are reused.
    if (weights_set_ == VK_NULL_HANDLE) weights_set_ = make_set({&edges_.image, &area_tex_, &search_tex_});
    if (blend_set_ == VK_NULL_HANDLE) blend_set_ = make_set({&color_a_.image, &weights_.image});
    return smaa_sets_exist();
}

bool PostChain::configure(VkCommandBuffer cmd, const PostFx& fx, uint32_t in_w, uint32_t in_h, uint32_t out_w,
                          uint32_t out_h, const std::function<void()>& wait_idle) {
    bool ok = true;
    // The cache is checked before ensure_target, so a cached size is restored rather than remade.
    stash_input_set(in_w, in_h, wait_idle);
    // ok is accumulated instead of returning early, so every needed target is still attempted
    // after one fails.
    ok = ensure_target(color_a_, in_w, in_h, wait_idle) && ok;
    const PostTargetNeeds needs = post_target_needs(fx, in_w, in_h, out_w, out_h);
    if (needs.color_b) ok = ensure_target(color_b_, in_w, in_h, wait_idle) && ok;
    if (needs.smaa) {
        ok = ensure_target(edges_, in_w, in_h, wait_idle) && ok;
        ok = ensure_target(weights_, in_w, in_h, wait_idle) && ok;
        if (ok && !upload_smaa_luts(cmd)) ok = false;
    } else if (edges_ || weights_) {
        wait_idle();
        drop_smaa_sets();
        destroy_target(edges_);
        destroy_target(weights_);
    }
    // The output targets follow the output size and change only when an upscale is needed. The
    // sharpened target is made only together with an upscaled one.
    if (needs.upscaled) {
        stash_output_set(out_w, out_h, wait_idle);
        ok = ensure_target(upscaled_, out_w, out_h, wait_idle) && ok;
        if (needs.sharpened) ok = ensure_target(sharpened_, out_w, out_h, wait_idle) && ok;
    }
    if (!ok) return false;
    if (!needs.smaa) return true;
    return smaa_sets_exist() || create_smaa_sets();
}

PostTarget& PostChain::input_target(VkCommandBuffer cmd) {
    // Readies the input target for the caller to draw the picture into.
    vkl::use_image(cmd, color_a_.image, vkl::Use::color_write);
    return color_a_;
}

bool PostChain::create_pass(PostPass pass) {
    const auto index = static_cast<size_t>(pass);
    if (index >= pipelines_.size()) return false;
    // One pipeline is cached per pass. The first pass with a given texture count creates the set
    // layout and pipeline layout that later passes share.
    if (pipelines_[index] != VK_NULL_HANDLE) return true;
    const uint32_t textures = post_pass_textures(pass);
    vkl::SetLayout& set_layout = set_layouts_[textures - 1];
    if (set_layout.layout == VK_NULL_HANDLE && !vkl::create_set_layout(ctx_, textures, set_layout)) {
        set_layout = {};
        return false;
    }
    VkPipelineLayout& layout = layouts_[textures - 1];
    // The push-constant range covers the whole Params block.
    if (layout == VK_NULL_HANDLE) layout = vkl::create_pipeline_layout(ctx_, set_layout.layout, sizeof(Params));
    if (layout == VK_NULL_HANDLE) return false;
    const VkFormat formats[] = {format_};
    vkl::PipelineDesc desc{};
    desc.vertex_spirv = {shaders::k_post_vert, shaders::k_post_vert_words};
    desc.fragment_spirv = pass_spirv(pass);
    desc.layout = layout;
    desc.color_formats = formats;
    pipelines_[index] = vkl::create_pipeline(ctx_, desc);
    return pipelines_[index] != VK_NULL_HANDLE;
}

bool PostChain::draw_pass(VkCommandBuffer cmd, PostPass pass, vkl::Image* target, uint32_t width, uint32_t height,
                          const float dest[4], VkDescriptorSet set, uint32_t src_w, uint32_t src_h,
                          const std::array<float, 4>& a, const std::array<float, 4>& b,
                          const std::array<float, 4>& c) {
    // With a null target, the pass draws inside a rendering the caller has already begun, using
    // its viewport and scissor. Otherwise it begins and ends its own rendering over width x
    // height.
    if (!create_pass(pass) || set == VK_NULL_HANDLE) return false;
    Params p{};
    std::copy(dest, dest + 4, p.dest);
    p.window[0] = static_cast<float>(width);
    p.window[1] = static_cast<float>(height);
    p.src_size[0] = static_cast<float>(src_w);
    p.src_size[1] = static_cast<float>(src_h);
    std::copy(a.begin(), a.end(), p.a);
    std::copy(b.begin(), b.end(), p.b);
    std::copy(c.begin(), c.end(), p.c);
    const VkRect2D area{{0, 0}, {width, height}};
    if (target != nullptr) {
        vkl::Image* targets[] = {target};
        vkl::begin_rendering(cmd, targets, area);
        const VkViewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        vkCmdSetScissor(cmd, 0, 1, &area);
    }
    const VkPipelineLayout layout = layouts_[post_pass_textures(pass) - 1];
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines_[static_cast<size_t>(pass)]);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
    // Params carries the destination rectangle, the target and source sizes, and the three
    // four-float blocks a, b and c.
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof p, &p);
    // Six vertices, with no vertex buffer bound.
    vkCmdDraw(cmd, 6, 1, 0, 0);
    if (target != nullptr) vkl::end_rendering(cmd);
    return true;
}

bool PostChain::record_pass(VkCommandBuffer cmd, PostPass pass, PostTarget& dest, VkDescriptorSet set,
                            std::initializer_list<vkl::Image*> sources, uint32_t src_w, uint32_t src_h,
                            const std::array<float, 4>& a, const std::array<float, 4>& b) {
    // Sources are made readable and the destination writable before drawing; the rectangle below
    // covers the whole destination.
    for (vkl::Image* s : sources) vkl::use_image(cmd, *s, vkl::Use::shader_read);
    vkl::use_image(cmd, dest.image, vkl::Use::color_write);
    const float rect[4] = {0.0f, 0.0f, static_cast<float>(dest.image.width), static_cast<float>(dest.image.height)};
    return draw_pass(cmd, pass, &dest.image, dest.image.width, dest.image.height, rect, set, src_w, src_h, a, b, {});
}

bool PostChain::run(VkCommandBuffer cmd, const PostFx& fx, uint32_t out_w, uint32_t out_h, float lines, Plan& plan) {
    // The schedule uses color_a's size, so configure must have sized it for this frame.
    const PostSchedule s = schedule_post(fx, color_a_.image.width, color_a_.image.height, out_w, out_h);
    bool ok = true;
    // Recording stops at the first failing pass; the Plan below is filled either way.
    for (int i = 0; i < s.count && ok; ++i) {
        const PostStep& step = s.steps[i];
        PostTarget& src = target(step.source);
        PostTarget& dst = target(step.dest);
        const uint32_t sw = src.image.width, sh = src.image.height;
        switch (step.pass) {
            case PostPass::SmaaEdges:
                // SMAA passes read their fixed images and sets, not the step's source target.
                ok = record_pass(cmd, step.pass, dst, color_a_.set, {&color_a_.image}, sw, sh, {});
                break;
            case PostPass::SmaaWeights:
                ok = record_pass(cmd, step.pass, dst, weights_set_, {&edges_.image}, sw, sh, {});
                break;
            case PostPass::SmaaBlend:
                ok = record_pass(cmd, step.pass, dst, blend_set_, {&color_a_.image, &weights_.image}, sw, sh, {});
                break;
            case PostPass::Cas:
                ok = record_pass(cmd, step.pass, dst, src.set, {&src.image}, sw, sh, {fx.sharpen, 0, 0, 0});
                break;
            case PostPass::Grade:
                // grade_b is rotated so {b0, b1, b2, b3} is passed as {b1, b2, b3, b0}.
                ok = record_pass(cmd, step.pass, dst, src.set, {&src.image}, sw, sh, fx.grade_a,
                                 {fx.grade_b[1], fx.grade_b[2], fx.grade_b[3], fx.grade_b[0]});
                break;
            case PostPass::Easu: ok = record_pass(cmd, step.pass, dst, src.set, {&src.image}, sw, sh, {}); break;
            case PostPass::Rcas:
                ok = record_pass(cmd, step.pass, dst, src.set, {&src.image}, sw, sh, {s.rcas_stops, 0, 0, 0});
                break;
            // Output and CRT are drawn only by final_pass, so a step naming either fails here.
            default: ok = false; break;
        }
    }
    plan = Plan{};
    plan.shader = s.shader;
    plan.source = &target(s.source);
    plan.linear = s.linear;
    plan.rcas_stops = s.rcas_stops;
    plan.crt = fx.crt;
    plan.lines = lines;
    plan.hdr_mode = fx.hdr_mode;
    plan.peak_nits = fx.peak_nits;
    plan.paper_white = fx.paper_white;
    // The output pass may be recorded inside a rendering already begun, where
    // no barrier can go: the source is made readable here.
    if (plan.source->image) vkl::use_image(cmd, plan.source->image, vkl::Use::shader_read);
    return ok;
}

void PostChain::final_pass(VkCommandBuffer cmd, const Plan& plan, vkl::Image* target, uint32_t width,
                           uint32_t height, int32_t x, int32_t y, int32_t w, int32_t h) {
    if (plan.source == nullptr || !plan.source->image) return;
    // Barriers are recorded only when drawing into a separate target. Inside the caller's
    // rendering none can go, and run has already made the source readable.
    if (target != nullptr) {
        vkl::use_image(cmd, plan.source->image, vkl::Use::shader_read);
        vkl::use_image(cmd, *target, vkl::Use::color_write);
    }
    PostPass pass = PostPass::Output;
    std::array<float, 4> a{plan.linear ? 1.0f : 0.0f, 0, 0, 0}, b{};
    // shader 2 picks the CRT pass with its parameters and line count, and 1 picks RCAS with its
    // stops. Anything else uses the output pass, which reads the linear flag from a[0].
    if (plan.shader == 2) {
        pass = PostPass::Crt;
        a = plan.crt;
        b = {0.0f, plan.lines, 0.0f, 0.0f};
    } else if (plan.shader == 1) {
        pass = PostPass::Rcas;
        a = {plan.rcas_stops, 0, 0, 0};
    }
    // The HDR mode, peak nits and paper white go to whichever pass is picked.
    const std::array<float, 4> c{static_cast<float>(plan.hdr_mode), plan.peak_nits, plan.paper_white, 0.0f};
    // Places the picture at (x, y) with size w x h inside the width x height target.
    const float rect[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(w), static_cast<float>(h)};
    draw_pass(cmd, pass, target, width, height, rect, plan.source->set, plan.source->image.width,
              plan.source->image.height, a, b, c);
}

}  // namespace zr4
