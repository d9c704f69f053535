// The texture pack writer: builds or extends a texture pack from texture
// dumps. Every texture the pack lacks is cut into its pieces; each piece is
// framed by what surrounded it on its component picture, made opaque, sent
// in batches through an upscale callback, brought to the pack's scale,
// trimmed and put back together into one picture per texture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "texture_replacement/dump.h"
#include "texture_replacement/image.h"

namespace zr4::texrep {

struct GenerateReport {
    uint64_t written = 0;  // textures written into the pack
    uint64_t skipped = 0;  // dump textures already present or taken earlier
};

// Enlarges every picture of `in` into `out`, in order; false with `error`.
using UpscaleBatch = std::function<bool(const std::vector<Image>& in, std::vector<Image>& out, std::string& error)>;
using PackProgress = std::function<void(uint64_t done, uint64_t total)>;

struct PackOptions {
    std::string name;         // empty keeps an existing pack's name
    int32_t pack_scale = 4;   // 1 to 4
    int32_t model_scale = 4;  // what the upscale callback does; a multiple of pack_scale
    int32_t margin = 16;      // context pixels around each piece, and alpha-bleed passes
    int32_t batch = 192;      // pieces per upscale call, at least 1
    PackProgress progress;
};

// One texture to generate and where its pictures come from.
struct PackItem {
    DumpTexture row;
    std::filesystem::path dump;
    size_t context = 0;  // position of its component picture
};

// One rectangle of an item's texture: where it lies in the texture and the
// position of its top-left corner in the context picture.
struct PackPiece {
    size_t item = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
    int32_t context_x = 0, context_y = 0;
};

bool write_texture_pack(const std::vector<std::filesystem::path>& dumps, const std::filesystem::path& pack_dir,
                        const PackOptions& options, const UpscaleBatch& upscale, GenerateReport& report,
                        std::string& error);

// Image helpers. Pixels are addressed as (column, row) from the top-left.
// w x h pixels from (x, y); coordinates outside the source take its edge.
Image crop_clamped(const Image& src, int64_t x, int64_t y, int32_t w, int32_t h);
// Copies src to (x, y) of dst; what falls outside dst is dropped.
void paste_into(Image& dst, const Image& src, int64_t x, int64_t y);
// The piece framed by `margin` pixels of what surrounds (cx, cy) in context.
Image crop_with_margin(const Image& context, int64_t cx, int64_t cy, const Image& piece, int32_t margin);
// Grows opaque colour into transparent pixels for up to `passes` steps, then
// fills the rest with the mean opaque colour; the result is fully opaque.
void bleed_alpha(Image& image, int32_t passes);
Image strip_margin(const Image& src, int32_t margin, int32_t scale, int32_t w, int32_t h);
// Box filter: each result pixel is the rounded mean of factor x factor pixels.
Image downscale_box(const Image& src, int32_t factor);

}  // namespace zr4::texrep
