// End to end: the texrep guest program reads a stage pack from its disc and
// draws two of its cells piece by piece, leaving two pieces out, beside two
// textures of its own. The test driver's replacing back end must record the
// uploads as regions, see every 8-bit sprite inside one region, and have the
// stage matcher choose the constructed stage and offset on every frame and
// return exactly the pieces the program left out. A texture dump recorded
// from the run becomes a texture pack that replaces every texture of the
// next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/unit/e2e/hostrun.h"
#include "tests/support/fake_pack_job.h"
#include "texture_replacement/dump.h"
#include "texture_replacement/files.h"
#include "texture_replacement/pack_job.h"
#include "texture_replacement/texture_pack.h"

namespace {

std::vector<std::string> frame_lines(const zr4test::GuestRunResult& r) {
    std::vector<std::string> frames;
    for (const std::string& l : r.lines)
        if (l.rfind("texrep frame ", 0) == 0) frames.push_back(l);
    return frames;
}

}  // namespace

TEST(TexrepGuest, MatcherFindsTheDrawnStageAndTheLeftOutPieces) {
    const std::string stages = zr4test::kGuest + "/texrep/gen";
    const zr4test::GuestRunResult r = zr4test::run_guest("texrep", {"--stages", stages});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.game, std::vector<std::string>{"texrep frames=61"});
    EXPECT_TRUE(r.has("texrep stages: 1 loaded from " + stages));
    // Two cell pictures and two textures become regions; palettes do not.
    for (const char* upload : {"768,0 32x64", "800,0 32x64", "640,0 16x32", "656,0 16x32"}) {
        const std::string prefix = std::string("texrep upload ") + upload + ": region ";
        EXPECT_TRUE(std::any_of(r.lines.begin(), r.lines.end(),
                                [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }))
            << upload;
    }
    EXPECT_TRUE(r.has("texrep upload 0,480 256x1: not a region"));
    // The last frame's fill and copy remove the textures' regions; what the
    // GPU wrote for them is no upload.
    EXPECT_TRUE(r.has("texrep write 656,0 16x32: removed 1 regions"));
    EXPECT_TRUE(r.has("texrep write 640,0 16x32: removed 1 regions"));
    EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(),
                            [](const std::string& l) { return l.rfind("texrep upload ", 0) == 0; }),
              7);

    const std::vector<std::string> frames = frame_lines(r);
    ASSERT_EQ(frames.size(), 61u);
    // Piece 3 of cell 0 at stage (32, 32) and piece 1 of cell 1 at stage
    // (160, 0), seen from the offset (-40, -50), with the colour the game
    // drew the other pieces with.
    const std::string missing = " missing=0:0@72,82#807060 1:0@200,50#807060";
    const std::string sprites = ": sprites=8 mapped=8 textures=768,0:0,481 768,0:0,482 640,0:0,480";
    for (size_t i = 0; i < 60; ++i) {
        // The stage counts as shown from the fourth frame in a row on.
        const std::string shown = i < 3 ? "0" : "1";
        EXPECT_EQ(frames[i],
                  "texrep frame " + std::to_string(i) + sprites + " stage=S001 dx=-40 dy=-50 shown=" + shown + missing);
    }
    // In the last frame one texture straddles both regions; the other two
    // were overwritten, and their windows become new regions of pictures no
    // stage knows. Nothing is chosen.
    EXPECT_EQ(frames[60], "texrep frame 60: sprites=3 mapped=2 textures=640,0:0,480 stage=none missing=");
}

