// Presentation: the window's swap chain, the HDR rule, drawing the display
// (through the post-processing chain when effects are on) into the acquired
// image, the on-screen overlay, screenshots and off-screen rendering.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "base/platform.h"
#include "renderer/hw_renderer.h"
#include "renderer/post_chain.h"
#include "renderer/renderer_impl.h"
#include "renderer/swapchain.h"

namespace zr4::shaders {
// SPIR-V words of the overlay program, used by ensure_pipelines.
extern const uint32_t k_overlay_vert[];
extern const size_t k_overlay_vert_words;
extern const uint32_t k_overlay_frag[];
extern const size_t k_overlay_frag_words;
}  // namespace zr4::shaders

namespace zr4 {

namespace {

// Push constants of the overlay program; their size is passed to create_pipeline_layout.
struct OverlayParams {
    float dest[4];
    float window[2];
    float opacity;
    float hdr_scale;
};
static_assert(sizeof(OverlayParams) == 32);

// Rounds up to a multiple of 64 texels, which is the row pitch of the upload and read-back
// buffers: 100 gives 128, and 64 stays 64.
uint32_t align64(uint32_t n) { return (n + 63) & ~63u; }

// Converts an IEEE half float. Normal values are (mantissa with its hidden bit) times
// 2^(exponent-25), so 0x3C00 (exponent 15, mantissa 0) gives 1024 * 2^-10 = 1.0. Subnormals are
// mantissa * 2^-24, and exponent 31 gives infinity or NaN.
float half_to_float(uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    float v = 0.0f;
    if (exponent == 0) {
        v = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        v = mantissa != 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    } else {
        v = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
    }
    return (h & 0x8000u) != 0 ? -v : v;
}

// Barrier of a swap-chain image into or out of the presentation layout.
void present_barrier(VkCommandBuffer cmd, vkl::Image& image, bool to_present) {
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    if (to_present) {
        b.srcStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
        b.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
        // Nothing after this barrier waits on it inside the command buffer, because the present
        // waits on the semaphore signalled at submit.
        b.dstStageMask = VK_PIPELINE_STAGE_2_NONE;
        b.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        b.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    } else {
        // The acquire semaphore is waited on at this stage.
        b.srcStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
        b.dstStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
        b.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT;
        // Starting from UNDEFINED drops the old contents; draw_output clears the whole image right
        // after.
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    }
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image.image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
    // The tracked use is kept in step so that later use_image calls start from the right state.
    image.use = to_present ? vkl::Use::none : vkl::Use::color_write;
}

}  // namespace

// Half-float RGBA (the HDR swap format) takes 8 bytes per texel, and every other format is treated
// as 4.
uint32_t capture_texel_bytes(VkFormat format) { return format == VK_FORMAT_R16G16B16A16_SFLOAT ? 8 : 4; }

uint32_t capture_rgba(const uint8_t* texel, VkFormat format) {
    uint32_t rgba = 0;
    if (format == VK_FORMAT_R16G16B16A16_SFLOAT) {
        for (int c = 0; c < 3; ++c) {
            uint16_t half;
            std::memcpy(&half, texel + 2 * c, 2);
            const float v = half_to_float(half);
            // Linear values beyond SDR white are clipped; negatives and NaN are 0.
            const float clipped = v > 0.0f ? std::min(v, 1.0f) : 0.0f;
            rgba |= static_cast<uint32_t>(std::lround(clipped * 255.0f)) << (8 * c);
        }
    } else {
        std::memcpy(&rgba, texel, 4);
        // Swaps the lowest and third bytes so that blue-first texels come out in the same R, G, B
        // byte order as RGBA ones.
        if (format == VK_FORMAT_B8G8R8A8_UNORM)
            rgba = (rgba & 0x0000FF00u) | ((rgba >> 16) & 0xFFu) | ((rgba & 0xFFu) << 16);
    }
    // Alpha is always reported as 255, whatever the target held.
    return rgba | 0xFF000000u;
}

// HDR values of the last HDR present. They fill in values a present does not give, and they set
// the overlay's brightness scale.
struct LastHdr {
    uint8_t mode = 0;
    float peak_nits = 0.0f;
    float paper_white = 0.0f;
};

struct Presentation {
    vkl::Context* ctx = nullptr;
    WindowHooks window;
    bool has_window = false;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    std::unique_ptr<Swapchain> swap;
    // One semaphore per frame slot, indexed by m.frame_index.
    std::array<VkSemaphore, 2> acquire_semaphores{};
    // Set by a vsync change or by a resize outcome from acquire or present; the next present
    // rebuilds the chain.
    bool resize_pending = false;
    bool vsync = true;

