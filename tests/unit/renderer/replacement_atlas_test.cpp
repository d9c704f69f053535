// Resident pictures reach the atlas image on the device: staged rows 64
// pixels apart, in bands of rows that fit the staging room, copied to their
// placements, read back exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "renderer/replacement_atlas.h"
#include "renderer/replacement_residency.h"
#include "renderer/vk_layer.h"
#include "tests/support/disc_maker.h"
#include "tests/unit/renderer/renderer_fixture.h"
#include "texture_replacement/texture_pack.h"

namespace {

using zr4::texrep::Image;

// Every pixel different, so a wrong row pitch or placement shows.
Image pattern(int32_t w, int32_t h, uint32_t seed) {
    // Each pixel is opaque alpha, then seed in bits 16 to 23, row in bits 8 to 15 and column in
    // the low byte, so pixel (3, 5) of pattern(70, 20, 1) is 0xff010503. Pixels stay distinct only
    // while width and height are at most 256.
    Image image;
    image.width = w;
    image.height = h;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) image.pixels.push_back(0xff000000u | (seed << 16) | (y << 8) | x);
    }
    return image;
}

// Widths round up to the next multiple of 64, so 65 and 70 both give 128. Staging bytes are height
// times padded row length times 4 bytes: 3 x 128 x 4 = 1536 for a 70 x 3 picture.
TEST(ReplacementAtlas, RowLengthsRoundUpTo64Pixels) {
    const std::pair<int32_t, uint32_t> cases[] = {{1, 64}, {64, 64}, {65, 128}, {70, 128}, {2048, 2048}};
    for (const auto& [width, length] : cases) EXPECT_EQ(zr4::atlas_row_length(width), length) << width;
    EXPECT_EQ(zr4::atlas_staging_bytes(pattern(70, 3, 0)), 3u * 128 * 4);
}

