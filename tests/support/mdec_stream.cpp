/*
 * Produces MDEC command and data words for tests. The upload helpers lay out the quantisation
 * tables and the IDCT scale matrix. mdec_block turns coded coefficients into halfwords, and
 * mdec_words packs them into 32-bit words. mdec_encode_picture gets those coefficients from RGB
 * with a floating-point forward DCT per 8x8 block. mdec_sample chains them into one fixed frame
 * with its quantisation, scale and decode commands.
 */
#include "tests/support/mdec_stream.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zr4test {

const std::array<uint8_t, 64> kMdecZigZag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

const std::array<uint8_t, 64> kMdecIntraMatrix = {
    2,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// Row k is the frequency and column n the sample. Row 0 is flat at 23170. For k=1, n=0 the value
// is 32768 * cos(pi/16) ≈ 32138.4, stored as 32138.
std::array<int16_t, 64> mdec_idct_matrix() {
    std::array<int16_t, 64> m{};
    for (int k = 0; k < 8; ++k) {
        for (int n = 0; n < 8; ++n) {
            const double c = k == 0 ? 23170.0 : 32768.0 * std::cos((2 * n + 1) * k * std::numbers::pi / 16.0);
            m[k * 8 + n] = static_cast<int16_t>(std::lround(c));
        }
    }
    return m;
}

std::vector<uint16_t> mdec_block(uint32_t qscale, std::span<const int16_t, 64> coded) {
    std::vector<uint16_t> out;
    // The DC halfword holds qscale in bits 10-15 and the 10-bit two's-complement value below. For
    // example, qscale 2 with DC -3 gives 2<<10 | 0x3FD = 0x0BFD. Only the low 6 bits of qscale
    // survive the 16-bit cast.
    out.push_back(static_cast<uint16_t>(qscale << 10 | (coded[0] & 0x3FF)));
    int run = 0;
    // run counts the zero values since the last non-zero one. Trailing zeros produce no halfword,
    // because the end code closes the block.
    for (int p = 1; p < 64; ++p) {
        if (coded[p] == 0) {
            ++run;
            continue;
        }
        out.push_back(static_cast<uint16_t>(run << 10 | (coded[p] & 0x3FF)));
        run = 0;
    }
    out.push_back(kMdecEnd);
    return out;
}

std::vector<uint32_t> mdec_words(std::span<const uint16_t> halfwords) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < halfwords.size(); i += 2) {
        // An odd count puts the end code in the high half of the last word. For example, 3
        // halfwords give 2 words, the second being h2 | 0xFE00 << 16.
        const uint32_t high = i + 1 < halfwords.size() ? halfwords[i + 1] : kMdecEnd;
        out.push_back(halfwords[i] | high << 16);
    }
    return out;
}

uint32_t mdec_decode_command(uint32_t depth, bool signed_output, bool set_bit15, uint32_t words) {
    // Only the low 16 bits of the word count are kept.
    return 0x20000000u | (depth & 3) << 27 | uint32_t{signed_output} << 26 | uint32_t{set_bit15} << 25 |
           (words & 0xFFFF);
}

std::vector<uint32_t> mdec_quant_upload(const std::array<uint8_t, 64>& natural) {
    std::array<uint8_t, 64> coded{};
    // coded[p] takes the natural-order element at kMdecZigZag[p], so the upload is in the coded
    // order.
    for (int p = 0; p < 64; ++p) coded[p] = natural[kMdecZigZag[p]];
    std::vector<uint32_t> out{0x40000001};
    // Both tables are written from the same matrix, four bytes per word with the lowest byte
    // first: 16 words each, 32 in all.
    for (int table = 0; table < 2; ++table) {
        for (int w = 0; w < 16; ++w) {
            out.push_back(coded[4 * w] | coded[4 * w + 1] << 8 | coded[4 * w + 2] << 16 |
                          static_cast<uint32_t>(coded[4 * w + 3]) << 24);
        }
    }
    return out;
}

std::vector<uint32_t> mdec_scale_upload(const std::array<int16_t, 64>& matrix) {
    std::vector<uint32_t> out{0x60000000};
    for (int w = 0; w < 32; ++w) {
        // 64 signed entries go two per word, even index in the low half. Casting the odd entry
        // through uint16_t keeps a negative value from sign-extending over the high half.
        out.push_back(static_cast<uint16_t>(matrix[2 * w]) | static_cast<uint32_t>(static_cast<uint16_t>(matrix[2 * w + 1])) << 16);
    }
    return out;
}

