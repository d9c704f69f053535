// Stage sources (folders and disc images with a nested hidden tree) and the
// stage library's loading, index and cell cache.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/disc_maker.h"
#include "tests/support/stage_pack_maker.h"
#include "texture_replacement/stage_library.h"

using namespace zr4::texrep;
namespace fs = std::filesystem;

namespace {

// The layout of the test discs: not the retail disc's.
const StageLayout kLayout{1000, 2048, "ZDATA/FIELD/BG"};

std::vector<uint16_t> test_palette() {
    std::vector<uint16_t> palette(256);
    for (int i = 0; i < 256; ++i) palette[i] = static_cast<uint16_t>(i * 97 + 1);
    return palette;
}

// A stage of `cells` cells in a row; cell i's picture words are all fill + i.
std::vector<uint8_t> one_cell_stage(uint16_t fill, uint16_t width = 8, uint32_t cells = 1) {
    zr4test::StagePackSpec spec;
    spec.columns = cells;
    for (uint32_t i = 0; i < cells; ++i) {
        zr4test::CellSpec c;
        c.position = i;
        c.width = width;
        c.height = 8;
        c.picture.assign(static_cast<size_t>(width) * 8, static_cast<uint16_t>(fill + i));
        c.palette = test_palette();
        spec.cells.push_back(c);
    }
    return zr4test::make_stage_pack(spec);
}

std::shared_ptr<StageLibrary> open_ready(const fs::path& path, std::string& error) {
    auto library = StageLibrary::open_async(path, error, kLayout);
    if (!library) return nullptr;
    while (!library->ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return library;
}

}  // namespace

TEST(StageSource, IdsFromFileNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"S12PACK.BIN", "S12"}, {"s012pack.bin", "S012"}, {"S0PACK.BIN", "S0"},      {"SPACK.BIN", ""},
        {"S1APACK.BIN", ""},    {"T012PACK.BIN", ""},     {"S012PACK.BIN.BAK", ""}, {"S-1PACK.BIN", ""},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(stage_id_from_file_name(name), id) << name;
}

TEST(StageSource, FolderCandidates) {
    zr4test::TempDir dir;
    std::string error;
    // Packs directly in the folder.
    fs::create_directories(dir / "flat");
    zr4test::write_file(dir / "flat/S2PACK.BIN", one_cell_stage(2));
    zr4test::write_file(dir / "flat/s10pack.bin", one_cell_stage(10));
    zr4test::write_file(dir / "flat/README", {1});
    auto source = StageSource::open(dir / "flat", error, kLayout);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_EQ(source->ids, (std::vector<std::string>{"S10", "S2"}));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(source->read("S2", bytes, error)) << error;
    EXPECT_EQ(bytes, one_cell_stage(2));
    EXPECT_FALSE(source->read("S3", bytes, error));
    EXPECT_EQ(error, "no stage pack for S3");

    // The disc's full folder path wins over packs beside it; shorter
    // candidates are tried in turn.
    fs::create_directories(dir / "tree/ZDATA/FIELD/BG");
    zr4test::write_file(dir / "tree/ZDATA/FIELD/BG/S1PACK.BIN", one_cell_stage(1));
    zr4test::write_file(dir / "tree/S9PACK.BIN", one_cell_stage(9));
    source = StageSource::open(dir / "tree", error, kLayout);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_EQ(source->ids, std::vector<std::string>{"S1"});
    fs::create_directories(dir / "short/FIELD/BG");
    zr4test::write_file(dir / "short/FIELD/BG/S4PACK.BIN", one_cell_stage(4));
    fs::create_directories(dir / "last/BG");
    zr4test::write_file(dir / "last/BG/S5PACK.BIN", one_cell_stage(5));
    EXPECT_EQ(StageSource::open(dir / "short", error, kLayout)->ids, std::vector<std::string>{"S4"});
    EXPECT_EQ(StageSource::open(dir / "last", error, kLayout)->ids, std::vector<std::string>{"S5"});

    // Packs only in some other sub-folder are not found.
    fs::create_directories(dir / "other/elsewhere");
    zr4test::write_file(dir / "other/elsewhere/S1PACK.BIN", one_cell_stage(1));
    EXPECT_EQ(StageSource::open(dir / "other", error, kLayout), nullptr);
    EXPECT_EQ(error, "no stage pack files (S<nnn>PACK.BIN) found in " + (dir / "other").string());

    // An empty pack file cannot be read.
    zr4test::write_file(dir / "flat/S3PACK.BIN", {});
    source = StageSource::open(dir / "flat", error, kLayout);
    ASSERT_NE(source, nullptr);
    EXPECT_FALSE(source->read("S3", bytes, error));
    EXPECT_EQ(error, "cannot read " + (dir / "flat/S3PACK.BIN").string());
}

