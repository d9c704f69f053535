// Stage backgrounds in the renderer, with a stage library written by the
// test: a stage of 2 x 1 cells, each a 64 x 64-pixel 8-bit picture with a
// palette of its own and four 32 x 32 list-0 pieces (the picture's
// quadrants). The game's drawing is played by GP0 words: the cells are
// uploaded as textures and some of their quadrants drawn as raw sprites.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "renderer_fixture.h"
#include "tests/support/disc_maker.h"
#include "tests/support/stage_pack_maker.h"
#include "texture_replacement/image.h"
#include "texture_replacement/stage_library.h"
#include "texture_replacement/texture_pack.h"

namespace {

using zr4test::GpuPair;

uint32_t xy(int x, int y) { return (static_cast<uint32_t>(y & 0xFFFF) << 16) | static_cast<uint32_t>(x & 0xFFFF); }

constexpr int kSide = 48;
constexpr int kCanvasWidth = 320 + 2 * kSide;
// The cells' textures: cell c's picture at VRAM (512 + 32c, 0), its palette
// at (0, 480 + c); the 8-bit texture page at x 512.
constexpr uint32_t kPage8 = 0xE1000088u;
uint32_t clut_word(int cell) { return static_cast<uint32_t>(480 + cell) << 6; }

int index_at(int cell, int x, int y) { return (x * 3 + y * 5 + cell * 71) & 255; }
uint16_t palette_word(int cell, int i) { return static_cast<uint16_t>((0x0421 + i * 37 + cell * 1000) & 0x7FFF); }
// The colour of pixel (x, y) of cell `cell`'s picture.
uint16_t cell_pixel(int cell, int x, int y) { return palette_word(cell, index_at(cell, x, y)); }

std::vector<uint16_t> cell_words(int cell) {
    std::vector<uint16_t> words;
    for (int y = 0; y < 64; ++y)
        for (int w = 0; w < 32; ++w)
            words.push_back(static_cast<uint16_t>(index_at(cell, 2 * w, y) | index_at(cell, 2 * w + 1, y) << 8));
    return words;
}

std::vector<uint16_t> palette(int cell) {
    std::vector<uint16_t> p;
    for (int i = 0; i < 256; ++i) p.push_back(palette_word(cell, i));
    return p;
}

// A library over a folder with the stage pack; `with_cells` false gives a
// stage whose cells are other pictures.
std::shared_ptr<zr4::texrep::StageLibrary> open_library(const std::filesystem::path& folder, bool with_cells = true) {
    zr4test::StagePackSpec spec;
    spec.columns = 2;
    for (int c = 0; c < 2; ++c) {
        zr4test::CellSpec cell;
        cell.position = static_cast<uint32_t>(c);
        cell.width = 32;
        cell.height = 64;
        cell.picture = cell_words(with_cells ? c : c + 2);
        cell.palette = palette(c);
        for (uint16_t q = 0; q < 4; ++q) {
            const uint16_t x = (q & 1) * 32, y = (q >> 1) * 32;
            cell.pieces.push_back({0, x, y, x, y, 32, 32});
        }
        spec.cells.push_back(cell);
    }
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(zr4test::write_file(folder / "S1PACK.BIN", zr4test::make_stage_pack(spec)));
    std::string error;
    auto library = zr4::texrep::StageLibrary::open_async(folder, error, {1000, 2048, "ZDATA/FIELD/BG"});
    EXPECT_NE(library, nullptr) << error;
    while (library && !library->ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return library;
}

zr4::HwRenderer::Config stage_config(std::shared_ptr<zr4::texrep::StageLibrary> library, bool seamless,
                                     int side_columns = 0) {
    zr4::HwRenderer::Config c;
    c.stage_library = std::move(library);
    c.seamless = seamless;
    c.side_columns = side_columns;
    return c;
}

void upload(GpuPair& p, int x, int y, int w, int h, const std::vector<uint16_t>& words) {
    p.gp0({0xA0000000u, xy(x, y), xy(w, h)});
    for (size_t i = 0; i < words.size(); i += 2)
        p.gp0(words[i] | (i + 1 < words.size() ? uint32_t{words[i + 1]} << 16 : 0u));
}

// Columns [x0, x0 + n) of a cell's words.
std::vector<uint16_t> columns(const std::vector<uint16_t>& words, int x0, int n) {
    std::vector<uint16_t> out;
    for (int y = 0; y < 64; ++y)
        for (int x = x0; x < x0 + n; ++x) out.push_back(words[static_cast<size_t>(y) * 32 + x]);
    return out;
}

// Drawing area rows top..bottom (full width), offset 0, the 320 x 240
// display at (0, 0), both cells and palettes uploaded.
void setup(GpuPair& p, int top = 0, int bottom = 239, bool upload_cells = true) {
    p.gp0({kPage8, 0xE3000000u | (static_cast<uint32_t>(top) << 10),
           0xE4000000u | 319u | (static_cast<uint32_t>(bottom) << 10), 0xE5000000u});
    p.gp1(0x08000001u);
    p.gp1(0x03000000u);
    for (int c = 0; c < 2; ++c) {
        if (upload_cells) upload(p, 512 + 32 * c, 0, 32, 64, cell_words(c));
        upload(p, 0, 480 + c, 256, 1, palette(c));
    }
}

// Quadrant (qx, qy) of a cell drawn as a raw 32 x 32 sprite at (x, y).
void quadrant(GpuPair& p, int cell, int qx, int qy, int x, int y) {
    const uint32_t u = static_cast<uint32_t>(64 * cell + 32 * qx), v = static_cast<uint32_t>(32 * qy);
    p.gp0({0x65808080u, xy(x, y), clut_word(cell) << 16 | v << 8 | u, xy(32, 32)});
}

void display_start(GpuPair& p) { p.gp1(0x05000000u); }

std::vector<uint16_t> guest_vram(zr4::HwRenderer& r) {
    std::vector<uint16_t> vram(zr4::kVramPixels);
    r.read_back_all(vram);
    return vram;
}

uint16_t word(const std::vector<uint16_t>& vram, int x, int y) {
    return vram[static_cast<size_t>(y) * zr4::kVramWidth + x] & 0x7FFF;
}

// The top canvas buffer as 15-bit words, kCanvasWidth x 240.
std::vector<uint16_t> canvas_words(zr4::HwRenderer& r) {
    zr4::DisplayState d;
    d.enabled = 1;
    d.start_x = 1024;
    d.width = kCanvasWidth;
    d.height = 240;
    std::vector<uint32_t> rgba;
    int w = 0, h = 0;
    EXPECT_TRUE(r.render_offscreen(d, rgba, w, h));
    std::vector<uint16_t> out(rgba.size());
    for (size_t i = 0; i < rgba.size(); ++i) {
        const uint32_t px = rgba[i];
        out[i] = static_cast<uint16_t>(((px & 0xFF) >> 3) | (((px >> 8) & 0xFF) >> 3) << 5 |
                                       (((px >> 16) & 0xFF) >> 3) << 10);
    }
    return out;
}

TEST(StageBackgrounds, ShownFromTheFourthFrameWithAChoiceAndHiddenAtTheFirstWithout) {
    zr4test::TempDir dir;
    ZR4_RENDERER_WITH_OR_SKIP(r, 1, stage_config(open_library(dir / "stages"), false));
    GpuPair p(*r);
    setup(p);
    // Frames in which the game draws a background piece, and whether the
    // stage counts as shown after each.
    const bool drawn[] = {true, true, true, true, true, false, true, true, true, true};
    const bool shown[] = {false, false, false, true, true, false, false, false, false, true};
    for (size_t f = 0; f < std::size(drawn); ++f) {
        if (drawn[f]) quadrant(p, 0, 0, 0, 10, 10);
        display_start(p);
        EXPECT_EQ(r->stage_stats().stage_on, shown[f]) << "frame " << f + 1;
    }
    // Without seamless backgrounds or the canvas nothing else is drawn.
    EXPECT_EQ(r->stage_stats().pieces_drawn, 0u);
    EXPECT_EQ(p.compare("stage_votes"), 0u);
}

TEST(StageBackgrounds, MissingPiecesAreDrawnIntoTheGamesPictureOnlyWithSeamlessBackgrounds) {
    for (const bool seamless : {true, false}) {
        SCOPED_TRACE(seamless ? "seamless" : "not seamless");
        zr4test::TempDir dir;
        ZR4_RENDERER_WITH_OR_SKIP(r, 2, stage_config(open_library(dir / "stages"), seamless));
        GpuPair p(*r);
        setup(p);
        // Cell 0's top-left quadrant at (10, 10): the stage sits 10 pixels
        // right and down; the other 7 quadrants are missing. The triangle
        // after the background brings them in; the display start finds
        // nothing new to draw.
        quadrant(p, 0, 0, 0, 10, 10);
        p.gp0({0x20FFFFFFu, xy(300, 200), xy(310, 200), xy(300, 210)});
        display_start(p);
        if (!seamless) {
            EXPECT_EQ(r->stage_stats().pieces_drawn, 0u);
            EXPECT_EQ(p.compare("stage_not_seamless"), 0u);
            continue;
        }
        EXPECT_EQ(r->stage_stats().pieces_drawn, 7u);
        const std::vector<uint16_t> vram = guest_vram(*r);
        int wrong = 0;
        for (int cell = 0; cell < 2; ++cell)
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 64; ++x) wrong += word(vram, 10 + 128 * cell + x, 10 + y) != cell_pixel(cell, x, y);
        EXPECT_EQ(wrong, 0);
    }
}

TEST(StageBackgrounds, MissingPiecesUseThePacksPictureOfTheCellWhenItHasOne) {
    zr4test::TempDir dir;
    auto library = open_library(dir / "stages");
    ASSERT_NE(library, nullptr);
    // A scale-2 pack with a picture for cell 1: green left half, blue right.
    const zr4::texrep::StageLibrary::Cell& cell = library->stages().at(0).cells.at(1);
    zr4::texrep::Image picture;
    picture.width = picture.height = 128;
    for (int i = 0; i < 128 * 128; ++i) picture.pixels.push_back(i % 128 < 64 ? 0xff00ff00u : 0xffff0000u);
    std::string error;
    std::filesystem::create_directories(dir / "pack");
    ASSERT_TRUE(zr4::texrep::write_png(dir / "pack" / "cell.png", picture, error, true)) << error;
    zr4::texrep::Manifest manifest;
    manifest.name = "pack";
    manifest.scale = 2;
    manifest.textures.push_back({cell.picture_hash, cell.palette_hash, 64, 64, "cell.png"});
    zr4::HwRenderer::Config config = stage_config(library, true);
    config.texture_pack = zr4::texrep::TexturePack::from_manifest(manifest, dir / "pack");
    config.sync_loads = true;

    ZR4_RENDERER_WITH_OR_SKIP(r, 2, config);
    GpuPair p(*r);
    setup(p);
    quadrant(p, 0, 0, 0, 10, 10);
    display_start(p);
    EXPECT_EQ(r->stage_stats().pieces_drawn, 7u);
    const std::vector<uint16_t> vram = guest_vram(*r);
    int wrong = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            wrong += word(vram, 10 + x, 10 + y) != cell_pixel(0, x, y);  // cell 0: its own picture
            wrong += word(vram, 138 + x, 10 + y) != (x < 32 ? 0x03E0u : 0x7C00u);
        }
    EXPECT_EQ(wrong, 0);
}

