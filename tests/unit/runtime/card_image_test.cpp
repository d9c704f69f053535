/*
 * Tests zr4::CardImage, which edits a memory card buffer in place, and the functions that load and
 * save card files. The Card helper formats a zeroed buffer and exposes its 128-byte frames.
 * Directory frames 1 to 15 each describe one 8192-byte block, with a little-endian link to the
 * next block in bytes 8 and 9. The tests check the formatted layout, validity checks, file
 * creation, removal, renaming, reads and writes across block edges, and guarding against link
 * cycles. They also check loading three on-disk layouts, and saving through a temporary file.
 */
#include "runtime/card_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using zr4::CardImage;
namespace fs = std::filesystem;

struct Card {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(CardImage::kSize);
    // Declared after bytes so the vector exists first; the image works on that storage, so every
    // test reads its results straight from bytes.
    CardImage image{bytes};
    Card() { image.format(); }
    uint8_t* frame(int n) { return bytes.data() + n * 128; }
    // A link of k names the block of directory frame k+1, so 0 points at frame 1; 0xFFFF ends a
    // chain.
    uint16_t link(int n) { return static_cast<uint16_t>(frame(n)[8] | frame(n)[9] << 8); }
};

fs::path temp_dir(const std::string& name) {
    // The process id keeps parallel runs apart, and remove_all clears anything left by an earlier
    // run of the same process id.
    fs::path dir = fs::temp_directory_path() / ("zr4_card_test_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(CardImage, FormattedCardLayout) {
    Card card;
    EXPECT_TRUE(card.image.is_valid());
    EXPECT_TRUE(card.image.list().empty());
    // Checks the formatted bytes: every unused directory frame holds 0xA0 in bytes 0 and 127 with
    // no link, frames 16 to 35 pass frame_ok, and frame 63 copies frame 0.
    EXPECT_EQ(card.frame(0)[127], 0x0E);
    for (int n = 1; n <= 15; ++n) {
        EXPECT_EQ(card.frame(n)[0], 0xA0);
        EXPECT_EQ(card.link(n), 0xFFFF);
        EXPECT_EQ(card.frame(n)[127], 0xA0);
    }
    for (int n = 16; n <= 35; ++n) EXPECT_TRUE(zr4::frame_ok({card.frame(n), 128}));
    EXPECT_EQ(std::memcmp(card.frame(63), card.frame(0), 128), 0);

    // Any byte of frames 0-15 breaks validity; frames from 16 on are not looked at.
    card.frame(16)[5] ^= 1;
    EXPECT_TRUE(card.image.is_valid());
    card.frame(7)[40] ^= 1;
    EXPECT_FALSE(card.image.is_valid());
    // Once the header is broken, every call that changes the card refuses with kNotACard.
    EXPECT_EQ(card.image.create("X", 1), CardImage::kNotACard);
    EXPECT_EQ(card.image.remove("X"), CardImage::kNotACard);
    EXPECT_EQ(card.image.rename("X", "Y"), CardImage::kNotACard);
    std::vector<uint8_t> small(100);
    EXPECT_FALSE(CardImage(small).is_valid());
}

TEST(CardImage, CreateFillsTheCardAndLinksBlocks) {
    Card card;
    // A 15-block file takes every block: the first is marked 0x51, middle ones 0x52 and the last
    // 0x53, and each links to the next.
    ASSERT_EQ(card.image.create("BIG", 15), 0);
    for (int n = 1; n <= 14; ++n) EXPECT_EQ(card.link(n), n);
    EXPECT_EQ(card.link(15), 0xFFFF);
    EXPECT_EQ(card.frame(1)[0], 0x51);
    EXPECT_EQ(card.frame(2)[0], 0x52);
    EXPECT_EQ(card.frame(15)[0], 0x53);
    EXPECT_TRUE(card.image.is_valid());
    EXPECT_EQ(card.image.create("MORE", 1), CardImage::kFull);

    const auto files = card.image.list();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "BIG");
    EXPECT_EQ(files[0].size, 15u * 8192);
    EXPECT_EQ(files[0].blocks.size(), 15u);
}

