// A drawing back end that records every call the GPU makes, and a machine
// whose GPU uses it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/machine.h"
#include "runtime/rasterizer.h"

namespace zr4test {

// Formats a rectangle as "X,Y,WxH", so x=0, y=2, w=16, h=8 gives "0,2,16x8"; every recorded call
// string that names a rectangle uses this form.
inline std::string rect_text(const zr4::VramRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "x" + std::to_string(r.h);
}

class RecordingRasterizer : public zr4::Rasterizer {
public:
    struct Triangle {
        zr4::DrawState draw;
        zr4::PrimFlags flags;
        zr4::GpuVertex v[3];
    };
    struct Rect {
        zr4::DrawState draw;
        zr4::PrimFlags flags;
        zr4::GpuVertex corner;
        int32_t width, height;
    };
    struct Line {
        zr4::PrimFlags flags;
        zr4::GpuVertex a, b;
    };

    // Calls in order: "read_back X,Y,WxH", "upload ...", "fill ...", "copy ... to X,Y",
    // "triangle", "rect", "line", "display_start".
    std::vector<std::string> calls;
    std::vector<Triangle> triangles;
    std::vector<Rect> rects;
    std::vector<Line> lines;
    // The value fill_rect hands back to the GPU, so a test chooses which answer the GPU sees;
    // copy_rect does the same with take_copies.
    bool take_fills = false;
    bool take_copies = false;

    void read_back(std::span<uint16_t>, const zr4::VramRect& r) override {
        calls.push_back("read_back " + rect_text(r));
    }
    void upload(std::span<const uint16_t>, const zr4::VramRect& r) override {
        calls.push_back("upload " + rect_text(r));
    }
    bool fill_rect(const zr4::VramRect& r, uint16_t colour) override {
        calls.push_back("fill " + rect_text(r) + " " + std::to_string(colour));
        return take_fills;
    }
    // " check" and " set" are appended only for true flags, so a copy from 0,0,4x4 to 8,8 with
    // only set_mask reads "copy 0,0,4x4 to 8,8 set".
    bool copy_rect(const zr4::VramRect& src, int32_t dx, int32_t dy, bool check_mask, bool set_mask) override {
        calls.push_back("copy " + rect_text(src) + " to " + std::to_string(dx) + "," + std::to_string(dy) +
                        (check_mask ? " check" : "") + (set_mask ? " set" : ""));
        return take_copies;
    }
    void draw_triangle(std::span<uint16_t>, const zr4::DrawState& d, const zr4::PrimFlags& f,
                       const zr4::GpuVertex v[3]) override {
        calls.push_back("triangle");
        // Copies the three vertices out of the caller's array, so the record stays valid after the
        // call returns.
        triangles.push_back({d, f, {v[0], v[1], v[2]}});
    }
    void draw_rect(std::span<uint16_t>, const zr4::DrawState& d, const zr4::PrimFlags& f, const zr4::GpuVertex& c,
                   int32_t w, int32_t h) override {
        calls.push_back("rect");
        rects.push_back({d, f, c, w, h});
    }
    // Unlike triangles and rects, lines keep no DrawState.
    void draw_line(std::span<uint16_t>, const zr4::DrawState&, const zr4::PrimFlags& f, const zr4::GpuVertex& a,
                   const zr4::GpuVertex& b) override {
        calls.push_back("line");
        lines.push_back({f, a, b});
    }
    void display_start() override { calls.push_back("display_start"); }
};

// A machine over no segments whose GPU draws through a recorder.
struct GpuRig {
    // Declared before gpu, so the machine exists when the gpu reference is bound to it.
    std::unique_ptr<zr4::Machine> machine = std::make_unique<zr4::Machine>(std::span<const RecompSegment>());
    zr4::Gpu& gpu = machine->gpu;
    RecordingRasterizer rec;

    GpuRig() { gpu.set_rasterizer(&rec); }
    // Members are destroyed in reverse order, so rec goes before the machine; unhooking it first
    // keeps the GPU from holding a pointer to a destroyed recorder.
    ~GpuRig() { gpu.set_rasterizer(nullptr); }

    // Each word becomes a separate 4-byte bus write to the same address, in list order.
    void gp0(std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) machine->bus.write(0x1F801810, w, 4);
    }
    void gp1(uint32_t word) { machine->bus.write(0x1F801814, word, 4); }
    uint32_t gpuread() { return machine->bus.read(0x1F801810, 4); }
    uint32_t gpustat() { return machine->bus.read(0x1F801814, 4); }
    // VRAM rows are 1024 halfwords, so pixel(3, 2) is element 2051; the reference lets a test seed
    // or check a pixel directly.
    uint16_t& pixel(int x, int y) { return gpu.vram[static_cast<size_t>(y) * 1024 + static_cast<size_t>(x)]; }
};

}  // namespace zr4test
