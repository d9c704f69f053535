#include "runtime/mdec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <numbers>
#include <string>
#include <vector>

#include "runtime/bus.h"
#include "runtime/dma.h"
#include "runtime/irq.h"
#include "runtime/scheduler.h"
#include "runtime/machine.h"
#include "runtime/state_io.h"
#include "tests/support/mdec_stream.h"
#include "device_state_table.h"

namespace zr4 {
namespace {

using zr4test::kMdecEnd;
using zr4test::mdec_block;
using zr4test::mdec_decode_command;
using zr4test::mdec_words;

constexpr uint32_t kData = Mdec::kBase;
constexpr uint32_t kControl = Mdec::kBase + 4;

// The decoder with the controller it talks to, every DMA channel enabled.
struct Rig {
    Bus bus;
    Scheduler scheduler{bus.ctx};
    IrqController irq{bus};
    Dma dma{bus, scheduler, irq};
    Mdec mdec{bus, scheduler, dma};

    Rig() { bus.write(Dma::kBase + 0x70, 0x0FEDCBA9, 4); }

    void send(std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) bus.write(kData, w, 4);
    }
    void send(const std::vector<uint32_t>& words) {
        for (uint32_t w : words) bus.write(kData, w, 4);
    }
    uint32_t status() { return bus.read(kControl, 4); }
    // Moves the clock on and runs what fell due.
    void advance(int64_t cycles) {
        bus.ctx.cycles += cycles;
        scheduler.run_due();
    }
    std::vector<uint32_t> read_words(size_t n) {
        std::vector<uint32_t> out;
        for (size_t i = 0; i < n; ++i) out.push_back(bus.read(kData, 4));
        return out;
    }
    // A decode command carrying the halfwords.
    void decode(uint32_t depth, std::span<const uint16_t> halfwords, bool signed_output = false,
                bool set_bit15 = false) {
        const std::vector<uint32_t> words = mdec_words(halfwords);
        send({mdec_decode_command(depth, signed_output, set_bit15, static_cast<uint32_t>(words.size()))});
        send(words);
    }
    // Decodes and returns the output once it has matured.
    std::vector<uint32_t> picture(uint32_t depth, std::span<const uint16_t> halfwords, bool signed_output = false,
                                  bool set_bit15 = false) {
        decode(depth, halfwords, signed_output, set_bit15);
        advance(1'000'000);
        return read_words(mdec.available_words());
    }
    uint32_t dram(uint32_t address) const {
        uint32_t v;
        std::memcpy(&v, bus.ram.data() + address, 4);
        return v;
    }
};

// Quantisation tables where every factor is 8 except the DC factor 2: with
// qscale 1 an AC value v dequantises to v, a DC value v to 2v.
std::array<uint8_t, 64> flat_matrix() {
    std::array<uint8_t, 64> m;
    m.fill(8);
    m[0] = 2;
    return m;
}

std::vector<uint16_t> dc_block(int16_t dc, uint32_t qscale = 1) {
    std::array<int16_t, 64> coded{};
    coded[0] = dc;
    return mdec_block(qscale, coded);
}

// A block with one AC value at the natural index (row * 8 + column).
std::vector<uint16_t> ac_block(int natural, int16_t value) {
    std::array<int16_t, 64> coded{};
    for (int p = 0; p < 64; ++p) {
        if (zr4test::kMdecZigZag[p] == natural) coded[p] = value;
    }
    return mdec_block(1, coded);
}

std::vector<uint16_t> concat(std::initializer_list<std::vector<uint16_t>> parts) {
    std::vector<uint16_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Independent floating-point 8x8 inverse DCT of dequantised coefficients
// (natural order), pixel row j, column i.
std::array<double, 64> float_idct(const std::array<double, 64>& f) {
    std::array<double, 64> out{};
    for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 8; ++i) {
            double sum = 0;
            for (int u = 0; u < 8; ++u) {
                for (int v = 0; v < 8; ++v) {
                    const double cu = u == 0 ? std::numbers::sqrt2 / 2 : 1.0;
                    const double cv = v == 0 ? std::numbers::sqrt2 / 2 : 1.0;
                    sum += cu * cv / 4 * f[u * 8 + v] * std::cos((2 * j + 1) * u * std::numbers::pi / 16) *
                           std::cos((2 * i + 1) * v * std::numbers::pi / 16);
                }
            }
            out[j * 8 + i] = sum;
        }
    }
    return out;
}

std::vector<uint8_t> bytes_of(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> out(words.size() * 4);
    std::memcpy(out.data(), words.data(), out.size());
    return out;
}

// A fresh decoder with the flat tables loaded.
struct TabledRig : Rig {
    TabledRig() { send(zr4test::mdec_quant_upload(flat_matrix())); }
};