    bool hdr_requested = false;
    bool hdr_active = false;
    VkFormat swap_format = VK_FORMAT_B8G8R8A8_UNORM;
    LastHdr last_hdr;

    // The overlay pipeline, in swap_format.
    VkFormat pipeline_format = VK_FORMAT_UNDEFINED;
    vkl::SetLayout one_image;
    VkPipelineLayout overlay_layout = VK_NULL_HANDLE;
    VkPipeline overlay = VK_NULL_HANDLE;
    // Holds the overlay set. Sets are freed one by one in destroy_overlay, which needs the
    // free-descriptor-set flag.
    VkDescriptorPool pool = VK_NULL_HANDLE;

    vkl::Image overlay_image;
    VkDescriptorSet overlay_set = VK_NULL_HANDLE;
    bool overlay_uploaded = false;
    uint64_t overlay_version = 0;
    std::optional<uint64_t> overlay_refused;  // version of pixels too large to upload

    vkl::Image capture;
    vkl::Buffer capture_buffer;

    std::unique_ptr<PostChain> post_chain;
    HwRenderer::PresentStats stats;

    void destroy_pipelines() {
        VkDevice d = ctx->device;
        if (overlay != VK_NULL_HANDLE) vkDestroyPipeline(d, overlay, nullptr);
        if (overlay_layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(d, overlay_layout, nullptr);
        overlay = VK_NULL_HANDLE;
        overlay_layout = VK_NULL_HANDLE;
        pipeline_format = VK_FORMAT_UNDEFINED;
    }

    bool ensure_pipelines() {
        // The pipeline is rebuilt only when the swap format has changed since it was made.
        if (pipeline_format == swap_format && overlay != VK_NULL_HANDLE) return true;
        destroy_pipelines();
        // The set layout and the pool are made once and kept across format changes; only the
        // pipeline layout and the pipeline are made again.
        if (one_image.layout == VK_NULL_HANDLE && !vkl::create_set_layout(*ctx, 1, one_image)) return false;
        if (pool == VK_NULL_HANDLE) {
            VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4};
            VkDescriptorPoolCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
            ci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
            ci.maxSets = 4;
            ci.poolSizeCount = 1;
            ci.pPoolSizes = &size;
            if (vkCreateDescriptorPool(ctx->device, &ci, nullptr, &pool) != VK_SUCCESS) pool = VK_NULL_HANDLE;
            if (pool == VK_NULL_HANDLE) return false;
        }
        overlay_layout = vkl::create_pipeline_layout(*ctx, one_image.layout, sizeof(OverlayParams));
        if (overlay_layout == VK_NULL_HANDLE) return false;
        const VkFormat formats[] = {swap_format};
        vkl::PipelineDesc d{};
        d.color_formats = formats;
        d.vertex_spirv = {shaders::k_overlay_vert, shaders::k_overlay_vert_words};
        d.fragment_spirv = {shaders::k_overlay_frag, shaders::k_overlay_frag_words};
        d.layout = overlay_layout;
        d.alpha_blend = true;
        overlay = vkl::create_pipeline(*ctx, d);
        if (overlay == VK_NULL_HANDLE) return false;
        pipeline_format = swap_format;
        return true;
    }

    void destroy_overlay() {
        if (overlay_set != VK_NULL_HANDLE) vkFreeDescriptorSets(ctx->device, pool, 1, &overlay_set);
        overlay_set = VK_NULL_HANDLE;
        vkl::destroy_image(*ctx, overlay_image);
        overlay_uploaded = false;
    }

    void destroy_capture() {
        vkl::destroy_image(*ctx, capture);
        vkl::destroy_buffer(*ctx, capture_buffer);
    }

    void destroy_swapchain() {
        // Waits only when a chain exists, so that no submitted work still waits on the semaphores
        // destroyed below.
        if (swap) vkDeviceWaitIdle(ctx->device);
        swap.reset();
        for (VkSemaphore& s : acquire_semaphores) {
            if (s != VK_NULL_HANDLE) vkDestroySemaphore(ctx->device, s, nullptr);
            s = VK_NULL_HANDLE;
        }
    }

