/*
 * Wraps a software rasterizer (soft_) so that tests can watch what texture replacement would do.
 * Every upload, fill, copy and draw passes through here first, updating the VRAM region table, the
 * set of GPU-written rectangles and the per-frame statistics, and is then forwarded to soft_.
 * Qualifying sprite draws feed the stage matcher, the texture pack lookup and the dump.
 * display_start writes one log line per frame that sums these up, then resets the per-frame lists.
 * fill_rect and copy_rect set declined_write_, so that the upload which follows for the same
 * rectangle is not taken for a new texture.
 */
#include "tests/support/replace_rasterizer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "renderer/draw_vertex.h"

namespace zr4test {

namespace {

using zr4::IRect;
using zr4::texrep::Rect;

// The overlap of two half-open rectangles. An empty overlap is turned into a default IRect, so
// callers compare against one value.
IRect intersect(const IRect& a, const IRect& b) {
    IRect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
    return r.empty() ? IRect{} : r;
}

Rect to_rect(const IRect& r) { return {r.x0, r.y0, r.x1, r.y1}; }

std::string rect_text(const IRect& r) {
    char text[64];
    // The text is the corner, then width x height: {16,0,48,32} prints "16,0 32x32".
    std::snprintf(text, sizeof text, "%d,%d %dx%d", r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0);
    return text;
}

bool texture_enabled(const zr4::DrawState& draw, const zr4::PrimFlags& flags) {
    // A draw state that disables texturing overrides the primitive's textured flag.
    return flags.textured && !draw.texture_disable;
}

// "x,y" of a VRAM word.
std::string word_text(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }

}  // namespace

bool ReplaceOptions::set(const std::string& option, const std::string& value) {
    // Returns false for any other option, so the caller can offer it elsewhere. The value is
    // stored as given, without checks.
    std::string* slot = option == "--stages"          ? &stages
                        : option == "--texture-pack"  ? &pack
                        : option == "--dump-textures" ? &dump
                                                      : nullptr;
    if (slot != nullptr) *slot = value;
    return slot != nullptr;
}

std::unique_ptr<ReplacingRasterizer> ReplacingRasterizer::create(const ReplaceOptions& options, Log log,
                                                                 std::string& error) {
    std::shared_ptr<zr4::texrep::StageLibrary> library;
    // An empty option leaves that feature off: with no stages, library_ stays null, and with no
    // pack, pack_ stays null.
    if (!options.stages.empty()) {
        library = zr4::texrep::StageLibrary::open_async(options.stages, error);
        if (!library) return nullptr;
        while (!library->ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        log("texrep stages: " + std::to_string(library->stages().size()) + " loaded from " + options.stages);
    }
    std::shared_ptr<const zr4::texrep::TexturePack> pack;
    if (!options.pack.empty()) {
        pack = zr4::texrep::TexturePack::open(options.pack, error);
        if (!pack) return nullptr;
        log("texrep pack: " + std::to_string(pack->entries().size()) + " textures at scale " +
            std::to_string(pack->scale()) + " from " + options.pack);
    }
    // A failed open returns nullptr with error as the open call filled it.
    return std::make_unique<ReplacingRasterizer>(std::move(library), std::move(pack), options.dump, std::move(log));
}

ReplacingRasterizer::ReplacingRasterizer(std::shared_ptr<zr4::texrep::StageLibrary> library,
                                         std::shared_ptr<const zr4::texrep::TexturePack> pack,
                                         std::string dump_folder, Log log)
    : log_(std::move(log)),
      library_(library),
      matcher_(std::move(library)),
      pack_(std::move(pack)),
      dump_folder_(std::move(dump_folder)) {
    // The dump object exists only when a folder was named, and each dump step checks dump_ first.
    if (!dump_folder_.empty()) dump_ = std::make_unique<zr4::texrep::TextureDump>();
}

void ReplacingRasterizer::finish_dump() {
    if (!dump_) return;
    // Entries are consolidated before the emptiness check, so the check sees the final set.
    dump_->consolidate();
    if (dump_->entries.empty()) {
        log_("texture dump: nothing recorded for " + dump_folder_);
        return;
    }
    std::string error;
    log_(dump_->write(dump_folder_, error) ? "wrote texture dump to " + dump_folder_ : "texture dump failed: " + error);
}

void ReplacingRasterizer::note_upload(const IRect& r) {
    invalidate(r);
    // next_id is read before the upload. If it has changed afterwards, the upload created a region
    // with the id read here; otherwise the rectangle did not become one.
    const int32_t id = regions_.next_id();
    regions_.note_upload(to_rect(r));
    log_("texrep upload " + rect_text(r) +
         (regions_.next_id() != id ? ": region " + std::to_string(id) : std::string(": not a region")));
}

void ReplacingRasterizer::invalidate(const IRect& r) {
    // The size difference counts the regions the write removed, and a line is logged only when
    // there are any.
    const size_t before = regions_.size();
    regions_.invalidate(to_rect(r));
    if (regions_.size() != before)
        log_("texrep write " + rect_text(r) + ": removed " + std::to_string(before - regions_.size()) + " regions");
}

void ReplacingRasterizer::note_write(const IRect& r) {
    if (r.empty()) return;
    invalidate(r);
    // GPU-written areas stay recorded until read_back takes them. Until then, clut_known treats a
    // palette that overlaps them as unknowable.
    gpu_written_.add(r);
}

void ReplacingRasterizer::read_back(std::span<uint16_t> vram, const zr4::VramRect& rect) {
    // The software rasterizer draws into guest VRAM: nothing to copy back,
    // but what the GPU wrote there is now known to the CPU side.
    (void)vram;
    // Reading back drops every recorded GPU write that overlaps the rectangle, which makes
    // palettes there hashable again.
    gpu_written_.take_overlapping(zr4::vram_rect_clamp(rect));
}

void ReplacingRasterizer::upload(std::span<const uint16_t> vram, const zr4::VramRect& rect) {
    (void)vram;
    const IRect r = zr4::vram_rect_clamp(rect);
    // A fill or copy the GPU did on guest VRAM for us is a write, not an upload.
    if (!declined_write_.empty() && r == declined_write_) {
        declined_write_ = {};
        return;
    }
    declined_write_ = {};
    note_upload(r);
}

bool ReplacingRasterizer::fill_rect(const zr4::VramRect& rect, uint16_t colour) {
    // Missing background cells are collected before this write changes VRAM, matching the drawing
    // order of the primitives.
    draw_missing_cells();
    const IRect r = zr4::vram_rect_clamp(rect);
    note_write(r);
    declined_write_ = r;
    return soft_.fill_rect(rect, colour);
}

bool ReplacingRasterizer::copy_rect(const zr4::VramRect& src, int32_t dst_x, int32_t dst_y, bool check_mask,
                                    bool set_mask) {
    draw_missing_cells();
    // The destination rectangle takes the source's size at the target corner, clamped like the
    // others.
    const IRect r = zr4::vram_rect_clamp({dst_x, dst_y, src.w, src.h});
    note_write(r);
    declined_write_ = r;
    return soft_.copy_rect(src, dst_x, dst_y, check_mask, set_mask);
}

void ReplacingRasterizer::draw_triangle(std::span<uint16_t> vram, const zr4::DrawState& draw,
                                        const zr4::PrimFlags& flags, const zr4::GpuVertex vertices[3]) {
    // The bounding box of the three vertices, made half-open by the +1 below and clipped to the
    // drawing area. A triangle wholly outside the area records no write.
    int32_t x0 = vertices[0].x, x1 = x0, y0 = vertices[0].y, y1 = y0;
    for (int i = 1; i < 3; ++i) {
        x0 = std::min(x0, vertices[i].x);
        x1 = std::max(x1, vertices[i].x);
        y0 = std::min(y0, vertices[i].y);
        y1 = std::max(y1, vertices[i].y);
    }
    const IRect bounds = intersect({x0, y0, x1 + 1, y1 + 1}, zr4::draw_clip_rect(draw));
    if (!bounds.empty()) {
        note_write(bounds);
        draw_missing_cells();
    }
    soft_.draw_triangle(vram, draw, flags, vertices);
}

void ReplacingRasterizer::draw_line(std::span<uint16_t> vram, const zr4::DrawState& draw,
                                    const zr4::PrimFlags& flags, const zr4::GpuVertex& a, const zr4::GpuVertex& b) {
    const IRect bounds = intersect({std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x) + 1,
                                    std::max(a.y, b.y) + 1},
                                   zr4::draw_clip_rect(draw));
    if (!bounds.empty()) {
        note_write(bounds);
        draw_missing_cells();
    }
    soft_.draw_line(vram, draw, flags, a, b);
}

void ReplacingRasterizer::draw_rect(std::span<uint16_t> vram, const zr4::DrawState& draw,
                                    const zr4::PrimFlags& flags, const zr4::GpuVertex& corner, int32_t width,
                                    int32_t height) {
    // corner plus width and height is already half-open, so no +1 is needed here.
    const IRect rect = intersect({corner.x, corner.y, corner.x + width, corner.y + height}, zr4::draw_clip_rect(draw));
    if (!rect.empty()) {
        note_write(rect);
        // 8-bit opaque sprites without flips or a horizontal texture window
        // are the ones the texture pack, the dump and the stage matcher see.
        const bool candidate = texture_enabled(draw, flags) && draw.tex_depth == 1 && !flags.semi_transparent &&
                               !draw.flip_x && !draw.flip_y && draw.window_mask_x == 0;
        if (candidate) {
            ++frame_sprites_;
            const std::array<int, 3> texture{draw.tex_base_x, draw.tex_base_y, flags.clut};
            // Each distinct (texture page x, y, CLUT) seen this frame is kept once, for the log
            // line.
            if (std::find(frame_textures_.begin(), frame_textures_.end(), texture) == frame_textures_.end())
                frame_textures_.push_back(texture);
            // A vertical texture window rules out the lookups, but such a sprite still counts in
            // the sprite and mapped statistics.
            if (draw.window_mask_y == 0) {
                if (library_ != nullptr) stage_vote(vram, draw, flags, corner, width, height);
                if (pack_ || dump_) replace_sprite(vram, draw, flags, corner, width, height);
            }
            // Counted after the lookups, which may have made the region.
            if (sprite_region(draw, corner, width, height, false) != nullptr) ++frame_mapped_;
        }
    }
    soft_.draw_rect(vram, draw, flags, corner, width, height);
}

std::vector<zr4::texrep::RegionPiece> ReplacingRasterizer::sprite_pieces(const zr4::DrawState& draw,
                                                                         const zr4::GpuVertex& corner, int32_t width,
                                                                         int32_t height, bool create) {
    return zr4::texrep::map_texture_window(regions_, draw.tex_base_x, draw.tex_base_y, corner.u, corner.v, width,
                                           height, create);
}

zr4::texrep::Region* ReplacingRasterizer::sprite_region(const zr4::DrawState& draw, const zr4::GpuVertex& corner,
                                                        int32_t width, int32_t height, bool create) {
    const std::vector<zr4::texrep::RegionPiece> pieces = sprite_pieces(draw, corner, width, height, create);
    // A sprite maps to a region only when exactly one piece covers its full width and height;
    // split or partial coverage gives nullptr.
    if (pieces.size() != 1 || pieces[0].width != width || pieces[0].height != height) return nullptr;
    return pieces[0].region;
}

bool ReplacingRasterizer::clut_known(const zr4::DrawState& draw, const zr4::PrimFlags& flags) const {
    const IRect clut = zr4::clut_rect(draw, flags);
    // A CLUT is usable only if it has a rectangle and no GPU write overlapping it is still unread.
    return !clut.empty() && !gpu_written_.overlaps(clut);
}

void ReplacingRasterizer::replace_sprite(std::span<const uint16_t> vram, const zr4::DrawState& draw,
                                         const zr4::PrimFlags& flags, const zr4::GpuVertex& corner, int32_t width,
                                         int32_t height) {
    if (!clut_known(draw, flags)) return;
    const std::vector<zr4::texrep::RegionPiece> pieces = sprite_pieces(draw, corner, width, height, true);
    // The CLUT field holds x / 16 in its low 6 bits and y in the next 9. For example, 0x7FC1 gives
    // x = 16, y = 511.
    const int clut_x = (flags.clut & 0x3f) * 16, clut_y = (flags.clut >> 6) & 0x1ff;
    const uint64_t clut = zr4::texrep::hash_vram_clut(vram, clut_x, clut_y, 256);
    for (const zr4::texrep::RegionPiece& piece : pieces) {
        if (piece.region == nullptr) continue;
        zr4::texrep::Region& region = *piece.region;
        const uint64_t block = zr4::texrep::region_hash(regions_, region, vram);
        const Rect& r = region.rect;
        // Pieces of 15 pixels or fewer are not dumped, but the pack lookup below still runs for
        // them.
        if (dump_ && piece.width * piece.height > 15) {
            if (!dump_->contains(block, clut)) dump_->add_from_vram(block, clut, vram, r, clut_x, clut_y);
            // The region's top-left corner relative to the drawing offset.
            dump_->note_use(block, clut, corner.x + piece.offset_x - corner.u - draw.offset_x,
                            corner.y + piece.offset_y - corner.v - draw.offset_y);
        }
        if (!pack_) continue;
        const zr4::texrep::PackEntry* entry = pack_->find(block, clut);
        // A pack entry counts only if its size matches the region. Its width is in 8-bit texels,
        // two per VRAM word, hence the factor of 2.
        const bool replaced = entry != nullptr && entry->width == (r.x1 - r.x0) * 2 && entry->height == r.y1 - r.y0;
        const std::array<int, 4> texture{r.x0, r.y0, clut_x, clut_y};
        auto known = std::find_if(frame_decisions_.begin(), frame_decisions_.end(),
                                  [&](const PackDecision& d) { return d.texture == texture; });
        if (known == frame_decisions_.end())
            frame_decisions_.push_back({texture, replaced});
        else
            known->replaced = known->replaced && replaced;
    }
}

bool ReplacingRasterizer::stage_vote(std::span<const uint16_t> vram, const zr4::DrawState& draw,
                                     const zr4::PrimFlags& flags, const zr4::GpuVertex& corner, int32_t width,
                                     int32_t height) {
    if (!library_->ready()) return false;
    zr4::texrep::StageMatcher::Draw d;
    d.x = corner.x - draw.offset_x;
    d.y = corner.y - draw.offset_y;
    d.width = width;
    d.height = height;
    d.kind = 0;
    // The vertex colour is packed with red in the low byte.
    d.colour = uint32_t{corner.r} | uint32_t{corner.g} << 8 | uint32_t{corner.b} << 16;
    // A palette the GPU drew and the CPU side has not seen cannot be hashed.
    if (clut_known(draw, flags)) {
        if (zr4::texrep::Region* region = sprite_region(draw, corner, width, height, true)) {
            d.kind = 1;
            d.picture_hash = zr4::texrep::region_hash(regions_, *region, vram);
            const int clut_x = (flags.clut & 0x3f) * 16, clut_y = (flags.clut >> 6) & 0x1ff;
            d.palette_hash = zr4::texrep::hash_vram_clut(vram, clut_x, clut_y, 256);
            // Source coordinates are made relative to the region. Its offset from the texture page
            // is in VRAM words, each holding two 8-bit texels.
            d.src_x = corner.u - (region->rect.x0 - draw.tex_base_x) * 2;
            d.src_y = corner.v - (region->rect.y0 - draw.tex_base_y);
        }
    }
    // When the matcher takes this draw as the background, its draw state is kept;
    // draw_missing_cells later uses that state's drawing area.
    const bool background = matcher_.observe(d);
    if (background) {
        bg_state_ = draw;
        bg_seen_ = true;
    } else {
        // The pieces the game left out go under whatever follows the background.
        draw_missing_cells();
    }
    return background;
}

void ReplacingRasterizer::draw_missing_cells() {
    // Nothing is collected until the matcher has seen a background with a library present, or
    // while the matcher reports no coverage.
    if (library_ == nullptr || !bg_seen_) return;
    const int mask = matcher_.coverage();
    if (mask == 0) return;
    const zr4::DrawState& s = bg_state_;
    // The view is the background's drawing area, shifted by its drawing offset into the matcher's
    // coordinates and made half-open.
    const Rect view{s.area_left - s.offset_x, s.area_top - s.offset_y, s.area_right - s.offset_x + 1,
                    s.area_bottom - s.offset_y + 1};
    const std::vector<zr4::texrep::PlacedPiece> pieces = matcher_.missing_cells(mask, view);
    frame_pieces_.insert(frame_pieces_.end(), pieces.begin(), pieces.end());
}

void ReplacingRasterizer::display_start() {
    // Post-increment, so the first frame is logged as frame 0.
    const uint64_t frame = frame_++;
    std::string line = "texrep frame " + std::to_string(frame) + ": sprites=" + std::to_string(frame_sprites_) +
                       " mapped=" + std::to_string(frame_mapped_);
    frame_sprites_ = frame_mapped_ = 0;
    line += " textures=";
    for (size_t i = 0; i < frame_textures_.size(); ++i) {
        const std::array<int, 3>& t = frame_textures_[i];
        char text[48];
        // Each texture is printed as its page x,y, then the CLUT x,y decoded as in replace_sprite.
        std::snprintf(text, sizeof text, "%s%d,%d:%d,%d", i == 0 ? "" : " ", t[0], t[1], (t[2] & 0x3f) * 16,
                      (t[2] >> 6) & 0x1ff);
        line += text;
    }
    frame_textures_.clear();
    if (pack_) {
        // The replaced list is written first, then the native one; each list is empty when no
        // decision matched.
        for (const bool replaced : {true, false}) {
            line += replaced ? " replaced=" : " native=";
            bool first = true;
            for (const PackDecision& d : frame_decisions_) {
                if (d.replaced != replaced) continue;
                line += (first ? "" : " ") + word_text(d.texture[0], d.texture[1]) + ":" +
                        word_text(d.texture[2], d.texture[3]);
                first = false;
            }
        }
        frame_decisions_.clear();
    }
    if (dump_) dump_->consolidate();
    if (library_ != nullptr) {
        // Cells still missing after the frame's last draw are collected before the matcher
        // chooses.
        draw_missing_cells();
        const bool chosen = matcher_.choose();
        match_frames_ = chosen ? match_frames_ + 1 : 0;
        // Shown after four frames in a row with a choice, hidden at the first without.
        stage_on_ = match_frames_ >= (stage_on_ ? 1 : 4);
        if (chosen) {
            const auto& stage = library_->stages()[static_cast<size_t>(matcher_.chosen_stage)];
            line += " stage=" + stage.id + " dx=" + std::to_string(matcher_.chosen_dx) +
                    " dy=" + std::to_string(matcher_.chosen_dy) + " shown=" + (stage_on_ ? "1" : "0");
        } else {
            line += " stage=none";
        }
        line += " missing=";
        for (size_t i = 0; i < frame_pieces_.size(); ++i) {
            const zr4::texrep::PlacedPiece& p = frame_pieces_[i];
            char text[96];
            std::snprintf(text, sizeof text, "%s%u:%d@%d,%d#%06x", i == 0 ? "" : " ", p.cell, p.piece->list, p.x,
                          p.y, p.colour);
            line += text;
        }
        frame_pieces_.clear();
        // The matcher is reset for the next frame only after the line above has used its choice
        // and pieces.
        matcher_.begin_frame();
    }
    log_(line);
}

}  // namespace zr4test
