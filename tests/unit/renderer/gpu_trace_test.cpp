// A guest program's GPU words, recorded by the test driver (--gpu-trace),
// replayed into a software GPU and a renderer GPU: equal VRAM at 1x and 4x,
// the texture-replacement guest's frames replaced by a pack made from the
// renderer's own dump of them, and the stage pieces it leaves out drawn from
// the stage pack on its disc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "renderer_fixture.h"
#include "tests/support/fake_pack_job.h"
#include "tests/unit/e2e/hostrun.h"
#include "texture_replacement/image.h"
#include "texture_replacement/pack_job.h"
#include "texture_replacement/stage_library.h"
#include "texture_replacement/texture_pack.h"

namespace {

struct TraceWord {
    int port = 0;  // 0 GP0, 1 GP1
    uint32_t word = 0;
};

std::vector<TraceWord> read_trace(const std::string& path) {
    std::vector<TraceWord> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        TraceWord t;
        fields >> t.port >> std::hex >> t.word;
        EXPECT_TRUE(fields && (t.port == 0 || t.port == 1)) << "bad trace line: " << line;
        out.push_back(t);
    }
    return out;
}

TEST(GpuTrace, GuestSceneReplaysEquallyAtOneAndFourTimes) {
    zr4test::TempDir dir;
    const std::string path = (dir / "gpuot.trace").string();
    const zr4test::GuestRunResult run = zr4test::run_guest("gpuot", {"--gpu-trace", path});
    ASSERT_EQ(run.status, 2);
    const std::vector<TraceWord> trace = read_trace(path);
    ASSERT_TRUE(run.has("gpu trace: " + path + " words=" + std::to_string(trace.size())));
    for (int scale : {1, 4}) {
        ZR4_RENDERER_OR_SKIP(r, scale);
        zr4test::GpuPair p(*r);
        for (const TraceWord& t : trace) t.port == 0 ? p.gp0(t.word) : p.gp1(t.word);
        // The replay is the whole scene: the same command counts as the run.
        const zr4::GpuStats stats = p.soft->gpu.stats();
        EXPECT_TRUE(run.has("gpu: commands=" + std::to_string(stats.commands) +
                            " primitives=" + std::to_string(stats.primitives) + " display=320x240 enabled=1"));
        EXPECT_GT(stats.primitives, 0u);
        EXPECT_EQ(p.compare("gpuot_trace_s" + std::to_string(scale)), 0u);
    }
}

// The trace position just after its n-th display start (GP1 05h), counted
// from 1; the trace's end when it has fewer.
size_t after_display_start(const std::vector<TraceWord>& trace, int n) {
    for (size_t i = 0; i < trace.size(); ++i)
        if (trace[i].port == 1 && (trace[i].word >> 24) == 0x05 && --n == 0) return i + 1;
    return trace.size();
}

void replay(zr4test::GpuPair& p, const std::vector<TraceWord>& trace, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) trace[i].port == 0 ? p.gp0(trace[i].word) : p.gp1(trace[i].word);
}

// The displayed picture at native resolution through the display program.
std::vector<uint32_t> displayed(zr4::HwRenderer& r, zr4test::GpuPair& p) {
    std::vector<uint32_t> rgba;
    EXPECT_TRUE(r.render_offscreen(p.hw->gpu.display_state(), 320, 240, false, rgba));
    return rgba;
}