TEST(CardImage, CreateRefusals) {
    Card card;
    ASSERT_EQ(card.image.create("SAVE", 2), 0);
    // Refusals: names over 20 bytes, empty names or names with an embedded NUL; counts outside 1
    // to 15; a name already taken; and 14 blocks when only 13 are free.
    EXPECT_EQ(card.image.create(std::string(21, 'A'), 1), CardImage::kInvalid);
    EXPECT_EQ(card.image.create("", 1), CardImage::kInvalid);
    EXPECT_EQ(card.image.create(std::string("A\0B", 3), 1), CardImage::kInvalid);
    EXPECT_EQ(card.image.create("N", 0), CardImage::kInvalid);
    EXPECT_EQ(card.image.create("N", 16), CardImage::kInvalid);
    EXPECT_EQ(card.image.create("SAVE", 1), CardImage::kExists);
    EXPECT_EQ(card.image.create("REST", 14), CardImage::kFull);
    // A refused create leaves the card as it was.
    EXPECT_EQ(card.image.list().size(), 1u);
    // Frame 3 is the first block after SAVE's two, so it must still be unused.
    EXPECT_EQ(card.frame(3)[0], 0xA0);
}

TEST(CardImage, RemoveMarksBlocksDeletedAndFreesThem) {
    Card card;
    ASSERT_EQ(card.image.create("A", 1), 0);
    ASSERT_EQ(card.image.create("B", 3), 0);
    EXPECT_EQ(card.image.remove("NONE"), CardImage::kNoSuchFile);
    ASSERT_EQ(card.image.remove("B"), 0);
    // Removal turns 0x51, 0x52 and 0x53 into 0xA1, 0xA2 and 0xA3, and those blocks count as free
    // again.
    EXPECT_EQ(card.frame(2)[0], 0xA1);
    EXPECT_EQ(card.frame(3)[0], 0xA2);
    EXPECT_EQ(card.frame(4)[0], 0xA3);
    EXPECT_TRUE(card.image.is_valid());
    ASSERT_EQ(card.image.list().size(), 1u);
    ASSERT_EQ(card.image.create("C", 14), 0);  // deleted blocks are reused
    // Frame 1 still belongs to A, so C starts at frame 2, the first block B freed.
    EXPECT_EQ(card.image.find("C")->blocks.front(), 2);
}

TEST(CardImage, ReadWriteAcrossBlocksAndAtCapacity) {
    Card card;
    ASSERT_EQ(card.image.create("TWO", 2), 0);
    const CardImage::FileInfo file = *card.image.find("TWO");
    const uint8_t data[4] = {1, 2, 3, 4};
    // File offset 8190 is two bytes before the end of the file's first block (card offset 8192),
    // so two bytes land there and two at the start of the next block (offset 16384).
    EXPECT_EQ(card.image.write(file, 8190, data), 4u);
    EXPECT_EQ(card.bytes[1 * 8192 + 8190], 1);
    EXPECT_EQ(card.bytes[1 * 8192 + 8191], 2);
    EXPECT_EQ(card.bytes[2 * 8192 + 0], 3);
    EXPECT_EQ(card.bytes[2 * 8192 + 1], 4);
    uint8_t back[4] = {};
    EXPECT_EQ(card.image.read(file, 8190, back), 4u);
    EXPECT_EQ(std::memcmp(back, data, 4), 0);
    // The return value is the count written, clipped at the file's end of 2 × 8192 = 16384: at
    // 16384 nothing fits, at 16382 two bytes do.
    EXPECT_EQ(card.image.write(file, 16384, data), 0u);
    EXPECT_EQ(card.image.write(file, 16382, data), 2u);
    EXPECT_TRUE(card.image.is_valid());  // only data bytes change
}

TEST(CardImage, FullLengthNamesAndRename) {
    Card card;
    const std::string twenty(20, 'Z');
    ASSERT_EQ(card.image.create(twenty, 1), 0);
    ASSERT_EQ(card.image.create("OTHER", 1), 0);
    // A 20-byte name leaves no NUL in its field, yet list() reads it back whole.
    EXPECT_EQ(card.frame(1)[30], 0);  // no terminator inside the 20 bytes
    EXPECT_EQ(card.image.list()[0].name, twenty);
    // Renaming to the same name succeeds; to another file's name it gives kExists.
    EXPECT_EQ(card.image.rename(twenty, twenty), 0);
    EXPECT_EQ(card.image.rename(twenty, "OTHER"), CardImage::kExists);
    EXPECT_EQ(card.image.rename("NONE", "X"), CardImage::kNoSuchFile);
    EXPECT_EQ(card.image.rename(twenty, ""), CardImage::kInvalid);
    ASSERT_EQ(card.image.rename(twenty, "NEW"), 0);
    EXPECT_TRUE(card.image.find("NEW").has_value());
    EXPECT_TRUE(card.image.find("OTHER").has_value());
    EXPECT_FALSE(card.image.find(twenty).has_value());
    EXPECT_TRUE(card.image.is_valid());
    ASSERT_EQ(card.image.rename("NEW", twenty), 0);
    EXPECT_EQ(card.image.list()[0].name, twenty);
}

