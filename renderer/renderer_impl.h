// The renderer's private state, shared by its source files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "renderer/draw_vertex.h"
#include "renderer/hw_renderer.h"
#include "renderer/rect_list.h"
#include "renderer/replacement_residency.h"
#include "renderer/vk_layer.h"
#include "texture_replacement/stage_matcher.h"
#include "texture_replacement/texture_dump.h"

namespace zr4 {

inline constexpr uint64_t kVertexBufferBytes = 0x3000000;  // 48 MiB per frame slot
inline constexpr uint64_t kUploadBufferBytes = 0x1000000;  // 16 MiB per frame slot
inline constexpr uint64_t kReadbackBufferBytes = 0x800000;  // 8 MiB
inline constexpr size_t kBatchFlushVertices = 200000;
inline constexpr size_t kBatchReserveVertices = 208192;

// Offset a request of `bytes` gets from an upload buffer with `used` bytes in
// use, and the new use; nullopt-like -1 when it does not fit.
struct UploadPlace {
    int64_t offset = -1;
    uint64_t used = 0;
};
UploadPlace place_upload(uint64_t used, uint64_t bytes, uint64_t capacity);

// Pictures read back from a presentation target: bytes per texel of the
// target's format (8 for the HDR swap chain's 16-bit float RGBA, else 4), and
// one texel as an RGBA word with alpha 255 (float channels clipped to 0..1).
uint32_t capture_texel_bytes(VkFormat format);
uint32_t capture_rgba(const uint8_t* texel, VkFormat format);

// Push constants of the VRAM-operation program.
struct VramOpParams {
    int32_t rect[4] = {0, 0, 0, 0};
    uint32_t flags = 0;
    uint32_t color = 0;
    int32_t scale = 1;
    int32_t pad = 0;
};
inline constexpr uint32_t kOpFill = 1, kOpCheckMask = 2, kOpSetMask = 4, kOpUpscale = 8, kOpDownscale = 16;

// Push constants of the display program.
struct DisplayParams {
    float dest[4] = {0, 0, 0, 0};  // destination rectangle in target pixels
    float window[2] = {0, 0};      // target size
    float pad[2] = {0, 0};
    int32_t src[4] = {0, 0, 0, 0};  // displayed area in native VRAM pixels
    int32_t color24 = 0;
    int32_t linear = 0;
    int32_t scale = 1;
    int32_t layer = 0;  // read the display layer where its tag matches
};
static_assert(sizeof(DisplayParams) == 64);

// The draw program's mode word: enhanced in bit 0, true colour in bit 1, the
// texture filter in bits 2-3.
uint32_t draw_shader_mode(bool enhanced, const HwRenderer::Config& config);
bool enhanced_rendering(const HwRenderer::Config& config);

struct DrawRange {
    uint32_t first = 0;
    uint32_t count = 0;
    IRect scissor;
};

// The window, swap chain, post chain, overlay and capture state of
// presentation (renderer/presentation.cpp).
struct Presentation;
struct PresentationDeleter {
    void operator()(Presentation* p) const;
};

struct HwRenderer::Impl {
    struct FrameSlot {
        vkl::CommandSlot commands;
        vkl::Buffer vertex_buffer;
        vkl::Buffer upload_buffer;
        bool pending = false;
    };

    std::unique_ptr<vkl::Context> ctx;
    std::array<FrameSlot, 2> frames;
    int frame_index = 0;
    int last_frame_index = 0;
    bool frame_ready = false;
    bool recording = false;

    int scale = 1;
    bool enhanced = false;  // full draw program, display layer and atlas
    bool precise = false;
    uint32_t shader_mode = 0;
    int32_t base_width = 320, base_height = 240, side_columns = 0;

