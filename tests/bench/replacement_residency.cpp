// Per-frame cost of sprite replacement with the region list full: 512
// regions of 32 x 32 words, a pack replacing every one of them at scale 2,
// and each frame drawing every region once as a 16 x 16 sprite. A frame maps
// each sprite's window, takes the region's cached hash and the palette hash,
// finds the pack entry, asks residency for its picture, and ends with the
// per-frame pump. Figures: frames until every picture is resident, the cost
// of those loading frames, and the steady cost once all are resident.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "renderer/replacement_atlas.h"
#include "renderer/replacement_residency.h"
#include "tests/support/disc_maker.h"
#include "texture_replacement/hash.h"
#include "texture_replacement/texture_pack.h"
#include "texture_replacement/vram_regions.h"

using namespace zr4::texrep;
using Clock = std::chrono::steady_clock;

int main() {
    zr4test::TempDir dir;
    std::vector<uint16_t> vram(1024 * 512);
    std::mt19937 rng(7);
    for (uint16_t& w : vram) w = static_cast<uint16_t>(rng());
    RegionList regions;
    for (int i = 0; i < 512; ++i)
        regions.note_upload({(i % 32) * 32, (i / 32) * 32, (i % 32) * 32 + 32, (i / 32) * 32 + 32});

    Image picture{128, 64, std::vector<uint32_t>(128 * 64)};
    for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = 0xff000000u | static_cast<uint32_t>(rng());
    std::string error;
    if (!write_png(dir / "x.png", picture, error, true)) {
        std::printf("cannot write the picture: %s\n", error.c_str());
        return 1;
    }
    Manifest manifest;
    manifest.scale = 2;
    const uint64_t clut = hash_vram_clut(vram, 0, 480, 256);
    for (const Region& r : regions.regions()) manifest.textures.push_back({hash_vram_rect(vram, r.rect), clut, 64, 32, "x.png"});
    const auto pack = TexturePack::from_manifest(std::move(manifest), dir.path());

    // The atlas copy's CPU side: rows staged as for the device.
    std::vector<uint8_t> staging(16u << 20);
    zr4::ReplacementResidency::AtlasOps ops;
    ops.copy_to_atlas = [&staging](const Image& image, int32_t, int32_t) { zr4::stage_atlas_rows(image, staging.data()); };
    zr4::ReplacementResidency residency(ops);
    residency.set_sources(pack, nullptr);

    struct Sprite {
        int32_t page_x, page_y, u, v;
    };
    std::vector<Sprite> sprites;
    for (int i = 0; i < 512; ++i) {
        const int x = (i % 32) * 32, y = (i / 32) * 32;
        sprites.push_back({x & ~63, y & ~255, (x & 63) * 2 + static_cast<int>(rng() % 32), (y & 255) + static_cast<int>(rng() % 16)});
    }
    size_t replaced = 0;
    const auto frame = [&] {
        replaced = 0;
        for (const Sprite& s : sprites) {
            auto pieces = map_texture_window(regions, s.page_x, s.page_y, s.u, s.v, 16, 16, true);
            for (const RegionPiece& piece : pieces) {
                if (!piece.region) continue;
                const uint64_t block = region_hash(regions, *piece.region, vram);
                const PackEntry* entry = pack->find(block, hash_vram_clut(vram, 0, 480, 256));
                if (entry && residency.make_resident(*entry, zr4::ImageKind::PackTexture, nullptr)) ++replaced;
            }
        }
        residency.pump_loads(zr4::kFrameLoadBudget);
    };

    // Loading: frames until every picture is resident. The workers are let
    // finish before each frame's pump, as if the frame took that long.
    const auto load_start = Clock::now();
    int loading_frames = 0;
    double loading_frame_s = 0;
    while (replaced < sprites.size() && loading_frames < 100) {
        const auto f = Clock::now();
        frame();
        loading_frame_s += std::chrono::duration<double>(Clock::now() - f).count();
        ++loading_frames;
        if (residency.job_pool) residency.job_pool->wait_idle();
    }
    const double load_s = std::chrono::duration<double>(Clock::now() - load_start).count();
    std::printf("loading 512 pictures of 128 x 64 with %d workers: %d frames, %.1f ms in all, %.0f us per frame "
                "on the renderer's thread (%.1f ms placing)\n",
                zr4::JobPool::default_thread_count(), loading_frames, load_s * 1e3,
                loading_frame_s / loading_frames * 1e6, residency.load_time / 1e6);

    const int rounds = 200;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) frame();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("steady frame with 512 regions, all resident (map + hashes + pack find + residency + pump): "
                "%.1f us per frame, %.0f ns per sprite (%zu of %zu replaced)\n",
                s / rounds * 1e6, s / (rounds * sprites.size()) * 1e9, replaced, sprites.size());
    return 0;
}
