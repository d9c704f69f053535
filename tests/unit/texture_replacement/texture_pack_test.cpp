// Manifests as crafted texts, their round trip, and opened packs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/disc_maker.h"
#include "texture_replacement/texture_pack.h"

using namespace zr4::texrep;
namespace fs = std::filesystem;

namespace {

// A valid header with format 1 and scale 2. Each texture case starts with it, so only the texture
// entry decides the outcome.
const std::string kHead = "format = 1\nscale = 2\n";

// Builds one [[texture]] entry with the given block hash and a fixed clut "1". rest supplies the
// size and file keys, so each case can drop or break exactly one of them.
std::string entry(const std::string& block, const std::string& rest) {
    return "[[texture]]\nblock = \"" + block + "\"\nclut = \"1\"\n" + rest + "\n";
}

}  // namespace

// Every refused text must return false and set the exact message. It must also leave the manifest
// untouched: the name "kept" is set beforehand to show that a failed parse writes nothing into the
// caller's manifest.
TEST(Manifest, RefusedTexts) {
    const std::string good_size = "width = 8\nheight = 8\n";
    struct Case {
        std::string label;
        std::string text;
        std::string error;
    };
    // The cases show the rules. Format must be 1: a missing key or a string reads as 0. Scale must
    // be 1 to 4, so 0.5 is refused. Block and clut are hex strings of at most 16 digits with no 0x
    // prefix. Width and height run from 1 to 512, and a string is refused. The file is a non-empty
    // relative name with no backslash, drive, "..", or control character. The NUL message is built
    // with std::string plus '\0' because a string literal would end at the NUL.
    const std::vector<Case> cases = {
        {"format missing", "scale = 1\n", "unsupported pack format 0"},
        {"format 2", "format = 2\nscale = 1\n", "unsupported pack format 2"},
        {"format as text", "format = \"1\"\nscale = 1\n", "unsupported pack format 0"},
        {"scale missing", "format = 1\n", "scale must be 1 to 4"},
        {"scale 5", "format = 1\nscale = 5\n", "scale must be 1 to 4"},
        {"scale 0.5", "format = 1\nscale = 0.5\n", "scale must be 1 to 4"},
        {"block of 17 digits", kHead + entry("00000000000000001", good_size + "file = \"a.png\""),
         "texture entry with a bad block or clut hash"},
        {"block with 0x", kHead + entry("0x1", good_size + "file = \"a.png\""),
         "texture entry with a bad block or clut hash"},
        {"clut missing",
         kHead + "[[texture]]\nblock = \"1\"\n" + good_size + "file = \"a.png\"\n",
         "texture entry with a bad block or clut hash"},
        {"block as a number", kHead + "[[texture]]\nblock = 1\nclut = \"1\"\n" + good_size + "file = \"a.png\"\n",
         "texture entry with a bad block or clut hash"},
        {"width 0", kHead + entry("Ab", "width = 0\nheight = 8\nfile = \"a.png\""),
         "texture entry Ab has a bad size or no file"},
        {"height 513", kHead + entry("Ab", "width = 8\nheight = 513\nfile = \"a.png\""),
         "texture entry Ab has a bad size or no file"},
        {"width as text", kHead + entry("Ab", "width = \"8\"\nheight = 8\nfile = \"a.png\""),
         "texture entry Ab has a bad size or no file"},
        {"empty file", kHead + entry("Ab", good_size + "file = \"\""), "texture entry Ab has a bad size or no file"},
        {"file missing", kHead + entry("Ab", good_size), "texture entry Ab has a bad size or no file"},
        {"absolute file", kHead + entry("1", good_size + "file = \"/x.png\""),
         "texture file name must stay inside the pack: /x.png"},
        {"backslash file", kHead + entry("1", good_size + "file = '\\x.png'"),
         "texture file name must stay inside the pack: \\x.png"},
        {"drive file", kHead + entry("1", good_size + "file = \"c:x.png\""),
         "texture file name must stay inside the pack: c:x.png"},
        {"parent file", kHead + entry("1", good_size + "file = \"../x.png\""),
         "texture file name must stay inside the pack: ../x.png"},
        {"dots inside", kHead + entry("1", good_size + "file = \"a..png\""),
         "texture file name must stay inside the pack: a..png"},
        {"control character", kHead + entry("1", good_size + "file = \"a\\u0007.png\""),
         "texture file name must stay inside the pack: a\a.png"},
        {"NUL", kHead + entry("1", good_size + "file = \"a\\u0000.png\""),
         std::string("texture file name must stay inside the pack: a") + '\0' + ".png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Manifest m;
        m.name = "kept";
        std::string error;
        EXPECT_FALSE(parse_manifest(c.text, m, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(m.name, "kept");
    }

    Manifest m;
    std::string error;
    EXPECT_FALSE(parse_manifest("format = 1\nscale = \n", m, error));
    EXPECT_NE(error.find("\n\t(error occurred at line 2, column "), std::string::npos) << error;
    EXPECT_NE(error.find(" of 'manifest.toml')"), std::string::npos) << error;
}

// Only well-formed [[texture]] tables count as entries. A single [texture] table or non-table
// array elements give no entries rather than an error. Format 1.0 and true are accepted, and
// unknown keys such as extra are ignored.
TEST(Manifest, AcceptedTexts) {
    struct Case {
        std::string label;
        std::string text;
        size_t entries;
    };
    const std::vector<Case> cases = {
        {"no texture key", "format = 1\nscale = 4\n", 0},
        {"texture as a table", "format = 1\nscale = 4\n[texture]\nblock = \"1\"\n", 0},
        {"format 1.0", "format = 1.0\nscale = 1\n", 0},
        {"format true", "format = true\nscale = 1\n", 0},
        {"non-table elements skipped", "format = 1\nscale = 1\ntexture = [1, \"x\"]\n", 0},
        {"sub-folder file and mixed-case hash",
         kHead + entry("ABC", "width = 8.0\nheight = 512\nfile = \"tex/a.png\"\nextra = 1"), 1},
        {"one-character file", kHead + entry("1", "width = 1\nheight = 1\nfile = \"x\""), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Manifest m;
        std::string error;
        ASSERT_TRUE(parse_manifest(c.text, m, error)) << error;
        EXPECT_EQ(m.textures.size(), c.entries);
    }
    Manifest m;
    std::string error;
    // name = 7 is not a string, so the name reads back empty. "ABC" parses to 0xabc and width 8.0
    // to 8. PackEntry takes block, clut, width, height and file in that order.
    ASSERT_TRUE(parse_manifest("format = 1\nname = 7\nscale = 2\n" + entry("ABC", "width = 8.0\nheight = 512\nfile = \"tex/a.png\""),
                               m, error));
    EXPECT_EQ(m.name, "");
    EXPECT_EQ(m.scale, 2);
    EXPECT_EQ(m.textures[0], (PackEntry{0xabc, 1, 8, 512, "tex/a.png"}));
}

// Formatting writes format, name and scale first. Within each texture table the keys come in
// sorted order, and hashes are 16 lowercase hex digits with leading zeros. Every string is
// double-quoted, so a backslash comes out as \\. Parsing the text back must give an equal
// manifest, the empty manifest included.
TEST(Manifest, FormatsWithDoubleQuotesAndParsesBack) {
    Manifest m;
    m.name = "disc-hd";
    m.scale = 4;
    m.textures = {{0x0123456789abcdefull, 0xfedcba9876543210ull, 32, 16, "tex/a b.png"},
                  {1, 2, 512, 1, "sub\\b.png"}};
    const std::string text = format_manifest(m);
    // The header ends with a blank line before the first [[texture]] table.
    EXPECT_EQ(text.substr(0, text.find("[[texture]]")), "format = 1\nname = \"disc-hd\"\nscale = 4\n\n");
    EXPECT_NE(text.find("block = \"0123456789abcdef\"\nclut = \"fedcba9876543210\"\nfile = \"tex/a b.png\"\n"
                        "height = 16\nwidth = 32"),
              std::string::npos)
        << text;
    // No single quote anywhere: TOML literal strings are never produced, not even for the name
    // holding a backslash.
    EXPECT_EQ(text.find('\''), std::string::npos) << text;
    EXPECT_NE(text.find("file = \"sub\\\\b.png\""), std::string::npos) << text;
    Manifest back;
    std::string error;
    ASSERT_TRUE(parse_manifest(text, back, error)) << error;
    EXPECT_EQ(back, m);

    Manifest empty;
    ASSERT_TRUE(parse_manifest(format_manifest(empty), back, error)) << error;
    EXPECT_EQ(back, empty);
}

// When several entries share a block and clut, find returns the earliest. The clut must match too,
// so (6, 2) misses although block 6 exists. entries() still holds all four, duplicates included.
TEST(TexturePack, FindTakesTheFirstOfAPairAndMatchesTheClut) {
    Manifest m;
    m.scale = 2;
    m.textures = {{5, 1, 8, 8, "first.png"}, {5, 2, 8, 8, "other-clut.png"}, {5, 1, 8, 8, "second.png"},
                  {6, 1, 8, 8, "block6.png"}};
    const auto pack = TexturePack::from_manifest(m, "/packs/x");
    ASSERT_NE(pack->find(5, 1), nullptr);
    EXPECT_EQ(pack->find(5, 1)->file, "first.png");
    EXPECT_EQ(pack->find(5, 2)->file, "other-clut.png");
    EXPECT_EQ(pack->find(6, 1)->file, "block6.png");
    EXPECT_EQ(pack->find(6, 2), nullptr);
    EXPECT_EQ(pack->find(7, 1), nullptr);
    EXPECT_EQ(pack->entries().size(), 4u);
}

// open fails in three distinct ways before any pack is made: no manifest, a manifest path that
// cannot be read as a file (a directory here), and a manifest the parser refuses.
TEST(TexturePack, OpenAndLoadImages) {
    zr4test::TempDir dir;
    std::string error;
    EXPECT_EQ(TexturePack::open(dir.path(), error), nullptr);
    EXPECT_EQ(error, "no manifest.toml in " + dir.path().string());

    // A manifest that is there but cannot be read is an error, not a new pack.
    fs::create_directories(dir / "manifest.toml");
    EXPECT_EQ(TexturePack::open(dir.path(), error), nullptr);
    EXPECT_EQ(error, "cannot read " + (dir / "manifest.toml").string());
    // Removed so the next write_text can create a regular file at that path.
    fs::remove(dir / "manifest.toml");

    zr4test::write_text(dir / "manifest.toml", "format = 3\n");
    EXPECT_EQ(TexturePack::open(dir.path(), error), nullptr);
    EXPECT_EQ(error, "unsupported pack format 3");

    Manifest m;
    m.name = "p";
    m.scale = 4;
    m.textures = {{1, 1, 32, 16, "tex/right.png"}, {2, 1, 32, 16, "tex/wrong.png"}, {3, 1, 2, 2, "tex/none.png"},
                  {4, 1, 2, 2, "tex/bad.png"}};
    // The manifest is written before any PNG exists, yet open succeeds, so image files are only
    // checked when loaded.
    zr4test::write_text(dir / "manifest.toml", format_manifest(m));
    const auto pack = TexturePack::open(dir.path(), error);
    ASSERT_NE(pack, nullptr) << error;
    EXPECT_EQ(pack->name(), "p");
    EXPECT_EQ(pack->scale(), 4);
    EXPECT_EQ(pack->folder(), dir.path());

    // With scale 4, a 32x16 entry expects a 128x64 image. wrong.png is 64x64 and must be refused
    // with both sizes in the message.
    Image right{128, 64, std::vector<uint32_t>(128 * 64, 0xff00ff00u)};
    ASSERT_TRUE(write_png(dir / "tex/right.png", right, error, false));
    Image wrong{64, 64, std::vector<uint32_t>(64 * 64, 0xff0000ffu)};
    ASSERT_TRUE(write_png(dir / "tex/wrong.png", wrong, error, false));
    // bad.png exists with non-PNG content to reach the decode failure rather than the read
    // failure; none.png is never written.
    zr4test::write_text(dir / "tex/bad.png", "garbage");

    Image img;
    ASSERT_TRUE(pack->load_image(*pack->find(1, 1), img, error)) << error;
    EXPECT_EQ(img, right);
    EXPECT_FALSE(pack->load_image(*pack->find(2, 1), img, error));
    EXPECT_EQ(error, "tex/wrong.png is 64x64, expected 128x64");
    EXPECT_FALSE(pack->load_image(*pack->find(3, 1), img, error));
    EXPECT_EQ(error, "cannot read " + (dir / "tex/none.png").string());
    EXPECT_FALSE(pack->load_image(*pack->find(4, 1), img, error));
    EXPECT_EQ(error.rfind("cannot decode PNG: ", 0), 0u);
    // After three failed loads img still holds the right image, so a failing load_image leaves its
    // output unchanged.
    EXPECT_EQ(img, right);
}

// Plain names may contain spaces and leading dots as long as the whole name is not "." or "..".
// Empty names, either slash, a colon and an embedded NUL are refused.
TEST(TexturePack, PlainNames) {
    for (const char* good : {"disc-hd", "a", "...x", "pack name"}) EXPECT_TRUE(is_plain_name(good)) << good;
    // The NUL name is built with an explicit length of 3 so the '\0' stays inside the string.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:", std::string("a\0b", 3)})
        EXPECT_FALSE(is_plain_name(bad)) << bad;
}
