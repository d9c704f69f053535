/*
 * Helpers that move replacement pictures into the RGBA atlas image: rows are staged with a pitch
 * padded to a multiple of 64 pixels, split into bands that fit a staging capacity, and copied by a
 * recorded buffer-to-image copy. Staging and copy both use atlas_row_length, so rows land
 * unskewed.
 */
#include "renderer/replacement_atlas.h"

#include <algorithm>
#include <cstring>

namespace zr4 {

bool create_atlas_image(vkl::Context& ctx, uint32_t size, vkl::Image& out) {
    return vkl::create_image(ctx, size, size, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                 VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                             out);
}

// Example: width 100 gives (100 + 63) & ~63 = 128 pixels, 512 bytes per row.
uint32_t atlas_row_length(int32_t width) { return (static_cast<uint32_t>(width) + 63u) & ~63u; }

uint64_t atlas_staging_bytes(const texrep::Image& image) {
    return static_cast<uint64_t>(image.height) * atlas_row_length(image.width) * 4;
}

void stage_atlas_rows(const texrep::Image& image, uint8_t* dst) { stage_atlas_rows(image, 0, image.height, dst); }

void stage_atlas_rows(const texrep::Image& image, int32_t first_row, int32_t rows, uint8_t* dst) {
    const size_t row_bytes = static_cast<size_t>(image.width) * 4;
    const size_t pitch = static_cast<size_t>(atlas_row_length(image.width)) * 4;
    for (int32_t y = 0; y < rows; ++y) {
        // Only width x 4 bytes per row are written; the padding keeps whatever dst held.
        std::memcpy(dst + static_cast<size_t>(y) * pitch,
                    &image.pixels[static_cast<size_t>(first_row + y) * image.width], row_bytes);
    }
}

void for_each_atlas_band(const texrep::Image& image, uint64_t capacity,
                         const std::function<void(int32_t first_row, int32_t rows)>& band) {
    // The max with 1 keeps a zero-width picture from dividing by zero.
    const uint64_t pitch = std::max<uint64_t>(uint64_t{atlas_row_length(image.width)} * 4, 1);
    // Example: pitch 512 and capacity 4096 give 8 rows, so height 20 calls band(0, 8), band(8, 8),
    // band(16, 4).
    const auto band_rows = static_cast<int32_t>(std::clamp<uint64_t>(capacity / pitch, 1, INT32_MAX));
    for (int32_t row = 0; row < image.height; row += band_rows) band(row, std::min(band_rows, image.height - row));
}

void record_atlas_copy(VkCommandBuffer cmd, vkl::Image& atlas, VkBuffer staging, uint64_t offset,
                       int32_t width, int32_t height, int32_t x, int32_t y) {
    vkl::use_image(cmd, atlas, vkl::Use::copy_dst);
    VkBufferImageCopy c{};
    c.bufferOffset = offset;
    c.bufferRowLength = atlas_row_length(width);
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageOffset = {x, y, 0};
    c.imageExtent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1};
    vkCmdCopyBufferToImage(cmd, staging, atlas.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
}

}  // namespace zr4