    // The HDR rule: scRGB only when asked for and the surface takes it;
    // otherwise 8-bit SDR.
    bool create_swapchain() {
        destroy_swapchain();
        // Reset first, so that a failed attempt leaves SDR state and never a stale HDR flag.
        swap_format = VK_FORMAT_B8G8R8A8_UNORM;
        hdr_active = false;
        swap = std::make_unique<Swapchain>(*ctx, surface);
        swap->set_vsync(vsync);
        int w = 0, h = 0;
        window.pixel_size(w, h);
        bool made = false;
        // HDR needs three things to succeed: the scRGB format being accepted, the swap chain
        // reporting HDR, and the resize. Any failure falls back to SDR below.
        if (hdr_requested && swap->set_format(true) && swap->hdr()) {
            made = swap->resize(static_cast<uint32_t>(std::max(w, 0)), static_cast<uint32_t>(std::max(h, 0)));
            if (made) hdr_active = true;
        }
        if (!made) {
            if (!swap->set_format(false)) return false;
            // A window without area still has a chain: it fills in on the next
            // present that has a size.
            swap->resize(static_cast<uint32_t>(std::max(w, 0)), static_cast<uint32_t>(std::max(h, 0)));
        }
        // Taken from the swap chain rather than assumed, so the overlay pipeline, the post chain
        // and captures follow whatever format was chosen.
        swap_format = swap->format();
        VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        for (VkSemaphore& s : acquire_semaphores)
            if (vkCreateSemaphore(ctx->device, &sci, nullptr, &s) != VK_SUCCESS) return false;
        return true;
    }

