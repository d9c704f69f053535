// The stage-background matcher: votes of crafted draws, the frame's choice
// and its ties, forgetting the kept stage, coverage and the missing pieces,
// and the helpers that pick cells and split pieces by the view.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>

#include "tests/support/disc_maker.h"
#include "tests/support/stage_pack_maker.h"
#include "texture_replacement/stage_matcher.h"

using namespace zr4::texrep;

namespace {

zr4test::CellSpec cell_spec(uint32_t position, uint16_t fill, std::vector<zr4test::PieceSpec> pieces) {
    zr4test::CellSpec c;
    c.position = position;
    c.width = 16;  // 32 x 32 pixels
    c.height = 32;
    c.picture.assign(16 * 32, fill);
    c.palette.assign(256, 0x1234);
    c.pieces = std::move(pieces);
    return c;
}

// Stage 0 ("S1", 4 x 2 cells):
//   cell 0 at (0, 0): list 0 (0,0) and (16,0), list 1 (0,16), list 2 (8,8) 8x8
//   cell 1 at (2, 1): list 0 (16,32) and (48,32)
// Stage 1 ("S2", one cell 0 at (0, 0)): list 0 (0,0).
// Every list-0 and list-1 piece is 16 x 16; each cell has its own picture.
class StageMatcherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new zr4test::TempDir();
        zr4test::StagePackSpec s1;
        s1.columns = 4;
        s1.rows = 2;
        s1.cells.push_back(cell_spec(0, 0x100,
                                     {{0, 0, 0, 0, 0, 16, 16},
                                      {0, 16, 0, 16, 0, 16, 16},
                                      {1, 0, 16, 0, 16, 16, 16},
                                      {2, 8, 8, 0, 0, 8, 8}}));
        s1.cells.push_back(cell_spec(6, 0x200, {{0, 16, 32, 0, 0, 16, 16}, {0, 48, 32, 16, 0, 16, 16}}));
        zr4test::StagePackSpec s2;
        s2.cells.push_back(cell_spec(0, 0x300, {{0, 0, 0, 0, 0, 16, 16}}));
        zr4test::write_file(*dir_ / "S1PACK.BIN", zr4test::make_stage_pack(s1));
        zr4test::write_file(*dir_ / "S2PACK.BIN", zr4test::make_stage_pack(s2));
        std::string error;
        library_ = new std::shared_ptr<StageLibrary>(StageLibrary::open_async(dir_->path(), error));
        ASSERT_NE(*library_, nullptr) << error;
        while (!(*library_)->ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ((*library_)->stages().size(), 2u);
    }
    static void TearDownTestSuite() {
        delete library_;
        delete dir_;
    }

    // A kind-1 draw of piece `piece` of a library cell at draw position (x, y).
    static StageMatcher::Draw piece_draw(int stage, int cell, int piece, int x, int y, uint32_t colour = 0x808080) {
        const StageLibrary::Cell& c = (*library_)->stages()[stage].cells[cell];
        const CellPiece& p = c.pieces[piece];
        StageMatcher::Draw d;
        d.x = x;
        d.y = y;
        d.width = p.width;
        d.height = p.height;
        d.kind = 1;
        d.picture_hash = c.picture_hash;
        d.palette_hash = c.palette_hash;
        d.src_x = p.src_x;
        d.src_y = p.src_y;
        d.colour = colour;
        return d;
    }
    static StageMatcher::Draw plain_draw(int x, int y, int width, int height) {
        StageMatcher::Draw d;
        d.x = x;
        d.y = y;
        d.width = width;
        d.height = height;
        return d;
    }

    static inline zr4test::TempDir* dir_ = nullptr;
    static inline std::shared_ptr<StageLibrary>* library_ = nullptr;
    StageMatcher matcher{*library_};
};

struct PieceAt {
    uint32_t stage, cell;
    int list, x, y;
    uint32_t colour;
    bool operator==(const PieceAt&) const = default;
};

std::vector<PieceAt> summary(const std::vector<PlacedPiece>& pieces) {
    std::vector<PieceAt> out;
    for (const PlacedPiece& p : pieces) out.push_back({p.stage, p.cell, p.piece->list, p.x, p.y, p.colour});
    return out;
}

std::ostream& operator<<(std::ostream& os, const PieceAt& p) {
    return os << "{" << p.stage << "," << p.cell << ",list " << p.list << ",(" << p.x << "," << p.y << "),"
              << std::hex << p.colour << std::dec << "}";
}

}  // namespace