TEST(Mdec, StatusFollowsCommandsAndReset) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> writes;  // (address, word)
        uint32_t status;
    };
    const Case cases[] = {
        {"fresh", {}, 0x80040000},
        {"input requested", {{kControl, 0x40000000}}, 0x90040000},
        {"output requested, nothing to read", {{kControl, 0x20000000}}, 0x80040000},
        // Depth 3 shows in bits 25-26; no words follow.
        {"decode of 0 words", {{kData, 0x38000000}}, 0x8604FFFF},
        // Busy, 4 more words expected, colour starts with Cr.
        {"24-bit decode of 5 words", {{kData, 0x30000005}}, 0xA4040004},
        // Signed 8-bit: monochrome blocks show block 4 as well.
        {"signed 8-bit decode of 3 words", {{kData, 0x2C000003}}, 0xA3040002},
        {"one quantisation table", {{kData, 0x40000000}}, 0xA004000F},
        {"two quantisation tables", {{kData, 0x40000001}}, 0xA004001F},
        {"scale table", {{kData, 0x60000000}}, 0xA004001F},
        // An unknown command keeps only its flag bits.
        {"unknown command", {{kData, 0x1E000000}}, 0x8784FFFF},
        {"after one table word", {{kData, 0x40000000}, {kData, 0}}, 0xA004000E},
        {"reset in the middle of a command", {{kData, 0x40000001}, {kControl, 0x80000000}}, 0x80040000},
        {"reset keeps the new requests", {{kData, 0x40000001}, {kControl, 0xC0000000}}, 0x90040000},
    };
    for (const Case& c : cases) {
        Rig rig;
        for (auto [address, word] : c.writes) rig.bus.write(address, word, 4);
        EXPECT_EQ(rig.status(), c.status) << c.name;
    }

    // A whole table upload returns to waiting for a command.
    Rig rig;
    rig.send(zr4test::mdec_quant_upload(flat_matrix()));
    EXPECT_EQ(rig.status(), 0x8004FFFFu);
}

TEST(Mdec, TablesUpload) {
    Rig rig;
    // The default IDCT matrix, stored shifted right by 3.
    EXPECT_EQ(rig.mdec.scale_table[0], 2896);
    EXPECT_EQ(rig.mdec.scale_table[7], 2896);
    EXPECT_EQ((std::vector<int32_t>(rig.mdec.scale_table.begin() + 8, rig.mdec.scale_table.begin() + 13)),
              (std::vector<int32_t>{32138 >> 3, 27246 >> 3, 18205 >> 3, 6393 >> 3, -800}));

    // One table: luminance only.
    rig.send({0x40000000});
    for (uint32_t w = 0; w < 16; ++w) rig.send({0x03020100u + w * 0x04040404u});
    for (int i = 0; i < 64; ++i) EXPECT_EQ(rig.mdec.luminance_table[i], i);
    EXPECT_EQ(rig.mdec.colour_table[0], 0);
    // Two tables: the second 16 words are the colour table.
    rig.send({0x40000001});
    for (uint32_t w = 0; w < 32; ++w) rig.send({0x80808080u + w});
    EXPECT_EQ(rig.mdec.luminance_table[4], 0x81);
    EXPECT_EQ(rig.mdec.colour_table[0], 0x90);
    EXPECT_EQ(rig.mdec.colour_table[60], 0x9F);
    EXPECT_TRUE(rig.mdec.colour_tables);

    // Scale entries are signed 16-bit values, arithmetically shifted.
    std::array<int16_t, 64> m{};
    for (int i = 0; i < 64; ++i) m[i] = static_cast<int16_t>(i % 2 ? -(i * 100 + 7) : i * 100 + 7);
    rig.send(zr4test::mdec_scale_upload(m));
    for (int i = 0; i < 64; ++i) EXPECT_EQ(rig.mdec.scale_table[i], m[i] >> 3) << i;
    EXPECT_EQ(rig.mdec.scale_table[1], -14);  // -107 >> 3
}

TEST(Mdec, RunLengthDecodingFillsTheBlock) {
    struct Case {
        const char* name;
        std::vector<uint16_t> halfwords;  // a block that has not ended
        std::vector<std::pair<int, int32_t>> expected;  // natural index, value
    };
    const Case cases[] = {
        {"DC times its factor", {1 << 10 | 5}, {{0, 10}}},
        {"negative DC", {1 << 10 | (-7 & 0x3FF)}, {{0, -14}}},
        // Coded position 2 is row 1, column 0; (4 * 3 * 8 + 4) >> 3 = 12.
        {"run of 1 lands in zig-zag order", {4 << 10 | 0, 1 << 10 | 3}, {{8, 12}}},
        // Positions 1, 4 and 5 are natural indexes 1, 9 and 2.
        {"runs add up", {1 << 10 | 0, 0 << 10 | 1, 2 << 10 | 2, 0 << 10 | 3}, {{1, 1}, {9, 2}, {2, 3}}},
        // qscale 0: v * 2 at the coded position itself, no table.
        {"qscale 0 skips zig-zag and tables", {0 << 10 | 5, 1 << 10 | (-3 & 0x3FF)}, {{0, 10}, {2, -6}}},
        {"values clamp", {63 << 10 | 511, 0 << 10 | 511, 0 << 10 | (-512 & 0x3FF)}, {{0, 1022}, {1, 1023}, {8, -1024}}},
        {"padding before a block is skipped", {kMdecEnd, kMdecEnd, 1 << 10 | 5}, {{0, 10}}},
    };
    for (const Case& c : cases) {
        TabledRig rig;
        rig.send({mdec_decode_command(1, false, false, 100)});
        // An odd count is padded with a zero value, which keeps the block open.
        std::vector<uint16_t> open = c.halfwords;
        if (open.size() % 2) open.push_back(0);
        rig.send(mdec_words(open));
        Mdec::Block expected{};
        for (auto [index, value] : c.expected) expected[index] = value;
        EXPECT_EQ(rig.mdec.block, expected) << c.name;
        EXPECT_EQ(rig.mdec.macroblocks, 0u) << c.name;
    }

    // The end code inside a block ends it, whatever its value bits.
    TabledRig rig;
    rig.decode(1, std::vector<uint16_t>{1 << 10 | 5, 0 << 10 | 1, kMdecEnd});
    EXPECT_EQ(rig.mdec.macroblocks, 1u);
    EXPECT_EQ(rig.mdec.have_dc, 0u);
    // A run that passes position 63 ends it too, without storing its value.
    rig.decode(1, std::vector<uint16_t>{1 << 10 | 5, 0 << 10 | 1, 62 << 10 | 7});
    EXPECT_EQ(rig.mdec.macroblocks, 2u);
    EXPECT_EQ(rig.mdec.block[1], 1);
    EXPECT_EQ(rig.mdec.block[63], 0);
    // A run that lands on position 63 stores the value and ends the block at
    // once: the next halfword starts a new block.
    rig.send({mdec_decode_command(1, false, false, 100)});
    rig.send(mdec_words(std::vector<uint16_t>{1 << 10 | 5, 62 << 10 | 1, 1 << 10 | 9, 0 << 10 | 2}));
    EXPECT_EQ(rig.mdec.macroblocks, 3u);
    EXPECT_EQ(rig.mdec.have_dc, 1u);
    EXPECT_EQ(rig.mdec.block[0], 18);
    EXPECT_EQ(rig.mdec.block[1], 2);
}

