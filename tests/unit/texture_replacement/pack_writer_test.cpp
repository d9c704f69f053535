// The image helpers and the texture pack writer with an in-process upscaler.
#include <gtest/gtest.h>

#include "tests/support/disc_maker.h"
#include "tests/unit/texture_replacement/png_fixture.h"
#include "texture_replacement/hash.h"
#include "texture_replacement/pack_writer.h"
#include "texture_replacement/texture_pack.h"

using namespace zr4::texrep;
namespace fs = std::filesystem;

namespace {

Image filled(int w, int h, uint32_t p) {
    return Image{w, h, std::vector<uint32_t>(static_cast<size_t>(w) * h, p)};
}

// Each pixel a different opaque colour.
Image numbered(int w, int h) {
    Image img = filled(w, h, 0);
    for (int i = 0; i < w * h; ++i) img.pixels[i] = 0xff000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
    return img;
}

Image nearest(const Image& src, int scale) {
    Image big = filled(src.width * scale, src.height * scale, 0);
    for (int y = 0; y < big.height; ++y)
        for (int x = 0; x < big.width; ++x) big.pixels[y * big.width + x] = src.at(x / scale, y / scale);
    return big;
}

// An in-process upscaler that records what it was given.
struct Upscaler {
    int scale = 4;
    int calls = 0;
    std::vector<std::pair<int, int>> sizes;
    std::function<void(std::vector<Image>&)> spoil;
    UpscaleBatch batch() {
        return [this](const std::vector<Image>& in, std::vector<Image>& out, std::string&) {
            ++calls;
            for (const Image& i : in) {
                sizes.push_back({i.width, i.height});
                out.push_back(nearest(i, scale));
            }
            if (spoil) spoil(out);
            return true;
        };
    }
};

// A dump folder with one 256 x 128 component and the given textures, whose
// pictures are numbered pixels.
fs::path make_dump(const fs::path& folder, std::vector<DumpTexture> textures) {
    std::string error;
    EXPECT_TRUE(write_png(folder / "components/c000.png", numbered(256, 128), error, true)) << error;
    DumpIndex index;
    index.components = {{3, 256, 128, "components/c000.png"}};
    for (DumpTexture& t : textures) {
        if (t.file.empty()) t.file = dump_texture_file(t.block, t.clut);
        EXPECT_TRUE(write_png(folder / t.file, numbered(std::max(t.width, 1), std::max(t.height, 1)), error, true)) << error;
        index.textures.push_back(t);
    }
    EXPECT_TRUE(save_dump_index(folder, index, error)) << error;
    return folder;
}

DumpTexture row(uint64_t block, int w, int h, std::vector<DumpPiece> pieces = {}) {
    DumpTexture t;
    t.block = block;
    t.clut = 0xc1;
    t.width = w;
    t.height = h;
    t.uses = 1;
    t.component = 3;
    t.x = 8;
    t.y = 4;
    t.primary = true;
    t.pieces = std::move(pieces);
    return t;
}

Manifest read_manifest(const fs::path& pack) {
    std::string text, error;
    Manifest m;
    EXPECT_TRUE(read_text_file(pack / "manifest.toml", text));
    EXPECT_TRUE(parse_manifest(text, m, error)) << error;
    return m;
}

}  // namespace

