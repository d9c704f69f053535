// Creation, frames, submission, upload space, reconfiguration and teardown of
// the GPU renderer.
#include "renderer/hw_renderer.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "renderer/renderer_impl.h"

namespace zr4 {

// Hands out the next offset in an upload buffer and the new fill level, rounded up to a multiple
// of 512 so the next upload starts 512-aligned. When the bytes do not fit, it returns a default
// place, which alloc_upload treats as a miss by its negative offset. Example: used 1000 and bytes
// 100 give offset 1000 and used (1100 + 511) & ~511 = 1536.
UploadPlace place_upload(uint64_t used, uint64_t bytes, uint64_t capacity) {
    if (used + bytes > capacity) return {};
    return {static_cast<int64_t>(used), (used + bytes + 511) & ~uint64_t{511}};
}

// Any of true colour, a filter other than 0, a texture pack or a stage library turns enhanced
// rendering on. reconfigure compares this flag to decide whether the images must be made again.
bool enhanced_rendering(const HwRenderer::Config& config) {
    return config.true_color || config.texture_filter != 0 || config.texture_pack || config.stage_library;
}

// Bit 0 is enhanced, bit 1 is true colour, and bits 2-3 are the low two bits of the filter.
// Example: enhanced, true colour and filter 2 give 1 | 2 | 8 = 11.
uint32_t draw_shader_mode(bool enhanced, const HwRenderer::Config& config) {
    return (enhanced ? 1u : 0u) | (config.true_color ? 2u : 0u) | ((static_cast<uint32_t>(config.texture_filter) & 3u) << 2);
}

HwRenderer::HwRenderer() : impl_(std::make_unique<Impl>()) {}

// teardown returns at once when no device was made, so a renderer whose creation failed early is
// still destroyed without Vulkan calls.
HwRenderer::~HwRenderer() { impl_->teardown(); }

std::unique_ptr<HwRenderer> HwRenderer::create(std::span<const char* const> instance_extensions, std::string& error,
                                               int scale, const Config& config, const WindowHooks* window) {
    // The order matters: the API check comes before any Vulkan work, the context before init,
    // which creates every resource on it, and the window last. Any exception becomes error text
    // and a null result.
    try {
        std::unique_ptr<HwRenderer> r(new HwRenderer());
        if (config.api == 1 || config.api == 2) {
            error = std::string(config.api == 1 ? "Direct3D 12" : "Metal") + " is not available";
            return nullptr;
        }
        r->impl_->ctx = vkl::Context::create(instance_extensions, error, config.allow_cpu_device);
        if (!r->impl_->ctx) return nullptr;
        if (!r->impl_->init(scale, config, error)) return nullptr;
        if (window != nullptr && !r->impl_->attach_window(*window, config.hdr_requested, error)) return nullptr;
        return r;
    } catch (const std::exception& e) {
        error = std::string("GPU initialisation threw: ") + e.what();
    } catch (...) {
        error = "GPU initialisation threw";
    }
    return nullptr;
}

bool HwRenderer::Impl::init(int wanted_scale, const Config& config, std::string& error) {
    // Example: 0 becomes 1 and 12 becomes 8.
    scale = std::clamp(wanted_scale, 1, 8);
    precise = config.precise_geometry;
    base_width = config.base_width;
    base_height = config.base_height;
    side_columns = config.side_columns;
    enhanced = enhanced_rendering(config);
    shader_mode = draw_shader_mode(enhanced, config);
    // The residency object must exist before its sync_loads flag is set on the next line.
    make_residency();
    residency->sync_loads = config.sync_loads;
    seamless = config.seamless;
    set_sources(config.texture_pack, config.stage_library);
    // Each slot gets its own commands, vertex buffer and upload buffer, so one slot can be filled
    // while the other's submission is still on the GPU.
    for (FrameSlot& f : frames) {
        if (!vkl::create_command_slot(*ctx, f.commands) ||
            !vkl::create_buffer(*ctx, kVertexBufferBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vkl::MemoryKind::upload,
                                f.vertex_buffer) ||
            !vkl::create_buffer(*ctx, kUploadBufferBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, vkl::MemoryKind::upload,
                                f.upload_buffer)) {
            error = "Vulkan resource creation failed";
            return false;
        }
    }
    frame_index = 0;
    frame_ready = false;
    if (!create_targets(error)) return false;
    if (!vkl::create_buffer(*ctx, kReadbackBufferBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, vkl::MemoryKind::readback,
                            readback_buffer)) {
        error = "buffer creation failed";
        return false;
    }
    if (!create_pipelines()) {
        error = "pipeline creation failed";
        return false;
    }
    init_contents();
    vertices.reserve(kBatchReserveVertices);
    return true;
}

void HwRenderer::Impl::open_frame() {
    if (recording) return;
    FrameSlot& s = slot();
    // A slot's fence is waited on only the first time it is opened after a submit. This keeps the
    // CPU from overwriting buffers the GPU may still read; frame_ready then stays true until
    // submit moves to the other slot.
    if (!frame_ready) {
        if (s.pending) {
            ctx->wait_fence(s.commands.fence);
            s.pending = false;
        }
        frame_ready = true;
    }
    vkl::begin_commands(*ctx, s.commands);
    recording = true;
}

void HwRenderer::Impl::submit(VkSemaphore wait, VkSemaphore signal) {
    // Makes sure a command buffer is begun even when nothing was recorded, so there is always one
    // to submit.
    open_frame();
    FrameSlot& s = slot();
    vkl::flush_buffer(*ctx, s.vertex_buffer);
    vkl::flush_buffer(*ctx, s.upload_buffer);
    vkl::submit_commands(*ctx, s.commands, wait, signal);
    recording = false;
    s.pending = true;
    ++counters.submits;
    last_frame_index = frame_index;
    // Alternates between slots 0 and 1. Both fill levels restart at zero because open_frame waits
    // for the next slot's earlier submission before its buffers are reused.
    frame_index = (frame_index + 1) % 2;
    frame_ready = false;
    vertex_used = upload_used = 0;
}

void HwRenderer::Impl::wait_idle() {
    for (FrameSlot& f : frames) {
        if (f.pending) {
            ctx->wait_fence(f.commands.fence);
            f.pending = false;
        }
    }
}

std::optional<uint64_t> HwRenderer::Impl::alloc_upload(uint64_t bytes) {
    // An upload larger than the whole buffer could not fit even after a submit, so it is refused
    // rather than retried.
    if (bytes > kUploadBufferBytes) {
        std::fprintf(stderr, "GPU upload of %llu bytes refused: larger than the %llu-byte upload buffer\n",
                     static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(kUploadBufferBytes));
        return std::nullopt;
    }
    open_frame();
    UploadPlace p = place_upload(upload_used, bytes, kUploadBufferBytes);
    // On a miss, the batch is flushed and submitted, the next slot is opened, and the upload goes
    // to offset 0. Because bytes is at most the buffer size, this second placement always fits.
    if (p.offset < 0) {
        flush_batch();
        submit();
        open_frame();
        p = place_upload(0, bytes, kUploadBufferBytes);
    }
    upload_used = p.used;
    return static_cast<uint64_t>(p.offset);
}

void HwRenderer::Impl::teardown() {
    // Also makes a second teardown a no-op, since ctx is reset at the end.
    if (!ctx || ctx->device == VK_NULL_HANDLE) return;
    // Open commands are submitted and every slot is waited on before anything is destroyed, since
    // the GPU may still use it.
    if (recording) submit();
    wait_idle();
    presentation.reset();
    vertices.clear();
    ranges.clear();
    gpu_written.clear();
    dirty.clear();
    vkl::destroy_buffer(*ctx, readback_buffer);
    destroy_capture();
    destroy_pipelines();
    destroy_targets();
    residency.reset();
    // Slots are released in reverse order of creation, and the context goes last, after everything
    // made on it.
    for (int i = 1; i >= 0; --i) {
        FrameSlot& f = frames[static_cast<size_t>(i)];
        vkl::destroy_buffer(*ctx, f.upload_buffer);
        vkl::destroy_buffer(*ctx, f.vertex_buffer);
        vkl::destroy_command_slot(*ctx, f.commands);
    }
    ctx.reset();
}

bool HwRenderer::reconfigure(int new_scale, const Config& config, std::span<uint16_t> guest_vram,
                             std::string& error) {
    Impl& m = *impl_;
    new_scale = std::clamp(new_scale, 1, 8);
    const bool new_enhanced = enhanced_rendering(config);
    // Batched primitives are drawn under the old settings before anything changes.
    m.flush_batch();
    if (!m.request_hdr(config.hdr_requested, error)) return false;
    m.residency->sync_loads = config.sync_loads;
    m.seamless = config.seamless;
    const bool had_sources = m.has_sources();
    const bool has_sources = config.texture_pack || config.stage_library;
    // With side_columns at 0 or below, a base width change alone does not count as a new canvas.
    const bool same_canvas = config.side_columns == m.side_columns &&
                             (config.side_columns <= 0 || config.base_width == m.base_width);
    // When scale, enhanced rendering, canvas and the presence of sources are all unchanged, the
    // images and pipelines stay and only the settings are swapped.
    if (new_scale == m.scale && new_enhanced == m.enhanced && same_canvas && had_sources == has_sources) {
        // A pack or library swap forgets every placed picture; the atlas stays.
        m.set_sources(config.texture_pack, config.stage_library);
        m.precise = config.precise_geometry;
        m.base_width = config.base_width;
        m.base_height = config.base_height;
        m.shader_mode = draw_shader_mode(new_enhanced, config);
        return true;
    }
    // Remaking the images needs the whole guest VRAM to restore the picture, so a short span fails
    // before any image is touched.
    if (guest_vram.size() < static_cast<size_t>(kVramPixels)) {
        error = "guest VRAM is too small";
        return false;
    }
    // Carry the picture over: everything the GPU wrote goes to the guest VRAM.
    RectList written = m.gpu_written.take_all();
    if (!written.empty()) m.read_back_rects(written, guest_vram);
    m.gpu_written.clear();
    // Pending work is submitted and waited on so no command still uses the pipelines and images
    // about to be destroyed.
    if (m.recording) m.submit();
    m.wait_idle();
    // The old settings are kept so the previous images can be rebuilt if the new ones cannot be
    // made.
    const int old_scale = m.scale;
    const bool old_enhanced = m.enhanced;
    const int32_t old_columns = m.side_columns, old_width = m.base_width, old_height = m.base_height;
    const std::shared_ptr<const texrep::TexturePack> old_pack = m.residency->texture_pack;
    const std::shared_ptr<texrep::StageLibrary> old_library = m.residency->stage_library;
    m.destroy_pipelines();
    // Uploads were not followed while nothing was replaced: start afresh.
    if (!m.replacing()) m.regions = texrep::RegionList();
    m.set_sources(config.texture_pack, config.stage_library);
    m.scale = new_scale;
    m.enhanced = new_enhanced;
    m.side_columns = config.side_columns;
    m.base_width = config.base_width;
    m.base_height = config.base_height;
    m.canvas_filled = {false, false};
    const IRect all{0, 0, kVramWidth, kVramHeight};
    if (m.create_targets(error) && m.create_pipelines()) {
        m.init_contents();
        m.upload_rect(guest_vram, all);
        m.precise = config.precise_geometry;
        m.base_width = config.base_width;
        m.base_height = config.base_height;
        m.shader_mode = draw_shader_mode(new_enhanced, config);
        return true;
    }
    // An error already set is kept. The old settings and sources are restored and the images are
    // made again, with any second error discarded; false is returned either way.
    if (error.empty()) error = "pipeline creation failed";
    m.wait_idle();
    m.destroy_pipelines();
    m.scale = old_scale;
    m.enhanced = old_enhanced;
    m.side_columns = old_columns;
    m.base_width = old_width;
    m.base_height = old_height;
    m.set_sources(old_pack, old_library);
    std::string ignored;
    if (m.create_targets(ignored) && m.create_pipelines()) {
        m.init_contents();
        m.upload_rect(guest_vram, all);
    }
    return false;
}

int HwRenderer::scale() const { return impl_->scale; }
std::string HwRenderer::device_name() const { return impl_->ctx->device_name; }
HwRenderer::Counters HwRenderer::counters() const { return impl_->counters; }
void HwRenderer::fail_next_image_creation() { impl_->fail_image_creation = true; }
std::vector<std::string> HwRenderer::take_validation_messages() { return impl_->ctx->take_validation_messages(); }

}  // namespace zr4
