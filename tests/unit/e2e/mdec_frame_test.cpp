// End to end: the mdec guest program decodes a two by two macroblock frame by
// DMA and copies it into VRAM through the GPU. Its pixels are compared with
// the golden picture, through the checksum the program prints and through the
// driver's VRAM dump.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/disc_maker.h"
#include "tests/support/guest_module.h"

namespace {

const std::string kGuest = ZR4_TEST_GUEST_DIR;
const std::string kHostrun = std::string(ZR4_TEST_BINARY_DIR) + "/tests/support/zr4-hostrun";
constexpr int kWidth = 32, kHeight = 32;

// The golden picture: 32 rows of 32 15-bit VRAM pixels in hex.
std::vector<uint16_t> golden() {
    std::ifstream in(std::string(ZR4_TEST_SOURCE_DIR) + "/tests/guest/mdec/golden.txt");
    std::vector<uint16_t> out;
    unsigned v;
    while (in >> std::hex >> v) out.push_back(static_cast<uint16_t>(v));
    return out;
}

struct GuestRun {
    int status = -1;
    std::vector<std::string> game;  // the guest's console lines
};

GuestRun run_mdec(std::vector<std::string> extra = {}) {
    GuestRun r;
    zr4test::GuestModule m = zr4test::guest_program_module("mdec");
    EXPECT_TRUE(m.ok) << m.error;
    if (!m.ok) return r;
    std::vector<std::string> argv = {kHostrun, kGuest + "/mdec/mdec.cue", m.path.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string out;
    r.status = zr4test::run_program(argv, &out);
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("[game] ", 0) == 0) r.game.push_back(l.substr(7));
    }
    return r;
}

// 32-bit or 24-bit uncompressed BMP as 0xRRGGBB values, top row first.
bool read_bmp(const std::string& path, int& width, int& height, std::vector<uint32_t>& rgb) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&b](size_t at) { return uint32_t{b[at]} | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24; };
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return false;
    const uint32_t offset = u32(10);
    width = static_cast<int32_t>(u32(18));
    const int32_t h = static_cast<int32_t>(u32(22));
    const int bpp = b[28] | b[29] << 8;
    if (width <= 0 || h == 0 || (bpp != 32 && bpp != 24)) return false;
    height = h < 0 ? -h : h;
    const size_t stride = (static_cast<size_t>(width) * (bpp / 8) + 3) / 4 * 4;
    if (offset + stride * height > b.size()) return false;
    rgb.assign(static_cast<size_t>(width) * height, 0);
    for (int y = 0; y < height; ++y) {
        const size_t row = offset + stride * (h < 0 ? y : height - 1 - y);
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = &b[row + static_cast<size_t>(x) * (bpp / 8)];
            rgb[static_cast<size_t>(y) * width + x] = uint32_t{p[2]} << 16 | p[1] << 8 | p[0];
        }
    }
    return true;
}

uint32_t widen(uint16_t pixel) {
    uint32_t out = 0;
    for (int c = 0; c < 3; ++c) {
        const uint32_t v = (pixel >> (5 * c)) & 31;
        out |= ((v << 3) | (v >> 2)) << (16 - 8 * c);
    }
    return out;
}

}  // namespace

TEST(MdecGuest, DecodesTheFrameByDma) {
    const std::vector<uint16_t> picture = golden();
    ASSERT_EQ(picture.size(), size_t{kWidth * kHeight});
    // The program's checksum over its output words: macroblocks in columns,
    // two pixels a word, the first in the low half.
    uint32_t sum = 0;
    for (int k = 0; k < 4; ++k) {
        const int x = (k / 2) * 16, y = (k % 2) * 16;
        for (int p = 0; p < 256; p += 2) {
            const uint32_t lo = picture[(y + p / 16) * kWidth + x + p % 16];
            const uint32_t hi = picture[(y + p / 16) * kWidth + x + p % 16 + 1];
            sum = sum * 31u + (lo | hi << 16);
        }
    }
    char expected[32];
    std::snprintf(expected, sizeof expected, "mdec_sum=%08X", sum);

    const GuestRun r = run_mdec();
    EXPECT_EQ(r.status, 2);
    // Idle, both requests on, 15-bit depth, nothing left to read; then a
    // 4-bit block without an end code gives its 8 words.
    EXPECT_EQ(r.game, (std::vector<std::string>{expected, "mdec_status=9604FFFF", "mdec_full_block_words=00000008",
                                                "done"}));
}

TEST(MdecGuest, VramDumpEqualsTheGoldenPicture) {
    const std::vector<uint16_t> picture = golden();
    ASSERT_EQ(picture.size(), size_t{kWidth * kHeight});
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zr4_mdec_e2e_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string dump = (dir / "vram.bmp").string();
    std::filesystem::remove(dump);
    const GuestRun r = run_mdec({"--vram-dump", dump});
    EXPECT_EQ(r.status, 2);
    int width = 0, height = 0;
    std::vector<uint32_t> vram;
    ASSERT_TRUE(read_bmp(dump, width, height, vram)) << dump;
    ASSERT_EQ(width, 1024);
    ASSERT_EQ(height, 512);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            ASSERT_EQ(vram[y * 1024 + x], widen(picture[y * kWidth + x])) << x << "," << y;
        }
    }
    // Nothing was written beside the frame.
    EXPECT_EQ(vram[kWidth], 0u);
    EXPECT_EQ(vram[kHeight * 1024], 0u);
    std::filesystem::remove_all(dir);
}