// The texrep guest draws two 32 x 32 textures at (36, 158) and (84, 158) on
// screen (its sprites at (20, 150) and (68, 150) under the drawing offset
// (16, 8)), modulated by the colour (0x60, 0x70, 0x80), beside the pieces of
// two 64 x 64 stage cells. Its frames are replayed with a dump folder; the
// dump becomes a pack through the preparation job whose two texture
// pictures the test then inverts; replayed with that pack, the textures show
// the inverted pictures and everything else stays as the native frame.
TEST(GpuTrace, TexrepFramesShowThePackMadeFromTheirOwnDump) {
    namespace texrep = zr4::texrep;
    zr4test::TempDir dir;
    const std::string path = (dir / "texrep.trace").string();
    const zr4test::GuestRunResult run = zr4test::run_guest("texrep", {"--gpu-trace", path});
    ASSERT_EQ(run.status, 2);
    const std::vector<TraceWord> trace = read_trace(path);
    // Frames 0 to 59 draw both textures; the 61st overwrites them.
    const size_t first_frame = after_display_start(trace, 1), last_frame = after_display_start(trace, 60);
    ASSERT_LT(last_frame, trace.size());
    constexpr int kScale = 2;

    std::vector<uint32_t> native;
    {
        ZR4_RENDERER_OR_SKIP(r, kScale);
        zr4test::GpuPair p(*r);
        r->set_dump_folder((dir / "dump").string());
        replay(p, trace, 0, last_frame);
        native = displayed(*r, p);
        std::string error;
        ASSERT_TRUE(r->write_dump(error)) << error;
        EXPECT_EQ(p.compare("texrep_dumping"), 0u);
    }

    texrep::PackJob job = zr4test::fake_upscale_pack_job(dir / "dump", dir / "packs/texrep", dir.path());
    texrep::GenerateReport report;
    std::string error, text;
    ASSERT_TRUE(texrep::run_pack_job(job, report, error)) << error;
    // Keep the two textures (the cells stay native) and invert their colours.
    ASSERT_TRUE(texrep::read_text_file(job.pack_dir / "manifest.toml", text));
    texrep::Manifest manifest;
    ASSERT_TRUE(texrep::parse_manifest(text, manifest, error)) << error;
    ASSERT_EQ(manifest.textures.size(), 4u);
    std::erase_if(manifest.textures, [](const texrep::PackEntry& e) { return e.width != 32; });
    ASSERT_EQ(manifest.textures.size(), 2u);
    for (const texrep::PackEntry& e : manifest.textures) {
        texrep::Image picture;
        ASSERT_TRUE(texrep::read_png(job.pack_dir / e.file, picture, error)) << error;
        for (uint32_t& px : picture.pixels) px ^= 0x00ffffffu;
        ASSERT_TRUE(texrep::write_png(job.pack_dir / e.file, picture, error, true)) << error;
    }
    ASSERT_TRUE(texrep::replace_file(job.pack_dir / "manifest.toml", texrep::format_manifest(manifest), error));
    zr4::HwRenderer::Config config;
    config.texture_pack = texrep::TexturePack::open(job.pack_dir, error);
    ASSERT_TRUE(config.texture_pack) << error;

    ZR4_RENDERER_WITH_OR_SKIP(r, kScale, config);
    zr4test::GpuPair p(*r);
    // The first frame queues the loads; once they are done, the next display
    // start places them and the following frames draw from the atlas.
    replay(p, trace, 0, first_frame);
    r->finish_loads();
    replay(p, trace, first_frame, last_frame);
    const std::vector<uint32_t> shown = displayed(*r, p);
    ASSERT_EQ(shown.size(), native.size());

    // Each texture's pack picture (scale 4, nearest-enlarged) in screen order:
    // the one whose texel (0, 0) matches the inverted native pixel.
    auto channel = [](uint32_t px, int c) { return static_cast<int>((px >> (8 * c)) & 255); };
    const int colour[3] = {0x60, 0x70, 0x80};
    std::vector<texrep::Image> pictures;
    for (const texrep::PackEntry& e : manifest.textures) {
        pictures.emplace_back();
        ASSERT_TRUE(texrep::read_png(job.pack_dir / e.file, pictures.back(), error)) << error;
    }
    auto near = [&](uint32_t screen, uint32_t pack_px) {
        for (int c = 0; c < 3; ++c)
            if (std::abs(channel(screen, c) - std::min(channel(pack_px, c) * colour[c] / 128, 255)) > 2) return false;
        return true;
    };
    size_t unlike_native = 0;
    for (const int left : {36, 84}) {
        const auto picture = std::find_if(pictures.begin(), pictures.end(), [&](const texrep::Image& im) {
            return near(shown[158 * 320 + left], im.at(0, 0)) && near(shown[158 * 320 + left + 31], im.at(124, 0));
        });
        ASSERT_NE(picture, pictures.end()) << "texture at x " << left << " does not show a pack picture";
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const size_t i = static_cast<size_t>(158 + y) * 320 + left + x;
                EXPECT_TRUE(near(shown[i], picture->at(4 * x, 4 * y))) << "(" << left + x << ", " << 158 + y << ")";
                unlike_native += shown[i] != native[i];
            }
    }
    EXPECT_GT(unlike_native, 2u * 32 * 32 * 9 / 10);
    size_t differ_outside = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            const bool texture = y >= 158 && y < 190 && ((x >= 36 && x < 68) || (x >= 84 && x < 116));
            const size_t i = static_cast<size_t>(y) * 320 + x;
            if (!texture && shown[i] != native[i] && ++differ_outside <= 5)
                ADD_FAILURE() << "(" << x << ", " << y << ") native " << std::hex << native[i] << " replaced "
                              << shown[i];
        }
    EXPECT_EQ(differ_outside, 0u);
    // The guest's VRAM words stay the emulated GPU's.
    EXPECT_EQ(p.compare("texrep_replaced"), 0u);
}