    // plane / plane_copy: the display layer (RGBA 16-bit) and its sampled
    // copy; atlas: the replacement atlas. Enhanced rendering only.
    vkl::Image vram, vram_copy, native, plane, plane_copy, atlas;
    vkl::SetLayout one_image_layout, two_image_layout, three_image_layout;
    VkPipelineLayout draw_layout = VK_NULL_HANDLE;
    VkPipelineLayout vram_op_layout = VK_NULL_HANDLE;
    VkPipelineLayout display_layout = VK_NULL_HANDLE;
    VkPipeline draw_pipeline = VK_NULL_HANDLE;
    VkPipeline vram_op_pipeline = VK_NULL_HANDLE;
    VkPipeline display_pipeline = VK_NULL_HANDLE;
    // The display program for windows whose swap chain is not in swap_format
    // (HDR output), one per format, made on first use.
    std::vector<std::pair<VkFormat, VkPipeline>> display_pipelines_other;
    VkFormat swap_format = VK_FORMAT_B8G8R8A8_UNORM;  // the display program's target format
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet draw_set = VK_NULL_HANDLE;      // {vram_copy, plane_copy or vram_copy[, atlas]}
    VkDescriptorSet display_set = VK_NULL_HANDLE;   // {vram, plane or vram}
    VkDescriptorSet vram_copy_set = VK_NULL_HANDLE; // {vram_copy}
    VkDescriptorSet vram_set = VK_NULL_HANDLE;      // {vram}
    VkDescriptorSet native_set = VK_NULL_HANDLE;    // {native}

    vkl::Buffer readback_buffer;
    // Off-screen pictures: a render target of the swap chain's format and its
    // read-back buffer.
    vkl::Image capture;
    vkl::Buffer capture_buffer;
    uint64_t vertex_used = 0;
    uint64_t upload_used = 0;

    std::vector<DrawVertex> vertices;
    std::vector<DrawRange> ranges;
    RectList gpu_written;
    RectList dirty;

    // The widescreen canvas (renderer/canvas.cpp): columns right of the
    // emulated VRAM where the two display buffers are drawn again with side
    // columns around them.
    bool canvas_on = false;
    int widescreen_mode = 0;  // 0 off, 1 canvas, 2 canvas with stage backgrounds
    std::array<bool, 2> canvas_filled{false, false};
    std::array<bool, 2> stage_shown{false, false};
    std::array<bool, 2> side_clear_due{true, true};
    int last_canvas_buffer = 0;

    // Texture replacement: the regions uploads made and the resident
    // pictures; `residency` also holds the pack and library in use.
    texrep::RegionList regions;
    std::unique_ptr<ReplacementResidency> residency;
    std::string dump_folder;
    std::unique_ptr<texrep::TextureDump> texture_dump;

    // Stage backgrounds (renderer/stage_backgrounds.cpp): the matcher over
    // the stage library, the draw state, flags and CLUT of the last
    // background sprite it accepted, and the frame-to-frame choice.
    bool seamless = true;
    texrep::StageMatcher matcher;
    DrawState bg_state;
    PrimFlags bg_flags;
    bool bg_seen = false;
    int32_t match_frames = 0;
    bool stage_on = false;
    int32_t prefetch_stage = -1;
    std::array<int32_t, 2> prefetch_cell{-1, -1};
    HwRenderer::StageStats stage_stats;

    HwRenderer::Counters counters;
    std::unique_ptr<Presentation, PresentationDeleter> presentation;
    bool fail_image_creation = false;

    FrameSlot& slot() { return frames[static_cast<size_t>(frame_index)]; }
    VkCommandBuffer cmd() { return slot().commands.cmd; }

    // Frames and submission.
    bool init(int wanted_scale, const Config& config, std::string& error);
    void open_frame();
    void submit(VkSemaphore wait = VK_NULL_HANDLE, VkSemaphore signal = VK_NULL_HANDLE);
    void wait_idle();
    // Room for `bytes` in the current slot's upload buffer (submitting the
    // slot's work first when it is full); none, with a log line, for a
    // request larger than the whole buffer.
    std::optional<uint64_t> alloc_upload(uint64_t bytes);
    void teardown();
    // Presentation (renderer/presentation.cpp).
    bool attach_window(const WindowHooks& window, bool hdr_requested, std::string& error);
    bool request_hdr(bool hdr_requested, std::string& error);