TEST(ImageHelpers, CropPasteAndBoxFilter) {
    const Image src = numbered(4, 3);
    const Image crop = crop_clamped(src, -2, -2, 4, 4);
    EXPECT_EQ(crop.at(0, 0), src.at(0, 0));
    EXPECT_EQ(crop.at(1, 1), src.at(0, 0));
    EXPECT_EQ(crop.at(2, 0), src.at(0, 0));
    EXPECT_EQ(crop.at(3, 0), src.at(1, 0));
    EXPECT_EQ(crop.at(0, 3), src.at(0, 1));
    EXPECT_EQ(crop.at(3, 3), src.at(1, 1));
    const Image far = crop_clamped(src, 10, 10, 1, 1);
    EXPECT_EQ(far.at(0, 0), src.at(3, 2));

    Image dst = filled(3, 3, 1);
    paste_into(dst, filled(2, 2, 7), 2, -1);
    EXPECT_EQ(dst.pixels, (std::vector<uint32_t>{1, 1, 7, 1, 1, 1, 1, 1, 1}));

    const Image framed = crop_with_margin(src, 1, 1, filled(1, 1, 9), 1);
    EXPECT_EQ(framed.width, 3);
    EXPECT_EQ(framed.at(1, 1), 9u);
    EXPECT_EQ(framed.at(0, 0), src.at(0, 0));
    EXPECT_EQ(framed.at(2, 2), src.at(2, 2));

    // 5 x 5 by 2: the last column and row are dropped; means round.
    Image box = filled(5, 5, 0xff0000ff);
    box.pixels[0] = 0x00000000;
    box.pixels[1] = 0x01010101;
    const Image small = downscale_box(box, 2);
    ASSERT_EQ(small.width, 2);
    ASSERT_EQ(small.height, 2);
    // (0 + 1 + 255 + 255 + 2) / 4 = 128 for red; (0 + 1 + 0 + 0 + 2) / 4 = 0 for green; alpha (0+1+255+255+2)/4 = 128.
    EXPECT_EQ(small.at(0, 0), 0x80000080u);
    EXPECT_EQ(small.at(1, 1), 0xff0000ffu);
    EXPECT_EQ(downscale_box(box, 1), box);

    const Image stripped = strip_margin(numbered(20, 20), 2, 2, 3, 4);
    EXPECT_EQ(stripped.width, 6);
    EXPECT_EQ(stripped.height, 8);
    EXPECT_EQ(stripped.at(0, 0), numbered(20, 20).at(4, 4));
}

TEST(ImageHelpers, BleedAlpha) {
    Image clear = filled(4, 3, 0x00123456);
    bleed_alpha(clear, 5);
    EXPECT_EQ(clear.pixels, std::vector<uint32_t>(12, 0xff808080u));

    // One red pixel: everything within the passes turns red, the rest takes
    // the mean colour, which is red too.
    Image one = filled(7, 1, 0);
    one.pixels[0] = 0x7f0000ff;
    bleed_alpha(one, 2);
    EXPECT_EQ(one.pixels, std::vector<uint32_t>(7, 0xff0000ffu));

    // Neighbours average (rounded) per pass; beyond the passes: the mean.
    Image two = filled(5, 1, 0);
    two.pixels[0] = 0xff000010;
    two.pixels[2] = 0xff000021;
    bleed_alpha(two, 1);
    EXPECT_EQ(two.pixels[1], 0xff000019u);  // (0x10 + 0x21 + 1) / 2
    EXPECT_EQ(two.pixels[3], 0xff000021u);
    EXPECT_EQ(two.pixels[4], 0xff000018u);  // (0x10 + 0x21) / 2, rounded down
}

TEST(PackWriter, RefusesBadOptionsAndRowsBeforeWriting) {
    zr4test::TempDir dir;
    Upscaler up;
    struct Case {
        std::string label;
        int pack, model, margin, batch;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"pack scale 0", 0, 4, 16, 192, "the pack scale must divide the model scale (4) and be at most 4"},
        {"pack scale 5", 5, 5, 16, 192, "the pack scale must divide the model scale (5) and be at most 4"},
        {"3 into 4", 3, 4, 16, 192, "the pack scale must divide the model scale (4) and be at most 4"},
        {"negative margin", 4, 4, -1, 192, "the margin must not be negative"},
        {"batch 0", 4, 4, 16, 0, "the batch must hold at least one piece"},
    };
    const fs::path dump = make_dump(dir / "dump", {row(1, 16, 8)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        GenerateReport report;
        std::string error;
        EXPECT_FALSE(write_texture_pack({dump}, dir / "pack", {"", c.pack, c.model, c.margin, c.batch, {}},
                                        up.batch(), report, error));
        EXPECT_EQ(error, c.error);
    }

    DumpTexture negative_piece = row(2, 16, 8, {{0, 0, -1, 4, 0, 0}});
    DumpTexture unknown = row(3, 16, 8);
    unknown.component = 9;
    const std::vector<std::pair<DumpTexture, std::string>> rows = {
        {row(4, 0, 8), " has a bad size"},
        {row(5, 16, 513), " has a bad size"},
        {negative_piece, " has a bad piece"},
        {unknown, " names an unknown component"},
    };
    for (const auto& [bad, what] : rows) {
        SCOPED_TRACE(what);
        const fs::path folder = make_dump(dir / ("bad" + std::to_string(bad.block)), {row(1, 16, 8), bad});
        GenerateReport report;
        std::string error;
        EXPECT_FALSE(write_texture_pack({folder}, dir / "pack", {}, up.batch(), report, error));
        EXPECT_EQ(error, "dump texture " + dump_texture_file(bad.block, bad.clut) + what);
    }
    GenerateReport report;
    std::string error;
    EXPECT_FALSE(write_texture_pack({dir / "nowhere"}, dir / "pack", {}, up.batch(), report, error));
    EXPECT_EQ(error, "no dump.toml in " + (dir / "nowhere").string());
    EXPECT_EQ(up.calls, 0);
    EXPECT_FALSE(fs::exists(dir / "pack"));
}

