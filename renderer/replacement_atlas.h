// The replacement atlas texture: one RGBA 8-bit image that resident
// replacement pictures are copied into through the upload buffer.
#pragma once

#include <cstdint>
#include <functional>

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
// The same for `rows` rows from `first_row` on.
void stage_atlas_rows(const texrep::Image& image, int32_t first_row, int32_t rows, uint8_t* dst);
// Splits the picture into bands of rows whose staging fits `capacity` bytes
// (one row at least) and calls `band` (first row, rows) for each, top first.
void for_each_atlas_band(const texrep::Image& image, uint64_t capacity,
                         const std::function<void(int32_t first_row, int32_t rows)>& band);
// Records the copy of a staged picture (at `offset` of `staging`) to (x, y)
// of the atlas, which is moved to copy-destination use first.
void record_atlas_copy(VkCommandBuffer cmd, vkl::Image& atlas, VkBuffer staging, uint64_t offset,
                       int32_t width, int32_t height, int32_t x, int32_t y);

}  // namespace zr4
