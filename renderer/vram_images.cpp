// The scaled VRAM images, their pipelines, transfers between guest VRAM and
// the GPU, and the VRAM operations (fill, copy, rescale), with the
// zr4::Rasterizer slots built on them.
#include <algorithm>
#include <cstring>
#include <utility>

#include "renderer/hw_renderer.h"
#include "renderer/renderer_impl.h"
#include "renderer/replacement_atlas.h"

namespace zr4::shaders {
extern const uint32_t k_draw_vert[];
extern const size_t k_draw_vert_words;
extern const uint32_t k_draw_frag[];
extern const size_t k_draw_frag_words;
extern const uint32_t k_vram_op_vert[];
extern const size_t k_vram_op_vert_words;
extern const uint32_t k_vram_op_frag[];
extern const size_t k_vram_op_frag_words;
extern const uint32_t k_draw_full_frag[];
extern const size_t k_draw_full_frag_words;
extern const uint32_t k_display_vert[];
extern const size_t k_display_vert_words;
extern const uint32_t k_display_frag[];
extern const size_t k_display_frag_words;
}  // namespace zr4::shaders

namespace zr4 {
namespace {

constexpr VkFormat kVramFormat = VK_FORMAT_R8G8B8A8_UNORM;
constexpr VkFormat kPlaneFormat = VK_FORMAT_R16G16B16A16_UNORM;

// Rounds a width in texels up to a multiple of 64 (for example 100 becomes 128, 1 becomes 64); it
// is the buffer row length for uploads and read-backs, so each buffer row is a multiple of 256
// bytes at 4 bytes per texel.
uint32_t row_pitch(int32_t w) { return static_cast<uint32_t>((w + 63) & ~63); }
// Bytes one rect takes in the read-back buffer: rows times padded row times 4, rounded up to 512,
// so the next rect's offset stays 512-aligned. For example, a 100x10 rect gives 10*128*4 = 5120,
// and a 3x1 rect gives 256, rounded to 512.
uint64_t footprint_bytes(const IRect& r) {
    return (static_cast<uint64_t>(r.y1 - r.y0) * row_pitch(r.x1 - r.x0) * 4 + 511) & ~uint64_t{511};
}

}  // namespace

// Tears down any previous targets first, so this can be called again, for example after the scale
// changes. The scaled images are vram_columns()*scale by kVramHeight*scale.
bool HwRenderer::Impl::create_targets(std::string& error) {
    destroy_targets();
    const uint32_t w = static_cast<uint32_t>(vram_columns() * scale), h = static_cast<uint32_t>(kVramHeight * scale);
    const VkImageUsageFlags all = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                  VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // std::exchange clears fail_image_creation whether or not creation goes on, so a requested
    // failure happens on one call only.
    bool ok = !std::exchange(fail_image_creation, false);
    // vram is what the draws write; vram_copy is a sampled-only mirror that sync_vram_copy fills,
    // so draws can read VRAM contents while rendering into vram.
    ok = ok && vkl::create_image(*ctx, w, h, kVramFormat, all, vram);
    ok = ok && vkl::create_image(*ctx, w, h, kVramFormat, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                 vram_copy);
    // native exists only when scaled: a kVramWidth by kVramHeight image that uploads land in
    // before upscaling, and that read-backs downscale into.
    if (ok && scale > 1) ok = vkl::create_image(*ctx, kVramWidth, kVramHeight, kVramFormat, all, native);
    // On any failure every target made so far is torn down, so no half-built set of images is left
    // behind.
    if (!ok) {
        destroy_targets();
        error = "VRAM texture creation failed";
        return false;
    }
    // Without enhanced mode, plane, plane_copy and atlas are not created; init_contents skips them
    // because they test false.
    if (!enhanced) return true;
    const VkImageUsageFlags sampled_copy = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (!vkl::create_image(*ctx, w, h, kPlaneFormat, all, plane) ||
        !vkl::create_image(*ctx, w, h, kPlaneFormat, sampled_copy, plane_copy)) {
        destroy_targets();
        error = "display layer creation failed";
        return false;
    }
    // Without a pack or library the atlas is a placeholder texel.
    const bool made = has_sources() ? create_atlas_image(*ctx, kAtlasSize, atlas)
                                  : vkl::create_image(*ctx, 1, 1, kVramFormat, sampled_copy, atlas);
    // Residency is reset whenever the atlas is remade, before success is checked, so it never
    // refers to the replaced atlas.
    if (residency) residency->reset();
    if (!made) {
        destroy_targets();
        error = "replacement atlas creation failed";
        return false;
    }
    return true;
}

void HwRenderer::Impl::destroy_targets() {
    vkl::destroy_image(*ctx, atlas);
    vkl::destroy_image(*ctx, plane_copy);
    vkl::destroy_image(*ctx, plane);
    vkl::destroy_image(*ctx, native);
    vkl::destroy_image(*ctx, vram_copy);
    vkl::destroy_image(*ctx, vram);
}

// Builds three descriptor set layouts holding one, two and three sampled images; draws use three
// (vram_copy, plane_copy, atlas) in enhanced mode and two otherwise, with 16 bytes of push
// constants.
bool HwRenderer::Impl::create_pipelines() {
    destroy_pipelines();
    if (!vkl::create_set_layout(*ctx, 1, one_image_layout) || !vkl::create_set_layout(*ctx, 2, two_image_layout) ||
        !vkl::create_set_layout(*ctx, 3, three_image_layout))
        return false;
    const vkl::SetLayout& draw_images = enhanced ? three_image_layout : two_image_layout;
    draw_layout = vkl::create_pipeline_layout(*ctx, draw_images.layout, 16);
    vram_op_layout = vkl::create_pipeline_layout(*ctx, one_image_layout.layout, sizeof(VramOpParams));
    display_layout = vkl::create_pipeline_layout(*ctx, two_image_layout.layout, sizeof(DisplayParams));
    if (draw_layout == VK_NULL_HANDLE || vram_op_layout == VK_NULL_HANDLE || display_layout == VK_NULL_HANDLE)
        return false;
    const VkFormat formats[] = {kVramFormat};
    const VkFormat draw_formats[] = {kVramFormat, kPlaneFormat};
    // Eleven attributes in binding 0; the offsets must match DrawVertex's fields, and the last one
    // ends at byte 124 (112 plus three 4-byte ints).
    const VkVertexInputAttributeDescription attributes[] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, 0},          {1, 0, VK_FORMAT_R32G32B32A32_SINT, 8},
        {2, 0, VK_FORMAT_R32G32B32A32_SINT, 24},     {3, 0, VK_FORMAT_R32G32B32A32_SINT, 40},
        {4, 0, VK_FORMAT_R32G32B32_SINT, 56},        {5, 0, VK_FORMAT_R32G32B32_UINT, 68},
        {6, 0, VK_FORMAT_R32_UINT, 80},              {7, 0, VK_FORMAT_R32_UINT, 84},
        {8, 0, VK_FORMAT_R32G32B32_SINT, 88},        {9, 0, VK_FORMAT_R32G32B32_SINT, 100},
        {10, 0, VK_FORMAT_R32G32B32_SINT, 112},
    };
    vkl::PipelineDesc draw{};
    draw.vertex_spirv = {shaders::k_draw_vert, shaders::k_draw_vert_words};
    draw.fragment_spirv = enhanced ? std::span<const uint32_t>(shaders::k_draw_full_frag, shaders::k_draw_full_frag_words)
                                   : std::span<const uint32_t>(shaders::k_draw_frag, shaders::k_draw_frag_words);
    draw.layout = draw_layout;
    // In enhanced mode draws write two targets, vram then plane, so the span takes the first one
    // or two formats.
    draw.color_formats = std::span<const VkFormat>(draw_formats, enhanced ? 2 : 1);
    draw.vertex_stride = sizeof(DrawVertex);
    draw.attributes = attributes;
    draw_pipeline = vkl::create_pipeline(*ctx, draw);
    vkl::PipelineDesc op{};
    op.vertex_spirv = {shaders::k_vram_op_vert, shaders::k_vram_op_vert_words};
    op.fragment_spirv = {shaders::k_vram_op_frag, shaders::k_vram_op_frag_words};
    op.layout = vram_op_layout;
    op.color_formats = formats;
    vram_op_pipeline = vkl::create_pipeline(*ctx, op);
    // The display pipeline depends on the swapchain format, so it is built through
    // make_display_pipeline rather than from a fixed description.
    display_pipeline = make_display_pipeline(swap_format);
    if (draw_pipeline == VK_NULL_HANDLE || vram_op_pipeline == VK_NULL_HANDLE || display_pipeline == VK_NULL_HANDLE)
        return false;
    // Five sets are allocated below using at most 8 images (3+2+1+1+1), which fits the pool's 6
    // sets and 11 images.
    pool = vkl::create_pool(*ctx, 6, 11);
    if (pool == VK_NULL_HANDLE) return false;
    const vkl::Image* copy[] = {&vram_copy};
    const vkl::Image* scaled[] = {&vram};
    // native_set binds native only when it exists; otherwise it binds vram_copy so the set still
    // holds a valid image. Only upload_rect draws from it, and only at scale above 1.
    const vkl::Image* small[] = {native ? &native : &vram_copy};
    // In the two-image case the span keeps only the first two entries, so vram_copy is bound at
    // both bindings and the atlas entry is ignored.
    const vkl::Image* draw_sources[] = {&vram_copy, enhanced ? &plane_copy : &vram_copy, &atlas};
    // Display samples vram itself, not the copy; without a plane, vram fills both bindings.
    const vkl::Image* display_sources[] = {&vram, enhanced ? &plane : &vram};
    draw_set = vkl::allocate_set(*ctx, pool, draw_images, std::span<const vkl::Image* const>(draw_sources, draw_images.count));
    display_set = vkl::allocate_set(*ctx, pool, two_image_layout, display_sources);
    vram_copy_set = vkl::allocate_set(*ctx, pool, one_image_layout, copy);
    vram_set = vkl::allocate_set(*ctx, pool, one_image_layout, scaled);
    native_set = vkl::allocate_set(*ctx, pool, one_image_layout, small);
    return draw_set && display_set && vram_copy_set && vram_set && native_set;
}

