// The texture pack job with the fake upscaler program: a test disc of three
// stages through to a texture pack that finds the game's textures, and the
// job's failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "tests/support/disc_maker.h"
#include "tests/support/stage_pack_maker.h"
#include "texture_replacement/hash.h"
#include "texture_replacement/pack_job.h"
#include "texture_replacement/texture_pack.h"

using namespace zr4::texrep;
namespace fs = std::filesystem;
using zr4test::CellSpec;

namespace {

const StageLayout kLayout{900, 2048, "GAMEDATA/FIELD/BG"};

// The job launches this program through job.run, and the model names in UpscalerFailures make it
// fail in different ways.
std::string fake_upscaler() {
    return std::string(ZR4_TEST_BINARY_DIR) + "/tests/support/zr4-fakeupscale";
}

// Points the system's temporary folder at `folder` while it lives.
class TempFolderOverride {
public:
    // Keeps any earlier TMPDIR so the destructor can put it back, or unset it if there was none,
    // leaving the environment as the test found it.
    explicit TempFolderOverride(const fs::path& folder) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TempFolderOverride() {
        if (old_) setenv("TMPDIR", old_->c_str(), 1);
        else unsetenv("TMPDIR");
    }

private:
    // Empty when TMPDIR was not set at construction.
    std::optional<std::string> old_;
};

// Builds a cell from `seed` alone, so equal seeds give equal cells and therefore equal hashes.
CellSpec random_cell(uint32_t position, uint16_t width, uint16_t height, uint32_t seed) {
    std::mt19937 rng(seed);
    CellSpec c;
    c.position = position;
    c.width = width;
    c.height = height;
    for (int i = 0; i < width * height; ++i) c.picture.push_back(static_cast<uint16_t>(rng()));
    // Masking bit 15 and setting bit 0 makes every colour nonzero, so only the entries cleared
    // below are transparent: indices 0, 7, 14 and so on up to 252, 37 in all.
    for (int i = 0; i < 256; ++i) c.palette.push_back(static_cast<uint16_t>(rng() & 0x7fff) | 1);
    // A few transparent colours.
    for (int i = 0; i < 256; i += 7) c.palette[i] = 0;
    // A cell holds two 8-bit texels per word, so its picture is 2 × width texels wide, and the
    // pieces are sized in texels from this; for width 16, w is 32 and w / 2 is 16.
    const uint16_t w = static_cast<uint16_t>(2 * width);
    // One piece over the left half, one over the lower right placed beyond
    // the cell's square; a strip at the right stays uncovered.
    c.pieces = {{0, 0, 0, 0, 0, static_cast<uint16_t>(w / 2), height},
                {1, 200, 70, static_cast<uint16_t>(w / 2), static_cast<uint16_t>(height / 2),
                 static_cast<uint16_t>(w / 2 - 2), static_cast<uint16_t>(height - height / 2)}};
    return c;
}

// Three stages: S001 holds a run-length slot, a cell shared with S002, a
// fully transparent cell and a cell too small to track.
struct TestDisc {
    zr4test::TempDir dir;
    // The raw stage packs, kept so the test can parse them again and rebuild what the game loads.
    std::vector<std::vector<uint8_t>> packs;
    fs::path cue;