// A block whose run reaches its 64th coefficient needs no end code: it is
// complete when that coefficient is stored, and the stream stays in step.
TEST(Mdec, BlockEndsAtItsLastCoefficient) {
    // A monochrome block of a DC and 63 AC halfwords with run 0: 32 words,
    // no end code. The last coefficient is not zero, so the block must
    // decode exactly like its end-coded form.
    std::vector<uint16_t> full(64, 0);
    full[0] = 1 << 10 | 40;
    full[63] = 0 << 10 | 20;
    std::array<int16_t, 64> coded{};
    coded[0] = 40;
    coded[63] = 20;
    const std::vector<uint16_t> end_coded = mdec_block(1, coded);
    ASSERT_EQ(end_coded.back(), kMdecEnd);

    struct Case {
        uint32_t depth;
        uint32_t words;
    };
    for (const Case c : {Case{0, 8}, Case{1, 16}}) {
        SCOPED_TRACE(c.depth);
        TabledRig expected_rig;
        const std::vector<uint32_t> expected = expected_rig.picture(c.depth, end_coded);
        ASSERT_EQ(expected.size(), c.words);

        // The stream by DMA channel 0 after the decode command.
        TabledRig rig;
        const std::vector<uint32_t> words = mdec_words(full);
        ASSERT_EQ(words.size(), 32u);
        std::memcpy(rig.bus.ram.data() + 0x1000, words.data(), words.size() * 4);
        rig.bus.write(kControl, 0x40000000, 4);
        rig.send({mdec_decode_command(c.depth, false, false, 32)});
        EXPECT_EQ(rig.status() >> 16 & 7, 4u) << "monochrome decoding shows block 4";
        rig.bus.write(Dma::kBase + 0x00, 0x1000, 4);
        rig.bus.write(Dma::kBase + 0x04, 32 | 1 << 16, 4);
        rig.bus.write(Dma::kBase + 0x08, 0x01000201, 4);
        EXPECT_EQ(rig.mdec.macroblocks, 1u);
        rig.advance(250);
        EXPECT_EQ(rig.mdec.available_words(), c.words);
        EXPECT_EQ(rig.read_words(c.words), expected);
        EXPECT_EQ(rig.status(), 0x80040000u | c.depth << 25 | 0x1000FFFF) << "idle, all read";

        // Two such blocks and an end-coded one after them: three blocks.
        TabledRig twice;
        std::vector<uint16_t> stream = full;
        stream.insert(stream.end(), full.begin(), full.end());
        stream.insert(stream.end(), end_coded.begin(), end_coded.end());
        EXPECT_EQ(twice.picture(c.depth, stream).size(), 3 * c.words);
        EXPECT_EQ(twice.mdec.macroblocks, 3u);
    }

    // Colour: each of these words is a whole block, a DC of 0x0400 and a
    // run of 62 to position 63; six words make one macroblock.
    TabledRig rig;
    rig.send({mdec_decode_command(2, false, false, 6)});
    rig.send({0xF8000400, 0xF8000400, 0xF8000600, 0xF8000400, 0xF8000400});
    EXPECT_EQ(rig.mdec.macroblocks, 0u);
    EXPECT_EQ(rig.status() >> 16 & 7, 3u) << "waiting for Y4";
    rig.send({0xF8000600});
    EXPECT_EQ(rig.mdec.macroblocks, 1u);
    EXPECT_EQ(rig.mdec.block_index, 0u);
    rig.advance(1500);
    EXPECT_EQ(rig.mdec.available_words(), 192u);
}

TEST(Mdec, DcOnlyBlockDecodesFlat) {
    struct Case {
        const char* name;
        uint32_t depth;
        bool signed_output;
        int16_t dc;
        uint32_t word;  // every output word
        size_t words;
    };
    // DC 40 dequantises to 80 and every pixel is 80 / 8 = 10.
    const Case cases[] = {
        {"8-bit unsigned", 1, false, 40, 0x8A8A8A8A, 16},
        {"8-bit signed", 1, true, 40, 0x0A0A0A0A, 16},
        {"8-bit zero block", 1, false, 0, 0x80808080, 16},
        {"8-bit signed zero block", 1, true, 0, 0, 16},
        {"8-bit clamps below", 1, false, -512, 0, 16},
        {"8-bit clamps above", 1, false, 511, 0xFFFFFFFF, 16},
        {"4-bit unsigned", 0, false, 40, 0x88888888, 8},
        {"4-bit signed", 0, true, -40, 0xFFFFFFFF, 8},  // -10 is 0xF6
    };
    for (const Case& c : cases) {
        TabledRig rig;
        const std::vector<uint32_t> out = rig.picture(c.depth, dc_block(c.dc), c.signed_output);
        EXPECT_EQ(out, std::vector<uint32_t>(c.words, c.word)) << c.name;
    }
}

