// Prints the software rasterizer's throughput in million pixels per second for
// flat, gouraud, textured (4-, 8- and 15-bit, gouraud-modulated) and
// semi-transparent triangles, and for textured and semi-transparent 16x16
// sprites. Each pass covers a 320x240 screen exactly once (triangles tile it
// in 40x40 cells, two per cell; sprites tile it in 16x16 cells), with
// dithering on as games draw. Each figure is the best of five rounds of about
// 0.2 s of the drawing thread's CPU time (one core), so other load on the
// machine changes it less than wall time would; the wall-clock figure is
// printed beside it.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "runtime/soft_rasterizer.h"

namespace {

using zr4::GpuVertex;

constexpr int kScreenW = 320;
constexpr int kScreenH = 240;

GpuVertex vtx(int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t u, uint8_t v) {
    GpuVertex out;
    out.x = x;
    out.y = y;
    out.r = r;
    out.g = g;
    out.b = b;
    out.u = u;
    out.v = v;
    return out;
}

struct Bench {
    std::vector<uint16_t> vram = std::vector<uint16_t>(zr4::kVramPixels);
    zr4::SoftRasterizer raster;

    Bench() {
        // Noise everywhere (texture pages, colour tables and screen alike),
        // never 0 so that every texel is drawn.
        uint32_t seed = 12345;
        for (uint16_t& p : vram) {
            seed = seed * 1664525u + 1013904223u;
            p = static_cast<uint16_t>((seed >> 16) | 0x0421);
        }
    }

    zr4::DrawState draw_state(uint8_t depth, uint8_t semi_mode) const {
        zr4::DrawState d;
        d.area_right = kScreenW - 1;
        d.area_bottom = kScreenH - 1;
        d.dither = 1;
        d.tex_base_x = 640;
        d.tex_base_y = 256;
        d.tex_depth = depth;
        d.semi_mode = semi_mode;
        return d;
    }

    // One pass of triangles: two per 40x40 cell, colours and texture
    // coordinates varying over the cell.
    void triangles(const zr4::DrawState& d, const zr4::PrimFlags& f) {
        constexpr int kCell = 40;
        for (int y = 0; y < kScreenH; y += kCell) {
            for (int x = 0; x < kScreenW; x += kCell) {
                const GpuVertex a = vtx(x, y, 200, 60, 30, 0, 0);
                const GpuVertex b = vtx(x + kCell, y, 40, 180, 90, 63, 0);
                const GpuVertex c = vtx(x, y + kCell, 90, 30, 220, 0, 63);
                const GpuVertex e = vtx(x + kCell, y + kCell, 128, 128, 128, 63, 63);
                const GpuVertex first[3] = {a, b, c};
                const GpuVertex second[3] = {b, c, e};
                raster.draw_triangle(vram, d, f, first);
                raster.draw_triangle(vram, d, f, second);
            }
        }
    }

    void sprites(const zr4::DrawState& d, const zr4::PrimFlags& f) {
        for (int y = 0; y < kScreenH; y += 16)
            for (int x = 0; x < kScreenW; x += 16)
                raster.draw_rect(vram, d, f, vtx(x, y, 128, 100, 160, static_cast<uint8_t>(x), static_cast<uint8_t>(y)),
                                 16, 16);
    }

    static double thread_seconds() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }

    // Best of five rounds of about 0.2 s of this thread's CPU time each.
    void run(const char* name, const std::function<void()>& pass) {
        using Clock = std::chrono::steady_clock;
        pass();  // warm-up
        double best_cpu = 0, best_wall = 0;
        for (int round = 0; round < 5; ++round) {
            uint64_t passes = 0;
            const auto wall_start = Clock::now();
            const double cpu_start = thread_seconds();
            double cpu = 0;
            do {
                for (int i = 0; i < 10; ++i) pass();
                passes += 10;
                cpu = thread_seconds() - cpu_start;
            } while (cpu < 0.2);
            const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
            const double mpixels = static_cast<double>(passes) * kScreenW * kScreenH / 1e6;
            best_cpu = std::max(best_cpu, mpixels / cpu);
            best_wall = std::max(best_wall, mpixels / wall);
        }
        std::printf("%-34s %8.1f Mpixel/s  (wall clock %.1f)\n", name, best_cpu, best_wall);
    }
};

zr4::PrimFlags prim(bool textured, bool gouraud, bool semi, uint16_t clut = 0) {
    zr4::PrimFlags f;
    f.textured = textured;
    f.gouraud = gouraud;
    f.semi_transparent = semi;
    f.clut = clut;
    return f;
}

}  // namespace

int main() {
    Bench bench;
    const uint16_t clut = static_cast<uint16_t>((480 << 6) | 0);
    struct Case {
        const char* name;
        bool sprite;
        zr4::DrawState draw;
        zr4::PrimFlags flags;
    };
    const Case cases[] = {
        {"triangles flat", false, bench.draw_state(0, 0), prim(false, false, false)},
        {"triangles gouraud", false, bench.draw_state(0, 0), prim(false, true, false)},
        {"triangles textured 4-bit gouraud", false, bench.draw_state(0, 0), prim(true, true, false, clut)},
        {"triangles textured 8-bit gouraud", false, bench.draw_state(1, 0), prim(true, true, false, clut)},
        {"triangles textured 15-bit gouraud", false, bench.draw_state(2, 0), prim(true, true, false)},
        {"triangles textured 4-bit flat", false, bench.draw_state(0, 0), prim(true, false, false, clut)},
        {"triangles semi (mode 0) gouraud", false, bench.draw_state(0, 0), prim(false, true, true)},
        {"triangles semi textured 8-bit", false, bench.draw_state(1, 1), prim(true, true, true, clut)},
        {"sprites 16x16 4-bit", true, bench.draw_state(0, 0), prim(true, false, false, clut)},
        {"sprites 16x16 8-bit", true, bench.draw_state(1, 0), prim(true, false, false, clut)},
        {"sprites 16x16 15-bit", true, bench.draw_state(2, 0), prim(true, false, false)},
        {"sprites 16x16 semi 8-bit", true, bench.draw_state(1, 1), prim(true, false, true, clut)},
        {"sprites 16x16 flat semi", true, bench.draw_state(0, 0), prim(false, false, true)},
    };
    for (const Case& c : cases) {
        if (c.sprite) {
            bench.run(c.name, [&] { bench.sprites(c.draw, c.flags); });
        } else {
            bench.run(c.name, [&] { bench.triangles(c.draw, c.flags); });
        }
    }
    return 0;
}
