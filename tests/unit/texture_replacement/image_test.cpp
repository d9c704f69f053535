// PNG reading and writing through the codec, and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <zlib.h>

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

// `raw` as zlib data in stored deflate blocks. `last` false leaves the
// stream without its final block, as a cut-short file would.
std::vector<uint8_t> stored_zlib(const std::vector<uint8_t>& raw, bool last = true) {
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t at = 0;
    do {
        const size_t n = std::min<size_t>(raw.size() - at, 65535);
        const bool final = last && at + n == raw.size();
        z.insert(z.end(), {static_cast<uint8_t>(final ? 1 : 0), static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(~n), static_cast<uint8_t>(~n >> 8)});
        z.insert(z.end(), raw.begin() + static_cast<ptrdiff_t>(at), raw.begin() + static_cast<ptrdiff_t>(at + n));
        at += n;
    } while (at < raw.size());
    if (last) zr4test::put_be32(z, static_cast<uint32_t>(adler32(1, raw.data(), static_cast<uInt>(raw.size()))));
    return z;
}

// A 1 x 1 grey picture (sample 0x40) as zlib data.
std::vector<uint8_t> grey_pixel_zlib() { return stored_zlib({0, 0x40}); }

// `size` zero bytes deflated: a small stream that inflates to a lot.
std::vector<uint8_t> zeros_zlib(size_t size) {
    z_stream stream{};
    EXPECT_EQ(deflateInit(&stream, 9), Z_OK);
    std::vector<uint8_t> zeros(1 << 20), out(1 << 16), z;
    int status = Z_OK;
    for (size_t left = size; status != Z_STREAM_END;) {
        const size_t n = std::min(left, zeros.size());
        left -= n;
        stream.next_in = zeros.data();
        stream.avail_in = static_cast<uInt>(n);
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            status = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            z.insert(z.end(), out.data(), out.data() + (out.size() - stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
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

// The image data must inflate to what the header's picture holds: one
// filter byte per row and the packed samples, of every pass when the
// picture is interlaced. A stream that gives more or less, that is damaged
// or that stops before its last block is refused while the decoder has set
// aside no more than the data it inflated.
TEST(Png, ImageDataBeyondWhatTheHeaderHoldsIsRefusedBeforeTheDecoderInflatesIt) {
    // A 3 x 3 grey picture, interlaced: passes 1, 4, 5, 6 and 7 hold pixels,
    // 2 + 2 + 3 + 4 + 4 = 15 bytes where the plain picture has 12.
    std::vector<uint8_t> interlaced_raw;
    for (const std::vector<uint8_t>& rows : std::vector<std::vector<uint8_t>>{
             {0, 0x10}, {0, 0x12}, {0, 0x30, 0x32}, {0, 0x11, 0, 0x31}, {0, 0x20, 0x21, 0x22}})
        interlaced_raw.insert(interlaced_raw.end(), rows.begin(), rows.end());
    const auto interlaced = [](const std::vector<uint8_t>& idat) {
        std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        std::vector<uint8_t> ihdr;
        zr4test::put_be32(ihdr, 3);
        zr4test::put_be32(ihdr, 3);
        ihdr.insert(ihdr.end(), {8, 0, 0, 0, 1});
        zr4test::put_png_chunk(png, "IHDR", ihdr);
        zr4test::put_png_chunk(png, "IDAT", idat);
        zr4test::put_png_chunk(png, "IEND", {});
        return png;
    };
    std::vector<uint8_t> one_more = interlaced_raw;
    one_more.push_back(0);
    const std::vector<uint8_t> grey = grey_pixel_zlib();
    std::vector<uint8_t> bad_block = grey;
    bad_block[2] = 0x07;  // a final block of the reserved type

    const std::string larger = "cannot decode PNG: image data larger than its header says";
    const struct Case {
        const char* what;
        std::vector<uint8_t> png;  // without IDAT and IEND when `zeros` is set
        std::string error;         // empty: decodes
        size_t zeros = 0;          // the IDAT inflates to this many zero bytes
    } cases[] = {
        {"a 1x1 picture whose data inflates to 64 MiB", zr4test::png_header(1, 1, 6, {}), larger, 64u << 20},
        {"an 8192x8192 picture whose data stops in its first row", zr4test::png_header(8192, 8192, 6, {}),
         "cannot decode PNG: not enough pixels", 1000},
        {"one byte more than a plain picture holds", grey_pixel_png({stored_zlib({0, 0x40, 0})}), larger},
        {"exactly what an interlaced picture holds", interlaced(stored_zlib(interlaced_raw)), ""},
        {"one byte more than an interlaced picture holds", interlaced(stored_zlib(one_more)), larger},
        {"the stream split over chunks, its header too",
         grey_pixel_png({{0x78}, {0x01, 0x01}, std::vector<uint8_t>(grey.begin() + 3, grey.end())}),
         ""},
        {"a stream without its last block", grey_pixel_png({stored_zlib({0, 0x40}, false)}),
         "cannot decode PNG: image data ends early"},
        {"a block of a reserved type", grey_pixel_png({bad_block}), "cannot decode PNG: damaged image data"},
        {"no zlib header", grey_pixel_png({{0x78}}), "cannot decode PNG: bad zlib header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> png = c.png;
        if (c.zeros != 0) {
            zr4test::put_png_chunk(png, "IDAT", zeros_zlib(c.zeros));
            zr4test::put_png_chunk(png, "IEND", {});
        }
        png_decoder_largest_block();
        Image img;
        std::string error;
        const bool decoded = decode_png(png.data(), static_cast<int32_t>(png.size()), img, error);
        EXPECT_LT(png_decoder_largest_block(), 64u * 1024);
        if (c.error.empty()) {
            ASSERT_TRUE(decoded) << error;
            std::vector<uint32_t> want = {0xff404040u};
            if (img.width == 3) {  // the samples name their column and row
                want.clear();
                for (uint32_t y = 0; y < 3; ++y)
                    for (uint32_t x = 0; x < 3; ++x) want.push_back(0xff000000u | 0x010101u * (0x10 * (y + 1) + x));
            }
            EXPECT_EQ(img.pixels, want);
        } else {
            EXPECT_FALSE(decoded);
            EXPECT_EQ(error, c.error);
        }
    }
}

// The header is the first chunk or there is none: an empty IDAT chunk ahead
// of it, which the decoder would skip, makes a file that neither png_size
// nor the decoder reads a size from.
TEST(Png, TheFirstChunkMustBeTheHeader) {
    const std::vector<uint8_t> good = grey_pixel_png({grey_pixel_zlib()});
    std::vector<uint8_t> late = {good.begin(), good.begin() + 8};
    zr4test::put_png_chunk(late, "IDAT", {});
    late.insert(late.end(), good.begin() + 8, good.end());
    std::vector<uint8_t> text_first = {good.begin(), good.begin() + 8};
    zr4test::put_png_chunk(text_first, "tEXt", {'a', 0, 'b'});
    text_first.insert(text_first.end(), good.begin() + 8, good.end());
    for (const std::vector<uint8_t>* png : {&late, &text_first}) {
        uint32_t w = 0, h = 0;
        EXPECT_FALSE(png_size(png->data(), static_cast<int32_t>(png->size()), w, h));
        Image img;
        std::string error;
        EXPECT_FALSE(decode_png(png->data(), static_cast<int32_t>(png->size()), img, error));
        EXPECT_EQ(error, "cannot decode PNG: the first chunk is not IHDR");
    }
}
