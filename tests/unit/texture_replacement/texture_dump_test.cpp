// The texture dump registry: use counts, per-frame placements and offset
// votes, the selection of blocks, component building, and the dump folder it
// writes, read back by the texture pack job.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "tests/support/disc_maker.h"
#include "texture_replacement/dump.h"
#include "texture_replacement/pack_job.h"
#include "texture_replacement/texture_dump.h"
#include "texture_replacement/texture_pack.h"

using namespace zr4::texrep;
namespace fs = std::filesystem;

namespace {

std::vector<uint32_t> solid(int w, int h, uint32_t colour) {
    return std::vector<uint32_t>(static_cast<size_t>(w) * h, colour);
}

// Registers (block, clut) with a w x h picture and counts `uses` uses at
// (x, y), one per frame.
void use(TextureDump& dump, uint64_t block, uint64_t clut, int uses, int w = 16, int h = 8) {
    if (!dump.contains(block, clut))
        dump.add(block, clut, w, h, solid(w, h, 0xff000000u | static_cast<uint32_t>(clut)));
    for (int i = 0; i < uses; ++i) {
        dump.note_use(block, clut, 0, 0);
        dump.consolidate();
    }
}

std::string read_text(const fs::path& path) {
    std::string text;
    EXPECT_TRUE(read_text_file(path, text)) << path;
    return text;
}

// VRAM of random texel words with a palette of distinct colours in row 480.
std::vector<uint16_t> test_vram(uint32_t seed) {
    std::vector<uint16_t> vram(kVramWidth * kVramHeight);
    std::mt19937 rng(seed);
    for (uint16_t& w : vram) w = static_cast<uint16_t>(rng());
    for (int i = 0; i < 512; ++i) vram[480 * kVramWidth + i] = static_cast<uint16_t>((i * 37 + 1) & 0x7fff);
    vram[480 * kVramWidth + 5] = 0;  // one transparent colour
    return vram;
}

}  // namespace

TEST(TextureDump, PlacementsOfOneFrame) {
    TextureDump dump;
    dump.add(1, 10, 4, 4, solid(4, 4, 1));
    dump.add(2, 10, 4, 4, solid(4, 4, 1));
    dump.add(3, 10, 4, 4, solid(4, 4, 1));
    dump.note_use(1, 10, 5, 5);
    dump.note_use(1, 10, 5, 5);  // same place: still usable
    dump.note_use(2, 10, 9, 5);
    dump.note_use(2, 10, 30, 5);  // elsewhere too: flagged, first position kept
    dump.note_use(3, 10, 0, 0);
    dump.note_use(3, 99, 0, 0);  // unknown palette: not counted, same block
    ASSERT_EQ(dump.frame_placements.size(), 3u);
    EXPECT_FALSE(dump.frame_placements[0].conflict);
    EXPECT_TRUE(dump.frame_placements[1].conflict);
    EXPECT_EQ(dump.frame_placements[1].x, 9);
    EXPECT_EQ(dump.entries.at(TextureDump::Key(1, 10)).uses, 2u);
    EXPECT_EQ(dump.entries.at(TextureDump::Key(2, 10)).uses, 2u);
    EXPECT_EQ(dump.entries.at(TextureDump::Key(3, 10)).uses, 1u);
    EXPECT_FALSE(dump.contains(3, 99));
    dump.consolidate();
    EXPECT_TRUE(dump.frame_placements.empty());
    // Only the pair of the two unflagged blocks voted.
    ASSERT_EQ(dump.pair_offsets.size(), 1u);
    const PairOffset& o = dump.pair_offsets.at({1, 3});
    EXPECT_EQ((std::array{o.dx, o.dy}), (std::array{-5, -5}));
    EXPECT_EQ(o.count, 1u);
}

TEST(TextureDump, OffsetVotesOverFramesAndAConflictingFrame) {
    TextureDump dump;
    dump.add(0x200, 1, 16, 16, solid(16, 16, 1));
    dump.add(0x100, 1, 16, 16, solid(16, 16, 2));
    for (int frame = 0; frame < 50; ++frame) {
        // The larger hash is drawn first, the smaller 16 texels to its right;
        // the whole picture moves from frame to frame.
        dump.note_use(0x200, 1, frame, 40);
        dump.note_use(0x100, 1, frame + 16, 40);
        dump.consolidate();
    }
    const PairOffset& o = dump.pair_offsets.at({0x100, 0x200});
    EXPECT_EQ((std::array{o.dx, o.dy}), (std::array{-16, 0}));
    EXPECT_EQ(o.count, 50u);
    DumpSelection s = dump.select();
    ASSERT_EQ(s.votes.size(), 1u);
    EXPECT_EQ(s.votes[0].count, 50u);
    EXPECT_EQ(s.votes[0].first, 0x100u);

    dump.note_use(0x200, 1, 0, 0);
    dump.note_use(0x100, 1, 20, 0);
    s = dump.select();
    EXPECT_TRUE(dump.pair_offsets.at({0x100, 0x200}).conflicted);
    EXPECT_TRUE(s.votes.empty());
    // A conflicted pair stays without a vote, also when the old offset returns.
    dump.note_use(0x200, 1, 0, 0);
    dump.note_use(0x100, 1, 16, 0);
    EXPECT_TRUE(dump.select().votes.empty());
    // Both blocks are selected and end up in components of their own.
    EXPECT_EQ(TextureDump::build_components(s.blocks, s.votes).size(), 2u);
}