TEST(Mdec, OneAcCoefficientMatchesAFloatIdct) {
    // (row, column) of the coefficient: horizontal and vertical cosines,
    // and two mixed ones up to the highest frequency.
    const std::pair<int, int> coefficients[] = {{0, 1}, {1, 0}, {0, 3}, {5, 0}, {2, 3}, {7, 7}};
    for (auto [u, v] : coefficients) {
        for (int16_t amplitude : {300, -200}) {
            TabledRig rig;
            const std::vector<uint8_t> got = bytes_of(rig.picture(1, ac_block(u * 8 + v, amplitude), true));
            std::array<double, 64> f{};
            f[u * 8 + v] = amplitude;
            const std::array<double, 64> want = float_idct(f);
            for (int n = 0; n < 64; ++n) {
                EXPECT_NEAR(static_cast<int8_t>(got[n]), want[n], 1.0) << u << "," << v << " pixel " << n;
            }
            if (u == 0) {
                for (int n = 8; n < 64; ++n) EXPECT_EQ(got[n], got[n % 8]) << "rows of a horizontal cosine";
            }

            // 4-bit output packs the same pixels, the first in the low nibble.
            TabledRig rig4;
            const std::vector<uint8_t> nibbles = bytes_of(rig4.picture(0, ac_block(u * 8 + v, amplitude), true));
            ASSERT_EQ(nibbles.size(), 32u);
            for (int k = 0; k < 32; ++k) {
                EXPECT_EQ(nibbles[k], (got[2 * k + 1] & 0xF0) | got[2 * k] >> 4) << k;
            }
        }
    }
}

// The 256 pixels of a 24-bit macroblock as (R, G, B) signed values.
std::vector<std::array<int, 3>> rgb_pixels(const std::vector<uint32_t>& words) {
    const std::vector<uint8_t> b = bytes_of(words);
    std::vector<std::array<int, 3>> out;
    for (size_t p = 0; p + 2 < b.size(); p += 3) {
        out.push_back({static_cast<int8_t>(b[p]), static_cast<int8_t>(b[p + 1]), static_cast<int8_t>(b[p + 2])});
    }
    return out;
}

TEST(Mdec, ColourMacroblockWithZeroChromaIsGrey) {
    // Y1-Y4 flat at about -5, 0, 5 and 10 (DC / 4 with the factor 2).
    const std::vector<uint16_t> stream =
        concat({dc_block(0), dc_block(0), dc_block(-20), dc_block(0), dc_block(20), dc_block(40)});
    TabledRig rig;
    const std::vector<uint32_t> words = rig.picture(2, stream, true);
    ASSERT_EQ(words.size(), 192u);
    const std::vector<std::array<int, 3>> px = rgb_pixels(words);
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            const std::array<int, 3> p = px[i * 16 + j];
            EXPECT_EQ(p[0], p[1]) << i << "," << j;
            EXPECT_EQ(p[0], p[2]) << i << "," << j;
            const double want = (i < 8 ? (j < 8 ? -5 : 0) : (j < 8 ? 5 : 10));
            EXPECT_NEAR(p[0], want, 1.0) << i << "," << j;
        }
    }

    // 15-bit output of the same macroblock, unsigned, with bit 15 set: every
    // channel is the byte shifted right by 3.
    TabledRig rig15;
    const std::vector<uint32_t> half = rig15.picture(3, stream, false, true);
    ASSERT_EQ(half.size(), 128u);
    TabledRig rig24;
    const std::vector<std::array<int, 3>> unsigned_px = rgb_pixels(rig24.picture(2, stream));
    for (int p = 0; p < 256; ++p) {
        const uint32_t pixel = (half[p / 2] >> (16 * (p % 2))) & 0xFFFF;
        const uint32_t c = static_cast<uint8_t>(unsigned_px[p][0]) >> 3;
        EXPECT_EQ(pixel, 0x8000u | c << 10 | c << 5 | c) << p;
    }
}

TEST(Mdec, ChromaConvertsAndCoversTwoByTwoPixels) {
    // Cr varies across columns, Cb is flat, luminance 0.
    const std::vector<uint16_t> cr_block = ac_block(1, 60);
    std::array<int16_t, 64> cb_coded{};
    cb_coded[0] = -24;  // Cb = 2 * -24 / 8 = -6
    std::array<double, 64> cr_f{};
    cr_f[1] = 60;
    const std::array<double, 64> cr = float_idct(cr_f);
    const double cb = -6;

    TabledRig rig;
    const std::vector<std::array<int, 3>> px = rgb_pixels(
        rig.picture(2, concat({cr_block, mdec_block(1, cb_coded), dc_block(0), dc_block(0), dc_block(0), dc_block(0)}),
                    true));
    ASSERT_EQ(px.size(), 256u);
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            const double r = cr[(i / 2) * 8 + j / 2];
            // A chroma sample may be 1 off after the integer transform, and
            // the conversion scales that error by up to 1.772.
            EXPECT_NEAR(px[i * 16 + j][0], 1.402 * r, 2.0) << i << "," << j;
            EXPECT_NEAR(px[i * 16 + j][1], -0.3437 * cb - 0.7143 * r, 2.0) << i << "," << j;
            EXPECT_NEAR(px[i * 16 + j][2], 1.772 * cb, 2.0) << i << "," << j;
        }
    }
    // Pairs of columns and rows share their chroma.
    EXPECT_EQ(px[0], px[1]);
    EXPECT_EQ(px[0], px[16]);
    EXPECT_NE(px[0], px[2]);
}