TEST(StageBackgrounds, GridTilesAreDroppedOnlyWithSeamlessBackgrounds) {
    for (const bool seamless : {true, false}) {
        SCOPED_TRACE(seamless ? "seamless" : "not seamless");
        zr4test::TempDir dir;
        ZR4_RENDERER_WITH_OR_SKIP(r, 1, stage_config(open_library(dir / "stages"), seamless));
        GpuPair p(*r);
        setup(p);
        // A 4-bit texture of palette entry 1 (red) at (640, 0).
        upload(p, 640, 0, 16, 64, std::vector<uint16_t>(16 * 64, 0x1111));
        upload(p, 0, 482, 16, 1, {0, 0x001F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        quadrant(p, 0, 0, 0, 10, 10);  // the stage's 64-pixel grid lies at 10 + 64k
        p.gp0(0xE100000Au);
        p.gp0({0x65808080u, xy(74, 74), (482u << 6) << 16, xy(64, 64)});   // on the grid
        p.gp0({0x65808080u, xy(75, 150), (482u << 6) << 16, xy(64, 64)});  // off it
        p.gp0(kPage8);
        const std::vector<uint16_t> vram = guest_vram(*r);
        EXPECT_EQ(word(vram, 100, 100), seamless ? 0u : 0x001Fu);
        EXPECT_EQ(word(vram, 100, 180), 0x001Fu);
    }
}

TEST(StageBackgrounds, WithTheCanvasAndSeamlessOffOnlyPiecesOutsideTheViewAreDrawnIntoTheSideColumns) {
    zr4test::TempDir dir;
    ZR4_RENDERER_WITH_OR_SKIP(r, 1, stage_config(open_library(dir / "stages"), false, kSide));
    r->set_widescreen_mode(2);
    GpuPair p(*r);
    setup(p);
    zr4::DisplayState top;
    top.enabled = 1;
    // Cell 1's top-left quadrant at (56, 10): cell 0 lies at x -72..-8, its
    // right half wholly in the left side column; cell 1's other quadrants
    // are inside the view and missing.
    for (int frame = 1; frame <= 4; ++frame) {
        quadrant(p, 1, 0, 0, 56, 10);
        display_start(p);
        EXPECT_EQ(r->display_state(top).start_x, frame < 4 ? 0 : 1024) << "frame " << frame;
    }
    EXPECT_EQ(r->display_state(top).width, kCanvasWidth);
    EXPECT_EQ(p.compare("stage_canvas"), 0u);  // nothing drawn into the game's picture
    const std::vector<uint16_t> canvas = canvas_words(*r);
    int wrong = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < kSide; ++x) {
            // Canvas column x shows stage x + 24: cell 0 up to column 39, then
            // cleared side column.
            const uint16_t expected = x < 40 ? cell_pixel(0, x + 24, y) : 0;
            wrong += canvas[static_cast<size_t>(10 + y) * kCanvasWidth + x] != expected;
        }
    }
    EXPECT_EQ(wrong, 0);
    // Cell 1's missing quadrant inside the view stays undrawn in the canvas.
    EXPECT_EQ(canvas[static_cast<size_t>(20) * kCanvasWidth + kSide + 100], 0u);
    EXPECT_GT(r->stage_stats().frames_shown, 0u);
}