TEST_F(StageMatcherTest, DrawsOfKnownPiecesVoteForTheirOffset) {
    // Cell (2, 1), piece at (16, 32), drawn at (0, 0): stage x = 256 + 16.
    EXPECT_TRUE(matcher.observe(piece_draw(0, 1, 0, 0, 0)));
    ASSERT_EQ(matcher.votes.size(), 1u);
    EXPECT_EQ(matcher.votes[0].stage, 0);
    EXPECT_EQ(matcher.votes[0].dx, 272);
    EXPECT_EQ(matcher.votes[0].dy, 160);
    // The neighbouring piece drawn 32 pixels to the right implies the same.
    EXPECT_TRUE(matcher.observe(piece_draw(0, 1, 1, 32, 0, 0x405060)));
    ASSERT_EQ(matcher.votes.size(), 1u);
    EXPECT_EQ(matcher.votes[0].count, 2);
    ASSERT_EQ(matcher.sightings.size(), 2u);
    EXPECT_EQ(matcher.sightings[1].colour, 0x405060u);

    // A sprite of the cell whose source rectangle is no piece, or whose
    // palette is unknown, does not vote; it is recorded all the same.
    StageMatcher::Draw off = piece_draw(0, 1, 0, 100, 100);
    off.src_x = 4;
    EXPECT_FALSE(matcher.observe(off));
    StageMatcher::Draw other_palette = piece_draw(0, 1, 0, 120, 100);
    other_palette.palette_hash ^= 1;
    EXPECT_FALSE(matcher.observe(other_palette));
    EXPECT_EQ(matcher.votes[0].count, 2);
    EXPECT_EQ(matcher.frame_draws.size(), 4u);
    EXPECT_TRUE(matcher.choose());
    EXPECT_EQ(matcher.chosen_stage, 0);

    // Without a library nothing votes and nothing is chosen.
    StageMatcher empty;
    EXPECT_FALSE(empty.observe(piece_draw(0, 1, 0, 0, 0)));
    EXPECT_FALSE(empty.choose());
    EXPECT_TRUE(empty.missing_cells(7, {0, 0, 320, 240}).empty());
}

TEST_F(StageMatcherTest, ChoiceAndTies) {
    struct Case {
        const char* name;
        std::vector<StageMatcher::Vote> votes;
        int kept_stage, kept_dx, kept_dy;
        int chosen;  // index of the chosen vote, -1 for no choice
    };
    const Case cases[] = {
        {"one highest count wins at any distance", {{0, 0, 0, 1}, {1, 5000, -5000, 2}}, 0, 0, 0, 1},
        {"tie: the kept stage 160 away", {{1, 0, 0, 1}, {0, 100, -60, 1}}, 0, 0, 0, 1},
        {"tie: the kept stage 161 away", {{1, 0, 0, 1}, {0, 100, 61, 1}}, 0, 0, 0, -1},
        {"tie: neither is the kept stage", {{1, 0, 0, 1}, {1, 5, 5, 1}}, 0, 0, 0, -1},
        {"tie: no kept stage", {{0, 0, 0, 1}, {0, 1, 1, 1}}, -1, 0, 0, -1},
        {"tie of the kept stage at equal distances", {{0, 10, 0, 1}, {0, 0, 10, 1}}, 0, 0, 0, 0},
        {"tie of the kept stage: the nearer one", {{0, 100, 0, 1}, {1, 0, 0, 1}, {0, 5, 0, 1}}, 0, 0, 0, 2},
        {"the kept stage stays best before another", {{0, 150, 0, 1}, {1, 0, 0, 1}}, 0, 0, 0, 0},
        {"lower counts do not take part", {{0, 0, 0, 1}, {1, 7, 7, 3}, {1, 9, 9, 3}}, 1, 9, 8, 2},
    };
    for (const Case& c : cases) {
        StageMatcher m(*library_);
        m.votes = c.votes;
        m.kept_stage = c.kept_stage;
        m.kept_dx = c.kept_dx;
        m.kept_dy = c.kept_dy;
        EXPECT_EQ(m.choose(), c.chosen >= 0) << c.name;
        EXPECT_EQ(m.locked, c.chosen >= 0) << c.name;
        if (c.chosen < 0) continue;
        const StageMatcher::Vote& v = c.votes[c.chosen];
        EXPECT_EQ(m.chosen_vote, c.chosen) << c.name;
        EXPECT_EQ(m.chosen_stage, v.stage) << c.name;
        EXPECT_EQ(m.chosen_dx, v.dx) << c.name;
        EXPECT_EQ(m.chosen_dy, v.dy) << c.name;
    }
}