TEST(TextureDump, ThresholdAcrossPalettesAndThePrimaryPalette) {
    TextureDump dump;
    use(dump, 0xa, 3, 10);
    use(dump, 0xa, 1, 10);
    use(dump, 0xa, 2, 9);  // 29 in all
    use(dump, 0xb, 7, 15, 32, 4);
    use(dump, 0xb, 5, 15, 8, 2);  // 30 in all, tie: the smaller clut wins
    use(dump, 0xc, 9, 30);
    DumpSelection s = dump.select();
    ASSERT_EQ(s.blocks.size(), 2u);
    EXPECT_EQ(s.blocks[0].block, 0xbu);
    EXPECT_EQ((std::array{s.blocks[0].width, s.blocks[0].height}), (std::array{8, 2}));
    EXPECT_EQ(s.primary_clut.at(0xb), 5u);
    EXPECT_EQ(s.blocks[1].block, 0xcu);
    // One more use of block a reaches 30; its best palette is the first of
    // the two with 10 uses in clut order.
    use(dump, 0xa, 2, 1);
    s = dump.select();
    ASSERT_EQ(s.blocks.size(), 3u);
    EXPECT_EQ(s.primary_clut.at(0xa), 1u);
}

TEST(TextureDump, BuildComponentsTable) {
    using Items = std::vector<ComponentItem>;
    struct Case {
        const char* name;
        std::vector<BlockSize> blocks;
        std::vector<PairVote> votes;
        std::vector<ComponentLayout> expected;
    };
    const Case cases[] = {
        {"nothing selected", {}, {{1, 2, 0, 0, 5}}, {}},
        {"a block without votes is its own component",
         {{7, 16, 8}},
         {{7, 9, 16, 0, 3}},  // 9 is not selected
         {{Items{{7, 16, 8, 0, 0}}, 16, 8}}},
        {"negative offsets are normalised",
         {{1, 16, 8}, {2, 8, 8}},
         {{1, 2, -8, -8, 4}},
         {{Items{{1, 16, 8, 8, 8}, {2, 8, 8, 0, 0}}, 24, 16}}},
        {"an overlapping vote keeps components apart",
         {{1, 16, 16}, {2, 16, 16}},
         {{1, 2, 8, 0, 9}},
         {{Items{{1, 16, 16, 0, 0}}, 16, 16}, {Items{{2, 16, 16, 0, 0}}, 16, 16}}},
        {"a later vote joins at another offset",
         {{1, 16, 16}, {2, 16, 16}},
         {{1, 2, 8, 0, 9}, {1, 2, 16, 0, 2}},
         {{Items{{1, 16, 16, 0, 0}, {2, 16, 16, 16, 0}}, 32, 16}}},
        // Equal counts: (1, 2) before (1, 3) before (2, 3); the third is
        // then inside one component already.
        {"equal counts in pair order",
         {{3, 4, 4}, {2, 4, 4}, {1, 4, 4}},
         {{2, 3, 0, 10, 5}, {1, 3, 20, 0, 5}, {1, 2, 0, 4, 5}},
         {{Items{{1, 4, 4, 0, 0}, {2, 4, 4, 0, 4}, {3, 4, 4, 20, 0}}, 24, 8}}},
        {"bigger components first, then by smallest block",
         {{9, 2, 2}, {5, 2, 2}, {6, 2, 2}, {4, 2, 2}},
         {{5, 6, 2, 0, 1}},
         {{Items{{5, 2, 2, 0, 0}, {6, 2, 2, 2, 0}}, 4, 2},
          {Items{{4, 2, 2, 0, 0}}, 2, 2},
          {Items{{9, 2, 2, 0, 0}}, 2, 2}}},
    };
    for (const Case& c : cases) {
        const auto layouts = TextureDump::build_components(c.blocks, c.votes);
        EXPECT_EQ(layouts, c.expected) << c.name;
    }
}

