// Stage pack files: refused headers and cells as crafted bytes, run-length
// slots, hashes and the composed stage.
#include <gtest/gtest.h>

#include "tests/support/stage_pack_maker.h"
#include "texture_replacement/hash.h"
#include "texture_replacement/stage_pack.h"

using namespace zr4::texrep;
using zr4test::CellSpec;
using zr4test::PieceSpec;

namespace {

// Writes x as four little-endian bytes starting at byte `at`; the caller must leave room for all
// four bytes.
void set32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
// Only the low 16 bits of x are kept, low byte first.
void set16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}

// Builds a zero-filled file of `size` bytes with only columns, rows and cell size set at offsets
// 4, 8 and 12, so each refused case differs from a valid header in just the field it names.
std::vector<uint8_t> header(uint32_t columns, uint32_t rows, uint32_t cell_size, size_t size) {
    std::vector<uint8_t> v(size, 0);
    set32(v, 4, columns);
    set32(v, 8, rows);
    set32(v, 12, cell_size);
    return v;
}

// A 4 x 2 pack whose grid position 5 holds `slot` (padded to 2048 bytes).
std::vector<uint8_t> pack_with_slot(const std::vector<uint8_t>& slot) {
    // Eight positions of 4096-byte slots after a 2048-byte front part: 2048 + 8 * 4096 = 34816
    // bytes.
    std::vector<uint8_t> v = header(4, 2, 4096, 2048 + 8 * 4096);
    // Marks position 5 as present in the table of 16-bit presence words that starts at offset 16;
    // its word sits at 16 + 2 * 5 = 26.
    set16(v, 16 + 2 * 5, 1);
    // Copies at most 4096 bytes so an oversized slot cannot spill into the next one; slot 5 starts
    // at 2048 + 5 * 4096 = 22528.
    std::copy(slot.begin(), slot.begin() + std::min<size_t>(slot.size(), 4096), v.begin() + 2048 + 5 * 4096);
    return v;
}

CellSpec sample_cell() {
    CellSpec c;
    c.width = 8;
    c.height = 8;
    // Each 16-bit word holds two 8-bit palette indices, so 64 words are 8 words by 8 rows (16 x 8
    // texels); for example, word 0 is 0x0201, giving indices 1 and 2.
    for (int i = 0; i < 64; ++i) c.picture.push_back(static_cast<uint16_t>(i * 0x0101 + 0x0201));
    c.palette.resize(256);
    // Gives every palette entry a distinct value, the largest being 255 * 129 + 1 = 32896, which
    // still fits in 16 bits.
    for (int i = 0; i < 256; ++i) c.palette[i] = static_cast<uint16_t>(i * 129 + 1);
    // The first field of a piece is its list number; the last two, 16 and 8, cover the whole
    // decoded picture.
    c.pieces = {{0, 0, 0, 0, 0, 16, 8}, {2, 16, 0, 0, 0, 8, 4}};
    return c;
}

}  // namespace

TEST(StagePack, RefusedHeaders) {
    struct Case {
        std::string label;
        std::vector<uint8_t> file;
        std::string error;
    };
    // Columns and rows are accepted only from 1 to 64, and cell size 2048 is accepted where 0,
    // 2047 and 3000 are not; a grid of 1024 positions is refused as too small even when the file
    // holds every slot.
    const std::vector<Case> cases = {
        {"15 bytes", std::vector<uint8_t>(15, 0), "stage pack too short"},
        {"no room for slots", header(1, 1, 2048, 16), "stage pack is smaller than its header says"},
        {"columns 0", header(0, 1, 2048, 4096), "bad stage pack header"},
        {"columns 65", header(65, 1, 2048, 4096), "bad stage pack header"},
        {"rows 0", header(1, 0, 2048, 4096), "bad stage pack header"},
        {"rows 65", header(1, 65, 2048, 4096), "bad stage pack header"},
        {"cell size 0", header(1, 1, 0, 4096), "bad stage pack header"},
        {"cell size 2047", header(1, 1, 2047, 4096), "bad stage pack header"},
        {"cell size 3000", header(1, 1, 3000, 4096), "bad stage pack header"},
        {"1024 positions", header(64, 16, 2048, 2048 + 1024 * 2048), "stage pack is smaller than its header says"},
        {"4096 positions", header(64, 64, 2048, 2048 + 1024 * 2048), "stage pack is smaller than its header says"},
        {"one slot short", header(2, 1, 2048, 2048 + 2048), "stage pack is smaller than its header says"},
    };
    // A fresh pack and error string for each case keep one failure from leaking into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        StagePack pack;
        std::string error;
        EXPECT_FALSE(parse_stage_pack(c.file, pack, error));
        EXPECT_EQ(error, c.error);
    }
    // 1015 positions are allowed; with no presence word set there are no cells.
    StagePack pack;
    std::string error;
    // 35 * 29 = 1015 positions, and the file is exactly 2048 + 1015 * 2048 bytes, so it is
    // accepted with nothing to spare.
    ASSERT_TRUE(parse_stage_pack(header(35, 29, 2048, 2048 + 1015 * 2048), pack, error)) << error;
    EXPECT_EQ(pack.columns, 35u);
    EXPECT_EQ(pack.rows, 29u);
    EXPECT_TRUE(pack.cells.empty());
}

