// The drawing back end the GPU hands its primitives to. The machine's software
// rasterizer draws into the guest VRAM; the GPU renderer keeps its own copy.
#pragma once

namespace zr4 {

class Rasterizer {
public:
    virtual ~Rasterizer() = default;
    // A new displayed frame starts (after every display-start command).
    virtual void display_start() {}
};

}  // namespace zr4