// A dump's pictures are the size its index records: a texture or component
// picture whose header declares more is refused before it is decoded, and so
// is one whose header is not its first chunk, where no size can be read.
TEST(PackWriter, DumpPicturesLargerThanTheirRecordsAreRefusedBeforeDecoding) {
    zr4test::TempDir dir;
    const DumpTexture texture = row(1, 16, 8);
    const std::string texture_file = dump_texture_file(texture.block, texture.clut);
    const struct Case {
        std::string file;
        uint8_t depth;
        std::string size;  // what the index records
        bool late_header;  // an empty IDAT chunk ahead of the header
    } cases[] = {
        {texture_file, 8, "16x8", false},
        {texture_file, 16, "16x8", false},
        {"components/c000.png", 8, "256x128", false},
        {texture_file, 8, "16x8", true},
        {"components/c000.png", 8, "256x128", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " " + std::to_string(c.depth) + (c.late_header ? " late header" : ""));
        const fs::path dump = make_dump(dir / "dump", {texture});
        // The general limit allows this size. The IDAT chunk holds no
        // picture: a decoder that got this far would already have set aside
        // the whole picture's size.
        std::vector<uint8_t> png = zr4test::png_header(16384, 4096, 6, {}, c.depth);
        zr4test::put_png_chunk(png, "IDAT", {0x78, 0x01, 0x5a, 0x5a, 0x5a, 0x5a});
        zr4test::put_png_chunk(png, "IEND", {});
        if (c.late_header) {
            std::vector<uint8_t> empty_idat;
            zr4test::put_png_chunk(empty_idat, "IDAT", {});
            png.insert(png.begin() + 8, empty_idat.begin(), empty_idat.end());
        }
        ASSERT_TRUE(zr4test::write_file(dump / c.file, png));
        Upscaler up;
        GenerateReport report;
        std::string error;
        png_decoder_largest_block();
        EXPECT_FALSE(write_texture_pack({dump}, dir / "pack", {}, up.batch(), report, error));
        // Decoding the small component before the texture is all it costs.
        EXPECT_LT(png_decoder_largest_block(), 1u << 20);
        if (c.late_header)
            EXPECT_EQ(error, "cannot decode PNG: the first chunk is not IHDR (" + (dump / c.file).string() + ")");
        else
            EXPECT_EQ(error, "dump picture " + c.file + " is 16384x4096, larger than the " + c.size + " in dump.toml");
        EXPECT_EQ(up.calls, 0);
    }
}

