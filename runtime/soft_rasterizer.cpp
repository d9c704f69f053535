#include "runtime/soft_rasterizer.h"

namespace zr4 {

void SoftRasterizer::draw_triangle(std::span<uint16_t>, const DrawState&, const PrimFlags&, const GpuVertex[3]) {}

void SoftRasterizer::draw_rect(std::span<uint16_t>, const DrawState&, const PrimFlags&, const GpuVertex&, int32_t,
                               int32_t) {}

void SoftRasterizer::draw_line(std::span<uint16_t>, const DrawState&, const PrimFlags&, const GpuVertex&,
                               const GpuVertex&) {}

}  // namespace zr4