TEST(TextureDump, RandomComponentsAreNormalisedAndFreeOfOverlaps) {
    std::mt19937 rng(4242);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<BlockSize> blocks;
        const int n = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i)
            blocks.push_back({rng() % 20, 2 + static_cast<int>(rng() % 30), 2 + static_cast<int>(rng() % 30)});
        std::vector<PairVote> votes;
        for (int i = 0; i < 20; ++i) {
            const uint64_t a = rng() % 20, b = rng() % 20;
            votes.push_back({std::min(a, b), std::max(a, b), static_cast<int>(rng() % 81) - 40,
                             static_cast<int>(rng() % 81) - 40, rng() % 5});
        }
        size_t items = 0;
        for (const ComponentLayout& l : TextureDump::build_components(blocks, votes)) {
            bool at_x0 = false, at_y0 = false;
            for (const ComponentItem& p : l.items) {
                ++items;
                at_x0 |= p.x == 0;
                at_y0 |= p.y == 0;
                EXPECT_TRUE(p.x >= 0 && p.y >= 0 && p.x + p.width <= l.width && p.y + p.height <= l.height);
                for (const ComponentItem& q : l.items) {
                    if (&p == &q) continue;
                    EXPECT_FALSE(p.x < q.x + q.width && q.x < p.x + p.width && p.y < q.y + q.height &&
                                 q.y < p.y + p.height);
                }
            }
            EXPECT_TRUE(at_x0 && at_y0);
        }
        std::set<uint64_t> distinct;
        for (const BlockSize& b : blocks) distinct.insert(b.block);
        EXPECT_EQ(items, distinct.size());
    }
}

TEST(TextureDump, EmptyDumpWritesOnlyTheIndex) {
    zr4test::TempDir dir;
    TextureDump dump;
    dump.add(1, 1, 4, 4, solid(4, 4, 1));
    use(dump, 1, 1, 29);  // under the threshold: nowhere in the dump
    std::string error;
    ASSERT_TRUE(dump.write(dir / "out/dump", error)) << error;
    EXPECT_EQ(read_text(dir / "out/dump/dump.toml"), "component = []\nformat = 1\ntexture = []");
    EXPECT_FALSE(fs::exists(dir / "out/dump/textures"));
    EXPECT_FALSE(fs::exists(dir / "out/dump/components"));
    EXPECT_EQ(dump_component_file(0), "components/c000.png");
    EXPECT_EQ(dump_component_file(1000), "components/c1000.png");
}

TEST(TextureDump, WritesTexturesAndComponentsFromVramWords) {
    const std::vector<uint16_t> vram = test_vram(5);
    const Rect left{512, 0, 520, 16}, right{600, 100, 604, 132};
    const uint64_t left_block = hash_vram_rect(vram, left), right_block = hash_vram_rect(vram, right);
    const uint64_t clut_a = hash_vram_clut(vram, 0, 480, 256), clut_b = hash_vram_clut(vram, 256, 480, 256);

    TextureDump dump;
    for (int frame = 0; frame < 40; ++frame) {
        // Left drawn with palette a (40 uses) and b (10 uses); right 16 texels
        // to the right of left's 16-texel width, 4 rows down.
        const uint64_t clut = frame % 4 == 0 ? clut_b : clut_a;
        const int clut_x = frame % 4 == 0 ? 256 : 0;
        if (!dump.contains(left_block, clut)) dump.add_from_vram(left_block, clut, vram, left, clut_x, 480);
        dump.note_use(left_block, clut, 100, 50);
        if (!dump.contains(right_block, clut_a)) dump.add_from_vram(right_block, clut_a, vram, right, 0, 480);
        dump.note_use(right_block, clut_a, 132, 54);
        dump.consolidate();
    }
    zr4test::TempDir dir;
    std::string error;
    ASSERT_TRUE(dump.write(dir.path(), error)) << error;
    DumpIndex index;
    ASSERT_TRUE(parse_dump(read_text(dir / "dump.toml"), index, error)) << error;
    ASSERT_EQ(index.components.size(), 1u);
    EXPECT_EQ(index.components[0], (DumpComponent{0, 40, 36, "components/c000.png"}));
    ASSERT_EQ(index.textures.size(), 3u);

    // Every texture file is the picture decoded straight from VRAM.
    std::vector<uint32_t> expected;
    Image canvas;
    ASSERT_TRUE(read_png(dir / "components/c000.png", canvas, error)) << error;
    int primaries = 0;
    for (const DumpTexture& t : index.textures) {
        const bool is_left = t.block == left_block;
        const Rect& rect = is_left ? left : right;
        decode_vram_indexed8(vram, rect, t.clut == clut_a ? 0 : 256, 480, expected);
        Image picture;
        ASSERT_TRUE(read_png(dir / t.file, picture, error)) << error;
        EXPECT_EQ(t.file, dump_texture_file(t.block, t.clut));
        EXPECT_EQ(picture.pixels, expected) << t.file;
        EXPECT_EQ((std::array{t.width, t.height}), (std::array{(rect.x1 - rect.x0) * 2, rect.y1 - rect.y0}));
        EXPECT_EQ((std::array{t.x, t.y}), is_left ? (std::array{0, 0}) : (std::array{32, 4}));
        EXPECT_EQ(t.component, 0);
        EXPECT_EQ(t.uses, is_left ? (t.clut == clut_a ? 30 : 10) : 40);
        EXPECT_EQ(t.primary, t.clut == clut_a);
        if (!t.primary) continue;
        ++primaries;
        for (int y = 0; y < t.height; ++y)
            for (int x = 0; x < t.width; ++x)
                ASSERT_EQ(canvas.at(t.x + x, t.y + y), expected[static_cast<size_t>(y) * t.width + x]);
    }
    EXPECT_EQ(primaries, 2);
    // Uncovered canvas stays transparent.
    EXPECT_EQ(canvas.at(39, 0), 0u);

    // The registry keeps recording; a second write covers both.
    dump.note_use(left_block, clut_a, 0, 0);
    ASSERT_TRUE(dump.write(dir.path(), error)) << error;
    ASSERT_TRUE(parse_dump(read_text(dir / "dump.toml"), index, error));
    int64_t total = 0;
    for (const DumpTexture& t : index.textures) total += t.uses;
    EXPECT_EQ(total, 81);
}