TEST_F(StageMatcherTest, KeptStageSteersAndIsForgottenAfterThirtyFrames) {
    matcher.observe(piece_draw(0, 1, 0, 0, 0));
    ASSERT_TRUE(matcher.choose());
    matcher.begin_frame();
    EXPECT_EQ(matcher.kept_stage, 0);
    EXPECT_EQ(matcher.chosen_stage, -1);
    EXPECT_TRUE(matcher.votes.empty());

    // Without votes, a draw exactly on a piece of the kept stage at the kept
    // offset belongs to the background; one beside it does not.
    EXPECT_TRUE(matcher.observe(plain_draw(32, 0, 16, 16)));
    EXPECT_FALSE(matcher.observe(plain_draw(33, 0, 16, 16)));
    EXPECT_FALSE(matcher.observe(plain_draw(32, 0, 16, 8)));
    EXPECT_FALSE(matcher.choose());

    // A new vote of stage 1 at another offset is the current one instead.
    EXPECT_TRUE(matcher.observe(piece_draw(1, 0, 0, 40, 40)));
    EXPECT_TRUE(matcher.match_locked(plain_draw(40, 40, 16, 16)));
    EXPECT_FALSE(matcher.match_locked(plain_draw(32, 0, 16, 16)));

    matcher = StageMatcher(*library_);
    matcher.observe(piece_draw(0, 1, 0, 0, 0));
    ASSERT_TRUE(matcher.choose());
    matcher.begin_frame();
    for (int frame = 1; frame <= 29; ++frame) {
        matcher.begin_frame();
        ASSERT_EQ(matcher.kept_stage, 0) << frame;
    }
    matcher.begin_frame();
    EXPECT_EQ(matcher.kept_stage, -1);
    EXPECT_EQ(matcher.kept_dx, 272);
    // A frame with a choice resets the count of misses.
    matcher.observe(piece_draw(1, 0, 0, 0, 0));
    ASSERT_TRUE(matcher.choose());
    matcher.begin_frame();
    EXPECT_EQ(matcher.kept_stage, 1);
    EXPECT_EQ(matcher.misses, 0);
}

TEST_F(StageMatcherTest, GridTilesOfTheChosenStage) {
    EXPECT_FALSE(matcher.is_grid_tile(48, 32, 64, 64));  // nothing chosen yet
    matcher.observe(piece_draw(0, 1, 0, 0, 0));  // offset (272, 160)
    EXPECT_TRUE(matcher.is_grid_tile(48, 32, 64, 64));    // stage (320, 192)
    EXPECT_TRUE(matcher.is_grid_tile(-16, -32, 64, 64));  // stage (256, 128)
    EXPECT_FALSE(matcher.is_grid_tile(48, 32, 64, 32));
    EXPECT_FALSE(matcher.is_grid_tile(80, 32, 64, 64));  // stage (352, 192)
}

TEST_F(StageMatcherTest, CoverageFollowsAnsweredSightings) {
    const Rect view{0, 0, 320, 240};
    EXPECT_EQ(matcher.coverage(), 0);
    matcher.observe(piece_draw(0, 0, 0, 0, 0));  // list 0, offset (0, 0)
    EXPECT_EQ(matcher.coverage(), 5);
    matcher.observe(piece_draw(0, 0, 2, 0, 16));  // list 1
    EXPECT_EQ(matcher.coverage(), 7);
    matcher.missing_cells(5, view);
    EXPECT_EQ(matcher.coverage(), 2);
    matcher.missing_cells(2, view);
    EXPECT_EQ(matcher.coverage(), 0);
    matcher.observe(piece_draw(0, 0, 2, 0, 16));
    EXPECT_EQ(matcher.coverage(), 2);
    matcher.observe(piece_draw(0, 0, 1, 16, 0));
    EXPECT_EQ(matcher.coverage(), 7);
    // Sightings of another vote than the chosen one do not count.
    StageMatcher m(*library_);
    m.observe(piece_draw(0, 0, 0, 0, 0));
    m.missing_cells(5, view);
    m.observe(piece_draw(1, 0, 0, 500, 500));  // a tie: no choice
    EXPECT_EQ(m.coverage(), 0);
}

