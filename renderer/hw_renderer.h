// The GPU renderer: the emulated GPU's drawing back end on Vulkan. It keeps
// VRAM on the graphics device as an image enlarged by an integer scale, draws
// primitives into it with the draw programs, and keeps the guest VRAM coherent
// through the read-back/upload protocol of zr4::Rasterizer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/rasterizer.h"

namespace zr4 {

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
    };

    // An off-screen renderer (no window). Returns null with `error` filled on
    // failure.
    static std::unique_ptr<HwRenderer> create(std::span<const char* const> instance_extensions, std::string& error,
                                              int scale, const Config& config);
    ~HwRenderer() override;

    // Applies a new scale and settings; `guest_vram` carries the picture over
    // when the images are made again. On failure the old settings stay.
    bool reconfigure(int scale, const Config& config, std::span<uint16_t> guest_vram, std::string& error);
    int scale() const;
    bool hdr_active() const { return false; }
    std::string device_name() const;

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

    // Every pixel of VRAM as the GPU holds it (top-left sub-pixel of each
    // native pixel), into a 1024 x 512 array.
    void read_back_all(std::span<uint16_t> out);
    // A rectangle of VRAM as 15-bit words or RGBA 8-bit pixels (top-left
    // sub-pixel); false for a rectangle outside VRAM or a short buffer.
    bool read_rect15(const VramRect& rect, std::span<uint16_t> out);
    bool read_rect_rgba(const VramRect& rect, std::span<uint32_t> out);
    // The displayed picture at native resolution, as Gpu::display_image gives
    // it (one RGBA 8-bit pixel per display pixel).
    bool render_offscreen(const DisplayState& display, std::vector<uint32_t>& rgba, int& width, int& height);
    // The displayed area drawn by the display program over a whole
    // width x height target, bilinear between pixels when `linear`; with
    // enhanced rendering the display layer shows where it is current. False
    // (and a black picture) while the display is off.
    bool render_offscreen(const DisplayState& display, int width, int height, bool linear, std::vector<uint32_t>& rgba);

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
