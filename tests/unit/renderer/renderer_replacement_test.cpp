// Texture replacement in the renderer: an 8-bit texture uploaded by the test,
// a pack written by the test with a picture for it, and the displayed picture
// read back through the display program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "renderer_fixture.h"
#include "tests/support/disc_maker.h"
#include "texture_replacement/hash.h"
#include "texture_replacement/image.h"
#include "texture_replacement/texture_pack.h"
#include "texture_replacement/vram_regions.h"

namespace {

using zr4::texrep::Image;
using zr4::texrep::PackEntry;
using zr4::texrep::TexturePack;

uint32_t xy(int x, int y) { return (static_cast<uint32_t>(y & 0xFFFF) << 16) | static_cast<uint32_t>(x & 0xFFFF); }

constexpr uint32_t kRed = 0xff0000ffu;  // how the VRAM texel 0x001F shows
constexpr uint32_t kGreen = 0xff00ff00u, kBlue = 0xffff0000u;
constexpr uint32_t kClut = 480u << 6;  // palette at (0, 480)

// A 16 x 16-texel 8-bit texture at VRAM (512, 0) whose texels all use palette
// entry 0, a palette of 256 red entries, and a displayed 320 x 240 area.
template <class Gpu>
void setup(Gpu& p) {
    p.gp0({0xE3000000u, 0xE4000000u | 319u | (239u << 10), 0xE5000000u, 0xE6000000u});
    p.gp1(0x08000001u);
    p.gp1(0x05000000u);
    p.gp1(0x03000000u);
    p.gp0({0xA0000000u, xy(512, 0), xy(8, 16)});
    for (int i = 0; i < 64; ++i) p.gp0(0u);
    p.gp0({0xA0000000u, xy(0, 480), xy(256, 1)});
    for (int i = 0; i < 128; ++i) p.gp0(0x001F001Fu);
}

// The raw textured 16 x 16 sprite at (32, 32).
void draw_sprite(zr4test::GpuPair& p) {
    p.gp0({0xE1000088u, 0x65808080u, xy(32, 32), kClut << 16, xy(16, 16)});
}

// The test texture's pack entry: its region hash and palette hash, taken
// from a software GPU.
PackEntry texture_entry() {
    struct Soft {
        zr4::Machine m{std::span<const RecompSegment>()};
        void gp0(uint32_t w) { m.gpu.gp0(w); }
        void gp0(std::initializer_list<uint32_t> words) {
            for (uint32_t w : words) m.gpu.gp0(w);
        }
        void gp1(uint32_t w) { m.gpu.gp1(w); }
    };
    auto soft = std::make_unique<Soft>();
    setup(*soft);
    zr4::texrep::RegionList regions;
    regions.note_upload({512, 0, 520, 16});
    const std::span<const uint16_t> vram(soft->m.gpu.vram);
    const uint64_t block = zr4::texrep::region_hash(regions, *regions.find(512, 0), vram);
    return {block, zr4::texrep::hash_vram_clut(vram, 0, 480, 256), 16, 16, "t.png"};
}

// A pack of scale 2 with one picture of one colour.
std::shared_ptr<const TexturePack> make_pack(const std::filesystem::path& folder, const PackEntry& entry,
                                             int32_t size, uint32_t pixel) {
    Image image;
    image.width = image.height = size;
    image.pixels.assign(static_cast<size_t>(size) * size, pixel);
    std::string error;
    EXPECT_TRUE(zr4::texrep::write_png(folder / entry.file, image, error, true)) << error;
    zr4::texrep::Manifest manifest;
    manifest.name = folder.filename().string();
    manifest.scale = 2;
    manifest.textures.push_back(entry);
    return TexturePack::from_manifest(manifest, folder);
}

// The displayed pixel in the middle of the sprite.
uint32_t sprite_pixel(zr4::HwRenderer& r, zr4test::GpuPair& p) {
    std::vector<uint32_t> rgba;
    EXPECT_TRUE(r.render_offscreen(p.hw->gpu.display_state(), 320, 240, false, rgba));
    return rgba.size() == 320u * 240u ? rgba[40 * 320 + 40] : 0u;
}

// Displays frames (drawing the sprite in each) until the sprite shows
// `wanted` or about ten seconds have passed.
uint32_t frames_until(zr4::HwRenderer& r, zr4test::GpuPair& p, uint32_t wanted) {
    uint32_t shown = 0;
    for (int frame = 0; frame < 500 && shown != wanted; ++frame) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p.gp1(0x05000000u);
        draw_sprite(p);
        shown = sprite_pixel(r, p);
    }
    return shown;
}

