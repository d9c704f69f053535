// The dump index text, its reader, and dumps made from stage packs.
#include <gtest/gtest.h>

#include "tests/support/disc_maker.h"
#include "tests/support/stage_pack_maker.h"
#include "texture_replacement/dump.h"
#include "texture_replacement/hash.h"

using namespace zr4::texrep;
namespace fs = std::filesystem;

namespace {

// The second texture shares block, size and placement with the first but differs in clut, is not
// primary, has no pieces and has 31 uses, so each varying field is formatted both ways.
DumpIndex sample_index() {
    DumpIndex index;
    index.components = {{0, 256, 128, "components/S1.png"}, {1, 128, 128, "components/c001.png"}};
    DumpTexture a;
    a.block = 0x0123456789abcdefull;
    a.clut = 0xabc;
    a.width = 16;
    a.height = 8;
    a.file = dump_texture_file(a.block, a.clut);
    a.uses = 1;
    a.component = 0;
    a.x = 128;
    a.y = 0;
    a.primary = true;
    // The -5 in the second piece checks that negative values survive the text round trip.
    a.pieces = {{0, 0, 16, 8, 128, 0}, {2, 1, 3, 4, 330, -5}};
    DumpTexture b = a;
    b.clut = 7;
    b.file = dump_texture_file(b.block, b.clut);
    b.primary = false;
    b.pieces.clear();
    b.uses = 31;
    index.textures = {a, b};
    return index;
}

}  // namespace

TEST(DumpIndex, TextLayout) {
    // An empty index still writes the format line plus empty component and texture arrays, with
    // keys in alphabetical order.
    EXPECT_EQ(format_dump(DumpIndex{}), "component = []\nformat = 1\ntexture = []");
    const std::string text = format_dump(sample_index());
    // Keys are sorted within each table, hashes are written as 16 lowercase hex digits, and an
    // empty pieces list is left out.
    EXPECT_EQ(text,
              "format = 1\n"
              "\n[[component]]\nfile = \"components/S1.png\"\nheight = 128\nid = 0\nwidth = 256\n"
              "\n[[component]]\nfile = \"components/c001.png\"\nheight = 128\nid = 1\nwidth = 128\n"
              "\n[[texture]]\nblock = \"0123456789abcdef\"\nclut = \"0000000000000abc\"\ncomponent = 0\n"
              "file = \"textures/0123456789abcdef_0000000000000abc.png\"\nheight = 8\n"
              "pieces = [ [ 0, 0, 16, 8, 128, 0 ], [ 2, 1, 3, 4, 330, -5 ] ]\nprimary = true\nuses = 1\nwidth = 16\n"
              "x = 128\ny = 0\n"
              "\n[[texture]]\nblock = \"0123456789abcdef\"\nclut = \"0000000000000007\"\ncomponent = 0\n"
              "file = \"textures/0123456789abcdef_0000000000000007.png\"\nheight = 8\nprimary = false\nuses = 31\n"
              "width = 16\nx = 128\ny = 0");
    DumpIndex back;
    std::string error;
    ASSERT_TRUE(parse_dump(text, back, error)) << error;
    // Parsing the formatted text must give back an index equal to the one formatted.
    EXPECT_EQ(back, sample_index());
}