TEST(StagePack, RefusedCells) {
    const std::vector<uint8_t> good = zr4test::cell_bytes(sample_cell());
    // The cell header is 16 bytes plus 12 bytes per piece; with two pieces the TIM starts at 16 +
    // 2 * 12 = 40.
    const size_t tim = 16 + 24;  // after a header with two pieces
    // Each case copies the good cell and changes one field, so the error it gets comes from that
    // field alone.
    auto with = [&](auto change) {
        std::vector<uint8_t> v = good;
        change(v);
        return v;
    };
    struct Case {
        std::string label;
        std::vector<uint8_t> slot;
        std::string error;
    };
    // The TIM palette block is 524 bytes (a 12-byte block header plus 256 two-byte entries), so
    // the image block's width and height words sit at tim + 8 + 524 + 8 and + 10; the last
    // run-length case claims 0x04000001 bytes, one past 64 MiB.
    const std::vector<Case> cases = {
        {"cell of 10 bytes", zr4test::rle_pack(std::vector<uint8_t>(10, 0)), "cell data too short"},
        {"header size 15", with([](auto& v) { set32(v, 0, 15); }), "bad cell header size"},
        {"header size 20", with([](auto& v) { set32(v, 0, 20); }), "bad cell header size"},
        {"header past the slot", with([](auto& v) { set32(v, 0, 16 + 12 * 400); }), "bad cell header size"},
        {"list 0 too long", with([](auto& v) { set32(v, 4, 3); }), "cell header too short"},
        {"list 1 too long", with([](auto& v) { set32(v, 20, 2); }), "cell header too short"},
        {"lists end early", with([](auto& v) { set32(v, 24, 0); }), "cell header size does not match its pieces"},
        {"not a TIM", with([&](auto& v) { set32(v, tim, 0x11); }), "cell picture is not an 8-bit TIM"},
        {"4-bit TIM", with([&](auto& v) { set32(v, tim + 4, 8); }), "cell picture is not an 8-bit TIM"},
        {"palette block 523", with([&](auto& v) { set32(v, tim + 8, 523); }), "bad palette block"},
        {"palette block past the data", with([&](auto& v) { set32(v, tim + 8, 0x7fffffff); }), "bad palette block"},
        {"palette of 16", with([&](auto& v) { set16(v, tim + 16, 16); }), "palette is not 256 entries wide"},
        {"image width 0", with([&](auto& v) { set16(v, tim + 8 + 524 + 8, 0); }), "bad image block"},
        {"image height 0", with([&](auto& v) { set16(v, tim + 8 + 524 + 10, 0); }), "bad image block"},
        {"image past the data", with([&](auto& v) { set16(v, tim + 8 + 524 + 10, 500); }), "bad image block"},
        // Sizes the console's VRAM cannot hold, even where the data would.
        {"image 1025 words wide", with([&](auto& v) {
             // A height of 1 keeps the image data small, so only the 1024-word width limit can
             // refuse it.
             set16(v, tim + 8 + 524 + 8, 1025);
             set16(v, tim + 8 + 524 + 10, 1);
         }),
         "bad image block"},
        {"image 513 rows high", with([&](auto& v) {
             // A width of 1 keeps the data small, so only the 512-row limit can refuse it.
             set16(v, tim + 8 + 524 + 8, 1);
             set16(v, tim + 8 + 524 + 10, 513);
         }),
         "bad image block"},
        {"piece one pixel wide of the picture", with([](auto& v) { set16(v, 8 + 4, 1); }), "piece outside the picture"},
        {"piece one row below the picture", with([](auto& v) { set16(v, 8 + 6, 1); }), "piece outside the picture"},
        {"stream ends before its size", std::vector<uint8_t>{'R', 'L', 'E', 'N', 40, 0, 0, 0, 0x85, 1, 0},
         "bad run-length data"},
        {"size over 64 MiB", std::vector<uint8_t>{'R', 'L', 'E', 'N', 1, 0, 0, 4, 0x85, 1, 0}, "bad run-length data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        StagePack pack;
        std::string error;
        // Every slot goes into position 5, which is why each error carries the "cell 5: " prefix.
        EXPECT_FALSE(parse_stage_pack(pack_with_slot(c.slot), pack, error));
        EXPECT_EQ(error, "cell 5: " + c.error);
    }
}

TEST(StagePack, CellsParseWithPiecesHashesAndPosition) {
    CellSpec cell = sample_cell();
    // In the 4-column grid, position 5 is column 5 % 4 = 1 and row 5 / 4 = 1.
    cell.position = 5;
    // Source corner (15, 7) plus a 1 x 1 size ends at (16, 8), the edge of the 16 x 8 decoded
    // picture.
    cell.pieces.push_back({1, 300, 2, 15, 7, 1, 1});  // ends exactly at the picture's edge
    StagePack pack;
    std::string error;
    ASSERT_TRUE(parse_stage_pack(zr4test::make_stage_pack({4, 2, 0, {cell}}), pack, error)) << error;
    ASSERT_EQ(pack.cells.size(), 1u);
    const StageCell& c = pack.cells[0];
    EXPECT_EQ(c.column, 1);
    EXPECT_EQ(c.row, 1);
    EXPECT_EQ(c.width, 8);
    EXPECT_EQ(c.height, 8);
    EXPECT_EQ(c.picture, cell.picture);
    EXPECT_EQ(c.palette[255], cell.palette[255]);
    // List 0, then 1, then 2, whatever the order in the spec.
    const std::vector<CellPiece> pieces = {{0, 0, 0, 0, 0, 16, 8}, {1, 300, 2, 15, 7, 1, 1}, {2, 16, 0, 0, 0, 8, 4}};
    EXPECT_EQ(c.pieces, pieces);
    EXPECT_EQ(c.picture_hash, hash_picture(cell.picture.data(), 8, 8, 8));
    EXPECT_EQ(c.palette_hash, hash_clut(cell.palette.data(), 256));
    EXPECT_TRUE(c.trackable());

    // The smallest cells: no pieces, or one piece counted in list 0 or list 2.
    for (int list : {-1, 0, 2}) {
        CellSpec small = sample_cell();
        small.pieces.clear();
        if (list >= 0) small.pieces.push_back({list, 0, 0, 0, 0, 0, 0});
        ASSERT_TRUE(parse_stage_pack(zr4test::make_stage_pack({1, 1, 0, {small}}), pack, error)) << error;
        EXPECT_EQ(pack.cells[0].pieces.size(), list >= 0 ? 1u : 0u);
    }

    // Trackable bounds.
    StageCell sizes;
    // These cases put trackable sizes at widths 8 through 128 and heights 8 through 256 inclusive.
    for (auto [w, h, ok] : {std::tuple{8, 8, true}, {128, 256, true}, {7, 8, false}, {8, 7, false},
                            {129, 8, false}, {8, 257, false}, {4, 4, false}}) {
        sizes.width = w;
        sizes.height = h;
        EXPECT_EQ(sizes.trackable(), ok) << w << "x" << h;
    }
}

TEST(StagePack, RunLengthSlots) {
    std::vector<uint8_t> out;
    // 0x80 repeats nothing but still takes its operand; literals; a last run
    // that passes the size is cut; what follows a full output is ignored.
    const std::vector<uint8_t> slot = {'R', 'L', 'E', 'N', 6, 0, 0, 0, 0x80, 9, 2, 1, 2, 0x85, 7, 0xff, 0xff};
    ASSERT_TRUE(unpack_rle(slot, out));
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 7, 7, 7, 7}));
    // The literal count 5 asks for more bytes than the one that follows.
    EXPECT_FALSE(unpack_rle(std::vector<uint8_t>{'R', 'L', 'E', 'N', 3, 0, 0, 0, 5, 1}, out));  // literal past the end
    EXPECT_FALSE(unpack_rle(std::vector<uint8_t>{'R', 'L', 'E', 'N', 3, 0, 0, 0, 0x83}, out));  // no operand
    // A failed unpack leaves the output empty rather than partly filled.
    EXPECT_TRUE(out.empty());
    // Seven bytes are one short of the magic plus a full 32-bit size.
    EXPECT_FALSE(is_rle_cell(std::vector<uint8_t>{'R', 'L', 'E', 'N', 0, 0, 0}));
    EXPECT_FALSE(unpack_rle(std::vector<uint8_t>{'R', 'L', 'E', 'X', 0, 0, 0, 0}, out));

    // A packed cell parses to the same cell as a plain one.
    CellSpec plain = sample_cell();
    CellSpec packed = plain;
    packed.rle = true;
    StagePack a, b;
    std::string error;
    ASSERT_TRUE(parse_stage_pack(zr4test::make_stage_pack({1, 1, 0, {plain}}), a, error)) << error;
    ASSERT_TRUE(parse_stage_pack(zr4test::make_stage_pack({1, 1, 0, {packed}}), b, error)) << error;
    // Comparing hashes and pieces checks that unpacking restores the exact cell bytes the plain
    // slot holds.
    EXPECT_EQ(a.cells[0].picture_hash, b.cells[0].picture_hash);
    EXPECT_EQ(a.cells[0].pieces, b.cells[0].pieces);
}