TEST(Mdec, ColourBlocksUseTheColourTable) {
    // Colour factors 4 times the luminance ones: a chroma DC of 10 gives Cr
    // 10 (not 2.5) while a luminance DC of 10 gives 2.5.
    std::array<uint8_t, 64> colour = flat_matrix();
    colour[0] = 8;
    Rig rig;
    std::vector<uint32_t> upload = zr4test::mdec_quant_upload(flat_matrix());
    const std::vector<uint32_t> colour_upload = zr4test::mdec_quant_upload(colour);
    std::copy(colour_upload.begin() + 17, colour_upload.end(), upload.begin() + 17);
    rig.send(upload);
    const std::vector<std::array<int, 3>> px =
        rgb_pixels(rig.picture(2, concat({dc_block(10), dc_block(0), dc_block(10), dc_block(10), dc_block(10), dc_block(10)}), true));
    EXPECT_NEAR(px[0][0] - px[0][2], 1.402 * 10, 1.0);  // R - B = 1.402 Cr with Cb 0
    EXPECT_NEAR(px[0][2], 2.5, 1.0);
}

TEST(Mdec, OutputMaturesBlockByBlock) {
    // Three colour macroblocks in one burst: readable 1500, 3000 and 4500
    // cycles later.
    std::vector<uint16_t> stream;
    for (int m = 0; m < 3; ++m) {
        for (int b = 0; b < 6; ++b) {
            const std::vector<uint16_t> blk = dc_block(static_cast<int16_t>(m * 10 + b));
            stream.insert(stream.end(), blk.begin(), blk.end());
        }
    }
    TabledRig rig;
    rig.bus.ctx.cycles = 1000;
    rig.decode(3, stream);
    EXPECT_EQ(rig.status() & 0xA0000000, 0xA0000000u);  // busy, nothing readable
    const std::pair<int64_t, uint32_t> steps[] = {{2499, 0}, {2500, 128}, {3999, 128}, {4000, 256}, {5500, 384}};
    for (auto [time, words] : steps) {
        rig.bus.ctx.cycles = time;
        rig.scheduler.run_due();
        EXPECT_EQ(rig.mdec.available_words(), words) << time;
    }
    EXPECT_EQ(rig.status() & 0xE0000000, 0u);  // neither busy nor empty
    rig.read_words(384);
    EXPECT_EQ(rig.status() & 0x80000000, 0x80000000u);
    EXPECT_EQ(rig.mdec.write_count, 0u);  // the output emptied

    // The DMA's readiness waits for a whole transfer: four 8-bit blocks
    // (16 words each, 250 cycles apart) for a 64-word transfer.
    struct Case {
        uint32_t bcr, chcr;
        int64_t ready_at;
    };
    const Case cases[] = {
        {0x00000040, 0x00000000, 1000},  // one block of 64 words
        {0x00040010, 0x00000200, 1000},  // 4 blocks of 16 words
        {0x00010010, 0x00000200, 250},   // 1 block of 16 words
        {0x00000010, 0x00000200, 250},   // no blocks: one word is enough
    };
    for (const Case& c : cases) {
        TabledRig r;
        r.bus.write(Dma::kBase + 0x14, c.bcr, 4);
        r.bus.write(Dma::kBase + 0x18, c.chcr, 4);
        r.bus.write(kControl, 0x20000000, 4);  // output requested
        for (int b = 0; b < 5; ++b) r.decode(1, dc_block(static_cast<int16_t>(b)));
        r.advance(c.ready_at - 1);
        EXPECT_FALSE(r.mdec.out.ready(true)) << std::hex << c.bcr;
        r.advance(1);
        EXPECT_TRUE(r.mdec.out.ready(true)) << std::hex << c.bcr;
        EXPECT_FALSE(r.mdec.out.ready(false));
        r.bus.write(kControl, 0, 4);
        EXPECT_FALSE(r.mdec.out.ready(true)) << "without the output request";
    }
}

TEST(Mdec, DataPortAccessSizes) {
    TabledRig rig;
    // Two 16-bit writes make one command word: two quantisation tables.
    rig.bus.write(kData, 0x0001, 2);
    EXPECT_EQ(rig.status() & 0xFFFF, 0xFFFFu);
    rig.bus.write(kData + 2, 0x4000, 2);
    EXPECT_EQ(rig.status() & 0xFFFF, 31u);
    rig.bus.write(kControl, 0x80000000, 4);
    // A byte written to offset 3 completes whatever the accumulator holds.
    rig.bus.write(kData, 0x0001, 2);
    rig.bus.write(kData + 3, 0x40, 1);
    EXPECT_EQ(rig.status() & 0xFFFF, 31u);
    rig.bus.write(kControl, 0x80000000, 4);
    // The control port by halves: reset and input request.
    rig.bus.write(kControl, 0, 2);
    rig.bus.write(kControl + 2, 0xC000, 2);
    EXPECT_EQ(rig.status(), 0x90040000u);
    EXPECT_EQ(rig.bus.read(kControl + 2, 1), 0x04u);

    // Reads: bytes below the top one leave the word in place.
    rig.decode(1, ac_block(1, 200), true);
    rig.advance(250);
    const std::vector<uint8_t> expected = [] {
        TabledRig r;
        return bytes_of(r.picture(1, ac_block(1, 200), true));
    }();
    EXPECT_EQ(rig.bus.read(kData, 1), expected[0]);
    EXPECT_EQ(rig.bus.read(kData + 1, 1), expected[1]);
    EXPECT_EQ(rig.bus.read(kData + 3, 1), expected[3]);  // takes the word
    EXPECT_EQ(rig.bus.read(kData, 2), uint32_t{expected[4]} | uint32_t{expected[5]} << 8);
    EXPECT_EQ(rig.bus.read(kData + 2, 2), uint32_t{expected[6]} | uint32_t{expected[7]} << 8);  // takes the word
    EXPECT_EQ(rig.mdec.available_words(), 14u);
    rig.read_words(14);
    EXPECT_EQ(rig.bus.read(kData, 4), 0u);  // nothing readable
    EXPECT_EQ(rig.mdec.consumed, 16u);
}

