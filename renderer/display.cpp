// The display program: scans the displayed VRAM area out of the scaled image
// (and the display layer) into a target, here an off-screen picture that is
// read back.
#include <algorithm>

#include "renderer/hw_renderer.h"
#include "renderer/renderer_impl.h"

namespace zr4::shaders {
// SPIR-V code of the display shaders, as 32-bit word arrays, each with its word count.
extern const uint32_t k_display_vert[];
extern const size_t k_display_vert_words;
extern const uint32_t k_display_frag[];
extern const size_t k_display_frag_words;
}  // namespace zr4::shaders

namespace zr4 {

// Targets the single given colour format and uses display_layout, so draw_display binds the same
// set and push constants whatever the format.
VkPipeline HwRenderer::Impl::make_display_pipeline(VkFormat format) {
    const VkFormat formats[] = {format};
    vkl::PipelineDesc display{};
    display.vertex_spirv = {shaders::k_display_vert, shaders::k_display_vert_words};
    display.fragment_spirv = {shaders::k_display_frag, shaders::k_display_frag_words};
    display.layout = display_layout;
    display.color_formats = formats;
    return vkl::create_pipeline(*ctx, display);
}

void HwRenderer::Impl::draw_display(const DisplayParams& params, VkFormat target_format) {
    VkPipeline pipeline = display_pipeline;
    // An undefined format or the swap format uses display_pipeline. Any other format gets one
    // pipeline, made on first use and cached by format. A failed creation is cached as
    // VK_NULL_HANDLE, so later draws to that format return here without trying again.
    if (target_format != VK_FORMAT_UNDEFINED && target_format != swap_format) {
        auto it = std::find_if(display_pipelines_other.begin(), display_pipelines_other.end(),
                               [&](const auto& e) { return e.first == target_format; });
        if (it == display_pipelines_other.end()) {
            display_pipelines_other.emplace_back(target_format, make_display_pipeline(target_format));
            it = display_pipelines_other.end() - 1;
        }
        pipeline = it->second;
        if (pipeline == VK_NULL_HANDLE) return;
    }
    VkCommandBuffer c = cmd();
    vkCmdBindPipeline(c, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(c, VK_PIPELINE_BIND_POINT_GRAPHICS, display_layout, 0, 1, &display_set, 0, nullptr);
    vkCmdPushConstants(c, display_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(params),
                       &params);
    // Six vertices in one instance, with nothing bound as a vertex buffer in this function.
    vkCmdDraw(c, 6, 1, 0, 0);
    ++counters.draw_calls;
}

bool HwRenderer::Impl::ensure_capture(uint32_t width, uint32_t height) {
    // The capture is reused while its size matches. Otherwise the GPU is idled before destroying,
    // since submitted work may still use the old image.
    if (capture && capture.width == width && capture.height == height) return true;
    wait_idle();
    destroy_capture();
    // Rows are padded to a multiple of 64 pixels at 4 bytes each, e.g. width 321 gives a pitch of
    // 384 pixels (1536 bytes). This must match bufferRowLength in render_offscreen.
    const uint64_t bytes = uint64_t{height} * ((width + 63) & ~63u) * 4;
    if (!vkl::create_image(*ctx, width, height, swap_format,
                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, capture) ||
        !vkl::create_buffer(*ctx, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, vkl::MemoryKind::readback, capture_buffer)) {
        // After a partial failure both objects are released, so the next call starts again from
        // scratch.
        destroy_capture();
        return false;
    }
    return true;
}

void HwRenderer::Impl::destroy_capture() {
    vkl::destroy_buffer(*ctx, capture_buffer);
    vkl::destroy_image(*ctx, capture);
}

bool HwRenderer::render_offscreen(const DisplayState& display, std::vector<uint32_t>& rgba, int& width, int& height) {
    // Renders at the display's own size with nearest sampling, and reports that size back through
    // width and height.
    width = display.width;
    height = display.height;
    return render_offscreen(display, width, height, false, rgba);
}

bool HwRenderer::render_offscreen(const DisplayState& display, int width, int height, bool linear,
                                  std::vector<uint32_t>& rgba) {
    Impl& m = *impl_;
    // The output is filled with opaque black first, so a failed call still leaves a picture of the
    // asked size; for non-positive sizes it is empty.
    rgba.assign(static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0)), 0xFF000000u);
    if (width <= 0 || height <= 0 || !display.enabled) return false;
    const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    // Pending batched drawing is flushed so that VRAM holds it before the display pass samples it.
    m.flush_batch();
    if (!m.ensure_capture(w, h)) return false;
    m.open_frame();
    VkCommandBuffer c = m.cmd();
    vkl::use_image(c, m.vram, vkl::Use::shader_read);
    if (m.enhanced) vkl::use_image(c, m.plane, vkl::Use::shader_read);
    vkl::use_image(c, m.capture, vkl::Use::color_write);
    vkl::Image* targets[] = {&m.capture};
    const VkRect2D all{{0, 0}, {w, h}};
    vkl::begin_rendering(c, targets, all);
    const VkViewport vp{0, 0, float(w), float(h), 0, 1};
    vkCmdSetViewport(c, 0, 1, &vp);
    vkCmdSetScissor(c, 0, 1, &all);
    DisplayParams params;
    // dest and window cover the whole target; src is the displayed VRAM area in VRAM pixels, and
    // scale gives the factor of the scaled image.
    params.dest[2] = params.window[0] = float(w);
    params.dest[3] = params.window[1] = float(h);
    params.src[0] = display.start_x;
    params.src[1] = display.start_y;
    params.src[2] = display.width;
    params.src[3] = display.height;
    params.color24 = display.color24 ? 1 : 0;
    params.linear = linear ? 1 : 0;
    params.scale = m.scale;
    params.layer = m.enhanced ? 1 : 0;
    m.draw_display(params);
    vkl::end_rendering(c);
    vkl::use_image(c, m.capture, vkl::Use::copy_src);
    VkBufferImageCopy copy{};
    copy.bufferRowLength = (w + 63) & ~63u;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(c, m.capture.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, m.capture_buffer.buffer, 1, &copy);
    vkl::buffer_barrier(c, m.capture_buffer, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                        VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    // The slot is taken before submit. The CPU then waits on its fence, so the copy is finished
    // before the buffer is read, and the slot is no longer pending.
    Impl::FrameSlot& s = m.slot();
    m.submit();
    m.ctx->wait_fence(s.commands.fence);
    s.pending = false;
    // Makes the GPU's writes visible to the host mapping before it is read.
    vkl::invalidate_buffer(*m.ctx, m.capture_buffer);
    // BGRA texels to RGBA words.
    const auto* src = static_cast<const uint32_t*>(m.capture_buffer.map);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t t = src[static_cast<size_t>(y) * copy.bufferRowLength + x];
            // Swaps bytes 0 and 2 and forces alpha to 0xFF, e.g. t 0x00112233 (R 0x11, G 0x22, B
            // 0x33) becomes 0xFF332211.
            rgba[static_cast<size_t>(y) * w + x] = 0xFF000000u | ((t >> 16) & 0xFF) | (t & 0xFF00u) | ((t & 0xFF) << 16);
        }
    }
    return true;
}

}  // namespace zr4