    ~Presentation() {
        // The chain is released first while ctx is still valid, and the overlay set is freed
        // before the pool that holds it is destroyed.
        post_chain.reset();
        destroy_overlay();
        destroy_capture();
        destroy_pipelines();
        if (one_image.layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(ctx->device, one_image.layout, nullptr);
        if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(ctx->device, pool, nullptr);
        destroy_swapchain();
        if (surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(ctx->instance, surface, nullptr);
    }
};

void PresentationDeleter::operator()(Presentation* p) const { delete p; }

namespace {

// Made lazily, so off-screen rendering works without any window being attached.
Presentation& presentation_of(HwRenderer::Impl& m) {
    if (!m.presentation) {
        m.presentation.reset(new Presentation());
        m.presentation->ctx = m.ctx.get();
    }
    return *m.presentation;
}

// The chain runs only when post_wanted says so; under HDR output effective_postfx forces hdr_mode
// on, so the chain always runs there.
bool asks_for_anything(const PostFx& fx) { return post_wanted(fx); }

// The PostFx for this present: under HDR output always one with HDR on (the
// last HDR values standing in where none are given); without it, HDR off.
const PostFx* effective_postfx(Presentation& p, const PostFx* fx, PostFx& scratch) {
    // For example, with no PostFx and a previous HDR present at 400 / 250 nits, this present uses
    // hdr_mode 1 with 400 / 250. Before any HDR present it uses the defaults 1000 / 203.
    if (p.hdr_active) {
        scratch = fx != nullptr ? *fx : PostFx{};
        // Before any HDR present there are no last values: the defaults stay
        // (a zero paper white would divide by zero in the encoding).
        if (scratch.hdr_mode == 0 && p.last_hdr.mode != 0) {
            scratch.peak_nits = p.last_hdr.peak_nits;
            scratch.paper_white = p.last_hdr.paper_white;
        }
        scratch.hdr_mode = 1;
        p.last_hdr = {scratch.hdr_mode, scratch.peak_nits, scratch.paper_white};
        return &scratch;
    }
    // An SDR window cannot show HDR, so the encoding is turned off. Without a window, HDR values
    // pass through unchanged for off-screen use.
    if (fx != nullptr && p.has_window && fx->hdr_mode != 0) {
        scratch = *fx;
        scratch.hdr_mode = 0;
        return &scratch;
    }
    return fx;
}

}  // namespace

bool HwRenderer::Impl::attach_window(const WindowHooks& hooks, bool hdr, std::string& error) {
    Presentation& p = presentation_of(*this);
    p.window = hooks;
    p.has_window = true;
    p.hdr_requested = hdr;
    // Without a create_surface hook the surface stays null, supported stays false, and attaching
    // fails.
    p.surface = hooks.create_surface ? hooks.create_surface(ctx->instance) : VK_NULL_HANDLE;
    VkBool32 supported = VK_FALSE;
    if (p.surface != VK_NULL_HANDLE)
        vkGetPhysicalDeviceSurfaceSupportKHR(ctx->physical, ctx->queue_family, p.surface, &supported);
    if (supported != VK_TRUE || !hooks.pixel_size || !p.create_swapchain() || !p.ensure_pipelines()) {
        error = "swap chain creation failed";
        return false;
    }
    return true;
}

bool HwRenderer::Impl::request_hdr(bool hdr, std::string& error) {
    // Returns true without doing anything when there is no window or the request is unchanged.
    if (!presentation || !presentation->has_window || presentation->hdr_requested == hdr) return true;
    Presentation& p = *presentation;
    // Recorded work is sent and the GPU drained before the swap chain and the chain targets are
    // torn down.
    if (recording) submit();
    wait_idle();
    p.hdr_requested = hdr;
    p.post_chain.reset();  // made again in the new format on the next present
    if (p.create_swapchain() && p.ensure_pipelines()) return true;
    error = "swap chain creation failed";
    // Goes back to the previous request and rebuilds with it, but still reports the failure even
    // when that rebuild works.
    p.hdr_requested = !hdr;
    if (p.create_swapchain()) p.ensure_pipelines();
    return false;
}

bool HwRenderer::hdr_active() const { return impl_->presentation && impl_->presentation->hdr_active; }

void HwRenderer::set_vsync(bool on) {
    Presentation& p = presentation_of(*impl_);
    // Before any swap chain exists, the value is only stored; create_swapchain applies it.
    if (p.vsync == on) return;
    p.vsync = on;
    if (p.swap) {
        p.swap->set_vsync(on);
        p.resize_pending = true;
    }
}

HwRenderer::PresentStats HwRenderer::present_stats() const {
    if (!impl_->presentation) return {};
    PresentStats s = impl_->presentation->stats;
    // Swap chain figures are read from the live chain rather than from the stored stats.
    if (const Swapchain* sw = impl_->presentation->swap.get()) {
        s.swapchain_creations = sw->creations();
        s.swap_width = sw->width();
        s.swap_height = sw->height();
        s.swap_images = sw->image_count();
        s.swap_format = sw->format();
    }
    return s;
}

namespace {

// Draws the displayed area with the display program into the rendering
// already begun (viewport and scissor set by the caller).
void draw_scanout(HwRenderer::Impl& m, Presentation& p, const DisplayState& ds, const float dest[4], uint32_t w,
                  uint32_t h, bool linear) {
    // src selects the displayed VRAM area; dest is where it lands, in pixels of the w x h target.
    DisplayParams dp;
    std::copy(dest, dest + 4, dp.dest);
    dp.window[0] = static_cast<float>(w);
    dp.window[1] = static_cast<float>(h);
    dp.src[0] = ds.start_x;
    dp.src[1] = ds.start_y;
    dp.src[2] = ds.width;
    dp.src[3] = ds.height;
    dp.color24 = ds.color24 ? 1 : 0;
    dp.linear = linear ? 1 : 0;
    dp.scale = m.scale;
    dp.layer = m.enhanced ? 1 : 0;
    m.draw_display(dp, p.swap_format);
}

void begin_target(VkCommandBuffer cmd, vkl::Image& target, uint32_t w, uint32_t h) {
    // Viewport and scissor cover the whole target, so callers place pictures only through dest.
    const VkRect2D area{{0, 0}, {w, h}};
    vkl::Image* targets[] = {&target};
    vkl::begin_rendering(cmd, targets, area);
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h), 0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &area);
}

// Runs the chain for one present; false draws the display without effects.
bool run_post(HwRenderer::Impl& m, Presentation& p, const PostFx& fx, const DisplayState& ds, const zr4app::PresentRect& rect,
              PostChain::Plan& plan) {
    if (!p.post_chain) p.post_chain = std::make_unique<PostChain>(*m.ctx, p.swap_format);
    // The chain input is the displayed area at the render scale, or 1:1 for 24-bit colour. A 320 x
    // 240 area at scale 2 gives 640 x 480.
    const uint32_t s = ds.color24 ? 1u : static_cast<uint32_t>(m.scale);
    const uint32_t in_w = static_cast<uint32_t>(ds.width) * s, in_h = static_cast<uint32_t>(ds.height) * s;
    VkCommandBuffer cmd = m.cmd();
    // wait_idle lets configure destroy targets that submitted work may still read.
    if (!p.post_chain->configure(cmd, fx, in_w, in_h, static_cast<uint32_t>(rect.w), static_cast<uint32_t>(rect.h),
                                 [&m] { m.wait_idle(); }))
        return false;
    PostTarget& input = p.post_chain->input_target(cmd);
    begin_target(cmd, input.image, in_w, in_h);
    const float dest[4] = {0.0f, 0.0f, static_cast<float>(in_w), static_cast<float>(in_h)};
    // The display fills the whole input with nearest sampling; filtering is left to the chain's
    // later passes.
    draw_scanout(m, p, ds, dest, in_w, in_h, false);
    vkl::end_rendering(cmd);
    // The displayed height is passed as the line count.
    return p.post_chain->run(cmd, fx, static_cast<uint32_t>(rect.w), static_cast<uint32_t>(rect.h),
                             static_cast<float>(ds.height), plan);
}

// A plan when the PostFx asks for anything and the display shows something.
bool make_plan(HwRenderer::Impl& m, Presentation& p, const PostFx* fx, const DisplayState& ds, uint32_t w, uint32_t h,
               int scale_mode, PostChain::Plan& plan) {
    // False sends draw_output down the plain path, straight from VRAM, with no chain.
    if (fx == nullptr || !asks_for_anything(*fx) || !ds.enabled) return false;
    // The chain's output targets are sized to this rectangle, so FSR runs only when the rectangle
    // is larger than the input.
    const zr4app::PresentRect rect = zr4app::compute_present_rect(ds.width, ds.height, static_cast<int32_t>(w),
                                                  static_cast<int32_t>(h), scale_mode, ds.aspect_x, ds.aspect_y);
    return rect.w > 0 && rect.h > 0 && run_post(m, p, *fx, ds, rect, plan);
}

// Draws the overlay over the w x h target of the rendering already begun.
void draw_overlay(HwRenderer::Impl& m, Presentation& p, uint32_t w, uint32_t h, const OverlayImage& o) {
    VkCommandBuffer cmd = m.cmd();
    OverlayParams op{};
    op.dest[0] = static_cast<float>(o.x);
    op.dest[1] = static_cast<float>(o.y);
    op.dest[2] = static_cast<float>(o.width);
    op.dest[3] = static_cast<float>(o.height);
    op.window[0] = static_cast<float>(w);
    op.window[1] = static_cast<float>(h);
    op.opacity = o.opacity;
    // Under HDR the overlay is brightened to paper white in units of 80 nits, so 203 gives about
    // 2.54. In SDR it is 0.
    op.hdr_scale = p.hdr_active ? p.last_hdr.paper_white / 80.0f : 0.0f;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p.overlay);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p.overlay_layout, 0, 1, &p.overlay_set, 0, nullptr);
    vkCmdPushConstants(cmd, p.overlay_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof op,
                       &op);
    // Six vertices are drawn with no vertex buffer bound here.
    vkCmdDraw(cmd, 6, 1, 0, 0);
    ++m.counters.draw_calls;
}