// Both pictures are placed synchronously through a banded copy callback. The top-left 160 x 32
// area of the atlas is then copied back and compared pixel by pixel with the sources.
TEST(ReplacementAtlas, ResidentPicturesAreCopiedToTheirPlacesOnTheDevice) {
    zr4test::prepare_vulkan_environment();
    std::string error;
    auto ctx = zr4::vkl::Context::create({}, error);
    if (!ctx) {
        // Only these two creation errors mean there is no device and skip the test; any other
        // error fails it.
        if (error.rfind("no usable", 0) == 0 || error == "Vulkan is not available")
            GTEST_SKIP() << "no Vulkan device: " << error;
        FAIL() << error;
    }
    zr4::vkl::Image atlas;
    zr4::vkl::Buffer staging, readback;
    zr4::vkl::CommandSlot slot;
    ASSERT_TRUE(zr4::create_atlas_image(*ctx, zr4::kAtlasSize, atlas));
    // The mapped upload buffer is far larger than one band, but each band is written at offset 0,
    // so only band_bytes of it are ever used.
    ASSERT_TRUE(zr4::vkl::create_buffer(*ctx, 1 << 20, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                        zr4::vkl::MemoryKind::upload, staging));
    const uint32_t area_w = 160, area_h = 32;
    // Holds area_w x area_h pixels of 4 bytes, 160 x 32 x 4 = 20480 bytes.
    ASSERT_TRUE(zr4::vkl::create_buffer(*ctx, area_w * area_h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                        zr4::vkl::MemoryKind::readback, readback));
    ASSERT_TRUE(zr4::vkl::create_command_slot(*ctx, slot));

    // Staging room for 7 rows of a 128-pixel pitch: the 20-row pictures go
    // in three bands, as pictures larger than the upload buffer do.
    const uint64_t band_bytes = 7 * 128 * 4;
    int bands = 0;
    zr4::ReplacementResidency::AtlasOps ops;
    // Each band reuses staging offset 0, so the fence wait must finish before the next band is
    // staged. Without it, the host could overwrite rows the device is still copying. The band's
    // rows land at y + first_row in the atlas.
    ops.copy_to_atlas = [&](const Image& image, int32_t x, int32_t y) {
        // A 70-pixel-wide picture has a 128-pixel pitch, and 3584 bytes hold 7 rows, so 20 rows
        // split into bands of 7, 7 and 6.
        zr4::for_each_atlas_band(image, band_bytes, [&](int32_t first_row, int32_t rows) {
            ++bands;
            zr4::stage_atlas_rows(image, first_row, rows, static_cast<uint8_t*>(staging.map));
            zr4::vkl::flush_buffer(*ctx, staging);
            zr4::vkl::begin_commands(*ctx, slot);
            zr4::record_atlas_copy(slot.cmd, atlas, staging.buffer, 0, image.width, rows, x, y + first_row);
            zr4::vkl::submit_commands(*ctx, slot);
            ctx->wait_fence(slot.fence);
        });
    };
    zr4::ReplacementResidency residency(ops);
    // With synchronous loads, make_resident makes its copy before returning, so the atlas holds
    // both pictures before the readback.
    residency.sync_loads = true;

    // Scale 2: 35 x 10 texels become 70 x 20 pictures, wider than one
    // 64-pixel staging row.
    zr4test::TempDir dir;
    zr4::texrep::Manifest manifest;
    manifest.scale = 2;
    const std::vector<Image> pictures = {pattern(70, 20, 1), pattern(70, 20, 2)};
    for (uint64_t i = 0; i < pictures.size(); ++i) {
        // The entries differ only in block (0x50 and 0x51), so they are two residency keys with
        // the same 35 x 10 texel size.
        manifest.textures.push_back({0x50 + i, 7, 35, 10, "p" + std::to_string(i) + ".png"});
        ASSERT_TRUE(zr4::texrep::write_png(dir / manifest.textures.back().file, pictures[i], error, true)) << error;
    }
    residency.set_sources(zr4::texrep::TexturePack::from_manifest(manifest, dir.path()), nullptr);
    std::vector<zr4::Resident> placed;
    for (const auto& entry : manifest.textures) {
        const zr4::Resident* r = residency.make_resident(entry, zr4::ImageKind::PackTexture, nullptr);
        ASSERT_NE(r, nullptr);
        placed.push_back(*r);
    }

    // The readback is recorded only after both placements. The barrier and the invalidate after
    // the fence make the device's writes visible through readback.map.
    zr4::vkl::begin_commands(*ctx, slot);
    zr4::vkl::use_image(slot.cmd, atlas, zr4::vkl::Use::copy_src);
    // A zero bufferRowLength means the buffer rows are tightly packed at the extent's width, 160
    // pixels, starting at image offset (0, 0).
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {area_w, area_h, 1};
    vkCmdCopyImageToBuffer(slot.cmd, atlas.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &c);
    zr4::vkl::buffer_barrier(slot.cmd, readback, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                             VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    zr4::vkl::submit_commands(*ctx, slot);
    ctx->wait_fence(slot.fence);
    zr4::vkl::invalidate_buffer(*ctx, readback);
    std::vector<uint32_t> area(area_w * area_h);
    std::memcpy(area.data(), readback.map, area.size() * 4);

    // Two pictures of three bands each give 6.
    EXPECT_EQ(bands, 6);
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(placed[i].scale, 2);
        // Two 70-pixel pictures side by side need 140 of the 160 read-back columns.
        ASSERT_LE(placed[i].x + 70, static_cast<int32_t>(area_w));
        ASSERT_LE(placed[i].y + 20, static_cast<int32_t>(area_h));
        int wrong = 0;
        for (int32_t y = 0; y < 20; ++y) {
            for (int32_t x = 0; x < 70; ++x) {
                // Index (placed y + y) * 160 + placed x + x picks the atlas pixel that should hold
                // picture pixel (x, y).
                wrong += area[static_cast<size_t>(placed[i].y + y) * area_w + placed[i].x + x] != pictures[i].at(x, y);
            }
        }
        EXPECT_EQ(wrong, 0);
    }

    // Resources are destroyed before the validation messages are taken, so errors raised on
    // destruction also fail the test.
    zr4::vkl::destroy_command_slot(*ctx, slot);
    zr4::vkl::destroy_buffer(*ctx, readback);
    zr4::vkl::destroy_buffer(*ctx, staging);
    zr4::vkl::destroy_image(*ctx, atlas);
    for (const std::string& m : ctx->take_validation_messages()) ADD_FAILURE() << "validation: " << m;
}

}  // namespace