    // Images, pipelines, transfers and VRAM operations.
    bool create_targets(std::string& error);
    void destroy_targets();
    bool create_pipelines();
    void destroy_pipelines();
    void init_contents();
    void sync_vram_copy();
    void upload_rect(std::span<const uint16_t> guest_vram, const IRect& r);
    void read_back_rects(const RectList& rects, std::span<uint16_t> guest_vram);
    void begin_vram_op(const VramOpParams& params, VkDescriptorSet set, const IRect& area);
    void end_vram_op();
    void set_scissor(const IRect& r, int factor);
    static VkRect2D scaled(const IRect& r, int factor);
    void copy_vram(const VramRect& src, int32_t dst_x, int32_t dst_y, bool check_mask, bool set_mask);

    // The display program and off-screen pictures.
    // Draws into the rendering already begun, whose target has `target_format`
    // (undefined: swap_format).
    void draw_display(const DisplayParams& params, VkFormat target_format = VK_FORMAT_UNDEFINED);
    VkPipeline make_display_pipeline(VkFormat format);
    bool ensure_capture(uint32_t width, uint32_t height);
    void destroy_capture();

    // The widescreen canvas.
    int32_t vram_columns() const;  // width of the VRAM image in native pixels
    bool in_display_buffer(const DrawState& state) const;
    DrawState canvas_state(const DrawState& state);
    void clear_side_columns(const DrawState& canvas, int buffer);
    void fill_canvas(const VramRect& rect, const VramOpParams& params);
    DisplayState display_state(const DisplayState& gpu_display) const;

    // The draw path.
    void queue_triangle(const DrawState& state, const PrimFlags& flags, const GpuVertex v[3], bool primary);
    // True when the primitive was dropped (nothing drawn, no canvas duplicate).
    bool queue_rect(const DrawState& state, const PrimFlags& flags, const GpuVertex& corner, int32_t w, int32_t h,
                    bool primary);
    void queue_line(const DrawState& state, const PrimFlags& flags, const GpuVertex& a, const GpuVertex& b,
                    bool primary);
    void queue_primitive(const DrawState& state, const IRect& bounds, bool reads_destination,
                         const IRect* texture_rect, const IRect* clut_rect, size_t first);
    void flush_batch();

    // Texture replacement (renderer/replacement.cpp).
    void make_residency();
    bool has_sources() const { return residency && (residency->texture_pack || residency->stage_library); }
    // Regions are kept while pictures replace textures or textures are dumped.
    bool replacing() const { return has_sources() || texture_dump != nullptr; }
    // A VRAM write that is not an upload: regions under it are gone.
    void note_write(const IRect& r);
    void note_upload(const IRect& r);
    void copy_to_atlas(const texrep::Image& image, int32_t x, int32_t y);
    bool replace_sprite(std::span<const uint16_t> vram, const DrawState& state, const PrimFlags& flags,
                        const GpuVertex& corner, int32_t width, int32_t height, bool no_dump);

    // Stage backgrounds (renderer/stage_backgrounds.cpp).
    // Hands the pack and library to the residency; a new library gets a new
    // matcher, and either change forgets the last prefetch.
    void set_sources(std::shared_ptr<const texrep::TexturePack> pack, std::shared_ptr<texrep::StageLibrary> library);
    bool has_stage_library() const { return residency && residency->stage_library; }
    // A 4-bit 64 x 64 opaque tile on the chosen stage's grid, which the
    // stage background draws instead of the game.
    bool drops_stage_tile(const DrawState& state, const PrimFlags& flags, const GpuVertex& corner, int32_t width,
                          int32_t height, bool clipped_out);
    bool stage_vote(std::span<const uint16_t> vram, const DrawState& state, const PrimFlags& flags,
                    const GpuVertex& corner, int32_t width, int32_t height);
    void draw_missing_cells();
    void prefetch_cells();
    void draw_cells(const std::vector<texrep::PlacedPiece>& pieces, bool into_canvas);
    // The once-per-displayed-frame decision whether the stage is shown.
    void stage_frame();
};

}  // namespace zr4