// Clears the target to opaque black and draws the picture: through the
// chain's output pass with a plan, else straight from VRAM; then the overlay,
// when given, in the same pass (so its blending reads the picture in
// rasterization order, with no barrier needed between them).
void draw_output(HwRenderer::Impl& m, Presentation& p, vkl::Image& target, uint32_t w, uint32_t h,
                 const DisplayState& ds, int scale_mode, bool linear, const PostChain::Plan* plan,
                 const OverlayImage* overlay = nullptr) {
    VkCommandBuffer cmd = m.cmd();
    begin_target(cmd, target, w, h);
    VkClearAttachment clear{VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
    clear.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    const VkClearRect all{{{0, 0}, {w, h}}, 0, 1};
    // The whole target is cleared, so the bars outside the picture rectangle come out black.
    vkCmdClearAttachments(cmd, 1, &clear, 1, &all);
    if (ds.enabled) {
        // This is the same rectangle make_plan computed for the same sizes, so the output pass
        // fills the area the chain was configured for.
        const zr4app::PresentRect r = zr4app::compute_present_rect(ds.width, ds.height, static_cast<int32_t>(w),
                                                   static_cast<int32_t>(h), scale_mode, ds.aspect_x, ds.aspect_y);
        if (r.w > 0 && r.h > 0) {
            if (plan != nullptr) {
                p.post_chain->final_pass(cmd, *plan, nullptr, w, h, r.x, r.y, r.w, r.h);
                ++m.counters.draw_calls;
            } else {
                const float dest[4] = {static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.w),
                                       static_cast<float>(r.h)};
                draw_scanout(m, p, ds, dest, w, h, linear);
            }
        }
    }
    if (overlay != nullptr) draw_overlay(m, p, w, h, *overlay);
    vkl::end_rendering(cmd);
}