namespace {

// Orthonormal 8x8 forward DCT of signed samples, then quantisation to the
// values the decoder multiplies back: DC by the first factor, AC by
// qscale * factor / 8.
void encode_block(const double (&samples)[64], const std::array<uint8_t, 64>& natural, uint32_t qscale,
                  std::vector<uint16_t>& out) {
    std::array<int16_t, 64> coded{};
    for (int p = 0; p < 64; ++p) {
        // Each coefficient is computed directly at its coded position p, so coded[] is already in
        // the order mdec_block expects.
        const int index = kMdecZigZag[p];
        const int u = index / 8;  // vertical frequency
        const int v = index % 8;
        double sum = 0;
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                sum += samples[y * 8 + x] * std::cos((2 * y + 1) * u * std::numbers::pi / 16) *
                       std::cos((2 * x + 1) * v * std::numbers::pi / 16);
            }
        }
        const double cu = u == 0 ? std::numbers::sqrt2 / 2 : 1.0;
        const double cv = v == 0 ? std::numbers::sqrt2 / 2 : 1.0;
        const double f = sum * cu * cv / 4;
        // Example: with qscale 2 and a factor of 16, an AC value f = 40 becomes 8 * 40 / 32 = 10.
        // The DC value is divided by natural[0] alone.
        const double q = p == 0 ? f / natural[0] : 8 * f / (qscale * natural[index]);
        // Clamping to -512..511 keeps each value inside the 10-bit field of its halfword.
        coded[p] = static_cast<int16_t>(std::clamp(std::lround(q), -512L, 511L));
    }
    const std::vector<uint16_t> b = mdec_block(qscale, coded);
    out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

std::vector<uint16_t> mdec_encode_picture(std::span<const uint8_t> rgb, int width, int height,
                                          const std::array<uint8_t, 64>& natural, uint32_t qscale) {
    std::vector<uint16_t> out;
    // The outer loop runs over columns, matching the decoder order the header gives. Each pixel
    // read assumes width and height are multiples of 16.
    for (int mx = 0; mx < width; mx += 16) {
        for (int my = 0; my < height; my += 16) {
            double luma[256], cb[64] = {}, cr[64] = {};
            for (int i = 0; i < 16; ++i) {
                for (int j = 0; j < 16; ++j) {
                    const uint8_t* px = &rgb[((my + i) * width + mx + j) * 3];
                    // Luma uses the BT.601 weights and is shifted by -128 to centre it on zero.
                    // Each chroma sample is the average of one 2x2 pixel group: each pixel adds a
                    // quarter of (B-Y)/1.772 or (R-Y)/1.402.
                    const double y = 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2];
                    luma[i * 16 + j] = y - 128;
                    cb[(i / 2) * 8 + j / 2] += (px[2] - y) / 1.772 / 4;
                    cr[(i / 2) * 8 + j / 2] += (px[0] - y) / 1.402 / 4;
                }
            }
            encode_block(cr, natural, qscale, out);
            encode_block(cb, natural, qscale, out);
            for (int b = 0; b < 4; ++b) {
                double samples[64];
                for (int n = 0; n < 64; ++n) {
                    // Y block b takes the quadrant at row (b/2)*8 and column (b%2)*8. For example,
                    // b=3, n=9 reads luma row 9, column 9.
                    samples[n] = luma[((b / 2) * 8 + n / 8) * 16 + (b % 2) * 8 + n % 8];
                }
                encode_block(samples, natural, qscale, out);
            }
        }
    }
    return out;
}

MdecSample mdec_sample() {
    MdecSample s;
    s.rgb.resize(MdecSample::kWidth * MdecSample::kHeight * 3);
    for (int y = 0; y < MdecSample::kHeight; ++y) {
        for (int x = 0; x < MdecSample::kWidth; ++x) {
            uint8_t* p = &s.rgb[(y * MdecSample::kWidth + x) * 3];
            const int dx = x - 20, dy = y - 12;
            // The red disc covers pixels within a squared distance under 49 of (20,12). The
            // background gradients stay inside 0..255 for a 32x32 picture, the blue one dropping
            // to 45 at the bottom-right corner.
            if (dx * dx + dy * dy < 49) {
                p[0] = 230, p[1] = 40, p[2] = 30;  // the disc
            } else if (x + y >= 36 && x + y <= 40) {
                p[0] = 250, p[1] = 250, p[2] = 200;  // the band
            } else {
                p[0] = static_cast<uint8_t>(x * 7);
                p[1] = static_cast<uint8_t>(60 + y * 5);
                p[2] = static_cast<uint8_t>(200 - x * 3 - y * 2);
            }
        }
    }
    s.quant = mdec_quant_upload(kMdecIntraMatrix);
    s.scale = mdec_scale_upload(mdec_idct_matrix());
    s.data = mdec_words(mdec_encode_picture(s.rgb, MdecSample::kWidth, MdecSample::kHeight, kMdecIntraMatrix, 2));
    while (s.data.size() % 32 != 0) s.data.push_back(uint32_t{kMdecEnd} * 0x10001u);
    s.command = mdec_decode_command(3, false, false, static_cast<uint32_t>(s.data.size()));
    return s;
}

}  // namespace zr4test