TEST(StagePack, ComposeDrawsListsInOrderAndClips) {
    // Two cells side by side. Palette: 1 red, 2 green, 3 blue; 0 transparent.
    std::vector<uint16_t> palette(256, 0);
    palette[1] = 0x001f;
    palette[2] = 0x03e0;
    palette[3] = 0x7c00;
    CellSpec left;
    left.position = 0;
    left.width = 8;
    left.height = 8;
    left.palette = palette;
    left.picture.assign(64, 0x0101);             // all red
    // Word 0 holds indices 0 and 0, and palette entry 0 is zero, so both texels of that word are
    // transparent.
    left.picture[0] = 0x0000;                    // texels (0,0), (1,0) transparent
    left.pieces = {{2, 0, 0, 0, 0, 16, 8},       // list 2 drawn last
                   {0, 200, 0, 0, 0, 16, 8},     // into the right cell's square
                   {0, 250, 120, 0, 0, 16, 8}};  // past the image edge: clipped
    CellSpec right = left;
    right.position = 1;
    right.picture.assign(64, 0x0202);  // all green
    right.pieces = {{1, 0, 0, 0, 0, 16, 8}, {0, 0, 0, 0, 0, 16, 8}};
    StagePack pack;
    std::string error;
    ASSERT_TRUE(parse_stage_pack(zr4test::make_stage_pack({2, 1, 0, {left, right}}), pack, error)) << error;
    // Two 128-texel squares side by side give a stage 256 wide and 128 high.
    const Image stage = compose_stage(pack);
    ASSERT_EQ(stage.width, 256);
    ASSERT_EQ(stage.height, 128);
    const uint32_t red = 0xff0000ff, green = 0xff00ff00;
    // List 2 is drawn last, so left's transparent corner decides this texel.
    EXPECT_EQ(stage.at(0, 0), 0u);        // transparent source leaves nothing
    EXPECT_EQ(stage.at(2, 0), red);
    EXPECT_EQ(stage.at(15, 7), red);
    EXPECT_EQ(stage.at(16, 0), 0u);
    // Right's square shows its own green; left's piece placed at x 200 draws
    // into it.
    EXPECT_EQ(stage.at(128, 0), green);
    EXPECT_EQ(stage.at(200, 0), 0u);       // transparent texel of left's picture
    EXPECT_EQ(stage.at(202, 3), red);
    EXPECT_EQ(stage.at(215, 7), red);
    // The piece at (250, 120) is 16 x 8 and would reach x 265; only columns up to 255 are drawn,
    // and (255, 127) is its texel (5, 7).
    EXPECT_EQ(stage.at(255, 127), red);    // clipped piece still draws inside
    EXPECT_EQ(stage.at(250, 120), 0u);     // its transparent corner

    // Decoding gives two texels per 16-bit word, so 8 words by 8 rows come out 16 x 8.
    const Image picture = decode_cell_picture(pack.cells[0]);
    EXPECT_EQ(picture.width, 16);
    EXPECT_EQ(picture.height, 8);
    EXPECT_EQ(picture.at(0, 0), 0u);
    EXPECT_EQ(picture.at(2, 0), red);
}