bool upload_overlay(HwRenderer::Impl& m, Presentation& p, const OverlayImage& o) {
    const auto w = static_cast<uint32_t>(o.width), h = static_cast<uint32_t>(o.height);
    // Pixels refused as too large are not offered to the upload buffer (and
    // logged) again every frame.
    if (p.overlay_refused == o.version) return false;
    if (!p.overlay_image || p.overlay_image.width != w || p.overlay_image.height != h) {
        // A size change needs a new image, so the GPU is drained before the old one, which may
        // still be in use, is destroyed.
        m.wait_idle();
        p.destroy_overlay();
        if (!vkl::create_image(*m.ctx, w, h, VK_FORMAT_R8G8B8A8_UNORM,
                               VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, p.overlay_image))
            return false;
        const vkl::Image* images[] = {&p.overlay_image};
        p.overlay_set = vkl::allocate_set(*m.ctx, p.pool, p.one_image, images);
        if (p.overlay_set == VK_NULL_HANDLE) {
            vkl::destroy_image(*m.ctx, p.overlay_image);
            return false;
        }
    } else if (p.overlay_uploaded && p.overlay_version == o.version) {
        return true;
    }
    // Buffer rows are padded to 64 texels. For a width of 100, each row takes 512 bytes, of which
    // 400 are copied from the pixels.
    const uint32_t pitch = align64(w);
    // An overlay too large for the upload buffer is left out of the frame.
    const std::optional<uint64_t> place = m.alloc_upload(static_cast<uint64_t>(h) * pitch * 4);
    if (!place) {
        p.overlay_refused = o.version;
        return false;
    }
    const uint64_t offset = *place;
    auto* dst = static_cast<uint8_t*>(m.slot().upload_buffer.map) + offset;
    for (uint32_t y = 0; y < h; ++y)
        std::memcpy(dst + static_cast<size_t>(y) * pitch * 4, o.pixels + static_cast<size_t>(y) * w, w * 4u);
    VkCommandBuffer cmd = m.cmd();
    // The image moves to copy-destination use before the copy and to shader-read use after it,
    // ready for draw_overlay in the same command buffer.
    vkl::use_image(cmd, p.overlay_image, vkl::Use::copy_dst);
    VkBufferImageCopy region{};
    region.bufferOffset = offset;
    region.bufferRowLength = pitch;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(cmd, m.slot().upload_buffer.buffer, p.overlay_image.image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    vkl::use_image(cmd, p.overlay_image, vkl::Use::shader_read);
    p.overlay_version = o.version;
    p.overlay_uploaded = true;
    ++p.stats.overlay_uploads;
    return true;
}

// The capture target is made in the swap chain's format, so that the output
// pipelines draw into it as they draw into the window; its read-back buffer
// holds rows of align64(w) texels of that format.
bool ensure_capture(HwRenderer::Impl& m, Presentation& p, uint32_t w, uint32_t h) {
    // Reused only when size and format match; a swap format change after an HDR switch makes it
    // anew.
    if (p.capture && p.capture.width == w && p.capture.height == h && p.capture.format == p.swap_format) return true;
    m.wait_idle();
    p.destroy_capture();
    // For example, 1920 x 1080 in SDR takes 1080 * 1920 * 4 = 8,294,400 bytes, and twice that in
    // half float.
    const VkDeviceSize bytes = static_cast<VkDeviceSize>(h) * align64(w) * capture_texel_bytes(p.swap_format);
    if (!vkl::create_image(*m.ctx, w, h, p.swap_format,
                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, p.capture) ||
        !vkl::create_buffer(*m.ctx, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, vkl::MemoryKind::readback,
                            p.capture_buffer)) {
        // Both are released when either fails, so a later call starts from nothing.
        p.destroy_capture();
        return false;
    }
    return true;
}

void copy_capture(HwRenderer::Impl& m, Presentation& p) {
    VkCommandBuffer cmd = m.cmd();
    vkl::use_image(cmd, p.capture, vkl::Use::copy_src);
    VkBufferImageCopy region{};
    // The row length is in texels and matches the pitch that ensure_capture sized the buffer for.
    region.bufferRowLength = align64(p.capture.width);
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {p.capture.width, p.capture.height, 1};
    vkCmdCopyImageToBuffer(cmd, p.capture.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, p.capture_buffer.buffer, 1,
                           &region);
    // Makes the copy visible to host reads once the submit's fence has been waited on.
    vkl::buffer_barrier(cmd, p.capture_buffer, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                        VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
}

// RGBA words with alpha 255, whatever format the swap chain uses.
void read_capture(HwRenderer::Impl& m, Presentation& p, std::vector<uint32_t>& out) {
    // Must come after the fence wait in the callers, so the mapped memory shows the copied rows.
    vkl::invalidate_buffer(*m.ctx, p.capture_buffer);
    const uint32_t w = p.capture.width, h = p.capture.height, pitch = align64(w);
    const VkFormat format = p.capture.format;
    const size_t texel = capture_texel_bytes(format);
    // The output is packed at w words per row, and the padding of the buffer rows is skipped.
    out.resize(static_cast<size_t>(w) * h);
    const auto* src = static_cast<const uint8_t*>(p.capture_buffer.map);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = src + static_cast<size_t>(y) * pitch * texel;
        for (uint32_t x = 0; x < w; ++x) out[static_cast<size_t>(y) * w + x] = capture_rgba(row + x * texel, format);
    }
}

void wait_last_submit(HwRenderer::Impl& m) {
    HwRenderer::Impl::FrameSlot& s = m.frames[static_cast<size_t>(m.last_frame_index)];
    // Nothing to wait for when the last slot has no pending submit.
    if (!s.pending) return;
    m.ctx->wait_fence(s.commands.fence);
    s.pending = false;
    ++m.counters.syncs;
}

void make_vram_readable(HwRenderer::Impl& m) {
    // VRAM, and the plane when present, must be readable before any pass samples them, including
    // the draw into the chain input.
    vkl::use_image(m.cmd(), m.vram, vkl::Use::shader_read);
    if (m.plane) vkl::use_image(m.cmd(), m.plane, vkl::Use::shader_read);
}

}  // namespace