    // The log in the first test counts 7 pictures but 4 distinct images, because `shared` appears
    // twice, and `tiny` and `clear` are counted apart as not trackable and empty.
    TestDisc() {
        CellSpec packed = random_cell(0, 16, 16, 1);
        packed.rle = true;
        CellSpec shared = random_cell(1, 8, 32, 2);
        CellSpec clear = random_cell(2, 8, 8, 3);
        // Every texel is index 0, and random_cell cleared palette[0], so the cell has no visible
        // pixel.
        clear.picture.assign(64, 0);  // index 0 everywhere: transparent
        CellSpec tiny = random_cell(4, 4, 4, 4);
        // The same picture and palette at another position in S002 give the same hashes, so one
        // image is written and the check loop finds it twice.
        CellSpec shared_again = shared;
        shared_again.position = 3;
        packs.push_back(zr4test::make_stage_pack({3, 2, 0, {packed, shared, clear, tiny}}));
        packs.push_back(zr4test::make_stage_pack({2, 2, 0, {random_cell(0, 32, 64, 5), shared_again}}));
        packs.push_back(zr4test::make_stage_pack({1, 1, 0, {random_cell(0, 12, 20, 6)}}));
        fs::create_directories(dir / "root");
        zr4test::write_text(dir / "root/SYSTEM.CNF", "BOOT = cdrom:\\SLUS_099.17;1\n");
        std::string error;
        // FIELD/SND.BIN does not match the stage pack names, and the log's count of 3 maps shows
        // the job passes over it.
        EXPECT_TRUE(zr4test::make_disc(dir / "root", dir / "game.bin", error, kLayout.hidden_lba,
                                       {{"FIELD/BG/S001PACK.BIN", packs[0]},
                                        {"FIELD/BG/S002PACK.BIN", packs[1]},
                                        {"FIELD/BG/S003PACK.BIN", packs[2]},
                                        {"FIELD/SND.BIN", {1, 2, 3}}}))
            << error;
        cue = dir / "game.cue";
    }
};

// Shared setup for the tests, which change single fields afterwards; models_dir sits beside the
// pack folder.
PackJob job_for(const TestDisc& disc, const fs::path& pack_dir) {
    PackJob job;
    job.disc = disc.cue;
    job.layout = kLayout;
    job.pack_dir = pack_dir;
    job.upscaler = fake_upscaler();
    job.models_dir = pack_dir.parent_path() / "models";
    job.run = [](const std::vector<std::string>& argv) { return zr4test::run_program(argv); };
    return job;
}

// The error_code form yields an end iterator on failure, so a missing folder counts as 0 instead
// of throwing.
size_t entries_in(const fs::path& folder) {
    std::error_code ec;
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder, ec), fs::directory_iterator()));
}

}  // namespace