TEST_F(StageMatcherTest, MissingPiecesInDrawingOrderOnce) {
    const Rect view{0, 0, 320, 240};
    // The game draws list-0 piece (0, 0) of cell 0 and nothing else.
    matcher.observe(piece_draw(0, 0, 0, 0, 0, 0x102030));
    const std::vector<PieceAt> expected = {
        {0, 0, 2, 8, 8, 0x808080},      // missing list 2
        {0, 0, 0, 0, 0, 0x102030},      // the drawn list-0 piece under it
        {0, 0, 0, 16, 0, 0x102030},     // missing list 0
        {0, 1, 0, 272, 160, 0x102030},  //
        {0, 1, 0, 304, 160, 0x102030},  //
        {0, 0, 1, 0, 16, 0x808080},     // missing list 1
    };
    EXPECT_EQ(summary(matcher.missing_cells(7, view)), expected);
    // The pieces returned count as drawn for the rest of the frame.
    EXPECT_TRUE(matcher.missing_cells(7, view).empty());

    // Only pieces overlapping the view are considered; the colours of lists
    // without a sighting this frame are the last ones used.
    matcher.begin_frame();
    matcher.observe(piece_draw(0, 0, 2, 0, 16, 0x0000FF));  // list 1
    EXPECT_EQ(summary(matcher.missing_cells(7, {0, 0, 16, 16})),
              (std::vector<PieceAt>{{0, 0, 2, 8, 8, 0x808080}, {0, 0, 0, 0, 0, 0x102030}}));
}

TEST_F(StageMatcherTest, WhatTheGameDrewAtAPiecesPlace) {
    struct Case {
        const char* name;
        StageMatcher::Draw draw;  // at list-0 piece (16, 0) of stage 0, cell 0
        bool missing;
    };
    StageMatcher::Draw unknown_palette = piece_draw(0, 0, 1, 16, 0);
    unknown_palette.palette_hash ^= 1;
    StageMatcher::Draw other_cell = piece_draw(1, 0, 0, 16, 0);
    other_cell.src_x = 8;  // stage 1's cell, not voting
    const Case cases[] = {
        {"nothing", plain_draw(500, 500, 16, 16), true},
        {"a sprite of unknown texture", plain_draw(16, 0, 16, 16), true},
        {"this cell's piece", piece_draw(0, 0, 1, 16, 0), false},
        {"this cell with a palette the library does not know", unknown_palette, false},
        {"another known cell", other_cell, true},
    };
    for (const Case& c : cases) {
        StageMatcher m(*library_);
        m.observe(piece_draw(0, 0, 0, 0, 0));
        m.observe(c.draw);
        const std::vector<PlacedPiece> pieces = m.missing_cells(1, {0, 0, 64, 64});
        const bool missing = std::any_of(pieces.begin(), pieces.end(), [](const PlacedPiece& p) {
            return p.x == 16 && p.y == 0;
        });
        EXPECT_EQ(missing, c.missing) << c.name;
    }
}

TEST_F(StageMatcherTest, CellsNearTheView) {
    const StageLibrary::Stage& stage = (*library_)->stages()[0];
    const Rect view{0, 0, 320, 240};
    // Cell 0's square ends (exclusive) 127 pixels left of the view: kept,
    // after cell 1 which lies nearer the view's centre.
    EXPECT_EQ(cells_near_view(stage, 255, 0, view), (std::vector<uint32_t>{1, 0}));
    // 128 pixels left of it: dropped.
    EXPECT_EQ(cells_near_view(stage, 256, 0, view), (std::vector<uint32_t>{1}));
    EXPECT_EQ(cells_near_view(stage, 0, 0, view), (std::vector<uint32_t>{0, 1}));
    EXPECT_TRUE(cells_near_view(stage, 0, 1000, view).empty());
    EXPECT_EQ(widen_rect(view, 40), (Rect{-40, 0, 360, 240}));
}

TEST_F(StageMatcherTest, PartitionByTheView) {
    const CellPiece& p = (*library_)->stages()[0].cells[0].pieces[0];  // 16 x 16
    const Rect view{0, 0, 320, 240};
    const std::vector<PlacedPiece> pieces = {
        {0, 0, &p, 10, 10, 0}, {0, 0, &p, -8, 10, 0}, {0, 0, &p, 310, 10, 0}, {0, 0, &p, -40, 10, 0}};
    const auto xs = [](const std::vector<PlacedPiece>& v) {
        std::vector<int> out;
        for (const PlacedPiece& q : v) out.push_back(q.x);
        return out;
    };
    PieceSplit only_sides = partition_pieces({pieces[0]}, view, false);
    EXPECT_TRUE(only_sides.inside.empty());
    EXPECT_TRUE(only_sides.outside.empty());
    only_sides = partition_pieces(pieces, view, false);
    EXPECT_TRUE(only_sides.inside.empty());
    EXPECT_EQ(xs(only_sides.outside), (std::vector<int>{-8, 310, -40}));
    const PieceSplit both = partition_pieces(pieces, view, true);
    EXPECT_EQ(xs(both.inside), (std::vector<int>{10, -8, 310}));
    EXPECT_EQ(xs(both.outside), (std::vector<int>{10, -8, 310, -40}));
}