bool HwRenderer::present(const DisplayState& display, int scale_mode, bool linear, std::vector<uint32_t>* capture,
                         int* width, int* height, const OverlayImage* overlay, const PostFx* fx) {
    Impl& m = *impl_;
    // Each presented frame closes the dump registry's frame.
    if (m.texture_dump) m.texture_dump->consolidate();
    const DisplayState ds = m.display_state(display);
    // No swap chain, and so no window, means nothing can be presented.
    if (!m.presentation || !m.presentation->swap) return false;
    Presentation& p = *m.presentation;
    PostFx scratch;
    const PostFx* fx2 = effective_postfx(p, fx, scratch);
    // The batch is flushed before the overlay upload and the frame commands, so they are recorded
    // after the pending drawing.
    m.flush_batch();
    const bool with_overlay = overlay != nullptr && overlay->pixels != nullptr && overlay->width >= 1 &&
                              overlay->height >= 1 && upload_overlay(m, p, *overlay);

    int win_w = 0, win_h = 0;
    p.window.pixel_size(win_w, win_h);
    if (win_w <= 0 || win_h <= 0) {
        // Minimised: nothing to show; the recorded work still goes out.
        m.submit();
        ++p.stats.skipped;
        return false;
    }
    // A rebuild is needed when a resize is pending, when the chain has no images, or when the
    // window size has changed.
    if (p.resize_pending || p.swap->empty() ||
        !p.swap->made_for(static_cast<uint32_t>(win_w), static_cast<uint32_t>(win_h))) {
        // Recorded work is sent and the GPU drained first, since the old images may still be in
        // use.
        if (m.recording) m.submit();
        m.wait_idle();
        p.resize_pending = false;
        if (!p.swap->resize(static_cast<uint32_t>(win_w), static_cast<uint32_t>(win_h))) {
            ++p.stats.skipped;
            return false;
        }
    }

    m.open_frame();
    // The semaphore is picked by frame slot, so it is used again only after that slot's earlier
    // submit has finished.
    VkSemaphore acquired = p.acquire_semaphores[static_cast<size_t>(m.frame_index)];
    SwapOutcome outcome;
    const int index = p.swap->acquire(acquired, outcome);
    if (outcome.resize) p.resize_pending = true;
    if (index < 0) {
        // The semaphore was not signalled: submit without it, then fit the
        // chain to the window for the next present.
        m.submit();
        m.wait_idle();
        p.resize_pending = false;
        p.swap->resize(static_cast<uint32_t>(win_w), static_cast<uint32_t>(win_h));
        ++p.stats.skipped;
        return false;
    }
    vkl::Image& image = p.swap->image(index);
    const uint32_t w = image.width, h = image.height;
    make_vram_readable(m);
    PostChain::Plan plan;
    // The chain's passes are recorded before the swap image's rendering begins, because its output
    // pass then runs inside draw_output's rendering.
    const bool planned = make_plan(m, p, fx2, ds, w, h, scale_mode, plan);
    present_barrier(m.cmd(), image, false);
    draw_output(m, p, image, w, h, ds, scale_mode, linear, planned ? &plan : nullptr, with_overlay ? overlay : nullptr);
    bool captured = false;
    // Only in SDR: the capture is drawn a second time, with the same plan but without the overlay,
    // into the capture target.
    if (capture != nullptr && !p.hdr_active && ensure_capture(m, p, w, h)) {
        vkl::use_image(m.cmd(), p.capture, vkl::Use::color_write);
        draw_output(m, p, p.capture, w, h, ds, scale_mode, linear, planned ? &plan : nullptr);
        copy_capture(m, p);
        captured = true;
    }
    present_barrier(m.cmd(), image, true);
    // The submit waits on the acquire semaphore and signals the image's present semaphore, which
    // the present then waits on.
    m.submit(acquired, p.swap->present_semaphore(index));
    const SwapOutcome shown = p.swap->present(index, p.swap->present_semaphore(index));
    if (shown.resize) p.resize_pending = true;
    // The read-back must wait for this submit's fence before the mapped buffer is read.
    if (captured) {
        wait_last_submit(m);
        read_capture(m, p, *capture);
        if (width != nullptr) *width = static_cast<int>(w);
        if (height != nullptr) *height = static_cast<int>(h);
    }
    ++p.stats.presented;
    return true;
}

