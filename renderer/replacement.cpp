// Texture replacement in the draw path: the VRAM regions uploads make, the
// residency of pack pictures in the atlas, and 8-bit sprites drawn from the
// atlas once their picture is resident.
#include <algorithm>
#include <filesystem>

#include "renderer/hw_renderer.h"
#include "renderer/renderer_impl.h"
#include "renderer/replacement_atlas.h"
#include "texture_replacement/hash.h"

namespace zr4 {
namespace {

texrep::Rect to_rect(const IRect& r) { return {r.x0, r.y0, r.x1, r.y1}; }

IRect intersect(const IRect& a, const IRect& b) {
    IRect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
    return r.empty() ? IRect{} : r;
}

constexpr uint32_t kS0Replaced = 1u << 12;

}  // namespace

// Both callbacks capture this, so residency drives the batch and the upload buffer of this same
// renderer; it is built with the default atlas size.
void HwRenderer::Impl::make_residency() {
    ReplacementResidency::AtlasOps ops;
    ops.flush_batch = [this] { flush_batch(); };
    ops.copy_to_atlas = [this](const texrep::Image& image, int32_t x, int32_t y) { copy_to_atlas(image, x, y); };
    residency = std::make_unique<ReplacementResidency>(std::move(ops));
}

void HwRenderer::Impl::note_write(const IRect& r) {
    // Only the emulated VRAM holds regions; canvas columns right of it do
    // not, and must not wrap onto its left edge.
    const IRect in_vram{std::max(r.x0, 0), std::max(r.y0, 0), std::min(r.x1, kVramWidth), std::min(r.y1, kVramHeight)};
    // Example: a write spanning x -8..40 is clamped to 0..40 before invalidation; a rectangle
    // wholly outside VRAM clamps empty and invalidates nothing.
    if (replacing() && in_vram.x0 < in_vram.x1 && in_vram.y0 < in_vram.y1) regions.invalidate(to_rect(in_vram));
}

void HwRenderer::Impl::note_upload(const IRect& r) {
    if (!replacing() || r.empty()) return;
    // Old regions under the upload are dropped first, so the new region does not sit over stale
    // ones with hashes of the old pixels.
    regions.invalidate(to_rect(r));
    regions.note_upload(to_rect(r));
}

void HwRenderer::Impl::copy_to_atlas(const texrep::Image& image, int32_t x, int32_t y) {
    // A picture larger than one upload buffer goes in bands of rows.
    for_each_atlas_band(image, kUploadBufferBytes, [&](int32_t first_row, int32_t rows) {
        const std::optional<uint64_t> offset =
            alloc_upload(static_cast<uint64_t>(rows) * atlas_row_length(image.width) * 4);
        // With no upload space the band is skipped and its atlas rows keep their former contents.
        if (!offset) return;
        stage_atlas_rows(image, first_row, rows, static_cast<uint8_t*>(slot().upload_buffer.map) + *offset);
        open_frame();
        record_atlas_copy(cmd(), atlas, slot().upload_buffer.buffer, *offset, image.width, rows, x, y + first_row);
    });
}

bool HwRenderer::Impl::replace_sprite(std::span<const uint16_t> vram, const DrawState& state,
                                      const PrimFlags& flags, const GpuVertex& corner, int32_t width,
                                      int32_t height, bool no_dump) {
    // Hashes below may read anywhere in VRAM, so a span shorter than the whole of it is refused.
    if (vram.size() < static_cast<size_t>(kVramPixels)) return false;
    const IRect clut = clut_rect(state, flags);
    // A palette the GPU wrote and the CPU has not read back would hash stale.
    if (clut.empty() || gpu_written.overlaps(clut)) return false;
    std::vector<texrep::RegionPiece> pieces =
        texrep::map_texture_window(regions, state.tex_base_x, state.tex_base_y, corner.u, corner.v, width, height, true);
    // Likewise a texture area the GPU drew over: its region hash would be stale.
    for (const texrep::RegionPiece& p : pieces) {
        if (p.region == nullptr) continue;
        const texrep::Rect& r = p.region->rect;
        if (gpu_written.overlaps({r.x0, r.y0, r.x1, r.y1})) return false;
    }
    // Pieces with no region have nothing to hash, so a sprite touching no known region is left to
    // the normal path.
    if (std::none_of(pieces.begin(), pieces.end(), [](const texrep::RegionPiece& p) { return p.region != nullptr; }))
        return false;
    const std::shared_ptr<const texrep::TexturePack>& pack = residency->texture_pack;
    // Example: flags.clut 0x1C5 gives x = 5 x 16 = 80 and y = 7.
    const int32_t clut_x = (flags.clut & 0x3f) * 16, clut_y = (flags.clut >> 6) & 0x1ff;
    const uint64_t clut_hash = texrep::hash_vram_clut(vram, clut_x, clut_y, 256);
    struct Replaced {
        size_t piece;
        Resident at;
    };
    std::vector<Replaced> replaced;
    // A load placed during the pass can empty the atlas and bump the generation, making placements
    // already recorded in this pass invalid, so the pass is run once more against the new atlas.
    for (int pass = 0; pass < 2; ++pass) {
        replaced.clear();
        const int32_t generation = residency->atlas_generation;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const texrep::RegionPiece& piece = pieces[i];
            texrep::Region* region = piece.region;
            if (region == nullptr) continue;
            const uint64_t block = texrep::region_hash(regions, *region, vram);
            // Only pieces of 16 or more texels are dumped: a 4 x 4 piece is, a 3 x 5 one is not.
            if (!no_dump && texture_dump && piece.width * piece.height > 15) {
                if (!texture_dump->contains(block, clut_hash))
                    texture_dump->add_from_vram(block, clut_hash, vram, region->rect, clut_x, clut_y);
                // The region's top-left corner relative to the drawing offset.
                texture_dump->note_use(block, clut_hash, corner.x + piece.offset_x - corner.u - state.offset_x,
                                       corner.y + piece.offset_y - corner.v - state.offset_y);
            }
            if (!pack) continue;
            const texrep::PackEntry* entry = pack->find(block, clut_hash);
            const texrep::Rect& r = region->rect;
            // Region widths count 16-bit VRAM words, each holding two 8-bit texels, so a 32-word
            // region matches a 64-texel-wide entry.
            if (entry == nullptr || entry->width != (r.x1 - r.x0) * 2 || entry->height != r.y1 - r.y0) continue;
            if (const Resident* at = residency->make_resident(*entry, ImageKind::PackTexture, nullptr))
                replaced.push_back({i, *at});
        }
        // No eviction during the pass means every recorded placement still holds.
        if (residency->atlas_generation == generation) break;
    }
    if (replaced.empty()) return false;
    const IRect clip = draw_clip_rect(state);
    // replaced is non-empty only when pack was non-null in the loop, so pack is set here.
    const int32_t pack_scale = pack->scale();
    size_t next = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const texrep::RegionPiece& piece = pieces[i];
        GpuVertex v = corner;
        // Each piece keeps its texel offset from the corner as its screen offset.
        v.x = corner.x + (piece.u - corner.u);
        v.y = corner.y + (piece.v - corner.v);
        v.u = static_cast<uint8_t>(piece.u);
        v.v = static_cast<uint8_t>(piece.v);
        const IRect bounds = intersect({v.x, v.y, v.x + piece.width, v.y + piece.height}, clip);
        while (next < replaced.size() && replaced[next].piece < i) ++next;
        // Pieces clipped away entirely queue nothing, replaced or not.
        if (bounds.empty()) continue;
        const size_t first = vertices.size();
        build_sprite_vertices(state, flags, v, piece.width, piece.height, vertices);
        if (next < replaced.size() && replaced[next].piece == i) {
            const Resident& at = replaced[next].at;
            const uint64_t o = texrep::scale_offset(piece.offset_x, piece.offset_y, at.x, at.y, pack_scale);
            const auto ox = static_cast<uint32_t>(o), oy = static_cast<uint32_t>(o >> 32);
            for (size_t k = first; k < vertices.size(); ++k) {
                // Bit 12 marks a bound replacement and bits 13-15 hold scale - 1; scale 4 sets 3
                // << 13.
                vertices[k].state[0] |= kS0Replaced | (static_cast<uint32_t>(pack_scale - 1) << 13);
                // The scaled atlas offset from scale_offset holds x in its low 32 bits and y in
                // its high 32; each keeps only its low 16 bits here.
                vertices[k].hd_offset = (oy << 16) | (ox & 0xffff);
            }
        }
        // The last vertex's uv_rect holds four 8-bit fields, low byte first, passed in that order.
        const uint32_t b = vertices.back().uv_rect;
        const IRect tex = texture_read_rect(state, b & 255, (b >> 8) & 255, (b >> 16) & 255, b >> 24);
        queue_primitive(state, bounds, state.check_mask || flags.semi_transparent, &tex, &clut, first);
    }
    return true;
}

void HwRenderer::set_dump_folder(const std::string& folder) {
    Impl& m = *impl_;
    m.dump_folder = folder;
    // Uploads were not followed while nothing was replaced or dumped.
    if (!m.replacing()) m.regions = texrep::RegionList();
    // A new folder starts an empty dump; an empty folder turns dumping off, discarding anything
    // not yet written.
    m.texture_dump = folder.empty() ? nullptr : std::make_unique<texrep::TextureDump>();
}

bool HwRenderer::write_dump(std::string& error) {
    Impl& m = *impl_;
    // With dumping off there is nothing to write, which counts as success.
    if (!m.texture_dump) return true;
    return m.texture_dump->write(std::filesystem::path(m.dump_folder), error);
}

void HwRenderer::display_start() {
    if (!impl_->residency) return;
    // Loads are placed before the stage frame runs, so pictures finished by now can serve this
    // frame's prefetch and missing-cell draws.
    impl_->residency->pump_loads(kFrameLoadBudget);
    impl_->stage_frame();
}

void HwRenderer::finish_loads() {
    if (impl_->residency) impl_->residency->finish_loads();
}

}  // namespace zr4
