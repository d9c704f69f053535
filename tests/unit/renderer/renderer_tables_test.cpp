// Tables for the renderer's pure parts: rectangle lists and splits, attribute
// planes, line vertices, state words, clip rectangles and upload placement.
#include <gtest/gtest.h>

#include <cstring>

#include "renderer/draw_vertex.h"
#include "renderer/rect_list.h"
#include "renderer/renderer_impl.h"

namespace {

using zr4::IRect;

TEST(RectList, MergesOverlapsButNotTouchingEdgesAndCollapsesPast48) {
    zr4::RectList list;
    list.add({0, 0, 10, 10});
    list.add({10, 0, 20, 10});  // touches: stays separate
    EXPECT_EQ(list.entries().size(), 2u);
    list.add({5, 5, 15, 6});    // overlaps both: one bounding rectangle
    ASSERT_EQ(list.entries().size(), 1u);
    EXPECT_EQ(list.entries()[0], (IRect{0, 0, 20, 10}));
    list.add({3, 3, 3, 9});     // empty: ignored
    EXPECT_EQ(list.entries().size(), 1u);
    zr4::RectList many;
    // Forty-eight disjoint rectangles with gaps are kept one by one; the 49th add exceeds the
    // limit.
    for (int i = 0; i < 48; ++i) many.add({i * 20, 0, i * 20 + 10, 10});
    EXPECT_EQ(many.entries().size(), 48u);
    many.add({0, 100, 10, 110});
    ASSERT_EQ(many.entries().size(), 1u);
    // The collapsed rectangle bounds everything: the last of the 48 ends at 47 * 20 + 10 = 950,
    // and the added one reaches y 110.
    EXPECT_EQ(many.entries()[0], (IRect{0, 0, 950, 110}));
    // {19, 9, 30, 30} overlaps the merged {0, 0, 20, 10} because 19 < 20 and 9 < 10. The entry
    // moves to the returned list and leaves the original empty.
    zr4::RectList taken = list.take_overlapping({19, 9, 30, 30});
    EXPECT_EQ(taken.entries().size(), 1u);
    EXPECT_TRUE(list.empty());
}

TEST(VramRects, ClampSplitAndCopyOverlap) {
    // Clamp takes x, y, width, height; a rectangle passing both edges yields the whole of VRAM.
    EXPECT_EQ(zr4::vram_rect_clamp({1016, 508, 16, 16}), (IRect{0, 0, 1024, 512}));
    // Coordinates wrap first: 1030 - 1024 = 6 and 600 - 512 = 88, giving {6, 88, 10, 92}.
    EXPECT_EQ(zr4::vram_rect_clamp({1030, 600, 4, 4}), (IRect{6, 88, 10, 92}));
    IRect parts[4];
    // Columns 1016..1032 split into 1016..1024 and 0..8, and rows 508..524 into 508..512 and
    // 0..12. The parts come in that order: bottom-right piece first, then bottom-left, top-right,
    // top-left.
    ASSERT_EQ(zr4::vram_rect_split({1016, 508, 16, 16}, parts), 4);
    EXPECT_EQ(parts[0], (IRect{1016, 508, 1024, 512}));
    EXPECT_EQ(parts[1], (IRect{0, 508, 8, 512}));
    EXPECT_EQ(parts[2], (IRect{1016, 0, 1024, 12}));
    EXPECT_EQ(parts[3], (IRect{0, 0, 8, 12}));
    // A zero-width rectangle yields no parts; one inside VRAM yields itself.
    EXPECT_EQ(zr4::vram_rect_split({0, 0, 0, 5}, parts), 0);
    EXPECT_EQ(zr4::vram_rect_split({10, 10, 5, 5}, parts), 1);
    // The result depends on the copy's direction: moving four rows down by one counts as
    // overlapping, while moving up by one does not.
    EXPECT_TRUE(zr4::copy_rows_overlap({0, 0, 4, 4}, 0, 1));
    EXPECT_FALSE(zr4::copy_rows_overlap({0, 1, 4, 4}, 0, 0));
    EXPECT_FALSE(zr4::copy_rows_overlap({0, 0, 4, 4}, 8, 1));  // rows overlap, columns do not
    EXPECT_TRUE(zr4::copy_rows_overlap({1022, 510, 4, 4}, 0, 511));  // across both wraps
}

TEST(VramWords, EncodingRoundTrips) {
    // All 65536 words must come back unchanged after encoding and decoding.
    for (uint32_t w = 0; w < 0x10000; ++w) ASSERT_EQ(zr4::decode_vram_word(zr4::encode_vram_word(uint16_t(w))), w);
    // Bit 15 alone becomes alpha 0xFF with black colour; the low five bits alone become red 0xFF
    // in the lowest byte.
    EXPECT_EQ(zr4::encode_vram_word(0x8000), 0xFF000000u);
    EXPECT_EQ(zr4::encode_vram_word(0x001F), 0x000000FFu);
}

TEST(DrawVertexBuilders, AttributePlaneHitsVertexValuesInEitherWinding) {
    const zr4::GpuVertex cw[3] = {{.x = 10, .y = 10}, {.x = 110, .y = 10}, {.x = 10, .y = 60}};
    const zr4::GpuVertex ccw[3] = {cw[0], cw[2], cw[1]};
    const zr4::Plane a = zr4::attribute_plane(0, 200, 100, cw);
    // The vertices and their values are swapped together, so reversed winding must give the same
    // plane.
    const zr4::Plane b = zr4::attribute_plane(0, 100, 200, ccw);
    // Steps are fixed point with 4096 as one: 200 over 100 pixels is 2, hence 8192; along y, 100
    // over 50 pixels also gives 2.
    EXPECT_EQ(a.dx, 8192);  // 200 over 100 pixels
    EXPECT_EQ(a.dy, 8192);
    EXPECT_EQ(a.origin, b.origin);
    EXPECT_EQ(zr4::plane_at(a, 10, 10), 0);
    EXPECT_EQ(zr4::plane_at(a, 110, 10), 200);
    EXPECT_EQ(zr4::plane_at(a, 10, 60), 100);
    const zr4::GpuVertex flat[3] = {{.x = 0, .y = 0}, {.x = 5, .y = 5}, {.x = 10, .y = 10}};
    // Collinear vertices span no area, so the plane holds the first value at every pixel.
    const zr4::Plane c = zr4::attribute_plane(77, 1, 2, flat);  // degenerate: constant
    EXPECT_EQ(zr4::plane_at(c, 300, 200), 77);
}

TEST(DrawVertexBuilders, LinePixels) {
    struct Case {
        int x0, y0, x1, y1;
        std::vector<std::pair<int, int>> pixels;
    } cases[] = {
        {0, 0, 3, 1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {5, 5, 5, 5, {{5, 5}}},
        {2, 3, 0, 0, {{2, 3}, {1, 2}, {1, 1}, {0, 0}}},
        {-1, 0, 1, 0, {{0, 0}, {1, 0}}},  // the point left of the clip rectangle is skipped
    };
    for (const Case& c : cases) {
        std::vector<zr4::DrawVertex> out;
        const int n = zr4::build_line_vertices({}, {}, {.x = c.x0, .y = c.y0}, {.x = c.x1, .y = c.y1},
                                               {0, 0, 1024, 512}, out);
        ASSERT_EQ(n, static_cast<int>(c.pixels.size()));
        // Each pixel gives six vertices, the first of which sits at the pixel's coordinates.
        ASSERT_EQ(out.size(), c.pixels.size() * 6);
        for (size_t i = 0; i < c.pixels.size(); ++i) {
            EXPECT_EQ(out[i * 6].x, float(c.pixels[i].first));
            EXPECT_EQ(out[i * 6].y, float(c.pixels[i].second));
        }
    }
}

TEST(DrawVertexBuilders, StateWordsAndDitherByKind) {
    zr4::DrawState d;
    d.dither = 1;
    d.semi_mode = 3;
    d.tex_depth = 1;
    d.tex_base_x = 640;
    d.tex_base_y = 256;
    d.check_mask = 1;
    d.window_mask_x = 31;
    d.window_offset_y = 2;
    zr4::PrimFlags textured{.textured = 1, .semi_transparent = 1, .clut = 0x1234};
    auto w = zr4::state_words(d, textured, zr4::PrimKind::triangle);
    EXPECT_EQ(w.s0, 1u | 4u | 8u | 16u | (3u << 6) | (1u << 8));
    // The texture page word holds 640 / 64 = 10 at bit 16 and 256 / 256 = 1 at bit 20, above the
    // palette value 0x1234.
    EXPECT_EQ(w.s1, 0x1234u | (10u << 16) | (1u << 20));
    EXPECT_EQ(w.s2, 31u | (2u << 15));
    // Rectangles and raw textures drop the dither bit even with dithering on; lines keep it
    // whether flat or gouraud.
    EXPECT_EQ(zr4::state_words(d, textured, zr4::PrimKind::rect).s0 & zr4::kS0Dither, 0u);  // never dithered
    zr4::PrimFlags raw = textured;
    raw.raw_texture = 1;
    EXPECT_EQ(zr4::state_words(d, raw, zr4::PrimKind::triangle).s0 & zr4::kS0Dither, 0u);
    EXPECT_NE(zr4::state_words(d, {}, zr4::PrimKind::line).s0 & zr4::kS0Dither, 0u);  // flat lines too
    EXPECT_NE(zr4::state_words(d, {.gouraud = 1}, zr4::PrimKind::line).s0 & zr4::kS0Dither, 0u);
    // Disabling textures clears the textured bit and zeroes the whole texture word s1.
    d.texture_disable = 1;
    w = zr4::state_words(d, textured, zr4::PrimKind::triangle);
    EXPECT_EQ(w.s0 & zr4::kS0Textured, 0u);
    EXPECT_EQ(w.s1, 0u);
}

TEST(DrawVertexBuilders, ClipRectangles) {
    auto clip = [](int l, int t, int r, int b) {
        zr4::DrawState d;
        d.area_left = l, d.area_top = t, d.area_right = r, d.area_bottom = b;
        return zr4::draw_clip_rect(d);
    };
    // Inclusive right and bottom edges become exclusive (1023 to 1024); values outside VRAM clamp
    // to it.
    EXPECT_EQ(clip(0, 0, 1023, 511), (IRect{0, 0, 1024, 512}));
    EXPECT_EQ(clip(10, 20, 9, 30), (IRect{}));       // right before left: empty
    EXPECT_EQ(clip(-5, -5, 2000, 900), (IRect{0, 0, 1024, 512}));
}

// Read-back pictures of presentation targets: 8-bit orders and the HDR swap
// chain's 16-bit floats, each texel as an RGBA word with alpha 255.
TEST(CaptureTexels, SizeAndConversionFollowTheTargetFormat) {
    EXPECT_EQ(zr4::capture_texel_bytes(VK_FORMAT_B8G8R8A8_UNORM), 4u);
    EXPECT_EQ(zr4::capture_texel_bytes(VK_FORMAT_R8G8B8A8_UNORM), 4u);
    EXPECT_EQ(zr4::capture_texel_bytes(VK_FORMAT_R16G16B16A16_SFLOAT), 8u);
    const uint8_t bgra[4] = {0x10, 0x20, 0x30, 0x00};
    // The word holds red in its lowest byte. B8G8R8A8 takes red from byte 2 (0x30), R8G8B8A8 from
    // byte 0; the source alpha 0 is replaced by 255.
    EXPECT_EQ(zr4::capture_rgba(bgra, VK_FORMAT_B8G8R8A8_UNORM), 0xFF102030u);
    EXPECT_EQ(zr4::capture_rgba(bgra, VK_FORMAT_R8G8B8A8_UNORM), 0xFF302010u);
    struct Half {
        uint16_t r, g, b;
        uint32_t rgba;
    } halves[] = {
        {0x3C00, 0x3800, 0x0000, 0xFF0080FFu},  // 1.0, 0.5, 0.0
        {0x4000, 0x7C00, 0x3400, 0xFF40FFFFu},  // 2.0 and infinity clip to white; 0.25 -> 64
        {0xBC00, 0x7E00, 0x0001, 0xFF000000u},  // negative, NaN and the smallest subnormal -> 0
    };
    for (const Half& h : halves) {
        const uint16_t texel[4] = {h.r, h.g, h.b, 0x3C00};
        uint8_t bytes[8];
        std::memcpy(bytes, texel, 8);
        EXPECT_EQ(zr4::capture_rgba(bytes, VK_FORMAT_R16G16B16A16_SFLOAT), h.rgba) << std::hex << h.r;
    }
}

TEST(UploadSpace, PlacementIsAlignedAndRefusesOverflow) {
    // Arguments are used bytes, request size and capacity. A 100-byte request starts at 0 and
    // rounds up to 512 used; another 512 after 512 brings the total to 1024.
    EXPECT_EQ(zr4::place_upload(0, 100, 4096).offset, 0);
    EXPECT_EQ(zr4::place_upload(0, 100, 4096).used, 512u);
    EXPECT_EQ(zr4::place_upload(512, 512, 4096).used, 1024u);
    // With 200 bytes already used, a request of capacity minus 100 cannot fit, so the offset is
    // -1. A full-capacity request fits only in an empty buffer.
    EXPECT_EQ(zr4::place_upload(200, zr4::kUploadBufferBytes - 100, zr4::kUploadBufferBytes).offset, -1);
    EXPECT_EQ(zr4::place_upload(0, zr4::kUploadBufferBytes, zr4::kUploadBufferBytes).offset, 0);
}

}  // namespace