TEST(PackJob, TestDiscToAPackThatFindsEveryCell) {
    TestDisc disc;
    zr4test::TempDir scratch;
    // The job makes its work folder under TMPDIR, so pointing it at `scratch` lets the test check
    // that folder is removed afterwards.
    TempFolderOverride tmp(scratch.path());
    const fs::path pack_dir = disc.dir / "texture-packs/disc-hd";
    PackJob job = job_for(disc, pack_dir);
    std::vector<std::string> log;
    job.log = [&](const std::string& line) { log.push_back(line); };
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    job.progress = [&](uint64_t done, uint64_t total) { progress.push_back({done, total}); };
    GenerateReport report;
    std::string error;
    ASSERT_TRUE(run_pack_job(job, report, error)) << error;
    EXPECT_EQ(report.written, 4u);
    EXPECT_EQ(report.skipped, 0u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "3 maps, 7 pictures, 4 distinct images (1 not trackable, 1 empty) -> " +
                          (job.work_dir / "disc-dump").string());
    // With no work_dir given, the job fills it in with a new "zr4texpack-" folder under TMPDIR and
    // deletes it at the end.
    EXPECT_EQ(job.work_dir.parent_path(), scratch.path());
    EXPECT_EQ(job.work_dir.filename().string().rfind("zr4texpack-", 0), 0u);
    EXPECT_EQ(entries_in(scratch.path()), 0u);  // the work folder is gone
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (std::pair<uint64_t, uint64_t>{8, 8}));

    const auto pack = TexturePack::open(pack_dir, error);
    ASSERT_NE(pack, nullptr) << error;
    EXPECT_EQ(pack->name(), "disc-hd");
    // The scale matches the "-s 4" the upscaler command passes.
    EXPECT_EQ(pack->scale(), 4);
    EXPECT_EQ(pack->entries().size(), 4u);

    // Every trackable, visible cell, loaded into VRAM as the game does, is
    // found by its hashes; its picture is the cell scaled by 4 wherever the
    // cell is opaque and a piece covers it.
    size_t checked = 0;
    for (const std::vector<uint8_t>& bytes : disc.packs) {
        StagePack stage;
        ASSERT_TRUE(parse_stage_pack(bytes, stage, error)) << error;
        for (const StageCell& cell : stage.cells) {
            const Image picture = decode_cell_picture(cell);
            bool visible = false;
            for (uint32_t p : picture.pixels) visible |= (p >> 24) != 0;
            // This skips `tiny` and `clear`, the two cells the log counts as not trackable and
            // empty.
            if (!cell.trackable() || !visible) continue;
            std::vector<uint16_t> vram(1024 * 512, 0);
            // The cell ends at column 1000 and starts at row 500, so a 32 × 64 cell sits at x0 968
            // and its rows wrap from 511 to 0 after 12 rows, testing the hash's row wrap.
            const int x0 = 1000 - cell.width, y0 = 500;  // rows wrap past 511
            for (int r = 0; r < cell.height; ++r)
                for (int c = 0; c < cell.width; ++c)
                    vram[((y0 + r) & 511) * 1024 + x0 + c] = cell.picture[r * cell.width + c];
            // From x 1000 the palette has 24 entries to the row end, then wraps to column 0 for
            // the other 232.
            for (int i = 0; i < 256; ++i) vram[300 * 1024 + ((1000 + i) & 1023)] = cell.palette[i];
            const uint64_t block = hash_vram_rect(vram, {x0, y0, x0 + cell.width, y0 + cell.height});
            const uint64_t clut = hash_vram_clut(vram, 1000, 300, 256);
            const PackEntry* entry = pack->find(block, clut);
            ASSERT_NE(entry, nullptr);
            // Entry sizes are in texels: twice the word width, the same height.
            EXPECT_EQ(entry->width, 2 * cell.width);
            EXPECT_EQ(entry->height, cell.height);
            Image big;
            ASSERT_TRUE(pack->load_image(*entry, big, error)) << error;
            for (int y = 0; y < big.height; ++y)
                for (int x = 0; x < big.width; ++x) {
                    // Each source texel became a 4 × 4 block, so x 13 maps back to texel column 3.
                    const int tx = x / 4, ty = y / 4;
                    const uint32_t texel = picture.at(tx, ty);
                    bool covered = false;
                    for (const CellPiece& p : cell.pieces)
                        covered |= tx >= p.src_x && tx < p.src_x + p.width && ty >= p.src_y && ty < p.src_y + p.height;
                    // Only covered, opaque texels are compared; the uncovered strip and
                    // transparent texels may hold whatever the upscaler produced.
                    if (covered && (texel >> 24)) {
                        ASSERT_EQ(big.at(x, y), texel) << x << "," << y;
                    }
                }
            ++checked;
        }
    }
    EXPECT_EQ(checked, 5u);  // the shared cell twice

    // A second run adds nothing and leaves the manifest as it was.
    std::string before, after;
    // The manifest is read before the second run so it can be compared byte for byte afterwards.
    ASSERT_TRUE(read_text_file(pack_dir / "manifest.toml", before));
    PackJob again = job_for(disc, pack_dir);
    GenerateReport second;
    ASSERT_TRUE(run_pack_job(again, second, error)) << error;
    EXPECT_EQ(second.written, 0u);
    EXPECT_EQ(second.skipped, 4u);
    ASSERT_TRUE(read_text_file(pack_dir / "manifest.toml", after));
    EXPECT_EQ(after, before);
}