// The texrep guest draws the list-0 pieces of a stage's two cells from the
// cell pictures it uploaded, but leaves out piece 3 of cell 0 and piece 1 of
// cell 1. With the stage pack on its disc as the stage library and seamless
// backgrounds, the renderer recognises the stage and draws those two pieces
// itself: its VRAM equals the software GPU's after the software GPU is given
// the two sprites the guest left out. Without seamless backgrounds nothing is
// added.
TEST(GpuTrace, TexrepStagePiecesLeftOutAreDrawnFromTheStageLibrary) {
    namespace texrep = zr4::texrep;
    zr4test::TempDir dir;
    const std::string path = (dir / "texrep.trace").string();
    ASSERT_EQ(zr4test::run_guest("texrep", {"--gpu-trace", path}).status, 2);
    const std::vector<TraceWord> trace = read_trace(path);
    const size_t last_frame = after_display_start(trace, 60);
    std::string error;
    auto library = texrep::StageLibrary::open_async(zr4test::kGuest + "/texrep/gen", error);
    ASSERT_NE(library, nullptr) << error;
    while (!library->ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(library->stages().size(), 1u);
    const auto& cells = library->stages()[0].cells;
    ASSERT_GE(cells.size(), 2u);

    for (const bool seamless : {true, false}) {
        SCOPED_TRACE(seamless ? "seamless" : "not seamless");
        zr4::HwRenderer::Config config;
        config.stage_library = library;
        config.seamless = seamless;
        ZR4_RENDERER_WITH_OR_SKIP(r, 2, config);
        zr4test::GpuPair p(*r);
        replay(p, trace, 0, last_frame);
        const zr4::HwRenderer::StageStats stats = r->stage_stats();
        EXPECT_TRUE(stats.stage_on);
        if (!seamless) {
            EXPECT_EQ(stats.pieces_drawn, 0u);
            EXPECT_EQ(p.compare("texrep_stage_not_seamless"), 0u);
            continue;
        }
        EXPECT_GT(stats.pieces_drawn, 0u);
        // The left-out pieces as the guest would have drawn them: its cell
        // pictures side by side from VRAM column 768, its stage offset
        // (-40, -50), the sprite colour 0x807060 and the palettes in rows
        // 481 and 482.
        p.soft->gpu.gp0(0xE1000080u | (768 / 64));
        uint32_t cell_u = 0;
        for (uint32_t c = 0; c < 2; ++c) {
            std::vector<texrep::CellPiece> list0;
            for (const texrep::CellPiece& piece : cells[c].pieces)
                if (piece.list == 0) list0.push_back(piece);
            const size_t left_out = c == 0 ? 3 : 1;
            ASSERT_GT(list0.size(), left_out);
            const texrep::CellPiece& piece = list0[left_out];
            const int x = cells[c].column * 128 + piece.x + 40, y = cells[c].row * 128 + piece.y + 50;
            const uint32_t u = cell_u + static_cast<uint32_t>(piece.src_x), v = static_cast<uint32_t>(piece.src_y);
            p.soft->gpu.gp0(0x64807060u);
            p.soft->gpu.gp0((static_cast<uint32_t>(y) << 16) | static_cast<uint32_t>(x));
            p.soft->gpu.gp0(((481u + c) << 22) | (v << 8) | u);
            p.soft->gpu.gp0((static_cast<uint32_t>(piece.height) << 16) | static_cast<uint32_t>(piece.width));
            cell_u += static_cast<uint32_t>(cells[c].width);
        }
        EXPECT_EQ(p.compare("texrep_stage_seamless"), 0u);
    }
}

}  // namespace
