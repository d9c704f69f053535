// The texture dump registry: every 8-bit texture the renderer draws while a
// dump folder is set, how often it is used, and, frame by frame, where its
// block lies relative to the other blocks of the frame. Writing the dump
// keeps the blocks used often enough and groups blocks that are always drawn
// at the same offsets from each other into components: the pieces of one
// larger picture, laid out without overlap on one canvas.
//
// Memory stays bounded over long runs: the texel words of a block and the
// colours of a palette are each kept once, and the RGBA pictures are made
// only when the dump is written; a pair of blocks keeps one offset and its
// count, or only a mark once it was seen at two different offsets.
//
// Used on the renderer's thread only; nothing here locks.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "texture_replacement/hash.h"

namespace zr4::texrep {

// One texture (block, clut) seen by the renderer.
struct DumpEntry {
    int width = 0;   // texels
    int height = 0;  // rows
    // The picture when it was handed over as RGBA; empty when it is made
    // from the block's texel words and the palette at write time.
    std::vector<uint32_t> pixels;
    uint64_t uses = 0;
};

// A block placed in the current frame.
struct DumpPlacement {
    uint64_t block = 0;
    int x = 0;
    int y = 0;
    bool conflict = false;  // the block was also placed elsewhere this frame
};

// The offset votes of one pair of blocks over the run: the second block lies
// at (dx, dy) from the first. Once the pair was seen at a second offset only
// `conflicted` is kept, and it never votes.
struct PairOffset {
    int dx = 0;
    int dy = 0;
    uint64_t count = 0;
    bool conflicted = false;
};

struct BlockSize {
    uint64_t block = 0;
    int width = 0;
    int height = 0;
};

struct PairVote {
    uint64_t first = 0;
    uint64_t second = 0;
    int dx = 0;
    int dy = 0;
    uint64_t count = 0;
};

struct ComponentItem {
    uint64_t block = 0;
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    bool operator==(const ComponentItem&) const = default;
};

struct ComponentLayout {
    std::vector<ComponentItem> items;
    int width = 0;
    int height = 0;
    bool operator==(const ComponentLayout&) const = default;
};

// What the dump keeps: each selected block at the size of its primary
// texture, in ascending block order, the pair votes and the primary palette
// of every block.
struct DumpSelection {
    std::vector<BlockSize> blocks;
    std::vector<PairVote> votes;
    std::map<uint64_t, uint64_t> primary_clut;  // block -> best palette
};

class TextureDump {
public:
    using Key = std::pair<uint64_t, uint64_t>;  // (block, clut)
    using BlockPair = std::pair<uint64_t, uint64_t>;

    struct BlockPairHash {
        size_t operator()(const BlockPair& p) const noexcept {
            return static_cast<size_t>((p.first * 0x9e3779b97f4a7c15ull) ^ (p.second + (p.first >> 29)));
        }
    };

    // Least total use count a block needs to be written.
    uint32_t min_uses = 30;
    std::map<Key, DumpEntry> entries;
    std::vector<DumpPlacement> frame_placements;
    std::unordered_map<BlockPair, PairOffset, BlockPairHash> pair_offsets;  // first block <= second block

    // Records a texture with its picture in RGBA; the use count stays.
    void add(uint64_t block, uint64_t clut, int width, int height, std::vector<uint32_t>&& pixels);
    // Records the texture of an 8-bit VRAM rectangle drawn with the palette at
    // VRAM word (clut_x, clut_y): the words and the palette are copied once
    // per block and per palette, and decoded when the dump is written (to the
    // picture decode_vram_indexed8 gives). The use count stays.
    void add_from_vram(uint64_t block, uint64_t clut, VramView vram, const Rect& rect, int32_t clut_x,
                       int32_t clut_y);
    bool contains(uint64_t block, uint64_t clut) const { return entries.count({block, clut}) != 0; }

    // One use of a known texture, and where its block lies in this frame (its
    // top-left texel in drawing coordinates).
    void note_use(uint64_t block, uint64_t clut, int x, int y);
    // Turns the frame's placements into offset votes and starts a new frame.
    void consolidate();

    // Consolidates, then picks the blocks and votes to write.
    DumpSelection select();
    static std::vector<ComponentLayout> build_components(const std::vector<BlockSize>& blocks,
                                                         const std::vector<PairVote>& votes);
    // Writes the textures, one picture per component and "dump.toml" into
    // `folder`. The registry keeps recording afterwards.
    bool write(const std::filesystem::path& folder, std::string& error);

    // The texture's RGBA picture (entry's width x height).
    std::vector<uint32_t> picture(const Key& key) const;

private:
    struct BlockWords {
        int32_t words_wide = 0;
        int32_t rows = 0;
        std::vector<uint16_t> words;
    };
    std::unordered_map<uint64_t, BlockWords> block_words_;
    std::unordered_map<uint64_t, std::array<uint16_t, 256>> palettes_;
};

// "components/c%03d.png"
std::string dump_component_file(int id);

}  // namespace zr4::texrep
