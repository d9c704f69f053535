// Builds stage pack files ("S<nnn>PACK.BIN") for tests: cells with their
// pieces and 8-bit TIM pictures, stored plain or run-length packed.
#pragma once

#include <cstdint>
#include <vector>

namespace zr4test {

struct PieceSpec {
    int list = 0;  // 0, 1 or 2
    uint16_t x = 0, y = 0, src_x = 0, src_y = 0, width = 0, height = 0;
};

struct CellSpec {
    uint32_t position = 0;  // grid position: row x columns + column
    uint16_t width = 8;     // picture width in 16-bit words
    uint16_t height = 8;    // rows
    std::vector<uint16_t> picture;  // width x height words (zero-filled when short)
    std::vector<uint16_t> palette;  // 256 colours (zero-filled when short)
    std::vector<PieceSpec> pieces;
    bool rle = false;  // store the slot run-length packed
};

struct StagePackSpec {
    uint32_t columns = 1;
    uint32_t rows = 1;
    uint32_t cell_size = 0;  // 0: the smallest multiple of 2048 that holds every slot
    std::vector<CellSpec> cells;
};

// The TIM image of one cell picture (identifier 0x10, flags 9).
std::vector<uint8_t> tim_bytes(uint16_t width, uint16_t height, const std::vector<uint16_t>& picture,
                               const std::vector<uint16_t>& palette);
// A cell's bytes: header with the three piece lists, then the TIM.
std::vector<uint8_t> cell_bytes(const CellSpec& cell);
// "RLEN", the size, a control stream ending in 0.
std::vector<uint8_t> rle_pack(const std::vector<uint8_t>& data);
std::vector<uint8_t> make_stage_pack(const StagePackSpec& spec);

}  // namespace zr4test
