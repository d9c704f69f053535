// The GPU renderer: the emulated GPU's drawing back end on Vulkan. It keeps
// VRAM on the graphics device as an image enlarged by an integer scale, draws
// primitives into it with the draw programs, and keeps the guest VRAM coherent
// through the read-back/upload protocol of zr4::Rasterizer.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "renderer/post_fx.h"
#include "runtime/rasterizer.h"

namespace zr4 {

namespace texrep {
class TexturePack;
class StageLibrary;
}  // namespace texrep

// The on-screen overlay handed in by the presenter: RGBA 8-bit words (red in
// the low byte), rows top first, placed at (x, y) in window pixels.
struct OverlayImage {
    const uint32_t* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t x = 0;
    int32_t y = 0;
    uint64_t version = 0;  // changes whenever the pixels change
    float opacity = 1.0f;
};

// What the renderer needs of a window: its surface on the renderer's
// instance (VK_NULL_HANDLE on failure) and its size in pixels.
struct WindowHooks {
    std::function<VkSurfaceKHR(VkInstance)> create_surface;
    std::function<void(int& width, int& height)> pixel_size;
};

class HwRenderer final : public Rasterizer {
public:
    struct Config {
        int32_t api = 0;  // 0 Vulkan, 1 Direct3D 12, 2 Metal
        bool true_color = false;
        int32_t texture_filter = 0;  // 0 nearest, 1 bilinear, 2 xBR
        bool precise_geometry = false;
        int32_t base_width = 320;
        int32_t base_height = 240;
        int32_t side_columns = 0;
        bool hdr_requested = false;
        // Replacement pictures for the game's textures, none when empty.
        std::shared_ptr<const texrep::TexturePack> texture_pack;
        std::shared_ptr<texrep::StageLibrary> stage_library;
        bool sync_loads = false;  // load pack pictures on the calling thread
        bool seamless = true;
        // Whether a Vulkan device that runs on the CPU may be used (creation
        // only): the automatic renderer choice presents with the software
        // presenter rather than through such a device.
        bool allow_cpu_device = true;
    };

    // An off-screen renderer (no window). Returns null with `error` filled on
    // failure.
    // With `window`, the renderer also presents into that window's swap chain.
    static std::unique_ptr<HwRenderer> create(std::span<const char* const> instance_extensions, std::string& error,
                                              int scale, const Config& config, const WindowHooks* window = nullptr);
    ~HwRenderer() override;

    // Applies a new scale and settings; `guest_vram` carries the picture over
    // when the images are made again. On failure the old settings stay.
    bool reconfigure(int scale, const Config& config, std::span<uint16_t> guest_vram, std::string& error);
    int scale() const;
    bool hdr_active() const;
    std::string device_name() const;

    // Widescreen mode: 0 off, 1 the canvas, 2 the canvas shown only with
    // stage backgrounds. A change forgets which canvas buffers are drawn.
    void set_widescreen_mode(int mode);
    int widescreen_mode() const;
    // The display as presentation shows it: the GPU's display state, or the
    // canvas buffer in place of the game's 320x240 buffer once the canvas
    // holds a picture for it.
    DisplayState display_state(const DisplayState& gpu_display) const;

    void read_back(std::span<uint16_t> vram, const VramRect& rect) override;
    void upload(std::span<const uint16_t> vram, const VramRect& rect) override;
    bool fill_rect(const VramRect& rect, uint16_t colour) override;
    bool copy_rect(const VramRect& src, int32_t dst_x, int32_t dst_y, bool check_mask, bool set_mask) override;
    void draw_triangle(std::span<uint16_t> vram, const DrawState& draw, const PrimFlags& flags,
                       const GpuVertex vertices[3]) override;
    void draw_rect(std::span<uint16_t> vram, const DrawState& draw, const PrimFlags& flags, const GpuVertex& corner,
                   int32_t width, int32_t height) override;
    void draw_line(std::span<uint16_t> vram, const DrawState& draw, const PrimFlags& flags, const GpuVertex& a,
                   const GpuVertex& b) override;
    // Places finished replacement loads within the per-frame budget.
    void display_start() override;
    // Waits for every replacement load and places all of them.
    void finish_loads();
    // Records the textures of 8-bit sprites for a dump into `folder` (empty:
    // no dump); what was recorded before is discarded.
    void set_dump_folder(const std::string& folder);
    // Writes the recorded textures; true when there is nothing to write.
    bool write_dump(std::string& error);

