// A drawing back end for tests that draws everything with the software
// rasterizer and, beside it, makes the CPU-side texture replacement decisions
// the GPU renderer makes: which VRAM uploads are texture regions, which writes
// destroy them, which 8-bit sprites sample one region (and with which
// palette), how the stage-background matcher votes and what it chooses at
// each displayed frame, which sprites a texture pack replaces and what a
// texture dump records. Every decision is printed through the log, so that
// the whole road can be checked with zr4-hostrun without a graphics card.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "renderer/rect_list.h"
#include "runtime/rasterizer.h"
#include "runtime/soft_rasterizer.h"
#include "texture_replacement/hash.h"
#include "texture_replacement/stage_library.h"
#include "texture_replacement/stage_matcher.h"
#include "texture_replacement/texture_dump.h"
#include "texture_replacement/texture_pack.h"
#include "texture_replacement/vram_regions.h"

namespace zr4test {

// What the back end is given.
struct ReplaceOptions {
    std::string stages;  // stage library: a folder of stage packs or a disc image
    std::string pack;    // texture pack folder
    std::string dump;    // texture dump folder, written by finish_dump
    bool any() const { return !stages.empty() || !pack.empty() || !dump.empty(); }
    // Takes "--stages", "--texture-pack" or "--dump-textures" with its value;
    // false for any other option.
    bool set(const std::string& option, const std::string& value);
};

class ReplacingRasterizer : public zr4::Rasterizer {
public:
    using Log = std::function<void(const std::string&)>;

    // Opens what the options name. A stage library is waited for until it is
    // loaded, so that the game's first frames already vote. Null with `error`
    // set when something cannot be opened.
    static std::unique_ptr<ReplacingRasterizer> create(const ReplaceOptions& options, Log log, std::string& error);

    ReplacingRasterizer(std::shared_ptr<zr4::texrep::StageLibrary> library,
                        std::shared_ptr<const zr4::texrep::TexturePack> pack, std::string dump_folder, Log log);

    // Writes the texture dump when one is recorded and logs the outcome.
    void finish_dump();

    void read_back(std::span<uint16_t> vram, const zr4::VramRect& rect) override;
    void upload(std::span<const uint16_t> vram, const zr4::VramRect& rect) override;
    bool fill_rect(const zr4::VramRect& rect, uint16_t colour) override;
    bool copy_rect(const zr4::VramRect& src, int32_t dst_x, int32_t dst_y, bool check_mask, bool set_mask) override;
    void draw_triangle(std::span<uint16_t> vram, const zr4::DrawState& draw, const zr4::PrimFlags& flags,
                       const zr4::GpuVertex vertices[3]) override;
    void draw_rect(std::span<uint16_t> vram, const zr4::DrawState& draw, const zr4::PrimFlags& flags,
                   const zr4::GpuVertex& corner, int32_t width, int32_t height) override;
    void draw_line(std::span<uint16_t> vram, const zr4::DrawState& draw, const zr4::PrimFlags& flags,
                   const zr4::GpuVertex& a, const zr4::GpuVertex& b) override;
    void display_start() override;

    const zr4::texrep::RegionList& regions() const { return regions_; }
    const zr4::texrep::StageMatcher& matcher() const { return matcher_; }

private:
    void note_upload(const zr4::IRect& r);
    void invalidate(const zr4::IRect& r);
    // Any VRAM write other than an upload.
    void note_write(const zr4::IRect& r);
    // The sprite's texture window split into pieces that each lie in one
    // region; with `create`, windows on no region get one where possible
    // (as the renderer's lookups do).
    std::vector<zr4::texrep::RegionPiece> sprite_pieces(const zr4::DrawState& draw, const zr4::GpuVertex& corner,
                                                        int32_t width, int32_t height, bool create);
    // The sprite's whole window lies in one region: that region, else null.
    zr4::texrep::Region* sprite_region(const zr4::DrawState& draw, const zr4::GpuVertex& corner, int32_t width,
                                       int32_t height, bool create);
    // False when the palette is one the GPU wrote and the CPU has not seen.
    bool clut_known(const zr4::DrawState& draw, const zr4::PrimFlags& flags) const;
    // The pack lookup and the dump's record for each piece of an 8-bit sprite.
    void replace_sprite(std::span<const uint16_t> vram, const zr4::DrawState& draw, const zr4::PrimFlags& flags,
                        const zr4::GpuVertex& corner, int32_t width, int32_t height);

    bool stage_vote(std::span<const uint16_t> vram, const zr4::DrawState& draw, const zr4::PrimFlags& flags,
                    const zr4::GpuVertex& corner, int32_t width, int32_t height);
    // Asks the matcher for the pieces the game left out, when it has new
    // sightings; they are collected for the frame's line.
    void draw_missing_cells();

    zr4::SoftRasterizer soft_;
    Log log_;
    zr4::texrep::RegionList regions_;
    zr4::RectList gpu_written_;
    // The target of a fill or copy left to the GPU, whose upload call follows.
    zr4::IRect declined_write_;

    std::shared_ptr<zr4::texrep::StageLibrary> library_;
    zr4::texrep::StageMatcher matcher_;
    zr4::DrawState bg_state_;
    bool bg_seen_ = false;
    int match_frames_ = 0;
    bool stage_on_ = false;

    uint64_t frame_ = 0;
    int frame_sprites_ = 0;  // 8-bit sprites of the frame
    int frame_mapped_ = 0;   // of which sampled one region whole
    // The frame's distinct (texture page, CLUT) pairs of 8-bit sprites, in
    // the order first drawn: page x, page y, CLUT word.
    std::vector<std::array<int, 3>> frame_textures_;
    std::vector<zr4::texrep::PlacedPiece> frame_pieces_;

    std::shared_ptr<const zr4::texrep::TexturePack> pack_;
    std::string dump_folder_;
    std::unique_ptr<zr4::texrep::TextureDump> dump_;
    // The frame's pack decisions per region (VRAM word x, y) and palette
    // (CLUT x, y), in the order first drawn; a texture replaced in one piece
    // and not in another counts as native.
    struct PackDecision {
        std::array<int, 4> texture;
        bool replaced;
    };
    std::vector<PackDecision> frame_decisions_;
};

}  // namespace zr4test
