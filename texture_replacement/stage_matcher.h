// Recognising the stage background the game is drawing. The renderer hands
// the matcher every candidate background sprite; a sprite whose texture is a
// known stage cell and whose source rectangle equals one of that cell's
// pieces votes for the (stage, offset) the piece implies. Once per frame the
// best-supported vote is chosen, ties leaning towards the stage of earlier
// frames, and the matcher reports which pieces of the chosen stage near the
// view the game left undrawn, with the colour the game drew the others with.
//
// Coordinates are in the game's draw space (screen pixels relative to the
// drawing offset); stage x = draw x + dx, stage y = draw y + dy.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "texture_replacement/hash.h"
#include "texture_replacement/stage_library.h"

namespace zr4::texrep {

// One piece of a library stage placed in draw space.
struct PlacedPiece {
    uint32_t stage = 0;
    uint32_t cell = 0;
    const CellPiece* piece = nullptr;  // into the library's cell
    int x = 0;
    int y = 0;
    uint32_t colour = 0;  // 0xBBGGRR
};

struct PieceSplit {
    std::vector<PlacedPiece> inside;
    std::vector<PlacedPiece> outside;
};

class StageMatcher {
public:
    struct Vote {
        int stage = 0;
        int dx = 0;
        int dy = 0;
        int count = 0;
    };
    struct Sighting {
        int vote = 0;
        int list = 0;
        uint32_t colour = 0;
    };
    struct SeenDraw {
        uint8_t kind = 0;
        uint64_t picture_hash = 0;
        uint64_t palette_hash = 0;
    };
    // One candidate background sprite. kind 1: its texture lies wholly inside
    // one recorded VRAM region, so the hashes and source position are known.
    struct Draw {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        uint8_t kind = 0;
        uint64_t picture_hash = 0;
        uint64_t palette_hash = 0;
        int src_x = 0;
        int src_y = 0;
        uint32_t colour = 0x808080;  // 0xBBGGRR
    };

    explicit StageMatcher(std::shared_ptr<StageLibrary> library = nullptr) : library(std::move(library)) {}

    // Closes the displayed frame: carries its choice over, or counts a miss.
    void begin_frame();
    // Records and votes one draw; true when it belongs to the background.
    bool observe(const Draw& d);
    // Whether the draw lies exactly on a piece of the current (stage, offset).
    bool match_locked(const Draw& d) const;
    // Makes or confirms the frame's choice; true when chosen_* are valid.
    bool choose();
    // A 64 x 64 draw on the chosen stage's 64-pixel grid.
    bool is_grid_tile(int x, int y, int width, int height);
    // Lists with matched pieces not yet answered: 5 (lists 0, 2), 2 (list 1).
    int coverage();
    // The chosen stage's pieces of the lists in mask (bit 1 << list) that
    // overlap the view and that the game did not draw this frame.
    std::vector<PlacedPiece> missing_cells(int mask, const Rect& view);

    std::shared_ptr<StageLibrary> library;
    std::vector<Vote> votes;
    std::vector<Sighting> sightings;
    std::unordered_map<uint64_t, SeenDraw> frame_draws;
    size_t thresholds[2] = {0, 0};  // [0] lists 0 and 2, [1] list 1
    int chosen_vote = -1;
    int misses = 0;
    bool locked = false;
    int chosen_stage = -1, chosen_dx = 0, chosen_dy = 0;
    int kept_stage = -1, kept_dx = 0, kept_dy = 0;
    uint32_t list_colours[3] = {0x808080, 0x808080, 0x808080};

private:
    bool library_ready() const { return library != nullptr && library->ready(); }
};

// The key of a drawn rectangle: x, y, width, height, 16 bits each.
uint64_t draw_key(int x, int y, int width, int height);

Rect widen_rect(const Rect& r, int a);
// Cell numbers of the stage whose square lies within 128 pixels of the view,
// nearest to the view's centre first.
std::vector<uint32_t> cells_near_view(const StageLibrary::Stage& stage, int dx, int dy, const Rect& view);
// inside: pieces overlapping the view (only when with_inside); outside: every
// piece when with_inside, else those reaching past the view's left or right.
PieceSplit partition_pieces(const std::vector<PlacedPiece>& pieces, const Rect& view, bool with_inside);

}  // namespace zr4::texrep