TEST(CardImage, LoopingChainEndsAtFifteenBlocks) {
    Card card;
    ASSERT_EQ(card.image.create("LOOP", 2), 0);
    // Pointing block 2 back at block 1 makes a cycle; list() stops at 15 blocks instead of
    // following it forever.
    card.frame(2)[8] = 0;  // block 2 links back to block 1
    card.frame(2)[9] = 0;
    const auto files = card.image.list();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].blocks.size(), 15u);
}

TEST(CardImageFile, ThreeLayoutsLoadToTheSameImage) {
    const fs::path dir = temp_dir("layouts");
    Card card;
    ASSERT_EQ(card.image.create("SAVE", 1), 0);
    // The same card is written three ways: raw, after a 64-byte header starting "VgsM", and after
    // a 3904-byte header starting "123-456-STD". All three must load to the raw bytes.
    std::vector<uint8_t> vgs(64, 0);
    std::memcpy(vgs.data(), "VgsM", 4);
    vgs.insert(vgs.end(), card.bytes.begin(), card.bytes.end());
    std::vector<uint8_t> dexdrive(3904, 0);
    std::memcpy(dexdrive.data(), "123-456-STD", 11);
    dexdrive.insert(dexdrive.end(), card.bytes.begin(), card.bytes.end());
    write_file(dir / "plain.mcd", card.bytes);
    write_file(dir / "vgs.mcd", vgs);
    write_file(dir / "dex.gme", dexdrive);
    for (const char* name : {"plain.mcd", "vgs.mcd", "dex.gme"}) {
        const auto image = zr4::load_card_file(dir / name);
        ASSERT_TRUE(image.has_value()) << name;
        EXPECT_EQ(*image, card.bytes) << name;
    }

    // Loading fails for a changed magic, one extra byte, a missing file or a directory.
    std::vector<uint8_t> bad_magic = vgs;
    bad_magic[0] = 'X';
    write_file(dir / "badmagic.mcd", bad_magic);
    std::vector<uint8_t> longer = card.bytes;
    longer.push_back(0);
    write_file(dir / "longer.mcd", longer);
    EXPECT_FALSE(zr4::load_card_file(dir / "badmagic.mcd").has_value());
    EXPECT_FALSE(zr4::load_card_file(dir / "longer.mcd").has_value());
    EXPECT_FALSE(zr4::load_card_file(dir / "missing.mcd").has_value());
    EXPECT_FALSE(zr4::load_card_file(dir).has_value());
    fs::remove_all(dir);
}

TEST(CardImageFile, SaveReplacesThroughTemporaryFile) {
    const fs::path dir = temp_dir("save");
    const fs::path path = dir / "sub" / "slot1.mcd";
    Card first;
    // The parent directory "sub" does not exist yet, so saving must create it.
    ASSERT_TRUE(zr4::save_card_file(path, first.bytes));
    Card second;
    ASSERT_EQ(second.image.create("NEW", 1), 0);
    ASSERT_TRUE(zr4::save_card_file(path, second.bytes));
    EXPECT_EQ(*zr4::load_card_file(path), second.bytes);
    // After a save, no ".tmp" file is left beside the target.
    EXPECT_FALSE(fs::exists(dir / "sub" / "slot1.mcd.tmp"));

    // A path whose temporary file cannot be made fails and leaves the old file.
    fs::create_directories(dir / "sub" / "blocked.mcd.tmp");
    write_file(dir / "sub" / "blocked.mcd", first.bytes);
    EXPECT_FALSE(zr4::save_card_file(dir / "sub" / "blocked.mcd", second.bytes));
    EXPECT_EQ(*zr4::load_card_file(dir / "sub" / "blocked.mcd"), first.bytes);

    EXPECT_EQ(zr4::card_file_state(path), zr4::CardFileState::present);
    EXPECT_EQ(zr4::card_file_state(dir / "nothing.mcd"), zr4::CardFileState::missing);
    fs::remove_all(dir);
}

}  // namespace
