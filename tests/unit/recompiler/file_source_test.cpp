/*
 * Exercises the three ways the recompiler finds guest files: glob matching over a list of names, a
 * source backed by a host folder, and a source backed by a disc image. The disc source joins the
 * ISO 9660 root listing with a hidden tree read from a given sector, and it is also tested through
 * its lower-level helpers on a hand-written listing. Every source reads a missing or unreadable
 * file as an empty vector. A pattern with no star is listed back as given, even when nothing
 * exists there.
 */
#include <gtest/gtest.h>

#include "disc/disc.h"
#include "disc/iso9660.h"
#include "recompiler/file_source.h"
#include "tests/support/disc_maker.h"

namespace mipsloom {
namespace {

using Names = std::vector<std::string>;

TEST(Glob, MatchesTheLastComponentInOneFolder)
{
    // The literal stars in "A*B*" and "AxB*" show that only the first star of a pattern is a
    // wildcard.
    const Names candidates = {"AB.BIN", "A.BIN", "AX.BINX", "A1.BIN", "B.BIN", "SUB/A.BIN", "SUB/A2.BIN",
                              "SUB/DEEP/A3.BIN", "A*B*", "AxB*"};
    struct Case {
        const char* pattern;
        Names expected;
    };
    // Expected results are sorted and use '/' even when the pattern used '\\'. Names in subfolders
    // are never matched by a root-level pattern.
    const Case cases[] = {
        {"A*.BIN", {"A.BIN", "A1.BIN", "AB.BIN"}},
        {"SUB/A*.BIN", {"SUB/A.BIN", "SUB/A2.BIN"}},
        {"SUB\\A*.BIN", {"SUB/A.BIN", "SUB/A2.BIN"}},
        {"*", {"A*B*", "A.BIN", "A1.BIN", "AB.BIN", "AX.BINX", "AxB*", "B.BIN"}},
        {"A*B*", {"A*B*", "AxB*"}},  // the second star is an ordinary character
        {"a*.BIN", {}},
        {"S*/A.BIN", {}},  // a star outside the last component is no wildcard
    };
    for (const Case& c : cases) {
        EXPECT_EQ(glob_files(candidates, c.pattern), c.expected) << c.pattern;
    }
    // As these checks show, matches_glob needs the prefix and the suffix to fit without
    // overlapping. "ABA" is too short for "AB" plus "BA", while "ABBA" fits.
    EXPECT_TRUE(matches_glob("AB", "AB", ""));
    EXPECT_FALSE(matches_glob("ABA", "AB", "BA"));
    EXPECT_TRUE(matches_glob("ABBA", "AB", "BA"));
}

TEST(FolderSource, ReadsAndListsOneFolder)
{
    zr4test::TempDir dir;
    std::filesystem::create_directories(dir / "DATA/SUB");
    ASSERT_TRUE(zr4test::write_file(dir / "DATA/OV_B.BIN", {1, 2, 3}));
    ASSERT_TRUE(zr4test::write_file(dir / "DATA/OV_A.BIN", {4}));
    ASSERT_TRUE(zr4test::write_file(dir / "DATA/SUB/OV_C.BIN", {5}));
    ASSERT_TRUE(zr4test::write_file(dir / "TOP.BIN", {6}));
    // A folder whose name matches the pattern is listed like a file, as the DATA/OV*.BIN case
    // shows.
    std::filesystem::create_directories(dir / "DATA/OV_DIR.BIN");

    FileSource source = directory_source(dir.path());
    EXPECT_EQ(source.read("DATA/OV_B.BIN"), (std::vector<uint8_t>{1, 2, 3}));
    // Reads are case-sensitive, and reading a folder gives an empty result.
    EXPECT_TRUE(source.read("DATA/ov_b.bin").empty());
    EXPECT_TRUE(source.read("DATA/NONE.BIN").empty());
    EXPECT_TRUE(source.read("DATA").empty());
    EXPECT_EQ(source.list("DATA/OV*.BIN"), (Names{"DATA/OV_A.BIN", "DATA/OV_B.BIN", "DATA/OV_DIR.BIN"}));
    EXPECT_EQ(source.list("T*"), (Names{"TOP.BIN"}));
    EXPECT_EQ(source.list("DATA/NONE.BIN"), (Names{"DATA/NONE.BIN"}));
    EXPECT_TRUE(source.list("NOFOLDER/*.BIN").empty());

    // With a missing root, globs list nothing, but a pattern without a star is still listed back.
    FileSource missing = directory_source(dir / "missing");
    EXPECT_TRUE(missing.list("DATA/*.BIN").empty());
    EXPECT_TRUE(missing.read("DATA/OV_A.BIN").empty());
    EXPECT_EQ(missing.list("X.BIN"), (Names{"X.BIN"}));
}

TEST(DiscSource, ListsRootThenHiddenTree)
{
    zr4test::TempDir dir;
    std::filesystem::create_directories(dir / "tree/FOLDER");
    ASSERT_TRUE(zr4test::write_file(dir / "tree/SYSTEM.CNF", {'B', 'O', 'O', 'T'}));
    // 5000 bytes span three 2048-byte sectors. The i*7 fill makes a misplaced or truncated sector
    // show up in the comparison.
    std::vector<uint8_t> big(5000);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_TRUE(zr4test::write_file(dir / "tree/FOLDER/BIG.BIN", big));
    ASSERT_TRUE(zr4test::write_file(dir / "tree/EMPTY.BIN", {}));
    // The same path in the root tree and the hidden tree: the root's file, listed first, wins.
    std::filesystem::create_directories(dir / "tree/HID");
    ASSERT_TRUE(zr4test::write_file(dir / "tree/HID/OVL_A.BIN", {7, 7, 7}));
    const std::vector<zr4test::HiddenFile> hidden = {{"OVL_B.BIN", {9, 9}}, {"OVL_A.BIN", {8}}};
    std::string error;
    const uint32_t hidden_lba = 300;
    ASSERT_TRUE(zr4test::make_disc(dir / "tree", dir / "game.bin", error, hidden_lba, hidden)) << error;

    std::optional<psxdisc::Disc> disc = psxdisc::Disc::open(dir / "game.cue");
    ASSERT_TRUE(disc);
    HiddenTree tree;
    tree.lba = hidden_lba;
    tree.prefix = "HID/";
    FileSource source = disc_source(*disc, tree);

    EXPECT_EQ(source.read("SYSTEM.CNF"), (std::vector<uint8_t>{'B', 'O', 'O', 'T'}));
    EXPECT_TRUE(source.read("system.cnf").empty());
    EXPECT_EQ(source.read("FOLDER/BIG.BIN"), big);
    EXPECT_TRUE(source.read("EMPTY.BIN").empty());
    EXPECT_EQ(source.read("HID/OVL_A.BIN"), (std::vector<uint8_t>{7, 7, 7}));
    EXPECT_EQ(source.read("HID/OVL_B.BIN"), (std::vector<uint8_t>{9, 9}));
    // HID/OVL_A.BIN appears twice, once from the root tree and once from the hidden tree, because
    // listing keeps duplicates.
    EXPECT_EQ(source.list("HID/OVL*.BIN"), (Names{"HID/OVL_A.BIN", "HID/OVL_A.BIN", "HID/OVL_B.BIN"}));
    // Only root-level names are matched, so FOLDER/BIG.BIN and SYSTEM.CNF stay out.
    EXPECT_EQ(source.list("*.BIN"), (Names{"EMPTY.BIN"}));
    EXPECT_EQ(source.list("HID/NONE.BIN"), (Names{"HID/NONE.BIN"}));

    EXPECT_EQ(source.list("*"), (Names{"EMPTY.BIN", "SYSTEM.CNF"}));

    // A listed file whose extent cannot be read in full reads as empty.
    const std::vector<psxdisc::FileEntry> listing = {
        {"PAST.BIN", disc->sector_count - 1, 4096},
        {"HUGE.BIN", 20, 0xFFFFFFFFu},
        {"DUP.BIN", 16, 4},
        {"DUP.BIN", 300, 4},
    };
    // PAST.BIN starts on the last sector but needs two. HUGE.BIN's size cannot fit on the disc.
    // Both read as empty.
    EXPECT_TRUE(read_disc_file(*disc, listing, "PAST.BIN").empty());
    EXPECT_TRUE(read_disc_file(*disc, listing, "HUGE.BIN").empty());
    // The first of two entries with one path wins: sector 16 holds the volume descriptor.
    const std::vector<uint8_t> dup = read_disc_file(*disc, listing, "DUP.BIN");
    ASSERT_EQ(dup.size(), 4u);
    // Sector 16 starts with the ISO 9660 standard identifier at byte 1, so 'C' shows that the
    // first DUP.BIN entry was read.
    EXPECT_EQ(dup[1], 'C');
    EXPECT_EQ(list_disc_files(listing, "D*"), (Names{"DUP.BIN", "DUP.BIN"}));
}

TEST(DiscSource, HiddenTreeIsListedWithoutARoot)
{
    zr4test::TempDir dir;
    // Twenty raw 2352-byte sectors with no volume descriptor, so only the hidden tree at sector 10
    // can be listed.
    std::vector<uint8_t> raw(2352 * 20, 0);  // no volume descriptor
    zr4test::add_hidden_tree(raw, 10, {{"X.BIN", {1, 2}}});
    ASSERT_TRUE(zr4test::write_file(dir / "bare.bin", raw));
    std::optional<psxdisc::Disc> disc = psxdisc::Disc::open(dir / "bare.bin");
    ASSERT_TRUE(disc);
    HiddenTree tree;
    tree.lba = 10;
    tree.prefix = "P/";
    FileSource source = disc_source(*disc, tree);
    EXPECT_EQ(source.list("P/*"), (Names{"P/X.BIN"}));
    EXPECT_EQ(source.read("P/X.BIN"), (std::vector<uint8_t>{1, 2}));
}

}  // namespace
}  // namespace mipsloom