// Destroying the pool frees the sets allocated from it, so the set handles are only nulled.
// Pipelines go before their layouts, and layouts go before set layouts; every handle is reset so a
// later create_pipelines starts clean.
void HwRenderer::Impl::destroy_pipelines() {
    VkDevice d = ctx->device;
    if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(d, pool, nullptr);
    pool = VK_NULL_HANDLE;
    draw_set = display_set = vram_copy_set = vram_set = native_set = VK_NULL_HANDLE;
    for (auto& [format, p] : display_pipelines_other)
        if (p != VK_NULL_HANDLE) vkDestroyPipeline(d, p, nullptr);
    display_pipelines_other.clear();
    for (VkPipeline* p : {&draw_pipeline, &vram_op_pipeline, &display_pipeline}) {
        if (*p != VK_NULL_HANDLE) vkDestroyPipeline(d, *p, nullptr);
        *p = VK_NULL_HANDLE;
    }
    for (VkPipelineLayout* l : {&draw_layout, &vram_op_layout, &display_layout}) {
        if (*l != VK_NULL_HANDLE) vkDestroyPipelineLayout(d, *l, nullptr);
        *l = VK_NULL_HANDLE;
    }
    for (vkl::SetLayout* l : {&one_image_layout, &two_image_layout, &three_image_layout}) {
        if (l->layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(d, l->layout, nullptr);
        *l = {};
    }
}

// Clears every image that exists to zero with transfer clears. dirty is emptied because vram and
// vram_copy now hold the same zeros. Runs as one submission.
void HwRenderer::Impl::init_contents() {
    open_frame();
    const VkClearColorValue zero{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    for (vkl::Image* img : {&vram, &vram_copy, &native, &plane, &plane_copy, &atlas}) {
        if (!*img) continue;
        vkl::use_image(cmd(), *img, vkl::Use::copy_dst);
        vkCmdClearColorImage(cmd(), img->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    }
    dirty.clear();
    submit();
}

// Brings vram_copy (and plane_copy) up to date over the dirty rects. flush_batch runs first so
// pending draws are recorded before the copy. Dirty rects are in VRAM units and scaled here: at
// scale 2, the rect (10,20)-(30,25) copies offset (20,40) with extent 40x10. take_all empties
// dirty.
void HwRenderer::Impl::sync_vram_copy() {
    if (dirty.empty()) return;
    flush_batch();
    open_frame();
    vkl::use_image(cmd(), vram, vkl::Use::copy_src);
    vkl::use_image(cmd(), vram_copy, vkl::Use::copy_dst);
    std::vector<VkImageCopy> regions;
    const RectList taken = dirty.take_all();
    for (const IRect& r : taken.entries()) {
        VkImageCopy c{};
        c.srcSubresource = c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.srcOffset = c.dstOffset = {r.x0 * scale, r.y0 * scale, 0};
        c.extent = {static_cast<uint32_t>((r.x1 - r.x0) * scale), static_cast<uint32_t>((r.y1 - r.y0) * scale), 1};
        regions.push_back(c);
    }
    vkCmdCopyImage(cmd(), vram.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, vram_copy.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, static_cast<uint32_t>(regions.size()), regions.data());
    // plane and vram have the same size, so the same regions serve both copies.
    if (enhanced) {
        vkl::use_image(cmd(), plane, vkl::Use::copy_src);
        vkl::use_image(cmd(), plane_copy, vkl::Use::copy_dst);
        vkCmdCopyImage(cmd(), plane.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, plane_copy.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, static_cast<uint32_t>(regions.size()), regions.data());
    }
    ++counters.syncs;
}

// Maps a VRAM-unit rect to pixels of an image scaled by `factor`; factor 1 is used for native.
VkRect2D HwRenderer::Impl::scaled(const IRect& r, int factor) {
    return {{r.x0 * factor, r.y0 * factor},
            {static_cast<uint32_t>((r.x1 - r.x0) * factor), static_cast<uint32_t>((r.y1 - r.y0) * factor)}};
}

void HwRenderer::Impl::set_scissor(const IRect& r, int factor) {
    const VkRect2D s = scaled(r, factor);
    vkCmdSetScissor(cmd(), 0, 1, &s);
}

// Packs guest words into the frame's upload buffer as RGBA8 rows of row_pitch texels. The buffer
// is then copied into native at scale above 1 or straight into vram at scale 1. When alloc_upload
// has no room, nothing is uploaded and nothing is marked dirty.
void HwRenderer::Impl::upload_rect(std::span<const uint16_t> guest_vram, const IRect& r) {
    flush_batch();
    const int32_t w = r.x1 - r.x0, h = r.y1 - r.y0;
    const uint32_t pitch = row_pitch(w);
    const std::optional<uint64_t> place = alloc_upload(static_cast<uint64_t>(h) * pitch * 4);
    if (!place) return;
    const uint64_t offset = *place;
    auto* dst = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(slot().upload_buffer.map) + offset);
    for (int32_t y = 0; y < h; ++y) {
        // The guest span is indexed by absolute VRAM position with row stride kVramWidth; upload()
        // rejects spans smaller than kVramPixels.
        const uint16_t* src = &guest_vram[static_cast<size_t>(r.y0 + y) * kVramWidth + static_cast<size_t>(r.x0)];
        uint32_t* row = dst + static_cast<size_t>(y) * pitch;
        for (int32_t x = 0; x < w; ++x) row[x] = encode_vram_word(src[x]);
    }
    open_frame();
    vkl::Image& target = scale > 1 ? native : vram;
    vkl::use_image(cmd(), target, vkl::Use::copy_dst);
    VkBufferImageCopy c{};
    c.bufferOffset = offset;
    c.bufferRowLength = pitch;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageOffset = {r.x0, r.y0, 0};
    c.imageExtent = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1};
    vkCmdCopyBufferToImage(cmd(), slot().upload_buffer.buffer, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &c);
    if (scale > 1) {
        // native moves to shader_read so the upscale op can sample it. The op redraws r at scale
        // into vram, with the scissor limiting it to r times scale.
        vkl::use_image(cmd(), native, vkl::Use::shader_read);
        VramOpParams params;
        params.flags = kOpUpscale;
        params.scale = scale;
        begin_vram_op(params, native_set, r);
        set_scissor(r, scale);
        vkCmdDraw(cmd(), 3, 1, 0, 0);
        end_vram_op();
    }
    // vram now differs from vram_copy over r, so the next sync copies it.
    dirty.add(r);
}

// Copies rects of VRAM back into guest words. Each rect is laid at the next footprint_bytes offset
// in the read-back buffer; when the total exceeds kReadbackBufferBytes the rects are merged into
// their bounding rect, which reads more but needs one footprint.
void HwRenderer::Impl::read_back_rects(const RectList& list, std::span<uint16_t> guest_vram) {
    std::vector<IRect> rects = list.entries();
    if (rects.empty()) return;
    uint64_t total = 0;
    for (const IRect& r : rects) total += footprint_bytes(r);
    if (total > kReadbackBufferBytes) {
        IRect all = rects[0];
        for (const IRect& r : rects) all = rect_union(all, r);
        rects.assign(1, all);
    }
    flush_batch();
    open_frame();
    vkl::Image* source = &vram;
    // At scale above 1, vram is first downscaled into native over the union of the rects. The
    // viewport covers the whole native image and each rect gets its own scissored triangle, so
    // only the requested texels are written before the copy reads native.
    if (scale > 1) {
        vkl::use_image(cmd(), vram, vkl::Use::shader_read);
        vkl::use_image(cmd(), native, vkl::Use::color_write);
        vkl::Image* targets[] = {&native};
        IRect area = rects[0];
        for (const IRect& r : rects) area = rect_union(area, r);
        vkl::begin_rendering(cmd(), targets, scaled(area, 1));
        VkViewport vp{0, 0, float(kVramWidth), float(kVramHeight), 0, 1};
        vkCmdSetViewport(cmd(), 0, 1, &vp);
        vkCmdBindPipeline(cmd(), VK_PIPELINE_BIND_POINT_GRAPHICS, vram_op_pipeline);
        vkCmdBindDescriptorSets(cmd(), VK_PIPELINE_BIND_POINT_GRAPHICS, vram_op_layout, 0, 1, &vram_set, 0, nullptr);
        VramOpParams params;
        params.flags = kOpDownscale;
        params.scale = scale;
        vkCmdPushConstants(cmd(), vram_op_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                           sizeof(params), &params);
        for (const IRect& r : rects) {
            set_scissor(r, 1);
            vkCmdDraw(cmd(), 3, 1, 0, 0);
        }
        vkl::end_rendering(cmd());
        source = &native;
    }
    vkl::use_image(cmd(), *source, vkl::Use::copy_src);
    std::vector<VkBufferImageCopy> copies;
    uint64_t offset = 0;
    for (const IRect& r : rects) {
        VkBufferImageCopy c{};
        c.bufferOffset = offset;
        c.bufferRowLength = row_pitch(r.x1 - r.x0);
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageOffset = {r.x0, r.y0, 0};
        c.imageExtent = {static_cast<uint32_t>(r.x1 - r.x0), static_cast<uint32_t>(r.y1 - r.y0), 1};
        copies.push_back(c);
        offset += footprint_bytes(r);
    }
    vkCmdCopyImageToBuffer(cmd(), source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback_buffer.buffer,
                           static_cast<uint32_t>(copies.size()), copies.data());
    // Makes the copy's writes visible to host reads once the fence has signalled.
    vkl::buffer_barrier(cmd(), readback_buffer, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                        VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    // The slot is taken before submit() so the fence waited on and the pending flag cleared belong
    // to the submission just made; clearing pending is valid because the wait has completed.
    FrameSlot& s = slot();
    submit();
    ctx->wait_fence(s.commands.fence);
    s.pending = false;
    vkl::invalidate_buffer(*ctx, readback_buffer);
    const auto* base = static_cast<const uint8_t*>(readback_buffer.map);
    // Each rect is read at its own buffer offset and row length from copies[i], so merged and
    // unmerged lists decode the same way back to absolute guest positions.
    for (size_t i = 0; i < rects.size(); ++i) {
        const IRect& r = rects[i];
        const uint32_t pitch = copies[i].bufferRowLength;
        const auto* src = reinterpret_cast<const uint32_t*>(base + copies[i].bufferOffset);
        for (int32_t y = r.y0; y < r.y1; ++y) {
            const uint32_t* row = src + static_cast<size_t>(y - r.y0) * pitch;
            uint16_t* out = &guest_vram[static_cast<size_t>(y) * kVramWidth];
            for (int32_t x = r.x0; x < r.x1; ++x) out[x] = decode_vram_word(row[x - r.x0]);
        }
    }
}

// Opens a VRAM operation: the pending draw batch is flushed, vram becomes the colour target and
// vram_copy the sampled source, so an op never samples the image it writes. The render area is
// `area` scaled. Callers issue scissored draws and then end_vram_op.
void HwRenderer::Impl::begin_vram_op(const VramOpParams& params, VkDescriptorSet set, const IRect& area) {
    flush_batch();
    open_frame();
    vkl::use_image(cmd(), vram, vkl::Use::color_write);
    vkl::use_image(cmd(), vram_copy, vkl::Use::shader_read);
    vkl::Image* targets[] = {&vram};
    vkl::begin_rendering(cmd(), targets, scaled(area, scale));
    VkViewport vp{0, 0, float(vram.width), float(vram.height), 0, 1};
    vkCmdSetViewport(cmd(), 0, 1, &vp);
    vkCmdBindPipeline(cmd(), VK_PIPELINE_BIND_POINT_GRAPHICS, vram_op_pipeline);
    vkCmdBindDescriptorSets(cmd(), VK_PIPELINE_BIND_POINT_GRAPHICS, vram_op_layout, 0, 1, &set, 0, nullptr);
    vkCmdPushConstants(cmd(), vram_op_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                       sizeof(params), &params);
}

void HwRenderer::Impl::end_vram_op() { vkl::end_rendering(cmd()); }

// Copies a VRAM rect through the op shader, which samples vram_copy. So a sync runs first when the
// source has unsynced writes, or when mask checking needs the destination's current contents.
void HwRenderer::Impl::copy_vram(const VramRect& src, int32_t dst_x, int32_t dst_y, bool check_mask, bool set_mask) {
    const IRect s = vram_rect_clamp(src);
    const VramRect dst{dst_x, dst_y, src.w, src.h};
    const IRect d = vram_rect_clamp(dst);
    if (dirty.overlaps(s) || (check_mask && dirty.overlaps(d))) sync_vram_copy();
    VramOpParams params;
    // Positions are reduced with the VRAM size masks so the shader gets in-range coordinates.
    params.rect[0] = src.x & (kVramWidth - 1);
    params.rect[1] = src.y & (kVramHeight - 1);
    params.rect[2] = dst_x & (kVramWidth - 1);
    params.rect[3] = dst_y & (kVramHeight - 1);
    params.flags = (check_mask ? kOpCheckMask : 0) | (set_mask ? kOpSetMask : 0);
    params.scale = scale;
    IRect parts[4];
    // The destination is split into up to four parts; each gets its own scissor and a 3-vertex
    // draw under one render pass.
    const int n = vram_rect_split(dst, parts);
    begin_vram_op(params, vram_copy_set, d);
    for (int i = 0; i < n; ++i) {
        set_scissor(parts[i], scale);
        vkCmdDraw(cmd(), 3, 1, 0, 0);
    }
    end_vram_op();
    // The result differs from vram_copy (dirty), and the guest copy is stale until it is read back
    // (gpu_written).
    note_write(d);
    dirty.add(d);
    gpu_written.add(d);
}

// --- zr4::Rasterizer slots and read-back -------------------------------------

void HwRenderer::read_back(std::span<uint16_t> vram, const VramRect& rect) {
    // Returns early unless the GPU wrote inside the rect. The overlapping rects are taken out of
    // gpu_written whole, so they are not read again, and they may extend beyond `rect`.
    const IRect r = vram_rect_clamp(rect);
    if (!impl_->gpu_written.overlaps(r)) return;
    RectList taken = impl_->gpu_written.take_overlapping(r);
    impl_->read_back_rects(taken, vram);
}

void HwRenderer::upload(std::span<const uint16_t> vram, const VramRect& rect) {
    // upload_rect indexes by absolute VRAM position, so only a full-VRAM span is accepted.
    if (vram.size() < static_cast<size_t>(kVramPixels)) return;
    impl_->upload_rect(vram, vram_rect_clamp(rect));
    impl_->note_upload(vram_rect_clamp(rect));
}

// Fills through the op pipeline with kOpFill and the colour encoded as a texel, over each wrapped
// part of the rect. fill_canvas also applies the fill, and the area is marked as written, dirty
// and GPU-written.
bool HwRenderer::fill_rect(const VramRect& rect, uint16_t colour) {
    Impl& m = *impl_;
    m.draw_missing_cells();
    VramOpParams params;
    params.flags = kOpFill;
    params.color = encode_vram_word(colour);
    params.scale = m.scale;
    IRect parts[4];
    const int n = vram_rect_split(rect, parts);
    m.begin_vram_op(params, m.vram_copy_set, vram_rect_clamp(rect));
    for (int i = 0; i < n; ++i) {
        m.set_scissor(parts[i], m.scale);
        vkCmdDraw(m.cmd(), 3, 1, 0, 0);
    }
    m.end_vram_op();
    m.fill_canvas(rect, params);
    const IRect r = vram_rect_clamp(rect);
    m.note_write(r);
    m.dirty.add(r);
    m.gpu_written.add(r);
    return true;
}

bool HwRenderer::copy_rect(const VramRect& src, int32_t dst_x, int32_t dst_y, bool check_mask, bool set_mask) {
    impl_->draw_missing_cells();
    // When source and destination rows overlap, each row is a separate copy_vram, so each row's
    // sync check sees the rows already written.
    if (copy_rows_overlap(src, dst_x, dst_y)) {
        for (int32_t i = 0; i < src.h; ++i)
            impl_->copy_vram({src.x, src.y + i, src.w, 1}, dst_x, dst_y + i, check_mask, set_mask);
    } else {
        impl_->copy_vram(src, dst_x, dst_y, check_mask, set_mask);
    }
    return true;
}

// Reads all of VRAM whether or not the GPU wrote it, and leaves gpu_written unchanged.
void HwRenderer::read_back_all(std::span<uint16_t> out) {
    if (out.size() < static_cast<size_t>(kVramPixels)) return;
    RectList all;
    all.add({0, 0, kVramWidth, kVramHeight});
    impl_->read_back_rects(all, out);
}

bool HwRenderer::read_rect15(const VramRect& rect, std::span<uint16_t> out) {
    // The sums are widened to 64 bits so large x plus w cannot overflow the bounds check.
    if (rect.x < 0 || rect.y < 0 || rect.w <= 0 || rect.h <= 0 || int64_t{rect.x} + rect.w > kVramWidth ||
        int64_t{rect.y} + rect.h > kVramHeight || out.size() < static_cast<size_t>(rect.w) * rect.h)
        return false;
    // read_back_rects writes at absolute VRAM positions, so it reads into a full-size scratch
    // buffer, and the rows are then packed into `out` at width rect.w, 2 bytes per word.
    std::vector<uint16_t> whole(kVramPixels);
    RectList list;
    list.add({rect.x, rect.y, rect.x + rect.w, rect.y + rect.h});
    impl_->read_back_rects(list, whole);
    for (int32_t y = 0; y < rect.h; ++y)
        std::memcpy(&out[static_cast<size_t>(y) * rect.w], &whole[static_cast<size_t>(rect.y + y) * kVramWidth + rect.x],
                    static_cast<size_t>(rect.w) * 2);
    return true;
}

bool HwRenderer::read_rect_rgba(const VramRect& rect, std::span<uint32_t> out) {
    // Negative sizes count as zero for the size check; read_rect15 then rejects them.
    if (out.size() < static_cast<size_t>(std::max(rect.w, 0)) * std::max(rect.h, 0)) return false;
    std::vector<uint16_t> words(static_cast<size_t>(std::max(rect.w, 0)) * std::max(rect.h, 0));
    if (!read_rect15(rect, words)) return false;
    // Each word is converted with encode_vram_word, the same encoding used for texels on upload.
    for (size_t i = 0; i < words.size(); ++i) out[i] = encode_vram_word(words[i]);
    return true;
}

}  // namespace zr4
