// Builds MDEC input for tests: run-length coded blocks, the words that carry
// them, command words, and a small encoder that turns an RGB picture into a
// colour macroblock stream (float forward DCT, quantisation, run-length code).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zr4test {

// End-of-block code; also pads the data between blocks.
inline constexpr uint16_t kMdecEnd = 0xFE00;

// Natural index (row * 8 + column) of each coded position.
extern const std::array<uint8_t, 64> kMdecZigZag;

// The MPEG-1 intra quantisation matrix with a DC factor of 2, in natural
// order; mdec_quant_upload puts it in the coded order the decoder wants.
extern const std::array<uint8_t, 64> kMdecIntraMatrix;

// The console's usual IDCT matrix: 32768 * cos((2n + 1) k pi / 16), row 0
// 23170 (0x5A82), as 16-bit values.
std::array<int16_t, 64> mdec_idct_matrix();

// One coded block: `coded[p]` is the 10-bit value at coded position p (0 is
// the DC value); the halfwords are the DC halfword with its quantiser scale,
// one (run, value) halfword per non-zero AC value and the end code.
std::vector<uint16_t> mdec_block(uint32_t qscale, std::span<const int16_t, 64> coded);

// Halfwords as data words (low half first); an odd count is padded with the
// end code.
std::vector<uint32_t> mdec_words(std::span<const uint16_t> halfwords);

// Command words. depth: 0 4-bit, 1 8-bit, 2 24-bit, 3 15-bit.
uint32_t mdec_decode_command(uint32_t depth, bool signed_output, bool set_bit15, uint32_t words);
// The quantisation command and its 32 words (luminance, then colour table),
// both tables the matrix given in natural order.
std::vector<uint32_t> mdec_quant_upload(const std::array<uint8_t, 64>& natural);
// The scale command and its 32 words.
std::vector<uint32_t> mdec_scale_upload(const std::array<int16_t, 64>& matrix);

// Encodes an RGB picture (3 bytes a pixel, row-major, width and height
// multiples of 16) as colour macroblocks in the decoder's order: columns of
// macroblocks left to right, each column top to bottom; in each macroblock
// Cr, Cb, then Y1-Y4. Quantised with the given matrix (natural order) and
// scale. The result is halfwords; the caller packs them.
std::vector<uint16_t> mdec_encode_picture(std::span<const uint8_t> rgb, int width, int height,
                                          const std::array<uint8_t, 64>& natural, uint32_t qscale);

// The sample movie frame of the tests: a 32 x 32 picture (gradients, a
// disc and a bright band) encoded as two by two colour macroblocks with the
// intra matrix and the usual IDCT matrix, for 15-bit output.
struct MdecSample {
    static constexpr int kWidth = 32;
    static constexpr int kHeight = 32;
    std::vector<uint8_t> rgb;           // the picture before encoding
    std::vector<uint32_t> quant;        // quantisation command and its words
    std::vector<uint32_t> scale;        // scale command and its words
    uint32_t command = 0;               // the decode command
    std::vector<uint32_t> data;         // its words, padded to whole 32-word blocks
};
MdecSample mdec_sample();

}  // namespace zr4test
