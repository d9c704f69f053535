/*
 * Records every texture the renderer draws, keyed by (block, clut), counts its uses and notes
 * where each block sits in the current frame. consolidate turns one frame's placements into offset
 * votes between pairs of blocks. select keeps the blocks used often enough, each with its
 * most-used palette. build_components then joins blocks into non-overlapping layouts by applying
 * votes from most to fewest. write decodes the kept textures, paints each block's primary texture
 * onto its component canvas and saves the PNGs and the index. note_use calls between two
 * consolidate calls must belong to one frame, or placements from different frames are compared as
 * if drawn together.
 */
#include "texture_replacement/texture_dump.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "texture_replacement/dump.h"
#include "texture_replacement/image.h"

namespace zr4::texrep {

namespace fs = std::filesystem;

std::string dump_component_file(int id) {
    char name[32];
    // With 32 bytes even the widest int fits; for example, id 7 gives "components/c007.png", and
    // ids above 999 just get more digits.
    std::snprintf(name, sizeof name, "components/c%03d.png", id);
    return name;
}

void TextureDump::add(uint64_t block, uint64_t clut, int width, int height, std::vector<uint32_t>&& pixels) {
    // operator[] creates the entry on first sight; a later call for the same key replaces size and
    // pixels but keeps the use count.
    DumpEntry& e = entries[{block, clut}];
    e.width = width;
    e.height = height;
    e.pixels = std::move(pixels);
}

void TextureDump::add_from_vram(uint64_t block, uint64_t clut, VramView vram, const Rect& rect, int32_t clut_x,
                                int32_t clut_y) {
    // A reversed rectangle clamps to zero width or height, which picture() later treats as no
    // picture.
    const int32_t w = std::clamp(rect.x1 - rect.x0, 0, kVramWidth);
    const int32_t h = std::clamp(rect.y1 - rect.y0, 0, kVramHeight);
    // Nothing is recorded when the rectangle starts left of VRAM, runs past its right edge, or the
    // view is smaller than full VRAM; rows are not checked here because they wrap below.
    if (rect.x0 < 0 || rect.x0 + w > kVramWidth || vram.size() < static_cast<size_t>(kVramWidth) * kVramHeight) return;
    DumpEntry& e = entries[{block, clut}];
    // Each 16-bit word holds two 8-bit indices, so the texture is twice as wide in texels as in
    // words.
    e.width = 2 * w;
    e.height = h;
    // Clearing the pixels sends picture() down the decode path, even if add() stored RGBA for this
    // key before.
    e.pixels.clear();
    // The same block hash means the same words: the first copy serves all.
    auto [words, new_block] = block_words_.try_emplace(block);
    if (new_block) {
        words->second.words_wide = w;
        words->second.rows = h;
        words->second.words.resize(static_cast<size_t>(w) * h);
        for (int32_t r = 0; r < h; ++r) {
            // The row index is masked to kVramHeight, so a rectangle running off the bottom
            // continues from the top row.
            const uint16_t* row = vram.data() + static_cast<size_t>((rect.y0 + r) & (kVramHeight - 1)) * kVramWidth;
            std::copy(row + rect.x0, row + rect.x0 + w, words->second.words.begin() + static_cast<ptrdiff_t>(r) * w);
        }
    }
    auto [palette, new_palette] = palettes_.try_emplace(clut);
    if (new_palette) {
        const uint16_t* row = vram.data() + static_cast<size_t>(clut_y & (kVramHeight - 1)) * kVramWidth;
        // The 256 palette words are read from row clut_y starting at clut_x, wrapping to the row's
        // start past the right edge.
        for (int i = 0; i < 256; ++i) palette->second[i] = row[(clut_x + i) & (kVramWidth - 1)];
    }
}

std::vector<uint32_t> TextureDump::picture(const Key& key) const {
    const auto it = entries.find(key);
    if (it == entries.end()) return {};
    // A stored RGBA picture wins; otherwise the picture is decoded from the block's words and
    // palette on every call.
    if (!it->second.pixels.empty()) return it->second.pixels;
    const auto words = block_words_.find(key.first);
    const auto palette = palettes_.find(key.second);
    std::vector<uint32_t> out;
    if (words == block_words_.end() || palette == palettes_.end() || words->second.words_wide <= 0 ||
        words->second.rows <= 0)
        return out;
    const BlockWords& b = words->second;
    // The row stride is the block's own width in words, since the words were copied tightly
    // packed.
    decode_indexed8(b.words.data(), static_cast<uint64_t>(b.words_wide), b.words_wide, b.rows,
                    palette->second.data(), out);
    return out;
}

void TextureDump::note_use(uint64_t block, uint64_t clut, int x, int y) {
    const auto it = entries.find({block, clut});
    if (it != entries.end()) ++it->second.uses;
    // Only the first placement of a block in a frame is kept; a second one at another position
    // marks it conflicted, so the block casts no votes this frame.
    for (DumpPlacement& p : frame_placements) {
        if (p.block != block) continue;
        if (p.x != x || p.y != y) p.conflict = true;
        return;
    }
    frame_placements.push_back({block, x, y, false});
}

void TextureDump::consolidate() {
    const size_t n = frame_placements.size();
    // Every pair of unconflicted placements votes once per frame.
    for (size_t i = 0; i < n; ++i) {
        const DumpPlacement& a = frame_placements[i];
        if (a.conflict) continue;
        for (size_t j = i + 1; j < n; ++j) {
            const DumpPlacement& b = frame_placements[j];
            if (b.conflict) continue;
            // The pair key is ordered by hash and the offset measured from the lower hash; for
            // example block 5 at (10,20) and block 3 at (40,20) give key (3,5) and offset (-30,0).
            const bool a_first = a.block < b.block;
            const DumpPlacement& first = a_first ? a : b;
            const DumpPlacement& second = a_first ? b : a;
            const int dx = second.x - first.x;
            const int dy = second.y - first.y;
            auto [it, fresh] = pair_offsets.try_emplace({first.block, second.block});
            PairOffset& votes = it->second;
            if (fresh) {
                votes.dx = dx;
                votes.dy = dy;
                votes.count = 1;
            } else if (!votes.conflicted) {
                if (votes.dx == dx && votes.dy == dy) {
                    ++votes.count;
                } else {
                    // A disagreeing offset wipes the votes and marks the pair for the rest of the
                    // run; later frames can't revive it.
                    votes = PairOffset{};
                    votes.conflicted = true;
                }
            }
        }
    }
    frame_placements.clear();
}

DumpSelection TextureDump::select() {
    consolidate();
    DumpSelection s;
    // The map is ordered by (block, clut), so all palettes of one block are consecutive and the
    // inner loop walks one block's run.
    for (auto it = entries.begin(); it != entries.end();) {
        const uint64_t block = it->first.first;
        uint64_t total = 0;
        auto best = it;
        for (; it != entries.end() && it->first.first == block; ++it) {
            // The sum saturates at the largest value instead of wrapping.
            total = (total > std::numeric_limits<uint64_t>::max() - it->second.uses)
                        ? std::numeric_limits<uint64_t>::max()
                        : total + it->second.uses;
            // Strict comparison keeps the lowest clut among equally used palettes.
            if (it->second.uses > best->second.uses) best = it;
        }
        // For example, with min_uses 30, palettes used 20 and 15 times total 35, so the block is
        // kept at the size of its 20-use texture.
        if (total >= min_uses) {
            s.blocks.push_back({block, best->second.width, best->second.height});
            s.primary_clut[block] = best->first.second;
        }
    }
    for (const auto& [pair, offset] : pair_offsets)
        if (!offset.conflicted) s.votes.push_back({pair.first, pair.second, offset.dx, offset.dy, offset.count});
    // The hash map's order is unspecified; sorting makes the votes deterministic.
    std::sort(s.votes.begin(), s.votes.end(), [](const PairVote& a, const PairVote& b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    return s;
}

namespace {

bool items_overlap(const ComponentItem& p, const ComponentItem& q) {
    // Rectangles are half-open and compared in 64 bits so x + width can't overflow; touching edges
    // don't overlap.
    return static_cast<int64_t>(p.x) < static_cast<int64_t>(q.x) + q.width &&
           static_cast<int64_t>(q.x) < static_cast<int64_t>(p.x) + p.width &&
           static_cast<int64_t>(p.y) < static_cast<int64_t>(q.y) + q.height &&
           static_cast<int64_t>(q.y) < static_cast<int64_t>(p.y) + p.height;
}

const ComponentItem& item_of(const std::vector<ComponentItem>& items, uint64_t block) {
    // Dereferenced without a check: the caller only asks for a block that component_of maps to
    // this component.
    return *std::find_if(items.begin(), items.end(), [&](const ComponentItem& i) { return i.block == block; });
}

int32_t wrap_add(int64_t value) {
    // Truncates to 32 bits modulo 2^32 instead of overflowing, so 2^31 becomes -2^31.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

}  // namespace

std::vector<ComponentLayout> TextureDump::build_components(const std::vector<BlockSize>& blocks,
                                                           const std::vector<PairVote>& votes) {
    std::vector<std::vector<ComponentItem>> components;
    std::unordered_map<uint64_t, size_t> component_of;
    // Each selected block starts alone at (0,0); repeated blocks are skipped.
    for (const BlockSize& b : blocks) {
        if (component_of.count(b.block)) continue;
        component_of[b.block] = components.size();
        components.push_back({{b.block, b.width, b.height, 0, 0}});
    }

    std::vector<PairVote> ordered = votes;
    // Strongest votes are applied first; ties fall back to the block hashes so the result is
    // deterministic.
    std::sort(ordered.begin(), ordered.end(), [](const PairVote& a, const PairVote& b) {
        if (a.count != b.count) return a.count > b.count;
        if (a.first != b.first) return a.first < b.first;
        return a.second < b.second;
    });
    for (const PairVote& v : ordered) {
        const auto fa = component_of.find(v.first);
        const auto fb = component_of.find(v.second);
        // Votes naming an unselected block, a block with itself, or two blocks already joined are
        // ignored; the last case is not checked against the existing offset.
        if (fa == component_of.end() || fb == component_of.end() || v.first == v.second || fa->second == fb->second)
            continue;
        std::vector<ComponentItem>& a = components[fa->second];
        std::vector<ComponentItem>& b = components[fb->second];
        const ComponentItem& pa = item_of(a, v.first);
        const ComponentItem& pb = item_of(b, v.second);
        // The shift places the second block at the first block's position plus the vote; for
        // example pa at (0,0), pb at (0,0) and dx 64 give tx 64.
        const int32_t tx = wrap_add(static_cast<int64_t>(pa.x) + v.dx - pb.x);
        const int32_t ty = wrap_add(static_cast<int64_t>(pa.y) + v.dy - pb.y);
        std::vector<ComponentItem> moved = b;
        for (ComponentItem& m : moved) {
            m.x = wrap_add(static_cast<int64_t>(m.x) + tx);
            m.y = wrap_add(static_cast<int64_t>(m.y) + ty);
        }
        bool clash = false;
        for (const ComponentItem& m : moved) {
            for (const ComponentItem& i : a)
                if (items_overlap(m, i)) {
                    clash = true;
                    break;
                }
            if (clash) break;
        }
        // An overlapping merge is dropped and both components stay as they were.
        if (clash) continue;
        const size_t target = fa->second;
        for (const ComponentItem& m : moved) {
            component_of[m.block] = target;
            a.push_back(m);
        }
        // The emptied component keeps its slot so component_of indices stay valid; it is skipped
        // below.
        b.clear();
    }

    std::vector<ComponentLayout> layouts;
    for (std::vector<ComponentItem>& items : components) {
        if (items.empty()) continue;
        // The bounding box is taken in 64 bits, then every item is shifted so the box starts at
        // (0,0).
        int64_t minx = items[0].x, miny = items[0].y;
        int64_t maxx = static_cast<int64_t>(items[0].x) + items[0].width;
        int64_t maxy = static_cast<int64_t>(items[0].y) + items[0].height;
        for (const ComponentItem& i : items) {
            minx = std::min<int64_t>(minx, i.x);
            miny = std::min<int64_t>(miny, i.y);
            maxx = std::max<int64_t>(maxx, static_cast<int64_t>(i.x) + i.width);
            maxy = std::max<int64_t>(maxy, static_cast<int64_t>(i.y) + i.height);
        }
        ComponentLayout layout;
        layout.items = std::move(items);
        for (ComponentItem& i : layout.items) {
            i.x = static_cast<int>(i.x - minx);
            i.y = static_cast<int>(i.y - miny);
        }
        std::sort(layout.items.begin(), layout.items.end(),
                  [](const ComponentItem& a, const ComponentItem& b) { return a.block < b.block; });
        layout.width = static_cast<int>(maxx - minx);
        layout.height = static_cast<int>(maxy - miny);
        layouts.push_back(std::move(layout));
    }
    // Larger components come first; after the item sort, items[0] is each layout's lowest block
    // hash, which breaks ties.
    std::stable_sort(layouts.begin(), layouts.end(), [](const ComponentLayout& a, const ComponentLayout& b) {
        if (a.items.size() != b.items.size()) return a.items.size() > b.items.size();
        return a.items[0].block < b.items[0].block;
    });
    return layouts;
}

bool TextureDump::write(const fs::path& folder, std::string& error) {
    // select also consolidates, so placements of the current frame are counted.
    const DumpSelection selection = select();
    const std::vector<ComponentLayout> layouts = build_components(selection.blocks, selection.votes);
    DumpIndex index;
    for (size_t id = 0; id < layouts.size(); ++id) {
        const ComponentLayout& layout = layouts[id];
        // A component's id is its position in the sorted layouts and names its canvas file.
        const int component = static_cast<int>(id);
        Image canvas{layout.width, layout.height,
                     std::vector<uint32_t>(static_cast<size_t>(layout.width) * static_cast<size_t>(layout.height))};
        for (const ComponentItem& item : layout.items) {
            // Every laid-out block came from selection.blocks, so at() finds its palette.
            const uint64_t best = selection.primary_clut.at(item.block);
            // Every palette of the block gets its own PNG and index row at the block's position;
            // only the primary one is painted onto the canvas.
            for (auto it = entries.lower_bound({item.block, 0}); it != entries.end() && it->first.first == item.block;
                 ++it) {
                const DumpEntry& e = it->second;
                DumpTexture row;
                row.block = item.block;
                row.clut = it->first.second;
                row.width = e.width;
                row.height = e.height;
                row.file = dump_texture_file(row.block, row.clut);
                row.uses = static_cast<int64_t>(std::min<uint64_t>(e.uses, std::numeric_limits<int64_t>::max()));
                row.component = component;
                row.x = item.x;
                row.y = item.y;
                row.primary = row.clut == best;
                Image texture{e.width, e.height, picture(it->first)};
                // A picture that is missing or differs from the entry's size fails the whole
                // write; files already written stay, and no index is saved.
                if (texture.pixels.size() != static_cast<size_t>(e.width) * static_cast<size_t>(e.height)) {
                    error = "texture " + hash_to_hex(row.block) + "_" + hash_to_hex(row.clut) + " has no picture";
                    return false;
                }
                // Painting is clipped to the canvas, though items lie inside the layout's bounding
                // box.
                if (row.primary)
                    for (int y = 0; y < e.height && item.y + y < canvas.height; ++y)
                        for (int x = 0; x < e.width && item.x + x < canvas.width; ++x)
                            canvas.pixels[static_cast<size_t>(item.y + y) * canvas.width + item.x + x] =
                                texture.pixels[static_cast<size_t>(y) * e.width + x];
                if (!write_png(folder / row.file, texture, error, true)) return false;
                index.textures.push_back(std::move(row));
            }
        }
        const std::string name = dump_component_file(component);
        if (!write_png(folder / name, canvas, error, true)) return false;
        index.components.push_back({component, layout.width, layout.height, name});
    }
    return save_dump_index(folder, index, error);
}

}  // namespace zr4::texrep