TEST(PackWriter, BuildsThenExtendsAPack) {
    zr4test::TempDir dir;
    // Texture 1: two pieces that leave its right quarter uncovered.
    // Texture 2: no pieces. Texture 1 again in the second dump: skipped.
    const fs::path first = make_dump(dir / "d1", {row(1, 64, 32, {{0, 0, 32, 32, 100, 50}, {32, 0, 16, 32, 20, 90}}),
                                                  row(2, 8, 8)});
    const fs::path second = make_dump(dir / "d2", {row(1, 64, 32)});
    Upscaler up;
    GenerateReport report;
    std::string error;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    PackOptions options;
    options.name = "hd";
    options.batch = 2;
    options.progress = [&](uint64_t done, uint64_t total) { progress.push_back({done, total}); };
    ASSERT_TRUE(write_texture_pack({first, second}, dir / "pack", options, up.batch(), report, error)) << error;
    EXPECT_EQ(report.written, 2u);
    EXPECT_EQ(report.skipped, 1u);
    EXPECT_EQ(up.calls, 2);
    // Margin 16 on each side of every piece.
    EXPECT_EQ(up.sizes, (std::vector<std::pair<int, int>>{{64, 64}, {48, 64}, {40, 40}}));
    EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{2, 3}, {3, 3}}));

    Manifest m = read_manifest(dir / "pack");
    EXPECT_EQ(m.name, "hd");
    EXPECT_EQ(m.scale, 4);
    ASSERT_EQ(m.textures.size(), 2u);
    const std::string file1 = "tex/" + hash_to_hex(1) + "_" + hash_to_hex(0xc1) + ".png";
    EXPECT_EQ(m.textures[0], (PackEntry{1, 0xc1, 64, 32, file1}));

    // Covered texels are the texture scaled by 4; the uncovered quarter is black.
    Image picture;
    ASSERT_TRUE(read_png(dir / "pack" / file1, picture, error)) << error;
    ASSERT_EQ(picture.width, 256);
    ASSERT_EQ(picture.height, 128);
    const Image texture = numbered(64, 32);
    for (int y = 0; y < 128; y += 3)
        for (int x = 0; x < 256; x += 5) {
            const uint32_t expected = x < 192 ? texture.at(x / 4, y / 4) : 0xff000000u;
            ASSERT_EQ(picture.at(x, y), expected) << x << "," << y;
        }
    Image whole;
    ASSERT_TRUE(read_png(dir / "pack" / m.textures[1].file, whole, error)) << error;
    EXPECT_EQ(whole, nearest(numbered(8, 8), 4));

    // A second run finds everything present: no upscaling, the manifest again.
    std::string before;
    ASSERT_TRUE(read_text_file(dir / "pack/manifest.toml", before));
    GenerateReport again;
    Upscaler idle;
    ASSERT_TRUE(write_texture_pack({first}, dir / "pack", {}, idle.batch(), again, error)) << error;
    EXPECT_EQ(again.skipped, 2u);
    EXPECT_EQ(idle.calls, 0);
    std::string after;
    ASSERT_TRUE(read_text_file(dir / "pack/manifest.toml", after));
    EXPECT_EQ(after, before);

    // Extending with a new texture keeps the existing entries first.
    const fs::path third = make_dump(dir / "d3", {row(7, 8, 8), row(2, 8, 8)});
    ASSERT_TRUE(write_texture_pack({third}, dir / "pack", {}, up.batch(), again, error)) << error;
    m = read_manifest(dir / "pack");
    ASSERT_EQ(m.textures.size(), 3u);
    EXPECT_EQ(m.textures[2].block, 7u);
    EXPECT_EQ(m.name, "hd");

    // Another scale does not extend it.
    EXPECT_FALSE(write_texture_pack({third}, dir / "pack", {"", 2, 4, 16, 192, {}}, up.batch(), again, error));
    EXPECT_EQ(error, "the existing pack in " + (dir / "pack").string() + " has scale 4");
}

TEST(PackWriter, UpscalerResultsAreChecked) {
    zr4test::TempDir dir;
    const fs::path dump = make_dump(dir / "d", {row(1, 8, 8), row(2, 8, 8)});
    struct Case {
        std::string label;
        std::function<void(std::vector<Image>&)> spoil;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"one fewer", [](std::vector<Image>& out) { out.pop_back(); }, "the upscaler returned the wrong number of images"},
        {"a pixel short", [](std::vector<Image>& out) { out[1] = filled(out[1].width - 1, out[1].height, 0); },
         "the upscaler returned an image of the wrong size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Upscaler up;
        up.spoil = c.spoil;
        GenerateReport report;
        std::string error;
        EXPECT_FALSE(write_texture_pack({dump}, dir / "pack", {}, up.batch(), report, error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(fs::exists(dir / "pack/manifest.toml"));
    }
    // A failing callback's text stands.
    GenerateReport report;
    std::string error;
    const UpscaleBatch refuse = [](const std::vector<Image>&, std::vector<Image>&, std::string& e) {
        e = "Cancelled.";
        return false;
    };
    EXPECT_FALSE(write_texture_pack({dump}, dir / "pack", {}, refuse, report, error));
    EXPECT_EQ(error, "Cancelled.");

    // A model of 8 with a pack of 2 shrinks by 4.
    Upscaler eight;
    eight.scale = 8;
    ASSERT_TRUE(write_texture_pack({dump}, dir / "pack2", {"", 2, 8, 4, 192, {}}, eight.batch(), report, error))
        << error;
    Image picture;
    ASSERT_TRUE(read_png(dir / ("pack2/tex/" + hash_to_hex(1) + "_" + hash_to_hex(0xc1) + ".png"), picture, error));
    EXPECT_EQ(picture, nearest(numbered(8, 8), 2));

    // An existing manifest that cannot be read is not a new pack.
    fs::create_directories(dir / "pack3/manifest.toml");
    EXPECT_FALSE(write_texture_pack({dump}, dir / "pack3", {}, eight.batch(), report, error));
    EXPECT_EQ(error, "cannot read " + (dir / "pack3/manifest.toml").string());
}
