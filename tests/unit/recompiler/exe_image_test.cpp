/*
 * Tests the executable parser, the bounds-checked word reader and the BIOS stub matcher on
 * synthetic inputs. exe_file builds a file with a 2048-byte header whose ten header words are all
 * different, so a swapped field shows up. The bytes after the header hold a pattern that shows
 * which file bytes became text. stub_segment places three little-endian words in a 12-byte image
 * at 0x80010000, and match_bios_stub is run on them with its out parameters.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "recompiler/exe_image.h"
#include "recompiler/project.h"

namespace mipsloom {
namespace {

// Little-endian: byte i gets bits 8 * i to 8 * i + 7 of value.
void put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

std::vector<uint8_t> exe_file(size_t file_size, uint32_t text_size)
{
    // The file is zero apart from the magic, header words 0x10..0x37 and the pattern after offset
    // 0x800.
    std::vector<uint8_t> bytes(file_size, 0);
    std::memcpy(bytes.data(), "PS-X EXE", 8);
    for (uint32_t i = 0; i < 10; ++i) {
        put32(bytes, 0x10 + 4 * i, 0x80010000 + i);  // pc, gp, text_addr ... stack_size
    }
    // Overwrites the fourth header word, otherwise 0x80010003, which the parser reads as the text
    // size.
    put32(bytes, 0x1C, text_size);
    // Each byte after the header holds its offset mod 256, so file offset 0x863 holds 0x63;
    // text[99] checks this.
    for (size_t i = 0x800; i < file_size; ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    return bytes;
}

TEST(ExeImage, ParsesHeaderAndText)
{
    // 2048 + 100 bytes with a text size of 100: the text exactly fills the file after the header.
    std::optional<ExeImage> exe = parse_psx_exe(exe_file(2048 + 100, 100));
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->pc, 0x80010000u);
    EXPECT_EQ(exe->gp, 0x80010001u);
    EXPECT_EQ(exe->text_addr, 0x80010002u);
    EXPECT_EQ(exe->text_size, 100u);
    EXPECT_EQ(exe->data_addr, 0x80010004u);
    EXPECT_EQ(exe->data_size, 0x80010005u);
    EXPECT_EQ(exe->bss_addr, 0x80010006u);
    EXPECT_EQ(exe->bss_size, 0x80010007u);
    EXPECT_EQ(exe->stack_addr, 0x80010008u);
    EXPECT_EQ(exe->stack_size, 0x80010009u);
    ASSERT_EQ(exe->text.size(), 100u);
    EXPECT_EQ(exe->text[0], static_cast<uint8_t>(0x800));
    EXPECT_EQ(exe->text[99], static_cast<uint8_t>(0x800 + 99));

    // A header-only file with zero text size still parses, and its text is empty.
    std::optional<ExeImage> empty = parse_psx_exe(exe_file(2048, 0));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->text.empty());
}

TEST(ExeImage, RefusesInvalidFiles)
{
    // One byte short of a header, no bytes, a changed magic byte, a text size one past the file,
    // and a text size far beyond it: each gives no image.
    EXPECT_FALSE(parse_psx_exe(exe_file(2047, 0)));
    EXPECT_FALSE(parse_psx_exe({}));
    std::vector<uint8_t> bad_magic = exe_file(2048, 0);
    bad_magic[7] = 'X';
    EXPECT_FALSE(parse_psx_exe(bad_magic));
    EXPECT_FALSE(parse_psx_exe(exe_file(2048 + 100, 101)));
    EXPECT_FALSE(parse_psx_exe(exe_file(2048, 0xFFFFFFFF)));
}

TEST(ExeImage, ReadImageWordStaysInsideTheImage)
{
    Segment seg;
    seg.base = 0x80010000;
    seg.image = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // Bytes are read little-endian: 11 22 33 44 gives 0x44332211.
    EXPECT_EQ(read_image_word(seg, 0x80010000), 0x44332211u);
    EXPECT_EQ(read_image_word(seg, 0x80010004), 0x88776655u);  // last word
    // Unaligned reads are allowed while all four bytes lie in the image; at 0x80010005 the word
    // would need byte 8 of an 8-byte image, so it reads 0.
    EXPECT_EQ(read_image_word(seg, 0x80010001), 0x55443322u);  // unaligned
    EXPECT_EQ(read_image_word(seg, 0x80010005), 0u);
    // Below the base and one word past the end both read 0 instead of failing.
    EXPECT_EQ(read_image_word(seg, 0x8000FFFC), 0u);
    EXPECT_EQ(read_image_word(seg, 0x80010008), 0u);

    // A segment at the top of the address space: address + 4 passes 2^32.
    Segment top;
    top.base = 0xFFFFFFF8;
    top.image.assign(8, 0xAB);
    // 0xFFFFFFFC reads the last four bytes. 0xFFFFFFFE and 0xFFFFFFFF would need bytes past 2^32
    // and must not wrap round.
    EXPECT_EQ(read_image_word(top, 0xFFFFFFFC), 0xABABABABu);
    EXPECT_EQ(read_image_word(top, 0xFFFFFFFE), 0u);
    EXPECT_EQ(read_image_word(top, 0xFFFFFFFF), 0u);
    Segment low;
    low.base = 0;
    low.image.assign(8, 0xCD);
    // With base 0, an address near 2^32 must not wrap into the image at offset 0.
    EXPECT_EQ(read_image_word(low, 0xFFFFFFFE), 0u);
}

// The three words are laid out at offsets 0, 4 and 8, little-endian; these are the only words
// match_bios_stub looks at.
Segment stub_segment(uint32_t w0, uint32_t w1, uint32_t w2)
{
    Segment seg;
    seg.base = 0x80010000;
    seg.image.assign(12, 0);
    for (int i = 0; i < 4; ++i) {
        seg.image[i] = static_cast<uint8_t>(w0 >> (8 * i));
        seg.image[4 + i] = static_cast<uint8_t>(w1 >> (8 * i));
        seg.image[8 + i] = static_cast<uint8_t>(w2 >> (8 * i));
    }
    return seg;
}

TEST(ExeImage, MatchesBiosStubs)
{
    uint8_t vector = 0x55;
    uint8_t function = 0x66;
    // On a match, the vector and the function number are written to the out parameters, here 0xA0
    // and 0x3F.
    EXPECT_TRUE(match_bios_stub(stub_segment(0x240A00A0, 0x01400008, 0x2409003F), 0x80010000, vector, function));
    EXPECT_EQ(vector, 0xA0);
    EXPECT_EQ(function, 0x3F);

    vector = 0x55;
    function = 0x66;
    // Each variant differs from a matching stub in one word, as its comment says; none of them may
    // match.
    const Segment not_stubs[] = {
        stub_segment(0x240A00D0, 0x01400008, 0x2409003F),  // vector 0xD0
        stub_segment(0x240B00B0, 0x01400008, 0x2409003F),  // t3 instead of t2
        stub_segment(0x240A00B0, 0x01600008, 0x2409003F),  // jr t3
        stub_segment(0x240A00B0, 0x01400008, 0x2408003F),  // t0 instead of t1
        stub_segment(0x240A00B0, 0x01400008, 0x2409013F),  // immediate 0x13F
        stub_segment(0x340A00B0, 0x01400008, 0x2409003F),  // ori
    };
    for (const Segment& seg : not_stubs) {
        EXPECT_FALSE(match_bios_stub(seg, 0x80010000, vector, function));
    }
    // A failed match leaves the out parameters untouched.
    EXPECT_EQ(vector, 0x55);
    EXPECT_EQ(function, 0x66);

    // A stub running past the image end is not recognised.
    Segment cut = stub_segment(0x240A00C0, 0x01400008, 0x24090012);
    // Ten bytes leave the third word incomplete, so the stub is refused rather than read past the
    // image.
    cut.image.resize(10);
    EXPECT_FALSE(match_bios_stub(cut, 0x80010000, vector, function));
}

}  // namespace
}  // namespace mipsloom