TEST(StageSource, DiscImagesWithANestedHiddenTree) {
    zr4test::TempDir dir;
    fs::create_directories(dir / "root");
    zr4test::write_text(dir / "root/SYSTEM.CNF", "BOOT = cdrom:\\SLUS_099.17;1\n");
    const std::vector<zr4test::HiddenFile> hidden = {
        {"OVL1.BIN", {1, 2, 3}},
        {"FIELD/BG/s7pack.bin", one_cell_stage(7)},
        {"FIELD/BG/S3PACK.BIN", one_cell_stage(3, 8, 3)},
        {"FIELD/OTHER/S8PACK.BIN", one_cell_stage(8)},
        {"FIELD/BG/NOTES.TXT", {'x'}},
    };
    std::string error;
    ASSERT_TRUE(zr4test::make_disc(dir / "root", dir / "disc.bin", error, kLayout.hidden_lba, hidden)) << error;
    auto source = StageSource::open(dir / "disc.cue", error, kLayout);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_EQ(source->ids, (std::vector<std::string>{"S3", "S7"}));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(source->read("S3", bytes, error)) << error;
    EXPECT_EQ(bytes, one_cell_stage(3, 8, 3));

    // The same disc read with another stage folder has no packs.
    EXPECT_EQ(StageSource::open(dir / "disc.bin", error, {kLayout.hidden_lba, 2048, "ZDATA/MAP/BG"}), nullptr);
    EXPECT_EQ(error, "the disc image has no stage pack files; is it Tolvane (USA)?");
    EXPECT_EQ(StageSource::open(dir / "missing.cue", error, kLayout), nullptr);
    EXPECT_EQ(error, "cannot open " + (dir / "missing.cue").string());
}

TEST(StageLibrary, LoadsIndexesAndDecodesThroughItsCache) {
    zr4test::TempDir dir;
    // S1: three trackable cells; S2: broken (left out); S3: one cell too
    // small to track and one shared with S1.
    zr4test::write_file(dir / "S1PACK.BIN", one_cell_stage(0x100, 8, 3));
    zr4test::write_file(dir / "S2PACK.BIN", {1, 2, 3});
    zr4test::StagePackSpec s3;
    s3.columns = 2;
    s3.cells.resize(2);
    s3.cells[0].width = 4;
    s3.cells[0].height = 4;
    s3.cells[1].position = 1;
    s3.cells[1].picture.assign(64, 0x101);  // same as S1's second cell
    s3.cells[1].palette = test_palette();
    zr4test::write_file(dir / "S3PACK.BIN", zr4test::make_stage_pack(s3));

    std::string error;
    auto library = open_ready(dir.path(), error);
    ASSERT_NE(library, nullptr) << error;
    ASSERT_EQ(library->stages().size(), 2u);
    EXPECT_EQ(library->stages()[0].id, "S1");
    EXPECT_EQ(library->stages()[1].id, "S3");
    const StageLibrary::Cell& shared = library->stages()[0].cells[1];
    EXPECT_EQ(shared.width, 16);
    EXPECT_EQ(shared.column, 1);
    const auto refs = library->find_cells(shared.picture_hash, shared.palette_hash);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0], (StageLibrary::CellRef{0, 1}));
    EXPECT_EQ(refs[1], (StageLibrary::CellRef{1, 1}));
    const StageLibrary::Cell& tiny = library->stages()[1].cells[0];
    EXPECT_TRUE(library->find_cells(tiny.picture_hash, tiny.palette_hash).empty());

    // Cells of one stage come from one cached pack: a changed file shows only
    // after another stage was asked for.
    Image first, again;
    ASSERT_TRUE(library->decode_cell(0, 0, first));
    EXPECT_EQ(first.width, 16);
    zr4test::write_file(dir / "S1PACK.BIN", one_cell_stage(0x200, 8, 3));
    ASSERT_TRUE(library->decode_cell(0, 2, again));
    ASSERT_TRUE(library->decode_cell(0, 0, again));
    EXPECT_EQ(again, first);
    ASSERT_TRUE(library->decode_cell(1, 1, again));
    // A cell past the end of a stage not yet cached: false, and it is cached.
    EXPECT_FALSE(library->decode_cell(1, 2, again));
    ASSERT_TRUE(library->decode_cell(0, 0, again));
    EXPECT_NE(again, first);
    EXPECT_FALSE(library->decode_cell(2, 0, again));

    // A library whose packs all fail is ready with no stages.
    fs::create_directories(dir / "bad");
    zr4test::write_file(dir / "bad/S1PACK.BIN", {1});
    library = open_ready(dir / "bad", error);
    ASSERT_NE(library, nullptr) << error;
    EXPECT_TRUE(library->stages().empty());
    EXPECT_FALSE(library->decode_cell(0, 0, again));

    EXPECT_EQ(StageLibrary::open_async(dir / "nothing.bin", error, kLayout), nullptr);
    EXPECT_EQ(error, "cannot open " + (dir / "nothing.bin").string());
}