TEST(DumpIndex, ReaderRulesAndRefusals) {
    const std::string texture_head = "format = 1\n[[texture]]\nblock = \"ABC\"\nclut = \"1\"\nfile = \"t.png\"\n";
    struct Case {
        std::string label;
        std::string text;
        std::string error;
    };
    // Each case must fail with exactly this message; the file-name cases show that an empty name,
    // a parent step, an absolute path and a control character are each refused.
    const std::vector<Case> cases = {
        {"format 2", "format = 2\n", "unsupported dump format"},
        {"format missing", "component = []\n", "unsupported dump format"},
        {"format as text", "format = \"1\"\n", "unsupported dump format"},
        {"bad block", "format = 1\n[[texture]]\nblock = \"0x1\"\nclut = \"1\"\n", "texture entry with a bad hash"},
        {"clut missing", "format = 1\n[[texture]]\nblock = \"1\"\n", "texture entry with a bad hash"},
        {"piece of five", texture_head + "pieces = [[1, 2, 3, 4, 5]]\n", "texture entry with a bad piece"},
        {"piece not an array", texture_head + "pieces = [7]\n", "texture entry with a bad piece"},
        {"texture file outside", "format = 1\n[[texture]]\nblock = \"1\"\nclut = \"1\"\nfile = \"../x.png\"\n",
         "dump file name must stay inside the dump: ../x.png"},
        {"texture without file", "format = 1\n[[texture]]\nblock = \"1\"\nclut = \"1\"\n",
         "dump file name must stay inside the dump: "},
        {"component file absolute", "format = 1\n[[component]]\nid = 0\nfile = \"/etc/x.png\"\n",
         "dump file name must stay inside the dump: /etc/x.png"},
        {"component file with a control character", "format = 1\n[[component]]\nfile = \"a\\nb.png\"\n",
         "dump file name must stay inside the dump: a\nb.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DumpIndex index = sample_index();
        std::string error;
        EXPECT_FALSE(parse_dump(c.text, index, error));
        EXPECT_EQ(error, c.error);
        // A failed parse leaves the caller's index unchanged, even when earlier entries were read
        // before the error.
        EXPECT_EQ(index, sample_index());
    }

    DumpIndex index;
    std::string error;
    // Values of the wrong type are coerced rather than refused: 8.0 reads as 8, true as 1, primary
    // 2 as true, and block "ABC" as 0xabc.
    ASSERT_TRUE(parse_dump(texture_head + "width = 8.0\nheight = true\nprimary = 2\n"
                                          "pieces = [[\"7\", 1.0, 2, 3, 4, 5]]\n"
                                          "[[texture]]\nblock = \"2\"\nclut = \"2\"\nfile = \"u.png\"\npieces = \"x\"\n"
                                          "primary = \"yes\"\n",
                           index, error))
        << error;
    ASSERT_EQ(index.textures.size(), 2u);
    EXPECT_EQ(index.textures[0].block, 0xabcu);
    EXPECT_EQ(index.textures[0].width, 8);
    EXPECT_EQ(index.textures[0].height, 1);
    EXPECT_TRUE(index.textures[0].primary);
    // Inside a piece the string "7" becomes 0 and 1.0 becomes 1; a pieces value that is not an
    // array yields no pieces, and primary "yes" reads as false.
    EXPECT_EQ(index.textures[0].pieces, (std::vector<DumpPiece>{{0, 1, 2, 3, 4, 5}}));
    EXPECT_TRUE(index.textures[1].pieces.empty());
    EXPECT_FALSE(index.textures[1].primary);

    // A syntax error reports the parser's line and column and names the text 'dump.toml', even
    // though it came from memory.
    EXPECT_FALSE(parse_dump("format = 1\n[[texture]\n", index, error));
    EXPECT_NE(error.find("(error occurred at line 2, column "), std::string::npos) << error;
    EXPECT_NE(error.find(" of 'dump.toml')"), std::string::npos) << error;
}

TEST(StageDump, WritesEachDistinctTrackablePictureOnce) {
    // Entries i * 3 + 1 are nonzero for every index except 0, which is set to 0 on the next line.
    std::vector<uint16_t> palette(256);
    for (int i = 0; i < 256; ++i) palette[i] = static_cast<uint16_t>(i * 3 + 1);
    palette[0] = 0;
    zr4test::CellSpec shared;
    // Each 16-bit word holds indices 4 and 5, both nonzero, so no texel uses index 0.
    shared.picture.assign(64, 0x0504);
    shared.palette = palette;
    shared.pieces = {{0, 0, 0, 0, 0, 16, 8}, {1, 140, 3, 2, 2, 4, 4}};
    zr4test::CellSpec clear = shared;  // every texel index 0: transparent
    clear.position = 1;
    clear.picture.assign(64, 0);
    // tiny, at 4 by 4, is the cell counted as not trackable.
    zr4test::CellSpec tiny = shared;
    tiny.position = 2;
    tiny.width = 4;
    tiny.height = 4;
    tiny.pieces.clear();
    // second repeats shared's picture and palette in S2, so it has the same hashes and is not
    // written again.
    zr4test::CellSpec second = shared;
    second.position = 1;

    StagePack s1, s2;
    std::string error;
    ASSERT_TRUE(parse_stage_pack(zr4test::make_stage_pack({3, 1, 0, {shared, clear, tiny}}), s1, error)) << error;
    ASSERT_TRUE(parse_stage_pack(zr4test::make_stage_pack({2, 1, 0, {second}}), s2, error)) << error;

    zr4test::TempDir dir;
    DumpWriter writer(dir / "dump");
    ASSERT_TRUE(dump_stage(writer, "S1", s1, error)) << error;
    ASSERT_TRUE(dump_stage(writer, "S2", s2, error)) << error;
    EXPECT_EQ(writer.maps, 2u);
    // Four pictures in total: shared is the one distinct texture, clear is counted as empty, tiny
    // as not trackable, and second repeats shared.
    EXPECT_EQ(writer.pictures, 4u);
    EXPECT_EQ(writer.distinct, 1u);
    EXPECT_EQ(writer.not_trackable, 1u);
    EXPECT_EQ(writer.empty, 1u);

    // S2's only cell was written under S1: its component is still there.
    const std::vector<DumpComponent> components = {{0, 384, 128, "components/S1.png"},
                                                   {1, 256, 128, "components/S2.png"}};
    EXPECT_EQ(writer.index.components, components);
    ASSERT_EQ(writer.index.textures.size(), 1u);
    const DumpTexture& t = writer.index.textures[0];
    EXPECT_EQ(t.block, s1.cells[0].picture_hash);
    EXPECT_EQ(t.clut, s1.cells[0].palette_hash);
    EXPECT_EQ(t.width, 16);
    EXPECT_EQ(t.height, 8);
    EXPECT_EQ(t.file, "textures/" + hash_to_hex(t.block) + "_" + hash_to_hex(t.clut) + ".png");
    EXPECT_EQ(t.component, 0);
    EXPECT_TRUE(t.primary);
    // The second spec piece {1, 140, 3, 2, 2, 4, 4} appears as {2, 2, 4, 4, 140, 3}: 140 and 3
    // move to the end and the leading 1 does not appear.
    EXPECT_EQ(t.pieces, (std::vector<DumpPiece>{{0, 0, 16, 8, 0, 0}, {2, 2, 4, 4, 140, 3}}));

    Image picture, stage;
    ASSERT_TRUE(read_png(dir / "dump" / t.file, picture, error)) << error;
    // The texture file holds the decoded cell picture, and the component holds the whole composed
    // stage.
    EXPECT_EQ(picture, decode_cell_picture(s1.cells[0]));
    ASSERT_TRUE(read_png(dir / "dump/components/S2.png", stage, error)) << error;
    EXPECT_EQ(stage, compose_stage(s2));
    // Exactly one file exists in textures, so the repeated picture from S2 was not written a
    // second time.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "dump/textures"), fs::directory_iterator()), 1);

    ASSERT_TRUE(write_dump_index(writer, error)) << error;
    std::string text;
    ASSERT_TRUE(read_text_file(dir / "dump/dump.toml", text));
    DumpIndex back;
    ASSERT_TRUE(parse_dump(text, back, error)) << error;
    EXPECT_EQ(back, writer.index);

    // A failed write says so and leaves the old index in place.
    fs::create_directories(dir / "dump/dump.toml.tmp");
    writer.index.components.clear();
    EXPECT_FALSE(write_dump_index(writer, error));
    EXPECT_EQ(error, "cannot write " + (dir / "dump/dump.toml").string());
    std::string kept;
    ASSERT_TRUE(read_text_file(dir / "dump/dump.toml", kept));
    EXPECT_EQ(kept, text);
}
