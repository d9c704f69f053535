// PNG reading and writing through the codec, and its refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/disc_maker.h"
#include "tests/unit/texture_replacement/png_fixture.h"
#include "texture_replacement/image.h"

using namespace zr4::texrep;
namespace fs = std::filesystem;

namespace {

Image pattern(int w, int h) {
    Image img{w, h, std::vector<uint32_t>(static_cast<size_t>(w) * h)};
    for (int i = 0; i < w * h; ++i) img.pixels[i] = static_cast<uint32_t>(i) * 2654435761u;
    return img;
}

// A 1 x 1 grey picture (sample 0x40) as zlib data: one stored deflate block.
std::vector<uint8_t> grey_pixel_zlib() {
    const std::vector<uint8_t> raw = {0, 0x40};  // filter byte, one grey sample
    std::vector<uint8_t> z = {0x78, 0x01, 0x01, 0x02, 0x00, 0xfd, 0xff, raw[0], raw[1]};
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    zr4test::put_be32(z, (b << 16) | a);
    return z;
}

// That picture as a PNG file whose IDAT chunks are `idats`.
std::vector<uint8_t> grey_pixel_png(const std::vector<std::vector<uint8_t>>& idats) {
    std::vector<uint8_t> png = zr4test::png_header(1, 1, 0);
    for (const std::vector<uint8_t>& data : idats) zr4test::put_png_chunk(png, "IDAT", data);
    zr4test::put_png_chunk(png, "IEND", {});
    return png;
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
    // A one-channel picture is not possible through write_png, so it is
    // built from a stored deflate block.
    const std::vector<uint8_t> png = grey_pixel_png({grey_pixel_zlib()});
    Image img;
    std::string error;
    ASSERT_TRUE(decode_png(png.data(), static_cast<int32_t>(png.size()), img, error)) << error;
    ASSERT_EQ(img.pixels.size(), 1u);
    EXPECT_EQ(img.pixels[0], 0xff404040u);
}

// Chunks are checked before the decoder sees them: one that claims more
// bytes than the file has is refused before the decoder grows a buffer to
// that length, and an empty IDAT chunk (which the decoder would copy into a
// buffer it has not made) is left out. Neither costs more than a small block.
TEST(Png, DamagedChunksAreRefusedOrLeftOutBeforeTheDecoderAllocates) {
    std::vector<uint8_t> long_idat = grey_pixel_png({grey_pixel_zlib()});
    const size_t idat_length = 8 + 25;
    long_idat[idat_length] = 0x30;  // 805 MB declared in a file of 70 bytes
    const std::vector<uint8_t> empty_idat = grey_pixel_png({{}, grey_pixel_zlib(), {}});
    std::vector<uint8_t> cut_text = zr4test::png_header(1, 1, 0);
    zr4test::put_be32(cut_text, 0x7fffffffu);
    cut_text.insert(cut_text.end(), {'t', 'E', 'X', 't', 'a', 'b'});
    const struct Case {
        const char* what;
        std::vector<uint8_t> png;
        std::string error;  // empty: decodes to the grey pixel
    } cases[] = {
        {"IDAT longer than the file", long_idat, "cannot decode PNG: PNG chunk runs past the end of the file"},
        {"text chunk longer than the file", cut_text, "cannot decode PNG: PNG chunk runs past the end of the file"},
        {"empty IDAT chunks", empty_idat, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        png_decoder_largest_block();
        Image img;
        std::string error;
        const bool decoded = decode_png(c.png.data(), static_cast<int32_t>(c.png.size()), img, error);
        EXPECT_LT(png_decoder_largest_block(), 64u * 1024);
        if (c.error.empty()) {
            ASSERT_TRUE(decoded) << error;
            EXPECT_EQ(img.pixels, std::vector<uint32_t>{0xff404040u});
        } else {
            EXPECT_FALSE(decoded);
            EXPECT_EQ(error, c.error);
        }
    }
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
        const std::vector<uint8_t> png = zr4test::png_header(c.w, c.h, 6, std::vector<uint8_t>(16, 0));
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