bool HwRenderer::render_offscreen(const DisplayState& display, int scale_mode, bool linear, const PostFx* fx, int width,
                                  int height, std::vector<uint32_t>& rgba) {
    Impl& m = *impl_;
    const DisplayState ds = m.display_state(display);
    // Works without a window; then swap_format keeps its SDR default and the capture target is
    // made in it.
    Presentation& p = presentation_of(m);
    PostFx scratch;
    const PostFx* fx2 = effective_postfx(p, fx, scratch);
    if (width <= 0 || height <= 0) return false;
    m.flush_batch();
    m.open_frame();
    const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    // ensure_pipelines also makes the set layout and pool shared with the overlay.
    if (!p.ensure_pipelines() || !ensure_capture(m, p, w, h)) return false;
    m.open_frame();
    make_vram_readable(m);
    PostChain::Plan plan;
    // The rectangle is fitted to the requested size, as it would be to a window.
    const bool planned = make_plan(m, p, fx2, ds, w, h, scale_mode, plan);
    vkl::use_image(m.cmd(), p.capture, vkl::Use::color_write);
    draw_output(m, p, p.capture, w, h, ds, scale_mode, linear, planned ? &plan : nullptr);
    copy_capture(m, p);
    // The submit and the fence wait make this call synchronous: rgba is filled before it returns.
    m.submit();
    wait_last_submit(m);
    read_capture(m, p, rgba);
    return true;
}

}  // namespace zr4
