// The software back end of the GPU: draws straight into the guest VRAM.
#pragma once

#include "runtime/rasterizer.h"

namespace zr4 {

class SoftRasterizer : public Rasterizer {
public:
    SoftRasterizer() = default;
    ~SoftRasterizer() override = default;
};

}  // namespace zr4
