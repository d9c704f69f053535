// Stage backgrounds: the game draws a field stage's background as 8-bit
// sprites cut from stage cells. Each such sprite votes in the stage matcher;
// once per displayed frame the renderer decides whether a stage is shown and
// where, keeps the pack pictures of the cells around the view resident, and
// draws the pieces of the stage the game left out, from the cells' pictures
// in the atlas: into the game's own picture with seamless backgrounds, and
// into the side columns of the widescreen canvas.
#include <algorithm>
#include <climits>

#include "renderer/hw_renderer.h"
#include "renderer/renderer_impl.h"
#include "texture_replacement/hash.h"

namespace zr4 {
namespace {

// State word 0: a replacement picture is bound (bit 12), its scale - 1 in
// bits 13-15, and it also supplies the native texel (bit 16).
constexpr uint32_t kS0Replaced = 1u << 12;
constexpr uint32_t kS0DirectTexel = 1u << 16;

int32_t floor_div(int32_t a, int32_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

void HwRenderer::Impl::set_sources(std::shared_ptr<const texrep::TexturePack> pack,
                                   std::shared_ptr<texrep::StageLibrary> library) {
    const bool new_library = library != residency->stage_library;
    if (!residency->set_sources(std::move(pack), library)) return;
    prefetch_stage = -1;
    prefetch_cell = {-1, -1};
    if (new_library) {
        matcher = texrep::StageMatcher(std::move(library));
        bg_seen = false;
    }
}

bool HwRenderer::Impl::drops_stage_tile(const DrawState& state, const PrimFlags& flags, const GpuVertex& corner,
                                        int32_t width, int32_t height, bool clipped_out) {
    if (!has_stage_library() || !flags.textured || state.texture_disable || state.tex_depth != 0 ||
        flags.semi_transparent || width != 64 || height != 64 || !(seamless || clipped_out))
        return false;
    return matcher.is_grid_tile(corner.x - state.offset_x, corner.y - state.offset_y, 64, 64);
}

bool HwRenderer::Impl::stage_vote(std::span<const uint16_t> vram, const DrawState& state, const PrimFlags& flags,
                                  const GpuVertex& corner, int32_t width, int32_t height) {
    const std::shared_ptr<texrep::StageLibrary>& library = residency->stage_library;
    if (!library || !library->ready() || vram.size() < static_cast<size_t>(kVramPixels)) return false;
    texrep::StageMatcher::Draw d;
    d.x = corner.x - state.offset_x;
    d.y = corner.y - state.offset_y;
    d.width = width;
    d.height = height;
    d.kind = 0;
    d.colour = uint32_t{corner.r} | uint32_t{corner.g} << 8 | uint32_t{corner.b} << 16;
    // A palette or texture the GPU drew and the CPU side has not read back
    // would hash stale: such a sprite records its rectangle but cannot vote.
    const IRect clut = clut_rect(state, flags);
    if (!clut.empty() && !gpu_written.overlaps(clut)) {
        const std::vector<texrep::RegionPiece> pieces = texrep::map_texture_window(
            regions, state.tex_base_x, state.tex_base_y, corner.u, corner.v, width, height, true);
        if (pieces.size() == 1 && pieces[0].region != nullptr && pieces[0].width == width &&
            pieces[0].height == height) {
            const texrep::RegionPiece& piece = pieces[0];
            const texrep::Rect& r = piece.region->rect;
            if (!gpu_written.overlaps({r.x0, r.y0, r.x1, r.y1})) {
                d.kind = 1;
                d.picture_hash = texrep::region_hash(regions, *piece.region, vram);
                d.palette_hash =
                    texrep::hash_vram_clut(vram, (flags.clut & 0x3f) * 16, (flags.clut >> 6) & 0x1ff, 256);
                d.src_x = piece.u - piece.offset_x;
                d.src_y = piece.v - piece.offset_y;
            }
        }
    }
    const bool background = matcher.observe(d);
    if (background) {
        bg_state = state;
        bg_flags = flags;
        bg_seen = true;
    } else {
        // The pieces the game left out go under whatever follows the background.
        draw_missing_cells();
    }
    return background;
}

void HwRenderer::Impl::draw_missing_cells() {
    if (!has_stage_library() || !bg_seen) return;
    const int mask = matcher.coverage();
    if (mask == 0) return;
    const DrawState& s = bg_state;
    const texrep::Rect view{s.area_left - s.offset_x, s.area_top - s.offset_y, s.area_right - s.offset_x + 1,
                            s.area_bottom - s.offset_y + 1};
    const bool canvas = widescreen_mode == 2 && in_display_buffer(s);
    const texrep::Rect search = canvas ? texrep::widen_rect(view, side_columns) : view;
    const std::vector<texrep::PlacedPiece> pieces = matcher.missing_cells(mask, search);
    const texrep::PieceSplit split = texrep::partition_pieces(pieces, view, seamless);
    draw_cells(split.inside, false);
    if (canvas) draw_cells(split.outside, true);
}

void HwRenderer::Impl::draw_cells(const std::vector<texrep::PlacedPiece>& pieces, bool into_canvas) {
    if (pieces.empty()) return;
    const DrawState state = into_canvas ? canvas_state(bg_state) : bg_state;
    const int32_t shift = into_canvas ? side_columns + kVramWidth : 0;
    const IRect clip = draw_clip_rect(state);
    for (const texrep::PlacedPiece& p : pieces) {
        const Resident* r = residency->resident_for_cell(p.stage, p.cell);
        if (r == nullptr) continue;
        GpuVertex v;
        v.x = shift + p.x + state.offset_x;
        v.y = p.y + state.offset_y;
        v.u = static_cast<uint8_t>(p.piece->src_x);
        v.v = static_cast<uint8_t>(p.piece->src_y);
        v.r = static_cast<uint8_t>(p.colour);
        v.g = static_cast<uint8_t>(p.colour >> 8);
        v.b = static_cast<uint8_t>(p.colour >> 16);
        const IRect screen{v.x, v.y, v.x + p.piece->width, v.y + p.piece->height};
        const IRect bounds{std::max(screen.x0, clip.x0), std::max(screen.y0, clip.y0), std::min(screen.x1, clip.x1),
                           std::min(screen.y1, clip.y1)};
        if (bounds.empty()) continue;
        const size_t first = vertices.size();
        build_sprite_vertices(state, bg_flags, v, p.piece->width, p.piece->height, vertices);
        const uint64_t o = texrep::scale_offset(0, 0, r->x, r->y, r->scale);
        const auto ox = static_cast<uint32_t>(o), oy = static_cast<uint32_t>(o >> 32);
        for (size_t k = first; k < vertices.size(); ++k) {
            vertices[k].state[0] |= kS0Replaced | kS0DirectTexel | (static_cast<uint32_t>(r->scale - 1) << 13);
            vertices[k].hd_offset = (oy << 16) | (ox & 0xffff);
        }
        queue_primitive(state, bounds, false, nullptr, nullptr, first);
        ++stage_stats.pieces_drawn;
    }
}

void HwRenderer::Impl::prefetch_cells() {
    const std::shared_ptr<texrep::StageLibrary>& library = residency->stage_library;
    const std::shared_ptr<const texrep::TexturePack>& pack = residency->texture_pack;
    if (!pack || !library || !library->ready()) return;
    const int stage_index = matcher.chosen_stage;
    if (stage_index < 0 || static_cast<size_t>(stage_index) >= library->stages().size()) return;
    const std::array<int32_t, 2> cell{floor_div(matcher.chosen_dx, texrep::kCellPixels),
                                      floor_div(matcher.chosen_dy, texrep::kCellPixels)};
    if (stage_index == prefetch_stage && cell == prefetch_cell) return;
    prefetch_stage = stage_index;
    prefetch_cell = cell;
    const texrep::StageLibrary::Stage& stage = library->stages()[static_cast<size_t>(stage_index)];
    const texrep::Rect view = texrep::widen_rect({0, 0, 320, 240}, side_columns);
    for (const uint32_t i : texrep::cells_near_view(stage, matcher.chosen_dx, matcher.chosen_dy, view)) {
        const texrep::StageLibrary::Cell& c = stage.cells[i];
        const texrep::PackEntry* entry = pack->find(c.picture_hash, c.palette_hash);
        if (entry != nullptr && entry->width == c.width && entry->height == c.height)
            residency->make_resident(*entry, ImageKind::PackTexture, nullptr);
    }
}

void HwRenderer::Impl::stage_frame() {
    if (!has_stage_library()) return;
    draw_missing_cells();
    const bool chosen = matcher.choose();
    match_frames = chosen ? std::min(match_frames, INT32_MAX - 1) + 1 : 0;
    // On after four frames in a row with a choice, off at the first without.
    stage_on = match_frames >= (stage_on ? 1 : 4);
    if (chosen) prefetch_cells();
    stage_shown = {stage_on, stage_on};
    side_clear_due = {true, true};
    if (widescreen_mode == 2) ++(stage_on ? stage_stats.frames_shown : stage_stats.frames_hidden);
    matcher.begin_frame();
}

HwRenderer::StageStats HwRenderer::stage_stats() const {
    StageStats s = impl_->stage_stats;
    s.stage_on = impl_->stage_on;
    return s;
}

}  // namespace zr4