TEST(Mdec, DmaCarriesStreamInAndPixelsOut) {
    // Two colour macroblocks of a real picture, 15-bit.
    std::vector<uint8_t> picture(16 * 32 * 3);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 37 % 251);
    std::vector<uint32_t> stream =
        mdec_words(zr4test::mdec_encode_picture(picture, 32, 16, zr4test::kMdecIntraMatrix, 8));
    while (stream.size() % 32 != 0) stream.push_back(0xFE00FE00);  // padding before a block
    std::vector<uint32_t> input = zr4test::mdec_quant_upload(zr4test::kMdecIntraMatrix);
    input.push_back(mdec_decode_command(3, false, false, static_cast<uint32_t>(stream.size())));
    input.insert(input.end(), stream.begin(), stream.end());

    // The same input through the ports.
    Rig ports;
    ports.send(input);
    ports.advance(10'000);
    const std::vector<uint32_t> expected = ports.read_words(256);
    ASSERT_EQ(ports.mdec.available_words(), 0u);

    Rig rig;
    std::memcpy(rig.bus.ram.data() + 0x1000, input.data(), input.size() * 4);
    rig.bus.write(kControl, 0x60000000, 4);
    // Channel 1 armed first for one macroblock: it waits for the output.
    rig.bus.write(Dma::kBase + 0x10, 0x8000, 4);
    rig.bus.write(Dma::kBase + 0x14, 0x00040020, 4);
    rig.bus.write(Dma::kBase + 0x18, 0x01000200, 4);
    // Channel 0: the whole input in blocks of its word count.
    rig.bus.write(Dma::kBase + 0x00, 0x1000, 4);
    rig.bus.write(Dma::kBase + 0x04, static_cast<uint32_t>(input.size()) | 1 << 16, 4);
    rig.bus.write(Dma::kBase + 0x08, 0x01000201, 4);
    EXPECT_EQ(rig.mdec.macroblocks, 2u);
    rig.advance(1499);
    EXPECT_EQ(rig.dma.channel_control(1) & Dma::kStart, Dma::kStart) << "still waiting";
    EXPECT_EQ(rig.dram(0x8000), 0u);
    rig.advance(1);  // the first macroblock matures and the event starts channel 1
    rig.advance(200);  // its completion
    EXPECT_EQ(rig.dma.channel_control(1) & Dma::kStart, 0u);
    for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(rig.dram(0x8000 + 4 * i), expected[i]) << i;
    // Armed again after the second matured: it runs at once.
    rig.advance(1500);
    rig.bus.write(Dma::kBase + 0x14, 0x00040020, 4);  // the last run left no block count
    rig.bus.write(Dma::kBase + 0x18, 0x01000200, 4);
    for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(rig.dram(0x8200 + 4 * i), expected[128 + i]) << i;
    EXPECT_EQ(rig.mdec.available_words(), 0u);
    EXPECT_EQ(rig.mdec.write_count, 0u);
}

TEST(Mdec, OutputListKeepsUnreadWordsWhenItFillsUp) {
    // 342 24-bit macroblocks (192 words each) overflow the 65536-word list.
    // With words read first, the unread ones move to the front and the list
    // keeps its size; with none read, it grows. Either way every word comes
    // out in order: macroblock k is flat grey number k % 100.
    for (size_t read_first : {size_t{1000}, size_t{0}}) {
        TabledRig rig;
        std::vector<uint32_t> got;
        for (int k = 0; k < 342; ++k) {
            if (k == 341) {
                rig.advance(1'000'000);
                const std::vector<uint32_t> first = rig.read_words(read_first);
                got.insert(got.end(), first.begin(), first.end());
            }
            const int16_t y = static_cast<int16_t>((k % 100) * 8 - 400);
            rig.decode(2, concat({dc_block(0), dc_block(0), dc_block(y), dc_block(y), dc_block(y), dc_block(y)}));
        }
        EXPECT_EQ(rig.mdec.output.size(), read_first ? 65536u : 131072u);
        EXPECT_EQ(rig.mdec.write_count - rig.mdec.read_index, 342u * 192 - read_first);
        rig.advance(1'000'000);
        const std::vector<uint32_t> rest = rig.read_words(rig.mdec.available_words());
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_EQ(got.size(), 342u * 192);
        for (size_t k = 0; k < 342; ++k) {
            const uint32_t grey = got[k * 192];
            for (size_t w = 0; w < 192; ++w) ASSERT_EQ(got[k * 192 + w], grey) << k << " " << w;
            EXPECT_EQ(grey, got[(k % 100) * 192]) << k;
            if (k > 0 && k < 100) {
                EXPECT_NE(grey, got[(k - 1) * 192]) << k;
            }
        }
    }
}