TEST(PackJob, UpscalerFailures) {
    TestDisc disc;
    zr4test::TempDir scratch;
    TempFolderOverride tmp(scratch.path());
    struct Case {
        std::string label;
        std::string model;
        std::function<int(const std::vector<std::string>&)> run;
        std::string error;  // a trailing '*' matches any ending
    };
    const auto real = [](const std::vector<std::string>& argv) { return zr4test::run_program(argv); };
    // A run result of -1 is reported as the upscaler being stopped, unlike a nonzero exit code,
    // which is reported with its number.
    const std::vector<Case> cases = {
        {"exit code 3", "fail-exit-3", real, "the upscaler failed (exit code 3)"},
        {"cannot start", "any", [](const std::vector<std::string>&) { return -1; }, "the upscaler was stopped"},
        {"one result missing", "drop-one", real, "cannot read *"},
        {"one result a pixel short", "short-one", real, "the upscaler returned an image of the wrong size"},
        {"one result a pixel short, its header after an empty chunk", "late-header", real,
         "cannot decode PNG: the first chunk is not IHDR*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The pack folder sits beside `scratch`, not in it, so entries_in(scratch) counts only
        // what is left of the work folder.
        const fs::path pack_dir = scratch.path().parent_path() / (scratch.path().filename().string() + "-pack");
        PackJob job = job_for(disc, pack_dir);
        job.model = c.model;
        job.run = c.run;
        GenerateReport report;
        std::string error;
        EXPECT_FALSE(run_pack_job(job, report, error));
        // For '*' cases only the prefix is compared, and the message must name a result path under
        // the upscaler's out folder.
        if (c.error.back() == '*') {
            EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << error;
            EXPECT_NE(error.find("/out/0"), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        // A failed job writes no manifest; the folder is removed so the next case starts empty.
        EXPECT_FALSE(fs::exists(pack_dir / "manifest.toml"));
        EXPECT_EQ(entries_in(scratch.path()), 0u);
        fs::remove_all(pack_dir);
    }
}

TEST(PackJob, CollectionChoicesCancelAndKeptWorkFolder) {
    TestDisc disc;
    zr4test::TempDir scratch;
    TempFolderOverride tmp(scratch.path());

    // Cancelled during the disc collection: nothing left behind.
    PackJob cancelled = job_for(disc, disc.dir / "pack");
    // A cancel callback that always answers true stops the job during disc collection.
    cancelled.cancel = [] { return true; };
    GenerateReport report;
    std::string error;
    EXPECT_FALSE(run_pack_job(cancelled, report, error));
    EXPECT_EQ(error, "Cancelled.");
    EXPECT_EQ(entries_in(scratch.path()), 0u);

    // Unknown stage ids: an empty disc dump, still indexed, in a work folder
    // given by the caller, which stays.
    PackJob chosen = job_for(disc, disc.dir / "pack");
    // No stage matches S999, so no picture reaches the upscaler (runs stays 0), yet the dump index
    // and the pack are still written.
    chosen.stages = {"S999"};
    chosen.work_dir = disc.dir / "work";
    int runs = 0;
    // The comma expression counts the call and returns exit code 0.
    chosen.run = [&](const std::vector<std::string>&) { return ++runs, 0; };
    ASSERT_TRUE(run_pack_job(chosen, report, error)) << error;
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(fs::exists(disc.dir / "work/in"));
    std::string text;
    ASSERT_TRUE(read_text_file(disc.dir / "work/disc-dump/dump.toml", text));
    EXPECT_EQ(text, "component = []\nformat = 1\ntexture = []");
    const auto pack = TexturePack::open(disc.dir / "pack", error);
    ASSERT_NE(pack, nullptr) << error;
    // With no name set, the pack takes its folder's name, as "disc-hd" did in the first test.
    EXPECT_EQ(pack->name(), "pack");
    EXPECT_TRUE(pack->entries().empty());

    // No disc and no dumps: only the manifest.
    PackJob nothing;
    nothing.pack_dir = disc.dir / "empty";
    nothing.name = "named";
    ASSERT_TRUE(run_pack_job(nothing, report, error)) << error;
    EXPECT_EQ(TexturePack::open(disc.dir / "empty", error)->name(), "named");

    // A stage that does not parse names its id.
    fs::create_directories(disc.dir / "stages");
    // A plain folder serves as the disc; the stage id comes from the file name, and the three
    // bytes are too short to parse.
    zr4test::write_file(disc.dir / "stages/S5PACK.BIN", {1, 2, 3});
    PackJob broken;
    broken.disc = disc.dir / "stages";
    broken.pack_dir = disc.dir / "broken";
    EXPECT_FALSE(run_pack_job(broken, report, error));
    EXPECT_EQ(error, "S5: stage pack too short");
    EXPECT_EQ(entries_in(scratch.path()), 0u);
}

// The argv is compared exactly: the default model and scale 4 are always present, and "-g" follows
// only when gpu is set.
TEST(PackJob, UpscalerCommand) {
    PackJob job;
    job.upscaler = "/tools/realesrgan-ncnn-vulkan";
    job.models_dir = "/tools/models";
    const std::vector<std::string> base = {"/tools/realesrgan-ncnn-vulkan", "-i", "/w/in", "-o", "/w/out", "-n",
                                           "RealESRGAN_General_x4_v3", "-s", "4", "-m", "/tools/models", "-f",
                                           "png"};
    EXPECT_EQ(upscaler_command(job, "/w/in", "/w/out"), base);
    job.gpu = "1";
    std::vector<std::string> with_gpu = base;
    with_gpu.insert(with_gpu.end(), {"-g", "1"});
    EXPECT_EQ(upscaler_command(job, "/w/in", "/w/out"), with_gpu);
}