TEST(RendererReplacement, FirstDrawShowsVramThenThePackPictureAfterTheNextDisplayStart) {
    zr4test::TempDir dir;
    zr4::HwRenderer::Config config;
    config.texture_pack = make_pack(dir / "green", texture_entry(), 32, kGreen);

    ZR4_RENDERER_WITH_OR_SKIP(r, 2, config);
    zr4test::GpuPair p(*r);
    setup(p);
    draw_sprite(p);
    EXPECT_EQ(sprite_pixel(*r, p), kRed);  // the load has only been queued
    EXPECT_EQ(frames_until(*r, p, kGreen), kGreen);
    // The guest's VRAM words are the emulated GPU's, whatever is shown.
    EXPECT_EQ(p.compare("replaced_sprite"), 0u);
}

TEST(RendererReplacement, AWrongSizePictureIsReportedOnceAndStaysNative) {
    zr4test::TempDir dir;
    zr4::HwRenderer::Config config;
    config.texture_pack = make_pack(dir / "small", texture_entry(), 10, kGreen);
    config.sync_loads = true;
    ZR4_RENDERER_WITH_OR_SKIP(r, 1, config);
    zr4test::GpuPair p(*r);
    setup(p);
    ::testing::internal::CaptureStderr();
    for (int frame = 0; frame < 3; ++frame) {
        draw_sprite(p);
        p.gp1(0x05000000u);
        EXPECT_EQ(sprite_pixel(*r, p), kRed);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "texture pack: t.png is 10x10, expected 32x32\n");
}

TEST(RendererReplacement, AStalePaletteIsNotReplacedUntilReadBack) {
    zr4test::TempDir dir;
    zr4::HwRenderer::Config config;
    config.texture_pack = make_pack(dir / "green", texture_entry(), 32, kGreen);
    config.sync_loads = true;
    ZR4_RENDERER_WITH_OR_SKIP(r, 1, config);
    zr4test::GpuPair p(*r);
    setup(p);
    // The GPU fills the palette with the colour it already has: the guest's
    // copy hashes the same, but the renderer cannot know that yet.
    p.gp0({0x020000F8u, xy(0, 480), xy(256, 1)});
    draw_sprite(p);
    EXPECT_EQ(sprite_pixel(*r, p), kRed);
    r->read_back(p.hw->gpu.vram, {0, 480, 256, 1});
    draw_sprite(p);
    EXPECT_EQ(sprite_pixel(*r, p), kGreen);
    EXPECT_EQ(p.compare("stale_palette"), 0u);
}

TEST(RendererReplacement, APackChangeDropsRunningLoadsAndLoadsFromTheNewPack) {
    zr4test::TempDir dir;
    const PackEntry entry = texture_entry();
    zr4::HwRenderer::Config config;
    config.texture_pack = make_pack(dir / "green", entry, 32, kGreen);
    ZR4_RENDERER_WITH_OR_SKIP(r, 1, config);
    zr4test::GpuPair p(*r);
    setup(p);
    draw_sprite(p);  // queues the green picture's load
    config.texture_pack = make_pack(dir / "blue", entry, 32, kBlue);
    std::string error;
    ASSERT_TRUE(r->reconfigure(1, config, p.hw->gpu.vram, error)) << error;
    r->finish_loads();
    draw_sprite(p);  // the green result was dropped: this queues the blue one
    EXPECT_EQ(sprite_pixel(*r, p), kRed);
    EXPECT_EQ(frames_until(*r, p, kBlue), kBlue);
}

