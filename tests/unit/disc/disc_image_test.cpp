// Opening raw images and cue sheets, sector reads and BCD addresses.
#include <gtest/gtest.h>

#include <cstring>

#include "disc/disc.h"
#include "tests/support/disc_maker.h"
#include "tests/support/psx_exe_writer.h"

using namespace psxdisc;
using zr4test::TempDir;

namespace {

// An image of n sectors whose user data starts with the sector number.
std::vector<uint8_t> numbered_image(uint32_t n) {
    // Sector i's 2048 data bytes are filled with 0xA0 + i, truncated to a byte. The first four
    // bytes are then overwritten with i in little-endian. Reads can therefore check both the start
    // and the tail of a sector.
    std::vector<uint8_t> raw;
    for (uint32_t i = 0; i < n; ++i) {
        std::vector<uint8_t> data(2048, static_cast<uint8_t>(0xA0 + i));
        zr4test::put_le32(data.data(), i);
        // raw_sector receives the LBA, so the header address that read_sector_header returns comes
        // from here.
        auto s = zr4test::raw_sector(i, data.data());
        raw.insert(raw.end(), s.begin(), s.end());
    }
    return raw;
}

}  // namespace

// Keywords are case-insensitive and CRLF line ends are accepted. The INDEX line before any FILE or
// TRACK does not make the sheet fail. index1 comes from INDEX 01 as (M * 60 + S) * 75 + F:
// 00:02:03 gives 153 and 01:00:00 gives 4500. INDEX 00 is not stored in index1.
TEST(CueSheet, ParsesKeywordsCaseInsensitivelyAndTracks) {
    auto sheet = parse_cue_sheet(
        "rem comment\r\n"
        "INDEX 01 00:00:05\r\n"
        "file \"My Game.bin\" BINARY\r\n"
        "  track 01 MODE2/2352\r\n"
        "    INDEX 00 00:00:00\r\n"
        "    index 01 00:02:03\r\n"
        "  TRACK xx AUDIO\n"
        "    INDEX 01 01:00:00\n");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->file, "My Game.bin");
    ASSERT_EQ(sheet->tracks.size(), 2u);
    EXPECT_EQ(sheet->tracks[0].number, 1);
    EXPECT_EQ(sheet->tracks[0].mode, "MODE2/2352");
    EXPECT_EQ(sheet->tracks[0].index1, 2 * 75 + 3);
    // A track number that is not numeric ("xx") is stored as 0 rather than refusing the sheet.
    EXPECT_EQ(sheet->tracks[1].number, 0);
    EXPECT_EQ(sheet->tracks[1].mode, "AUDIO");
    EXPECT_EQ(sheet->tracks[1].index1, 4500);
}

TEST(CueSheet, RefusesMalformedSheets) {
    const char* cases[] = {
        "FILE \"a.bin\" BINARY\nFILE \"b.bin\" BINARY\nTRACK 01 MODE2/2352\n",  // two FILE lines
        "FILE a.bin BINARY\nTRACK 01 MODE2/2352\n",                            // no quotes
        "FILE \"a.bin BINARY\nTRACK 01 MODE2/2352\n",                          // one quote
        "FILE \"a.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00.00.00\n",     // wrong separator
        "FILE \"a.bin\" BINARY\n",                                             // no track
        "TRACK 01 MODE2/2352\n",                                               // no file
        "FILE \"\" BINARY\nTRACK 01 MODE2/2352\n",                             // empty name
    };
    // Every sheet must give no value; streaming `text` names the case that failed.
    for (const char* text : cases) EXPECT_FALSE(parse_cue_sheet(text)) << text;
}

// Only ".cue" and ".CUE" are read as sheets. c.Cue is opened as a raw image of its own text and
// fails, as odd.bin does, whose size is not a whole number of 2352-byte sectors. d.cue fails
// although keywords are case-insensitive, so the mode text must match as written. e.cue starts
// with MODE1 and has a second track. f.cue names a file that does not exist. The 3 sectors from
// a.cue show that the bin is found beside the sheet.
TEST(DiscOpen, CueSheetsAndRawImages) {
    TempDir dir;
    ASSERT_TRUE(zr4test::write_file(dir / "game.bin", numbered_image(3)));
    const std::string good = zr4test::cue_text("game.bin");
    ASSERT_TRUE(zr4test::write_text(dir / "a.cue", good));
    ASSERT_TRUE(zr4test::write_text(dir / "b.CUE", good));
    ASSERT_TRUE(zr4test::write_text(dir / "c.Cue", good));  // mixed case: taken as a raw image
    ASSERT_TRUE(zr4test::write_text(dir / "d.cue", zr4test::cue_text("game.bin", "mode2/2352")));
    ASSERT_TRUE(zr4test::write_text(dir / "e.cue", "FILE \"game.bin\" BINARY\nTRACK 01 MODE1/2352\n"
                                                   "INDEX 01 00:00:00\nTRACK 02 MODE2/2352\n"));
    ASSERT_TRUE(zr4test::write_text(dir / "f.cue", zr4test::cue_text("missing.bin")));
    std::vector<uint8_t> odd = numbered_image(2);
    odd.push_back(0);
    ASSERT_TRUE(zr4test::write_file(dir / "odd.bin", odd));
    ASSERT_TRUE(zr4test::write_file(dir / "empty.bin", {}));

    struct Case {
        const char* name;
        bool opens;
        uint32_t sectors;
    } cases[] = {
        {"a.cue", true, 3},   {"b.CUE", true, 3},     {"c.Cue", false, 0}, {"d.cue", false, 0},
        {"e.cue", false, 0},  {"f.cue", false, 0},    {"game.bin", true, 3}, {"odd.bin", false, 0},
        {"empty.bin", true, 0}, {"nothing.bin", false, 0},
    };
    for (const Case& c : cases) {
        auto disc = Disc::open(dir / c.name);
        EXPECT_EQ(disc.has_value(), c.opens) << c.name;
        // The `disc &&` guard keeps the count check from dereferencing an image that failed to
        // open.
        if (disc && c.opens) {
            EXPECT_EQ(disc->sector_count, c.sectors) << c.name;
        }
    }
    auto empty = Disc::open(dir / "empty.bin");
    ASSERT_TRUE(empty);
    uint8_t buf[2352];
    // An empty image opens with zero sectors, so even sector 0 cannot be read.
    EXPECT_FALSE(empty->read_raw_sector(0, buf));
}