// The sample frame of the guest program, decoded here, is the golden picture
// that the guest's VRAM is compared with (15-bit pixels, 32 rows of 32). With
// ZR4_WRITE_MDEC_GOLDEN set the file is written instead of compared.
TEST(Mdec, SampleFrameDecodesToTheGoldenPicture) {
    const zr4test::MdecSample sample = zr4test::mdec_sample();
    Rig rig;
    rig.send(sample.quant);
    rig.send(sample.scale);
    rig.send({sample.command});
    rig.send(sample.data);
    rig.advance(100'000);
    const std::vector<uint32_t> words = rig.read_words(rig.mdec.available_words());
    constexpr int kW = zr4test::MdecSample::kWidth, kH = zr4test::MdecSample::kHeight;
    ASSERT_EQ(words.size(), size_t{kW * kH / 2});

    // Macroblocks come in columns, each top to bottom.
    std::vector<uint16_t> picture(kW * kH);
    for (int k = 0; k < kW * kH / 256; ++k) {
        const int x = (k / (kH / 16)) * 16, y = (k % (kH / 16)) * 16;
        for (int p = 0; p < 256; ++p) {
            picture[(y + p / 16) * kW + x + p % 16] = static_cast<uint16_t>(words[k * 128 + p / 2] >> (16 * (p % 2)));
        }
    }
    std::ostringstream text;
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%04x%s", picture[y * kW + x], x + 1 < kW ? " " : "\n");
            text << hex;
        }
    }
    const std::string path = std::string(ZR4_TEST_SOURCE_DIR) + "/tests/guest/mdec/golden.txt";
    if (std::getenv("ZR4_WRITE_MDEC_GOLDEN")) {
        std::ofstream(path) << text.str();
    }
    std::ifstream in(path);
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(text.str(), golden.str());

    // The picture is a fair copy of what was encoded.
    double error = 0;
    for (int n = 0; n < kW * kH; ++n) {
        for (int c = 0; c < 3; ++c) {
            error += std::abs(((picture[n] >> (5 * c)) & 31) * 8 + 4 - sample.rgb[n * 3 + c]);
        }
    }
    EXPECT_LT(error / (kW * kH * 3), 12.0);
}

// Saves the scheduler and the decoder.
std::vector<uint8_t> save(Rig& rig) {
    StateIo io;
    rig.scheduler.io(io);
    rig.mdec.io(io);
    return io.buffer;
}

void load(Rig& rig, const std::vector<uint8_t>& bytes, int64_t cycles) {
    rig.bus.ctx.cycles = cycles;
    StateIo io(bytes);
    rig.scheduler.io(io);
    rig.mdec.io(io);
}

TEST(Mdec, SaveAndLoadInTheMiddleOfADecode) {
    std::vector<uint8_t> picture(32 * 32 * 3);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            uint8_t* p = &picture[(y * 32 + x) * 3];
            p[0] = static_cast<uint8_t>(x * 8);
            p[1] = static_cast<uint8_t>(y * 8);
            p[2] = static_cast<uint8_t>((x + y) % 7 * 30);
        }
    }
    const std::vector<uint32_t> stream =
        mdec_words(zr4test::mdec_encode_picture(picture, 32, 32, zr4test::kMdecIntraMatrix, 4));

    Rig a;
    a.send(zr4test::mdec_quant_upload(zr4test::kMdecIntraMatrix));
    a.send({mdec_decode_command(3, false, true, static_cast<uint32_t>(stream.size()))});
    // Stop inside a block of the third macroblock, with output matured,
    // partly read and still maturing, and half a word in the accumulator.
    const size_t cut = stream.size() * 5 / 8;
    for (size_t i = 0; i < cut; ++i) a.send({stream[i]});
    a.advance(1600);
    a.read_words(20);
    a.bus.write(kData, stream[cut] & 0xFFFF, 2);
    ASSERT_EQ(a.mdec.macroblocks, 2u);
    ASSERT_EQ(a.mdec.have_dc, 1u);
    ASSERT_NE(a.mdec.output_event, 0u);

    Rig b;
    load(b, save(a), a.bus.ctx.cycles);
    EXPECT_EQ(save(b), save(a));

    auto finish = [&](Rig& r) {
        std::vector<uint32_t> seen;
        r.bus.write(kData + 2, stream[cut] >> 16, 2);
        for (size_t i = cut + 1; i < stream.size(); ++i) r.send({stream[i]});
        for (int step = 0; step < 40; ++step) {
            r.advance(250);
            seen.push_back(r.status());
            const std::vector<uint32_t> w = r.read_words(std::min<uint32_t>(r.mdec.available_words(), 50));
            seen.insert(seen.end(), w.begin(), w.end());
        }
        return seen;
    };
    const std::vector<uint32_t> from_a = finish(a);
    EXPECT_EQ(finish(b), from_a);
    EXPECT_EQ(a.mdec.consumed, 512u);
}