    // Every pixel of VRAM as the GPU holds it (top-left sub-pixel of each
    // native pixel), into a 1024 x 512 array.
    void read_back_all(std::span<uint16_t> out);
    // A rectangle of VRAM as 15-bit words or RGBA 8-bit pixels (top-left
    // sub-pixel); false for a rectangle outside VRAM or a short buffer.
    bool read_rect15(const VramRect& rect, std::span<uint16_t> out);
    bool read_rect_rgba(const VramRect& rect, std::span<uint32_t> out);
    // The displayed picture at native resolution (one RGBA 8-bit pixel per
    // display pixel): at scale 1 as Gpu::display_image gives it; above, the
    // nearest scan-out at that size, which shows the sub-pixel at each pixel's
    // centre (triangles differ there from the console's picture along their
    // edges and ramps).
    bool render_offscreen(const DisplayState& display, std::vector<uint32_t>& rgba, int& width, int& height);
    // The displayed area drawn by the display program over a whole
    // width x height target, bilinear between pixels when `linear`; with
    // enhanced rendering the display layer shows where it is current. False
    // (and a black picture) while the display is off.
    bool render_offscreen(const DisplayState& display, int width, int height, bool linear, std::vector<uint32_t>& rgba);

    // Shows the display in the window: post-processing when `fx` asks for
    // it, the overlay on top; `capture` (when given, and not under HDR
    // output) receives the picture without the overlay as RGBA words, its
    // size through `width`/`height`. True when an image was presented.
    bool present(const DisplayState& display, int scale_mode, bool linear, std::vector<uint32_t>* capture,
                 int* width, int* height, const OverlayImage* overlay, const PostFx* fx);
    // The picture `present` would show in a window of width x height, without
    // the overlay, as RGBA words.
    bool render_offscreen(const DisplayState& display, int scale_mode, bool linear, const PostFx* fx, int width,
                          int height, std::vector<uint32_t>& rgba);
    void set_vsync(bool on);

    struct PresentStats {
        uint64_t presented = 0;
        uint64_t swapchain_creations = 0;
        uint64_t overlay_uploads = 0;
        uint64_t skipped = 0;  // presents that showed nothing (no area, acquire failed)
        uint32_t swap_width = 0, swap_height = 0;
        size_t swap_images = 0;
        VkFormat swap_format = VK_FORMAT_UNDEFINED;
    };
    PresentStats present_stats() const;

    // Stage backgrounds: whether the stage counts as shown, the cell pieces
    // drawn so far and, in widescreen mode 2, the displayed frames with and
    // without the stage shown.
    struct StageStats {
        bool stage_on = false;
        uint64_t pieces_drawn = 0;
        uint64_t frames_shown = 0;
        uint64_t frames_hidden = 0;
    };
    StageStats stage_stats() const;

    // Test and benchmark hooks.
    struct Counters {
        uint64_t submits = 0;
        uint64_t draw_calls = 0;
        uint64_t syncs = 0;  // refreshes of the sampled copy
    };
    Counters counters() const;
    // The next image creation fails (to test the failure path of reconfigure).
    void fail_next_image_creation();
    // Validation messages reported since the last call (validation on only).
    std::vector<std::string> take_validation_messages();

    struct Impl;

private:
    HwRenderer();
    std::unique_ptr<Impl> impl_;
};

}  // namespace zr4
