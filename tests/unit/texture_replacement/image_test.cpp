// PNG reading and writing through the codec, and its refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/disc_maker.h"
#include "texture_replacement/image.h"

using namespace zr4::texrep;
namespace fs = std::filesystem;

namespace {

Image pattern(int w, int h) {
    Image img{w, h, std::vector<uint32_t>(static_cast<size_t>(w) * h)};
    for (int i = 0; i < w * h; ++i) img.pixels[i] = static_cast<uint32_t>(i) * 2654435761u;
    return img;
}

uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

void put_be32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// A PNG signature and an IHDR chunk declaring w x h, colour type `type`,
// then `tail` bytes.
std::vector<uint8_t> png_header(uint32_t w, uint32_t h, uint8_t type, const std::vector<uint8_t>& tail = {}) {
    std::vector<uint8_t> v = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> chunk = {'I', 'H', 'D', 'R'};
    put_be32(chunk, w);
    put_be32(chunk, h);
    chunk.insert(chunk.end(), {8, type, 0, 0, 0});
    put_be32(v, 13);
    v.insert(v.end(), chunk.begin(), chunk.end());
    put_be32(v, crc32(chunk.data(), chunk.size()));
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

}  // namespace

TEST(Png, RoundTripsWithAndWithoutAlpha) {
    zr4test::TempDir dir;
    const Image img = pattern(37, 11);
    std::string error;
    ASSERT_TRUE(write_png(dir / "deep/er/a.png", img, error, true)) << error;
    Image back;
    ASSERT_TRUE(read_png(dir / "deep/er/a.png", back, error)) << error;
    EXPECT_EQ(back, img);

    ASSERT_TRUE(write_png(dir / "rgb.png", img, error, false)) << error;
    ASSERT_TRUE(read_png(dir / "rgb.png", back, error)) << error;
    ASSERT_EQ(back.width, 37);
    ASSERT_EQ(back.height, 11);
    for (size_t i = 0; i < img.pixels.size(); ++i) ASSERT_EQ(back.pixels[i], img.pixels[i] | 0xff000000u) << i;
    // Three channels on disc: colour type 2 in the header.
    const std::vector<uint8_t> bytes = zr4test::read_bytes(dir / "rgb.png");
    EXPECT_EQ(bytes[25], 2);
}

TEST(Png, GreyPicturesWidenToRgba) {
    // A 1 x 1 grey picture written by the codec as one channel is not
    // possible through write_png, so build it from a stored deflate block.
    std::vector<uint8_t> raw = {0, 0x40};  // filter byte, one grey sample
    std::vector<uint8_t> z = {0x78, 0x01, 0x01, 0x02, 0x00, 0xfd, 0xff, raw[0], raw[1]};
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put_be32(z, (b << 16) | a);
    std::vector<uint8_t> png = png_header(1, 1, 0);
    std::vector<uint8_t> idat = {'I', 'D', 'A', 'T'};
    idat.insert(idat.end(), z.begin(), z.end());
    put_be32(png, static_cast<uint32_t>(z.size()));
    png.insert(png.end(), idat.begin(), idat.end());
    put_be32(png, crc32(idat.data(), idat.size()));
    std::vector<uint8_t> iend = {'I', 'E', 'N', 'D'};
    put_be32(png, 0);
    png.insert(png.end(), iend.begin(), iend.end());
    put_be32(png, crc32(iend.data(), iend.size()));

    Image img;
    std::string error;
    ASSERT_TRUE(decode_png(png.data(), static_cast<int32_t>(png.size()), img, error)) << error;
    ASSERT_EQ(img.pixels.size(), 1u);
    EXPECT_EQ(img.pixels[0], 0xff404040u);
}

TEST(Png, FailuresNameTheirCause) {
    zr4test::TempDir dir;
    Image img = pattern(2, 2);
    const Image before = img;
    std::string error;
    EXPECT_FALSE(read_png(dir / "missing.png", img, error));
    EXPECT_EQ(error, "cannot read " + (dir / "missing.png").string());
    // A folder is not a file.
    EXPECT_FALSE(read_png(dir.path(), img, error));
    EXPECT_EQ(error, "cannot read " + dir.path().string());

    zr4test::write_text(dir / "text.png", "this is not a picture");
    EXPECT_FALSE(read_png(dir / "text.png", img, error));
    EXPECT_EQ(error.rfind("cannot decode PNG: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::strlen("cannot decode PNG: "));
    EXPECT_EQ(error.substr(error.size() - (dir / "text.png").string().size() - 3),
              " (" + (dir / "text.png").string() + ")");
    EXPECT_EQ(img, before);

    EXPECT_FALSE(write_png(dir / "empty.png", Image{}, error, true));
    EXPECT_EQ(error, "cannot encode PNG");
    EXPECT_FALSE(fs::exists(dir / "empty.png"));
    zr4test::write_text(dir / "file", "x");
    EXPECT_FALSE(write_png(dir / "file/under.png", img, error, true));
    EXPECT_EQ(error, "cannot write " + (dir / "file/under.png").string());
}

TEST(Png, OversizedHeadersAreRefusedBeforeDecoding) {
    struct Case {
        uint32_t w, h;
        bool refused;
    };
    const Case cases[] = {{20000, 20000, true}, {16385, 1, true}, {1, 16385, true}, {8193, 8192, true},
                          {8192, 8192, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::vector<uint8_t> png = png_header(c.w, c.h, 6, std::vector<uint8_t>(16, 0));
        Image img;
        std::string error;
        EXPECT_FALSE(decode_png(png.data(), static_cast<int32_t>(png.size()), img, error));
        const std::string too_large =
            "cannot decode PNG: image too large (" + std::to_string(c.w) + "x" + std::to_string(c.h) + ")";
        if (c.refused) {
            EXPECT_EQ(error, too_large);
        } else {
            EXPECT_NE(error, too_large);
        }
        uint32_t w = 0, h = 0;
        EXPECT_TRUE(png_size(png.data(), static_cast<int32_t>(png.size()), w, h));
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
}