TEST(TexrepGuest, DumpBecomesAPackThatReplacesBothTextures) {
    namespace texrep = zr4::texrep;
    zr4test::TempDir dir;
    const std::string dump = (dir / "dump").string();
    const zr4test::GuestRunResult recorded = zr4test::run_guest("texrep", {"--dump-textures", dump});
    EXPECT_EQ(recorded.status, 2);
    ASSERT_TRUE(recorded.has("wrote texture dump to " + dump));
    std::string text, error;
    ASSERT_TRUE(texrep::read_text_file(dir / "dump/dump.toml", text));
    texrep::DumpIndex index;
    ASSERT_TRUE(texrep::parse_dump(text, index, error)) << error;
    // The two 32 x 32 textures and the two 64 x 64 cell pictures, always
    // drawn at the same distances, make one component: the textures lie
    // 48 pixels apart side by side, as drawn.
    ASSERT_EQ(index.components.size(), 1u);
    std::vector<const texrep::DumpTexture*> textures, cells;
    for (const texrep::DumpTexture& t : index.textures) {
        EXPECT_EQ(t.component, 0);
        EXPECT_TRUE(std::filesystem::exists(dir / "dump" / t.file)) << t.file;
        (t.width == 32 ? textures : cells).push_back(&t);
    }
    ASSERT_EQ(textures.size(), 2u);
    ASSERT_EQ(cells.size(), 2u);
    for (const texrep::DumpTexture* c : cells) EXPECT_EQ((std::array{c->width, c->height}), (std::array{64, 64}));
    EXPECT_EQ(textures[0]->clut, textures[1]->clut);
    EXPECT_EQ(std::abs(textures[1]->x - textures[0]->x), 48);
    EXPECT_EQ(textures[1]->y, textures[0]->y);
    EXPECT_TRUE(std::filesystem::exists(dir / "dump" / index.components[0].file));

    texrep::PackJob job = zr4test::fake_upscale_pack_job(dir / "dump", dir / "packs/texrep", dir.path());
    texrep::GenerateReport report;
    ASSERT_TRUE(texrep::run_pack_job(job, report, error)) << error;

    const zr4test::GuestRunResult replaced =
        zr4test::run_guest("texrep", {"--texture-pack", job.pack_dir.string()});
    EXPECT_EQ(replaced.status, 2);
    EXPECT_TRUE(replaced.has("texrep pack: 4 textures at scale 4 from " + job.pack_dir.string()));
    const std::vector<std::string> frames = frame_lines(replaced);
    ASSERT_EQ(frames.size(), 61u);
    for (size_t i = 0; i < 60; ++i)
        EXPECT_NE(frames[i].find(" replaced=768,0:0,481 800,0:0,482 640,0:0,480 656,0:0,480 native="),
                  std::string::npos)
            << frames[i];
    // The last frame draws across both textures (replaced piece by piece),
    // then overwrites them and draws their places again, whose pictures the
    // pack does not know: a place drawn both ways counts as native.
    EXPECT_NE(frames[60].find(" replaced= native=640,0:0,480 656,0:0,480"), std::string::npos) << frames[60];

    // A pack picture whose size is not the region's replaces nothing.
    ASSERT_TRUE(texrep::read_text_file(job.pack_dir / "manifest.toml", text));
    texrep::Manifest manifest;
    ASSERT_TRUE(texrep::parse_manifest(text, manifest, error)) << error;
    for (texrep::PackEntry& entry : manifest.textures)
        if (entry.width == 32) entry.width = 16;
    ASSERT_TRUE(texrep::replace_file(job.pack_dir / "manifest.toml", texrep::format_manifest(manifest), error));
    const zr4test::GuestRunResult resized =
        zr4test::run_guest("texrep", {"--texture-pack", job.pack_dir.string()});
    const std::vector<std::string> resized_frames = frame_lines(resized);
    ASSERT_FALSE(resized_frames.empty());
    EXPECT_NE(resized_frames[0].find(" replaced=768,0:0,481 800,0:0,482 native=640,0:0,480 656,0:0,480"),
              std::string::npos)
        << resized_frames[0];
}

// A run that draws no 8-bit texture writes no dump; a pack that cannot be
// opened stops the driver before the run.
TEST(TexrepGuest, NothingToDumpAndAMissingPack) {
    zr4test::TempDir dir;
    const std::string dump = (dir / "dump").string();
    const zr4test::GuestRunResult empty = zr4test::run_guest("tick", {"--frames", "5", "--dump-textures", dump});
    EXPECT_TRUE(empty.has("texture dump: nothing recorded for " + dump));
    EXPECT_FALSE(std::filesystem::exists(dump));

    const zr4test::GuestRunResult missing =
        zr4test::run_guest("tick", {"--frames", "5", "--texture-pack", (dir / "none").string()});
    EXPECT_EQ(missing.status, 3);
    EXPECT_TRUE(std::none_of(missing.lines.begin(), missing.lines.end(),
                             [](const std::string& l) { return l.rfind("frames: ", 0) == 0; }));
}