TEST(TextureDump, SingleTexturePictureAndWriteFailure) {
    zr4test::TempDir dir;
    TextureDump dump;
    std::vector<uint32_t> pixels(6 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = 0xff000000u | static_cast<uint32_t>(i * 999);
    dump.add(0x55, 0x66, 6, 3, std::vector<uint32_t>(pixels));
    use(dump, 0x55, 0x66, 30);
    std::string error;
    ASSERT_TRUE(dump.write(dir / "ok", error)) << error;
    Image canvas;
    ASSERT_TRUE(read_png(dir / "ok/components/c000.png", canvas, error)) << error;
    EXPECT_EQ(canvas, (Image{6, 3, pixels}));

    // A file where the textures folder should be: no dump.toml is written.
    fs::create_directories(dir / "bad");
    ASSERT_TRUE(zr4test::write_text(dir / "bad/textures", "x"));
    EXPECT_FALSE(dump.write(dir / "bad", error));
    EXPECT_NE(error.find("cannot"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(dir / "bad/dump.toml"));
}

// A renderer dump is a source the texture pack job can build a pack from:
// every dumped texture is then found in the pack at its size.
TEST(TextureDump, PackJobBuildsAPackFromTheDump) {
    const std::vector<uint16_t> vram = test_vram(8);
    const Rect a{0, 0, 16, 16}, b{16, 0, 24, 16};
    const uint64_t block_a = hash_vram_rect(vram, a), block_b = hash_vram_rect(vram, b);
    const uint64_t clut = hash_vram_clut(vram, 0, 480, 256);
    TextureDump dump;
    dump.add_from_vram(block_a, clut, vram, a, 0, 480);
    dump.add_from_vram(block_b, clut, vram, b, 0, 480);
    for (int frame = 0; frame < 30; ++frame) {
        dump.note_use(block_a, clut, 10, 10);
        dump.note_use(block_b, clut, 42, 10);
        dump.consolidate();
    }
    zr4test::TempDir dir;
    std::string error;
    ASSERT_TRUE(dump.write(dir / "dump", error)) << error;

    PackJob job;
    job.dumps = {dir / "dump"};
    job.pack_dir = dir / "packs/mine";
    job.upscaler = std::string(ZR4_TEST_BINARY_DIR) + "/tests/support/zr4-fakeupscale";
    job.models_dir = dir / "models";
    job.work_dir = dir / "work";
    job.run = [](const std::vector<std::string>& argv) { return zr4test::run_program(argv); };
    GenerateReport report;
    ASSERT_TRUE(run_pack_job(job, report, error)) << error;
    EXPECT_EQ(report.written, 2u);
    const auto pack = TexturePack::open(job.pack_dir, error);
    ASSERT_NE(pack, nullptr) << error;
    for (const auto& [block, rect] : {std::pair{block_a, a}, std::pair{block_b, b}}) {
        const PackEntry* entry = pack->find(block, clut);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ((std::array{entry->width, entry->height}),
                  (std::array{(rect.x1 - rect.x0) * 2, rect.y1 - rect.y0}));
        Image picture;
        EXPECT_TRUE(pack->load_image(*entry, picture, error)) << error;
    }
}
