// The software back end of the GPU: draws triangles, rectangles and lines
// straight into the guest VRAM view it is given, at the console's resolution.
// It keeps no pixels of its own, so it needs none of the coherence calls and
// declines every fill and copy (the GPU does those on guest VRAM).
#pragma once

#include "runtime/rasterizer.h"

namespace zr4 {

class SoftRasterizer : public Rasterizer {
public:
    SoftRasterizer() = default;
    ~SoftRasterizer() override = default;

    void draw_triangle(std::span<uint16_t> vram, const DrawState& draw, const PrimFlags& flags,
                       const GpuVertex vertices[3]) override;
    void draw_rect(std::span<uint16_t> vram, const DrawState& draw, const PrimFlags& flags,
                   const GpuVertex& corner, int32_t width, int32_t height) override;
    void draw_line(std::span<uint16_t> vram, const DrawState& draw, const PrimFlags& flags, const GpuVertex& a,
                   const GpuVertex& b) override;
};

}  // namespace zr4
