// GPU renderer figures on the machine's Vulkan device (lavapipe in CI): draw
// calls queued per second, a 3000-triangle + 400-sprite scene at 1x and 4x,
// read-back of a 320x240 display, and syncs of the sampled copy per frame;
// then the scene at 4x with enhanced output (true colour, xBR) and its display
// picture drawn off-screen.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "renderer/hw_renderer.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

zr4::GpuVertex vertex(int x, int y, std::mt19937& rng) {
    zr4::GpuVertex v;
    v.x = x;
    v.y = y;
    v.r = static_cast<uint8_t>(rng());
    v.g = static_cast<uint8_t>(rng());
    v.b = static_cast<uint8_t>(rng());
    v.u = static_cast<uint8_t>(rng());
    v.v = static_cast<uint8_t>(rng());
    return v;
}

// One frame of a game-like scene in a 320x240 buffer: gouraud and textured
// triangles, a few semi-transparent, and sprites from a texture page.
void draw_frame(zr4::HwRenderer& r, std::vector<uint16_t>& vram, std::mt19937& rng) {
    zr4::DrawState d;
    d.area_right = 319;
    d.area_bottom = 239;
    d.tex_base_x = 640;
    d.tex_depth = 1;
    r.fill_rect({0, 0, 320, 240}, 0x1084);
    for (int i = 0; i < 3000; ++i) {
        const int x = static_cast<int>(rng() % 300), y = static_cast<int>(rng() % 220);
        const zr4::GpuVertex v[3] = {vertex(x, y, rng), vertex(x + 20, y + 3, rng), vertex(x + 5, y + 18, rng)};
        zr4::PrimFlags f;
        f.gouraud = 1;
        f.textured = i % 2;
        f.clut = static_cast<uint16_t>(480 << 6);
        f.semi_transparent = i % 16 == 0;
        r.draw_triangle(vram, d, f, v);
    }
    for (int i = 0; i < 400; ++i) {
        zr4::PrimFlags f;
        f.textured = 1;
        f.clut = static_cast<uint16_t>(480 << 6);
        r.draw_rect(vram, d, f, vertex(static_cast<int>(rng() % 300), static_cast<int>(rng() % 220), rng), 16, 16);
    }
}

}  // namespace

int main() {
    const char* lvp = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    if (std::getenv("VK_ICD_FILENAMES") == nullptr && std::filesystem::exists(lvp)) setenv("VK_ICD_FILENAMES", lvp, 1);
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    std::vector<uint16_t> vram(zr4::kVramPixels, 0);
    for (int scale : {1, 4}) {
        std::string error;
        auto r = zr4::HwRenderer::create({}, error, scale, {});
        if (!r) {
            std::printf("no renderer: %s\n", error.c_str());
            return 1;
        }
        if (scale == 1) std::printf("device: %s\n", r->device_name().c_str());
        std::mt19937 rng(1);
        // Draw calls: every triangle with its own drawing area, so each is one draw.
        {
            zr4::DrawState d;
            d.area_bottom = 511;
            const int n = 20000;
            const auto t = Clock::now();
            for (int i = 0; i < n; ++i) {
                d.area_right = 100 + (i & 1);
                const zr4::GpuVertex v[3] = {vertex(0, 0, rng), vertex(50, 0, rng), vertex(0, 50, rng)};
                r->draw_triangle(vram, d, {}, v);
            }
            r->read_back(vram, {0, 0, 1, 1});
            const double s = seconds_since(t);
            std::printf("scale %d: %d draw calls queued and drawn in %.3f s: %.0f draw calls/s\n", scale, n, s, n / s);
        }
        const int frames = 10;
        const auto before = r->counters();
        const auto t = Clock::now();
        for (int f = 0; f < frames; ++f) {
            draw_frame(*r, vram, rng);
            r->read_back(vram, {0, 0, 320, 240});
        }
        const double s = seconds_since(t);
        const auto after = r->counters();
        std::printf("scale %d: 3000 triangles + 400 sprites: %.1f ms/frame, %.1f syncs/frame, %.1f submits/frame\n",
                    scale, 1000.0 * s / frames, double(after.syncs - before.syncs) / frames,
                    double(after.submits - before.submits) / frames);
        std::vector<uint16_t> out(320 * 240);
        const auto tr = Clock::now();
        for (int i = 0; i < 20; ++i) {
            r->fill_rect({0, 0, 320, 240}, static_cast<uint16_t>(i));
            r->read_rect15({0, 0, 320, 240}, out);
        }
        std::printf("scale %d: read-back of 320x240 (after a fill): %.2f ms\n", scale, 1000.0 * seconds_since(tr) / 20);
    }
    // Enhanced output: the full draw program writes the display layer too.
    {
        std::string error;
        zr4::HwRenderer::Config config;
        config.true_color = true;
        config.texture_filter = 2;
        auto r = zr4::HwRenderer::create({}, error, 4, config);
        if (!r) {
            std::printf("no renderer: %s\n", error.c_str());
            return 1;
        }
        std::mt19937 rng(1);
        draw_frame(*r, vram, rng);  // warm-up
        r->read_back(vram, {0, 0, 320, 240});
        const int frames = 10;
        const auto before = r->counters();
        const auto t = Clock::now();
        for (int f = 0; f < frames; ++f) {
            draw_frame(*r, vram, rng);
            r->read_back(vram, {0, 0, 320, 240});
        }
        const double s = seconds_since(t);
        const auto after = r->counters();
        std::printf("scale 4 enhanced (true colour, xBR): 3000 triangles + 400 sprites: %.1f ms/frame, %.1f syncs/frame\n",
                    1000.0 * s / frames, double(after.syncs - before.syncs) / frames);
        zr4::DisplayState display;
        display.enabled = 1;
        std::vector<uint32_t> picture;
        const auto td = Clock::now();
        for (int i = 0; i < 10; ++i) r->render_offscreen(display, 1280, 960, false, picture);
        std::printf("scale 4 enhanced: display picture 1280x960 drawn and read back: %.2f ms\n",
                    1000.0 * seconds_since(td) / 10);
    }
    return 0;
}
