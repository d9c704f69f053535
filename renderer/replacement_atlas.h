// The replacement atlas texture: one RGBA 8-bit image that resident
// replacement pictures are copied into through the upload buffer.
#pragma once

#include <cstdint>

#include "renderer/vk_layer.h"
#include "texture_replacement/image.h"

namespace zr4 {

// Makes the square atlas image (sampled by the draw program, written by
// copies, readable by copies for checks).
bool create_atlas_image(vkl::Context& ctx, uint32_t size, vkl::Image& out);

// Row length in pixels of a picture staged for the atlas: its width rounded
// up to a multiple of 64.
uint32_t atlas_row_length(int32_t width);
// Staging bytes a picture needs: height x row length x 4.
uint64_t atlas_staging_bytes(const texrep::Image& image);
// Writes the picture's rows atlas_row_length x 4 bytes apart.
void stage_atlas_rows(const texrep::Image& image, uint8_t* dst);
// Records the copy of a staged picture (at `offset` of `staging`) to (x, y)
// of the atlas, which is moved to copy-destination use first.
void record_atlas_copy(VkCommandBuffer cmd, vkl::Image& atlas, VkBuffer staging, uint64_t offset,
                       int32_t width, int32_t height, int32_t x, int32_t y);

}  // namespace zr4