TEST(RendererReplacement, ReconfigurationKeepsReplacingAtAnotherScaleAndStopsWithoutAPack) {
    zr4test::TempDir dir;
    zr4::HwRenderer::Config config;
    config.texture_pack = make_pack(dir / "green", texture_entry(), 32, kGreen);
    config.sync_loads = true;
    ZR4_RENDERER_WITH_OR_SKIP(r, 1, config);
    zr4test::GpuPair p(*r);
    setup(p);
    std::string error;
    ASSERT_TRUE(r->reconfigure(3, config, p.hw->gpu.vram, error)) << error;
    EXPECT_EQ(r->scale(), 3);
    draw_sprite(p);
    EXPECT_EQ(sprite_pixel(*r, p), kGreen);
    // Without the pack the texture is drawn from VRAM again.
    config.texture_pack.reset();
    ASSERT_TRUE(r->reconfigure(3, config, p.hw->gpu.vram, error)) << error;
    draw_sprite(p);
    EXPECT_EQ(sprite_pixel(*r, p), kRed);
    // Meanwhile the texture changes (palette entry 1, red as well): with the
    // pack back on, the old texture's picture must not show for it.
    p.gp0({0xA0000000u, xy(512, 0), xy(8, 16)});
    for (int i = 0; i < 64; ++i) p.gp0(0x01010101u);
    config.texture_pack = make_pack(dir / "green2", texture_entry(), 32, kGreen);
    ASSERT_TRUE(r->reconfigure(3, config, p.hw->gpu.vram, error)) << error;
    draw_sprite(p);
    EXPECT_EQ(sprite_pixel(*r, p), kRed);
    EXPECT_EQ(p.compare("reconfigured"), 0u);
}

// The widescreen canvas with 52 side columns, a pack loading on the calling
// thread, and the texture set up.
constexpr int kSide = 52;

zr4::HwRenderer::Config canvas_pack_config(const std::filesystem::path& folder) {
    zr4::HwRenderer::Config config;
    config.texture_pack = make_pack(folder, texture_entry(), 32, kGreen);
    config.sync_loads = true;
    config.side_columns = kSide;
    return config;
}

// The canvas copy of the top display buffer through the display program.
uint32_t canvas_pixel(zr4::HwRenderer& r, int x, int y) {
    zr4::DisplayState d = {};
    d.enabled = 1;
    d.start_x = 1024;
    d.width = 320 + 2 * kSide;
    d.height = 240;
    std::vector<uint32_t> rgba;
    EXPECT_TRUE(r.render_offscreen(d, d.width, 240, false, rgba));
    return rgba.size() == static_cast<size_t>(d.width) * 240 ? rgba[static_cast<size_t>(y) * d.width + x] : 0u;
}

TEST(RendererReplacement, AReplacedSpriteInADisplayBufferShowsItsPictureInTheCanvasToo) {
    zr4test::TempDir dir;
    ZR4_RENDERER_WITH_OR_SKIP(r, 2, canvas_pack_config(dir / "green"));
    // The canvas always shown, and shown only with stage backgrounds.
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        r->set_widescreen_mode(mode);
        zr4test::GpuPair p(*r);
        setup(p);
        p.gp0({0x02000000u, xy(0, 0), xy(320, 240)});  // black, the canvas's whole width too
        EXPECT_EQ(canvas_pixel(*r, kSide + 40, 40), 0xff000000u);
        draw_sprite(p);
        EXPECT_EQ(sprite_pixel(*r, p), kGreen);
        // The copy lies 1024 + side columns to the right, replaced as well.
        EXPECT_EQ(canvas_pixel(*r, kSide + 40, 40), kGreen);
        EXPECT_EQ(canvas_pixel(*r, kSide + 47, 47), kGreen);
        EXPECT_EQ(p.compare("canvas_replaced"), 0u);
    }
}

