// zr4-texrepstage OUT: writes the stage pack of the texrep guest program.
// Stage of 2 x 1 cells; each cell has a 64 x 64-pixel picture (32 words by
// 64 rows) with a palette of its own, and four list-0 pieces, the picture's
// 32 x 32 quadrants placed where they lie in the picture. Cells are stored
// plain, so that the guest can read the pictures straight from the file.
#include <cstdio>

#include "tests/support/disc_maker.h"
#include "tests/support/stage_pack_maker.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zr4-texrepstage OUT\n");
        return 2;
    }
    zr4test::StagePackSpec spec;
    spec.columns = 2;
    spec.rows = 1;
    for (uint32_t c = 0; c < 2; ++c) {
        zr4test::CellSpec cell;
        cell.position = c;
        cell.width = 32;
        cell.height = 64;
        for (int y = 0; y < 64; ++y) {
            for (int w = 0; w < 32; ++w) {
                const auto index = [&](int x) { return static_cast<uint16_t>((x * 3 + y * 5 + c * 71) & 255); };
                cell.picture.push_back(static_cast<uint16_t>(index(2 * w) | index(2 * w + 1) << 8));
            }
        }
        for (int i = 0; i < 256; ++i)
            cell.palette.push_back(static_cast<uint16_t>((0x0421 + i * 37 + c * 1000) & 0x7FFF));
        for (uint16_t q = 0; q < 4; ++q) {
            const uint16_t x = (q & 1) * 32, y = (q >> 1) * 32;
            cell.pieces.push_back({0, x, y, x, y, 32, 32});
        }
        spec.cells.push_back(cell);
    }
    if (!zr4test::write_file(argv[1], zr4test::make_stage_pack(spec))) {
        std::fprintf(stderr, "zr4-texrepstage: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