TEST(DiscRead, SectorsExtentsAndHeaders) {
    TempDir dir;
    ASSERT_TRUE(zr4test::write_file(dir / "g.bin", numbered_image(3)));
    auto disc = Disc::open(dir / "g.bin");
    ASSERT_TRUE(disc);

    uint8_t raw[2352];
    EXPECT_TRUE(disc->read_raw_sector(2, raw));
    // Byte 15 of a raw sector is the mode byte, which is 2 here.
    EXPECT_EQ(raw[15], 2);
    EXPECT_FALSE(disc->read_raw_sector(3, raw));
    // A failed read does not poison the next one.
    uint8_t data[2048];
    // The data read returns the 2048 user bytes, whose first word is the sector number 1.
    ASSERT_TRUE(disc->read_data_sector(1, data));
    EXPECT_EQ(zr4test::le32(data), 1u);

    // 5000 bytes need three sectors (2048 + 2048 + 904), and the result is cut to exactly 5000.
    // Byte 4999 lies at offset 903 of sector 2, whose fill is 0xA2.
    auto extent = disc->read_extent(0, 5000);
    ASSERT_EQ(extent.size(), 5000u);
    EXPECT_EQ(zr4test::le32(&extent[0]), 0u);
    EXPECT_EQ(zr4test::le32(&extent[2048]), 1u);
    EXPECT_EQ(zr4test::le32(&extent[4096]), 2u);
    EXPECT_EQ(extent[4999], 0xA2);
    // When any needed sector is missing the whole result is empty, with no partial data.
    EXPECT_TRUE(disc->read_extent(1, 5000).empty());       // third sector lies past the end
    EXPECT_TRUE(disc->read_extent(0, 0).empty());
    EXPECT_TRUE(disc->read_extent(0, 0xFFFFFFFFu).empty());  // checked before reserving 4 GiB
    // An LBA near the top of the range gives an empty result; it does not wrap round to a low
    // sector.
    EXPECT_TRUE(disc->read_extent(0xFFFFFFFFu, 2048).empty());
    EXPECT_EQ(disc->read_extent(2, 2048).size(), 2048u);

    // Header: BCD 00:02:02 for LBA 2, mode 2, subheader 00 00 08 00.
    EXPECT_EQ(disc->read_sector_header(2), 0x0008000002020200ull);
    // A sector past the end gives 0.
    EXPECT_EQ(disc->read_sector_header(3), 0u);
}

TEST(DiscBcd, Conversions) {
    // The conversion subtracts a 150-frame offset: 00:02:00 gives 0, 01:00:00 gives 4500 - 150 =
    // 4350, and 00:00:00 gives -150.
    EXPECT_EQ(bcd_msf_to_lba(0x00, 0x02, 0x00), 0);
    EXPECT_EQ(bcd_msf_to_lba(0x01, 0x00, 0x00), 4350);
    EXPECT_EQ(bcd_msf_to_lba(0x00, 0x00, 0x00), -150);
    struct {
        uint32_t lba;
        uint8_t m, s, f;
    } cases[] = {{0, 0x00, 0x02, 0x00}, {4350, 0x01, 0x00, 0x00}, {74, 0x00, 0x02, 0x74}, {333000, 0x74, 0x02, 0x00}};
    for (auto c : cases) {
        uint8_t m, s, f;
        lba_to_bcd_msf(c.lba, m, s, f);
        EXPECT_EQ(m, c.m) << c.lba;
        EXPECT_EQ(s, c.s) << c.lba;
        EXPECT_EQ(f, c.f) << c.lba;
        // Every row must also convert back to the same LBA.
        EXPECT_EQ(bcd_msf_to_lba(m, s, f), static_cast<int32_t>(c.lba));
    }
}