TEST(RendererReplacement, CanvasDrawsRightOfVramLeaveRegionsAlone) {
    zr4test::TempDir dir;
    ZR4_RENDERER_WITH_OR_SKIP(r, 1, canvas_pack_config(dir / "green"));
    r->set_widescreen_mode(1);
    zr4test::GpuPair p(*r);
    setup(p);
    // The same texture again at VRAM (320, 0): columns that the canvas copy
    // of a draw at screen x 268 .. 283 would hit if its columns wrapped
    // around VRAM (1024 + 52 + 268 = 1344 = 1024 + 320).
    p.gp0({0xA0000000u, xy(320, 0), xy(8, 16)});
    for (int i = 0; i < 64; ++i) p.gp0(0u);
    // An 8 x 8 corner of it: replaced only while the uploaded region stands
    // (a window of its own would make a region the pack does not know).
    const auto sprite_from_320 = [&] { p.gp0({0xE1000085u, 0x65808080u, xy(36, 36), kClut << 16, xy(8, 8)}); };
    sprite_from_320();
    EXPECT_EQ(sprite_pixel(*r, p), kGreen);
    // A flat rectangle, triangle and line inside the buffer, each with its
    // canvas copy at columns 1344 .. 1359.
    p.gp0({0x60303030u, xy(268, 0), xy(16, 16)});
    p.gp0({0x20303030u, xy(268, 0), xy(283, 0), xy(268, 15)});
    p.gp0({0x40303030u, xy(268, 8), xy(283, 8)});
    sprite_from_320();
    EXPECT_EQ(sprite_pixel(*r, p), kGreen);
    EXPECT_EQ(canvas_pixel(*r, kSide + 268, 0), 0xff313131u);  // 0x30 in 5 bits, widened
    EXPECT_EQ(p.compare("canvas_regions"), 0u);
}

// The PNG pictures a dump folder holds.
size_t pictures_in(const std::filesystem::path& folder) {
    size_t n = 0;
    if (std::filesystem::exists(folder))
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
            n += e.path().extension() == ".png";
    return n;
}

TEST(RendererReplacement, DumpsRecordTheSpriteTexturesAndANewFolderStartsOver) {
    zr4test::TempDir dir;
    ZR4_RENDERER_OR_SKIP(r, 1);
    zr4test::GpuPair p(*r);
    setup(p);
    std::string error;
    EXPECT_TRUE(r->write_dump(error));  // no dump folder: nothing to write
    r->set_dump_folder((dir / "first").string());
    for (int frame = 0; frame < 40; ++frame) {
        draw_sprite(p);
        p.gp1(0x05000000u);
    }
    r->set_dump_folder((dir / "second").string());  // drops the first folder's records
    p.gp0({0xA0000000u, xy(576, 0), xy(8, 16)});
    for (int i = 0; i < 64; ++i) p.gp0(0x01010101u);
    for (int frame = 0; frame < 40; ++frame) {
        draw_sprite(p);
        // A 4 x 3-texel piece of another texture is too small to be recorded.
        p.gp0({0xE1000089u, 0x65808080u, xy(100, 100), kClut << 16, xy(4, 3)});
        p.gp1(0x05000000u);
    }
    ASSERT_TRUE(r->write_dump(error)) << error;
    EXPECT_EQ(pictures_in(dir / "first"), 0u);
    EXPECT_EQ(pictures_in(dir / "second" / "textures"), 1u);  // the 16 x 16 texture only
    EXPECT_TRUE(std::filesystem::exists(dir / "second" / "dump.toml"));
    // Dumping leaves the drawing to the emulated GPU's rules.
    EXPECT_EQ(p.compare("dumping"), 0u);
}

}  // namespace
