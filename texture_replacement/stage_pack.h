// Stage packs ("S<nnn>PACK.BIN"): a stage's background as a grid of 128 x 128
// pixel cells, each an 8-bit TIM picture with lists of pieces that say which
// rectangles of the picture are drawn where in the cell.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "texture_replacement/image.h"

namespace zr4::texrep {

inline constexpr int kCellPixels = 128;  // a cell's square on screen
inline constexpr uint32_t kStagePackHeaderSize = 2048;
inline constexpr uint32_t kMaxStagePositions = 1016;
inline constexpr uint32_t kMaxRleSize = 0x4000000;
inline constexpr uint32_t kMaxTimWidthWords = 1024;
inline constexpr uint32_t kMaxTimHeight = 512;

struct CellPiece {
    int list = 0;  // 0, 1 or 2
    int x = 0;     // inside the cell, may pass its edge
    int y = 0;
    int src_x = 0;  // in the cell picture, in pixels
    int src_y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const CellPiece&) const = default;
};

struct StageCell {
    int column = 0;
    int row = 0;
    int width = 0;   // in 16-bit words: the picture is 2 x width pixels wide
    int height = 0;  // rows
    std::vector<uint16_t> picture;  // width x height words
    uint16_t palette[256] = {};
    std::vector<CellPiece> pieces;  // list 0, then 1, then 2
    uint64_t picture_hash = 0;
    uint64_t palette_hash = 0;

    // Only cells of the sizes the game uploads as texture regions are tracked.
    bool trackable() const { return width >= 8 && width <= 128 && height >= 8 && height <= 256; }
};

struct StagePack {
    uint32_t columns = 0;
    uint32_t rows = 0;
    std::vector<StageCell> cells;  // present cells in ascending grid position
};

bool is_rle_cell(std::span<const uint8_t> slot);
bool unpack_rle(std::span<const uint8_t> slot, std::vector<uint8_t>& out);
bool parse_stage_pack(std::span<const uint8_t> file, StagePack& pack, std::string& error);
bool parse_cell(const uint8_t* data, size_t size, StageCell& cell, std::string& error);

Image decode_cell_picture(const StageCell& cell);
// The whole stage, columns x 128 by rows x 128 pixels.
Image compose_stage(const StagePack& pack);

}  // namespace zr4::texrep