TEST(StageBackgrounds, NoPiecesWithoutSeamlessInModeOneOrForAnAreaAcrossBothBuffers) {
    struct Case {
        const char* name;
        int mode, top, bottom;
    };
    for (const Case& c : {Case{"mode 1", 1, 0, 239}, Case{"area y 200..300", 2, 200, 300}}) {
        SCOPED_TRACE(c.name);
        zr4test::TempDir dir;
        ZR4_RENDERER_WITH_OR_SKIP(r, 1, stage_config(open_library(dir / "stages"), false, kSide));
        r->set_widescreen_mode(c.mode);
        GpuPair p(*r);
        setup(p, c.top, c.bottom);
        for (int frame = 0; frame < 5; ++frame) {
            quadrant(p, 1, 0, 0, 56, c.top + 10);
            display_start(p);
        }
        EXPECT_TRUE(r->stage_stats().stage_on);
        EXPECT_EQ(r->stage_stats().pieces_drawn, 0u);
        EXPECT_EQ(p.compare("stage_no_pieces"), 0u);
    }
}

TEST(StageBackgrounds, SpritesOverTwoRegionsOrWithAGpuWrittenPaletteCannotVote) {
    enum class Texture { one_region, two_regions, gpu_palette, gpu_palette_read_back };
    const std::pair<Texture, bool> cases[] = {{Texture::one_region, true},
                                              {Texture::two_regions, false},
                                              {Texture::gpu_palette, false},
                                              {Texture::gpu_palette_read_back, true}};
    for (const auto& [texture, votes] : cases) {
        SCOPED_TRACE(static_cast<int>(texture));
        zr4test::TempDir dir;
        ZR4_RENDERER_WITH_OR_SKIP(r, 1, stage_config(open_library(dir / "stages"), false));
        GpuPair p(*r);
        setup(p, 0, 239, texture != Texture::two_regions);
        if (texture == Texture::two_regions) {
            // The quadrant's 16 words straddle an upload boundary at word 8.
            const std::vector<uint16_t> words = cell_words(0);
            upload(p, 512, 0, 8, 64, columns(words, 0, 8));
            upload(p, 520, 0, 24, 64, columns(words, 8, 24));
        }
        if (texture == Texture::gpu_palette || texture == Texture::gpu_palette_read_back) {
            // The same palette, but copied there by the GPU.
            upload(p, 0, 483, 256, 1, palette(0));
            p.gp0({0x80000000u, xy(0, 483), xy(0, 480), xy(256, 1)});
            if (texture == Texture::gpu_palette_read_back) {
                p.gp0({0xC0000000u, xy(0, 480), xy(256, 1)});
                for (int i = 0; i < 128; ++i) (void)p.hw->gpu.gpuread(), (void)p.soft->gpu.gpuread();
            }
        }
        for (int frame = 0; frame < 5; ++frame) {
            quadrant(p, 0, 0, 0, 10, 10);
            display_start(p);
        }
        EXPECT_EQ(r->stage_stats().stage_on, votes);
        EXPECT_EQ(p.compare("stage_kind0"), 0u);
    }
}

TEST(StageBackgrounds, EveryLibraryGivenGetsItsOwnMatcher) {
    // Heavy path: a library where there was none; light path: a library
    // whose cells are other pictures in place of the right one.
    for (const bool from_none : {true, false}) {
        SCOPED_TRACE(from_none ? "library added" : "library swapped");
        zr4test::TempDir dir;
        auto right = open_library(dir / "right");
        auto other = open_library(dir / "other", false);
        ZR4_RENDERER_WITH_OR_SKIP(r, 1, stage_config(from_none ? nullptr : right, false));
        GpuPair p(*r);
        std::string error;
        ASSERT_TRUE(r->reconfigure(1, stage_config(from_none ? right : other, false), p.hw->gpu.vram, error)) << error;
        setup(p);  // uploads made without a library are not followed as regions
        for (int frame = 0; frame < 5; ++frame) {
            quadrant(p, 0, 0, 0, 10, 10);
            display_start(p);
        }
        EXPECT_EQ(r->stage_stats().stage_on, from_none);
    }
}

}  // namespace
