// GPU renderer figures on the machine's Vulkan device (lavapipe in CI): draw
// calls queued per second, a 3000-triangle + 400-sprite scene at 1x and 4x,
// read-back of a 320x240 display, and syncs of the sampled copy per frame;
// then the scene at 4x with enhanced output (true colour, xBR) and its display
// picture drawn off-screen, and the same with a texture pack replacing most
// of its sprites.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "renderer/hw_renderer.h"
#include "tests/support/disc_maker.h"
#include "texture_replacement/hash.h"
#include "texture_replacement/image.h"
#include "texture_replacement/texture_pack.h"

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

// The pack scene's textures: 16 x 16 texels of 8 bits (8 x 16 words), tiled
// over the texture page at (640, 0), 8 to a row.
constexpr int kTextures = 32;
constexpr int kPackedTextures = 28;  // the pack replaces all but the last four
zr4::VramRect texture_rect(int t) { return {640 + (t % 8) * 8, (t / 8) * 16, 8, 16}; }

// One frame of a game-like scene in a 320x240 buffer: gouraud and textured
// triangles, a few semi-transparent, and sprites from a texture page; with
// `tiled`, each sprite shows one whole texture of the pack scene.
void draw_frame(zr4::HwRenderer& r, std::vector<uint16_t>& vram, std::mt19937& rng, bool tiled = false) {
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
        zr4::GpuVertex v = vertex(static_cast<int>(rng() % 300), static_cast<int>(rng() % 220), rng);
        if (tiled) {
            v.u = static_cast<uint8_t>((i % kTextures % 8) * 16);
            v.v = static_cast<uint8_t>((i % kTextures / 8) * 16);
        }
        r.draw_rect(vram, d, f, v, 16, 16);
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
    // Enhanced output with a texture pack: the sprites' textures uploaded as
    // regions, 28 of the 32 replaced by one-colour pictures at scale 4, so
    // 350 of the 400 sprites are drawn from the atlas.
    {
        namespace texrep = zr4::texrep;
        zr4test::TempDir dir;
        std::mt19937 rng(1);
        std::vector<uint16_t> textured(zr4::kVramPixels, 0);
        for (int t = 0; t < kTextures; ++t) {
            const zr4::VramRect rect = texture_rect(t);
            for (int y = 0; y < rect.h; ++y)
                for (int x = 0; x < rect.w; ++x)
                    textured[static_cast<size_t>(rect.y + y) * 1024 + rect.x + x] = static_cast<uint16_t>(rng());
        }
        for (int i = 0; i < 256; ++i) textured[480 * 1024 + i] = static_cast<uint16_t>(0x8000 | (i * 0x0421));
        constexpr uint32_t kPackColour = 0xff20c0e0u;
        texrep::Image picture{64, 64, std::vector<uint32_t>(64 * 64, kPackColour)};
        std::string error;
        if (!texrep::write_png(dir / "t.png", picture, error, true)) {
            std::printf("cannot write the pack picture: %s\n", error.c_str());
            return 1;
        }
        texrep::Manifest manifest;
        manifest.scale = 4;
        const uint64_t clut = texrep::hash_vram_clut(textured, 0, 480, 256);
        for (int t = 0; t < kPackedTextures; ++t) {
            const zr4::VramRect v = texture_rect(t);
            manifest.textures.push_back(
                {texrep::hash_vram_rect(textured, {v.x, v.y, v.x + v.w, v.y + v.h}), clut, 16, 16, "t.png"});
        }
        zr4::HwRenderer::Config config;
        config.true_color = true;
        config.texture_filter = 2;
        config.texture_pack = texrep::TexturePack::from_manifest(std::move(manifest), dir.path());
        auto r = zr4::HwRenderer::create({}, error, 4, config);
        if (!r) {
            std::printf("no renderer: %s\n", error.c_str());
            return 1;
        }
        for (int t = 0; t < kTextures; ++t) r->upload(textured, texture_rect(t));
        r->upload(textured, {0, 480, 256, 1});
        // Warm-up: the first frame queues the loads; all are placed before timing.
        draw_frame(*r, textured, rng, true);
        r->finish_loads();
        r->read_back(textured, {0, 0, 320, 240});
        const int frames = 10;
        const auto before = r->counters();
        const auto t = Clock::now();
        for (int f = 0; f < frames; ++f) {
            draw_frame(*r, textured, rng, true);
            r->read_back(textured, {0, 0, 320, 240});
            r->display_start();
        }
        const double s = seconds_since(t);
        const auto after = r->counters();
        // One replaced sprite alone on a black screen shows the pack's colour.
        r->fill_rect({0, 0, 320, 240}, 0);
        zr4::DrawState d;
        d.area_right = 319;
        d.area_bottom = 239;
        d.tex_base_x = 640;
        d.tex_depth = 1;
        zr4::PrimFlags f;
        f.textured = 1;
        f.raw_texture = 1;
        f.clut = static_cast<uint16_t>(480 << 6);
        zr4::GpuVertex v;
        v.x = v.y = 100;
        r->draw_rect(textured, d, f, v, 16, 16);
        zr4::DisplayState display;
        display.enabled = 1;
        std::vector<uint32_t> picture_shown;
        r->render_offscreen(display, 320, 240, false, picture_shown);
        const bool shown = picture_shown.size() == 320u * 240u && picture_shown[108 * 320 + 108] == kPackColour;
        std::printf("scale 4 enhanced + texture pack (%d of %d sprites replaced, picture %s): 3000 triangles + 400 "
                    "sprites: %.1f ms/frame, %.1f syncs/frame\n",
                    400 * kPackedTextures / kTextures, 400, shown ? "shown" : "NOT shown", 1000.0 * s / frames,
                    double(after.syncs - before.syncs) / frames);
    }
    return 0;
}