TEST(Mdec, LoadRejectsOutOfRangeState) {
    struct Case {
        const char* name;
        std::function<void(Mdec&)> spoil;
        const char* message;
    };
    const Case cases[] = {
        {"release cursor past the records", [](Mdec& m) { m.release_cursor = m.releases.size() + 1; },
         "MDEC: bad chunk index"},
        {"block index", [](Mdec& m) { m.block_index = 6; }, "MDEC: bad decoder position"},
        {"current block", [](Mdec& m) { m.current_block = 6; }, "MDEC: bad decoder position"},
        {"coefficient position", [](Mdec& m) { m.position = 128; }, "MDEC: bad decoder position"},
        {"state", [](Mdec& m) { m.state = 4; }, "MDEC: bad decoder position"},
        {"depth", [](Mdec& m) { m.depth = 4; }, "MDEC: bad decoder position"},
        {"scale words received", [](Mdec& m) {
             m.state = Mdec::kScaleTable;
             m.received = 32;
             m.remaining = 1;
         },
         "MDEC: bad words received"},
        {"table words received", [](Mdec& m) {
             m.state = Mdec::kQuantTables;
             m.colour_tables = false;
             m.received = 16;
             m.remaining = 1;
         },
         "MDEC: bad words received"},
        {"no words expected while decoding", [](Mdec& m) {
             m.state = Mdec::kMacroblocks;
             m.remaining = 0;
         },
         "MDEC: bad words received"},
        {"more readable than written", [](Mdec& m) { m.released = m.produced + 1; }, "MDEC: bad output counts"},
        {"unread words and counts disagree", [](Mdec& m) { m.consumed -= 1; }, "MDEC: bad output counts"},
        {"a record below the released words", [](Mdec& m) { m.releases.back().total = 0; }, "MDEC: bad output counts"},
    };
    for (const Case& c : cases) {
        TabledRig a;
        a.decode(1, concat({dc_block(1), dc_block(2), dc_block(3)}));
        a.advance(260);
        a.read_words(4);
        ASSERT_EQ(a.mdec.release_cursor, 1u);
        c.spoil(a.mdec);
        Rig b;
        try {
            load(b, save(a), a.bus.ctx.cycles);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const StateError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
}


// The decoder saved in the middle of a 15-bit decode with its own tables:
// inside a block of the third macroblock, half a word in the accumulator,
// output matured and partly read, more maturing, and DMA channel 1 armed
// for a macroblock that is not readable yet. After the load both machines
// are fed the rest of the stream and read what comes out; channel 1 runs
// when the output event fires, into RAM.
ZR4_DEVICE_STATE_ROW(mdec_mid_decode) {
    zr4test::DeviceStateRow row;
    row.name = "MDEC: in the middle of a decode";
    row.drive = [](zr4::Machine& m) {
        const zr4test::MdecSample sample = zr4test::mdec_sample();
        auto send = [&m](uint32_t w) { m.bus.write(kData, w, 4); };
        // Tables unlike the ones the decoder starts with.
        std::array<uint8_t, 64> luma = zr4test::kMdecIntraMatrix;
        std::array<uint8_t, 64> chroma = zr4test::kMdecIntraMatrix;
        for (uint8_t& f : chroma) f = static_cast<uint8_t>(f + 3);
        std::vector<uint32_t> quant = zr4test::mdec_quant_upload(luma);
        const std::vector<uint32_t> colour = zr4test::mdec_quant_upload(chroma);
        std::copy(colour.begin() + 17, colour.end(), quant.begin() + 17);
        for (uint32_t w : quant) send(w);
        std::array<int16_t, 64> matrix = zr4test::mdec_idct_matrix();
        for (int n = 0; n < 8; ++n) matrix[n] = 23000;
        for (uint32_t w : zr4test::mdec_scale_upload(matrix)) send(w);

        m.bus.write(Dma::kBase + 0x70, 0x0FEDCBA9, 4);
        m.bus.write(kControl, 0x60000000, 4);
        send(zr4test::mdec_decode_command(3, true, true, static_cast<uint32_t>(sample.data.size())));
        const size_t cut = sample.data.size() * 5 / 8;
        for (size_t i = 0; i < cut; ++i) send(sample.data[i]);
        m.ctx().cycles += 1600;
        m.scheduler.run_due();
        for (int i = 0; i < 20; ++i) m.bus.read(kData, 4);
        m.bus.write(kData, sample.data[cut] & 0xFFFF, 2);
        // Channel 1: one macroblock into RAM at 0x10000.
        m.bus.write(Dma::kBase + 0x10, 0x10000, 4);
        m.bus.write(Dma::kBase + 0x14, 0x00040020, 4);
        m.bus.write(Dma::kBase + 0x18, 0x01000200, 4);
    };
    row.observe = [](zr4::Machine& m) {
        static const zr4test::MdecSample sample = zr4test::mdec_sample();
        const size_t cut = sample.data.size() * 5 / 8;
        Mdec& mdec = m.mdec;
        std::vector<uint64_t> v{m.bus.read(kControl, 4)};
        // Feed the rest of the stream, eight words at a time.
        if (mdec.state == Mdec::kMacroblocks && mdec.received <= cut) {
            m.bus.write(kData + 2, sample.data[cut] >> 16, 2);
        }
        for (int i = 0; i < 8 && mdec.state == Mdec::kMacroblocks; ++i) {
            m.bus.write(kData, sample.data[mdec.received], 4);
        }
        v.push_back(m.bus.read(kControl, 4));
        v.push_back(m.dma.channel_control(Mdec::kOutChannel));
        // Read by the port only while channel 1 is not waiting.
        if ((m.dma.channel_control(Mdec::kOutChannel) & Dma::kStart) == 0) {
            for (uint32_t n = std::min<uint32_t>(mdec.available_words(), 40); n > 0; --n) {
                v.push_back(m.bus.read(kData, 4));
            }
        }
        // Counters the guest cannot see.
        v.push_back(mdec.macroblocks);
        v.push_back(mdec.received);
        v.push_back(mdec.colour_tables);
        return v;
    };
    row.run_cycles = 40'000;
    return row;
}

}  // namespace
}  // namespace zr4
