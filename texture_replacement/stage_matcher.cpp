/*
 * Recognises the stage being drawn, one frame at a time. begin_frame must come before a frame's
 * draws. It carries the choice locked in the frame that just ended into kept_* and clears the
 * per-frame state. observe records every draw in frame_draws and turns kind-1 draws that match a
 * library cell piece into votes and sightings. choose locks one vote, and coverage and
 * missing_cells answer from that lock. Any new vote clears the lock, so choose recomputes after
 * more draws. thresholds hold how many sightings missing_cells has already answered, so coverage
 * reports only newer ones.
 */
#include "texture_replacement/stage_matcher.h"

#include <algorithm>
#include <cstdlib>

namespace zr4::texrep {

namespace {

// Manhattan distance of two offsets, wrapping as unsigned 32-bit numbers.
uint32_t offset_distance(int dx, int dy, int to_dx, int to_dy) {
    // Subtracting in 64 bits keeps extreme ints from overflowing before the absolute value is
    // taken; (dx 10, dy -5) to (40, 5) gives 30 + 10 = 40.
    const auto part = [](int a, int b) { return static_cast<uint32_t>(std::llabs(int64_t{a} - b)); };
    return part(dy, to_dy) + part(dx, to_dx);
}

// Half-open test (r.x1 and r.y1 exclusive): a rectangle that only touches r, such as x + width ==
// r.x0, does not overlap.
bool overlaps(int x, int y, int width, int height, const Rect& r) {
    return x < r.x1 && r.x0 < x + width && y < r.y1 && r.y0 < y + height;
}

bool pieces_overlap(const PlacedPiece& a, const PlacedPiece& b) {
    return overlaps(a.x, a.y, a.piece->width, a.piece->height,
                    Rect{b.x, b.y, b.x + b.piece->width, b.y + b.piece->height});
}

}  // namespace

uint64_t draw_key(int x, int y, int width, int height) {
    // Each value keeps only its low 16 bits, so negative positions wrap (x = -16 becomes 0xFFF0)
    // and values 65536 apart share a key.
    const auto field = [](int v) { return static_cast<uint64_t>(static_cast<uint16_t>(v)); };
    return field(x) | field(y) << 16 | field(width) << 32 | field(height) << 48;
}

void StageMatcher::begin_frame() {
    if (locked) {
        kept_stage = chosen_stage;
        kept_dx = chosen_dx;
        kept_dy = chosen_dy;
        misses = 0;
    } else {
        // The kept stage outlives 29 frames without a choice and is
        // forgotten at the close of the 30th.
        if (misses++ >= 29) kept_stage = -1;
    }
    // kept_* and list_colours are not reset here, so the previous choice and the last seen list
    // colours survive into the new frame.
    votes.clear();
    sightings.clear();
    frame_draws.clear();
    locked = false;
    thresholds[0] = thresholds[1] = 0;
    chosen_stage = -1;
}

bool StageMatcher::observe(const Draw& d) {
    // Every draw is recorded, whatever its kind and even before the library is ready, so
    // missing_cells can tell which piece places were covered; a later draw of the same rectangle
    // replaces the entry.
    frame_draws[draw_key(d.x, d.y, d.width, d.height)] = {d.kind, d.picture_hash, d.palette_hash};
    if (!library_ready()) return false;
    bool voted = false;
    // One draw may cast several votes: one for each cell sharing its hash pair and each piece of
    // that cell with the same source rectangle and size.
    if (d.kind == 1) {
        for (const StageLibrary::CellRef& ref : library->find_cells(d.picture_hash, d.palette_hash)) {
            const StageLibrary::Cell& cell = library->stages()[ref.first].cells[ref.second];
            for (const CellPiece& p : cell.pieces) {
                if (p.src_x != d.src_x || p.src_y != d.src_y || p.width != d.width || p.height != d.height) continue;
                const int stage = static_cast<int>(ref.first);
                // The piece's stage position minus the draw position, so every draw of one stage
                // at one scroll yields the same (dx, dy) and adds to the same vote.
                const int dx = cell.column * kCellPixels + p.x - d.x;
                const int dy = cell.row * kCellPixels + p.y - d.y;
                auto it = std::find_if(votes.begin(), votes.end(), [&](const Vote& v) {
                    return v.stage == stage && v.dx == dx && v.dy == dy;
                });
                if (it == votes.end()) it = votes.insert(votes.end(), Vote{stage, dx, dy, 0});
                ++it->count;
                // Sightings keep the vote's index, which stays valid because votes is only
                // appended to until begin_frame clears it.
                sightings.push_back({static_cast<int>(it - votes.begin()), p.list, d.colour});
                voted = true;
            }
        }
    }
    if (voted) {
        // A new vote can change the winner, so any earlier lock is dropped and the next choose
        // recomputes.
        locked = false;
        return true;
    }
    return match_locked(d);
}

bool StageMatcher::match_locked(const Draw& d) const {
    if (!library_ready()) return false;
    // Falls back in order: the locked choice, else the vote with the highest count (the earliest
    // on a tie), else the stage kept from the previous frame.
    int stage = kept_stage, dx = kept_dx, dy = kept_dy;
    if (locked) {
        stage = chosen_stage;
        dx = chosen_dx;
        dy = chosen_dy;
    } else if (!votes.empty()) {
        const Vote* best = &votes.front();
        for (const Vote& v : votes)
            if (v.count > best->count) best = &v;
        stage = best->stage;
        dx = best->dx;
        dy = best->dy;
    }
    if (stage < 0 || static_cast<size_t>(stage) >= library->stages().size()) return false;
    for (const StageLibrary::Cell& cell : library->stages()[stage].cells) {
        for (const CellPiece& p : cell.pieces) {
            // Only position and size are compared, not hashes, so any draw exactly on a piece's
            // place counts as background.
            if (cell.column * kCellPixels + p.x - dx == d.x && cell.row * kCellPixels + p.y - dy == d.y &&
                p.width == d.width && p.height == d.height)
                return true;
        }
    }
    return false;
}

bool StageMatcher::choose() {
    if (locked) return true;
    if (votes.empty() || library == nullptr) return false;
    int top = 0;
    for (const Vote& v : votes) top = std::max(top, v.count);
    int best = -1;
    int candidates = 0;
    const auto distance = [&](const Vote& v) { return offset_distance(v.dx, v.dy, kept_dx, kept_dy); };
    // Among votes with the top count, one on the kept stage beats one that is not; otherwise the
    // one nearer the kept offset wins, then the earlier one. With top 4 at (stage 3, dx 100) and
    // (stage 5, dx 0), kept stage 3 at dx 40: stage 3 wins at distance 60 and locks.
    for (size_t i = 0; i < votes.size(); ++i) {
        const Vote& v = votes[i];
        if (v.count != top) continue;
        ++candidates;
        if (best < 0) {
            best = static_cast<int>(i);
            continue;
        }
        const Vote& b = votes[best];
        const bool candidate_kept = v.stage == kept_stage;
        const bool best_kept = b.stage == kept_stage;
        if (candidate_kept != best_kept) {
            if (candidate_kept) best = static_cast<int>(i);
        } else if (distance(v) < distance(b)) {
            best = static_cast<int>(i);
        }
    }
    const Vote& b = votes[best];
    // Several equally supported offsets: only one close to the kept one of
    // the kept stage settles it.
    if (candidates > 1 && !(kept_stage >= 0 && b.stage == kept_stage && distance(b) <= 160)) return false;
    chosen_stage = b.stage;
    chosen_dx = b.dx;
    chosen_dy = b.dy;
    chosen_vote = best;
    locked = true;
    return true;
}

bool StageMatcher::is_grid_tile(int x, int y, int width, int height) {
    if (width != 64 || height != 64 || !choose()) return false;
    // OR-ing both stage coordinates and masking six bits tests both for multiples of 64 at once,
    // negatives such as -64 included.
    return (((x + chosen_dx) | (y + chosen_dy)) & 63) == 0;
}

int StageMatcher::coverage() {
    if (sightings.empty() || !choose()) return 0;
    int result = 0;
    for (size_t i = 0; i < sightings.size(); ++i) {
        const Sighting& s = sightings[i];
        if (s.vote != chosen_vote) continue;
        const bool list1 = s.list == 1;
        // Only sightings of the chosen vote added since missing_cells last stored a threshold
        // count: list 1 gives 2 (bit 1), lists 0 and 2 share thresholds[0] and give 5 (bits 0 and
        // 2), the same bits missing_cells takes as its mask.
        if (i >= thresholds[list1 ? 1 : 0]) result |= list1 ? 2 : 5;
    }
    return result;
}

std::vector<PlacedPiece> StageMatcher::missing_cells(int mask, const Rect& view) {
    if (!choose()) return {};
    // Storing the current count marks every sighting so far as answered, so coverage reports these
    // lists again only after new sightings.
    if (mask & 5) thresholds[0] = sightings.size();
    if (mask & 2) thresholds[1] = sightings.size();

    std::vector<PlacedPiece> missing[3];
    std::vector<PlacedPiece> drawn0;
    const StageLibrary::Stage& stage = library->stages()[chosen_stage];
    for (size_t i = 0; i < stage.cells.size(); ++i) {
        const StageLibrary::Cell& cell = stage.cells[i];
        for (const CellPiece& p : cell.pieces) {
            if (p.list < 0 || p.list > 2 || !(mask & (1 << p.list))) continue;
            const int x = cell.column * kCellPixels + p.x - chosen_dx;
            const int y = cell.row * kCellPixels + p.y - chosen_dy;
            if (!overlaps(x, y, p.width, p.height, view)) continue;
            bool is_missing = true;
            const auto seen = frame_draws.find(draw_key(x, y, p.width, p.height));
            // A non-kind-1 draw at the same place leaves the piece missing; a kind-1 draw whose
            // pair the library does not know, or that names this cell, counts as the piece being
            // drawn.
            if (seen != frame_draws.end() && seen->second.kind == 1) {
                const auto refs = library->find_cells(seen->second.picture_hash, seen->second.palette_hash);
                const StageLibrary::CellRef self{static_cast<uint32_t>(chosen_stage), static_cast<uint32_t>(i)};
                // A known pair that is not this cell: the game drew another
                // cell here.
                is_missing = !refs.empty() && std::find(refs.begin(), refs.end(), self) == refs.end();
            }
            const PlacedPiece placed{static_cast<uint32_t>(chosen_stage), static_cast<uint32_t>(i), &p, x, y, 0};
            if (is_missing) {
                missing[p.list].push_back(placed);
            } else if (p.list == 0) {
                drawn0.push_back(placed);
            }
        }
    }

    // Each list's pieces take the colour the game drew that list with this
    // frame, or the last one seen before.
    for (int list = 0; list < 3; ++list) {
        const bool any = !missing[list].empty() || (list == 0 && !drawn0.empty());
        if (!any) continue;
        // Only sightings of the chosen vote count, and the last one observed wins.
        for (const Sighting& s : sightings)
            if (s.vote == chosen_vote && s.list == list) list_colours[list] = s.colour;
        for (PlacedPiece& p : missing[list]) p.colour = list_colours[list];
        if (list == 0)
            for (PlacedPiece& p : drawn0) p.colour = list_colours[0];
    }

    // List 2 lies over list 0: the drawn list-0 pieces under a missing list-2
    // piece are drawn again after it so that they stay on top.
    std::vector<PlacedPiece> result = missing[2];
    for (const PlacedPiece& d : drawn0) {
        if (std::any_of(missing[2].begin(), missing[2].end(),
                        [&](const PlacedPiece& m) { return pieces_overlap(d, m); }))
            result.push_back(d);
    }
    result.insert(result.end(), missing[0].begin(), missing[0].end());
    result.insert(result.end(), missing[1].begin(), missing[1].end());

    // Returned pieces are recorded as kind-1 draws with palette hash 0, so a later call this frame
    // treats them as drawn unless the library indexes that picture hash with a zero palette hash.
    for (const PlacedPiece& p : result) {
        const uint64_t hash = stage.cells[p.cell].picture_hash;
        frame_draws[draw_key(p.x, p.y, p.piece->width, p.piece->height)] = {1, hash, 0};
    }
    return result;
}

// Widens only horizontally, by a on each side; y0 and y1 stay.
Rect widen_rect(const Rect& r, int a) { return {r.x0 - a, r.y0, r.x1 + a, r.y1}; }

std::vector<uint32_t> cells_near_view(const StageLibrary::Stage& stage, int dx, int dy, const Rect& view) {
    std::vector<std::pair<int64_t, uint32_t>> near;
    const int64_t centre_x = (int64_t{view.x0} + view.x1) / 2;
    const int64_t centre_y = (int64_t{view.y0} + view.y1) / 2;
    for (size_t i = 0; i < stage.cells.size(); ++i) {
        const int64_t cx = int64_t{stage.cells[i].column} * kCellPixels - dx;
        const int64_t cy = int64_t{stage.cells[i].row} * kCellPixels - dy;
        // Each cell is treated as a 128-pixel square at (cx, cy), tested against the view widened
        // by 128 on every side; 64-bit sums keep large offsets from overflowing.
        if (!(view.x0 - 128 < cx + 128 && cx < view.x1 + 128 && view.y0 - 128 < cy + 128 && cy < view.y1 + 128))
            continue;
        // The key is the squared distance from the square's centre to the view's centre; equal
        // distances fall back to the lower cell number through pair ordering.
        const int64_t ex = cx + 64 - centre_x;
        const int64_t ey = cy + 64 - centre_y;
        near.emplace_back(ex * ex + ey * ey, static_cast<uint32_t>(i));
    }
    std::sort(near.begin(), near.end());
    std::vector<uint32_t> out;
    out.reserve(near.size());
    for (const auto& n : near) out.push_back(n.second);
    return out;
}

PieceSplit partition_pieces(const std::vector<PlacedPiece>& pieces, const Rect& view, bool with_inside) {
    PieceSplit split;
    for (const PlacedPiece& p : pieces) {
        const int width = p.piece->width;
        if (with_inside && overlaps(p.x, p.y, width, p.piece->height, view)) split.inside.push_back(p);
        // With with_inside every piece also goes to outside, so a piece can be in both lists.
        if (with_inside || p.x < view.x0 || p.x + width > view.x1) split.outside.push_back(p);
    }
    return split;
}

}  // namespace zr4::texrep
