/*
 * Serialises test stage packs into one byte image. tim_bytes writes an 8-bit TIM with a fixed
 * 256-colour palette block, and cell_bytes puts a header holding three piece lists in front of it.
 * rle_pack can compress a cell, and make_stage_pack lays the cells into a grid of fixed-size slots
 * after a 2048-byte header. Every multi-byte value is written little-endian through put16 and
 * put32.
 */
#include "tests/support/stage_pack_maker.h"

#include <algorithm>
#include <cstddef>

namespace zr4test {

namespace {

// Low byte first; bits above 16 are dropped.
void put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
    put16(v, x & 0xffff);
    put16(v, x >> 16);
}

}  // namespace

std::vector<uint8_t> tim_bytes(uint16_t width, uint16_t height, const std::vector<uint16_t>& picture,
                               const std::vector<uint16_t>& palette) {
    std::vector<uint8_t> v;
    put32(v, 0x10);
    put32(v, 9);
    // Block length is 12 header bytes plus 512 for 256 colours; the palette is placed at (0, 480),
    // 256 wide and 1 high.
    put32(v, 12 + 512);  // palette block: length word, position, size, 256 colours
    put16(v, 0);
    put16(v, 480);
    put16(v, 256);
    put16(v, 1);
    for (size_t i = 0; i < 256; ++i) put16(v, i < palette.size() ? palette[i] : 0);
    // Picture block length in bytes, with width counted in 16-bit words: an 8x8 picture gives 12 +
    // 128 = 140.
    put32(v, 12 + 2u * width * height);
    put16(v, 640);
    put16(v, 0);
    put16(v, width);
    put16(v, height);
    const size_t words = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < words; ++i) put16(v, i < picture.size() ? picture[i] : 0);
    return v;
}

std::vector<uint8_t> cell_bytes(const CellSpec& cell) {
    std::vector<uint8_t> lists[3];
    uint32_t counts[3] = {0, 0, 0};
    for (const PieceSpec& p : cell.pieces) {
        // Each piece is six 16-bit fields, 12 bytes, added to the list its list field names.
        for (uint16_t f : {p.x, p.y, p.src_x, p.src_y, p.width, p.height}) put16(lists[p.list], f);
        ++counts[p.list];
    }
    std::vector<uint8_t> v;
    // Header length: this word and the three counts take 16 bytes, plus 12 per piece, so two
    // pieces give 40.
    put32(v, 16 + 12 * (counts[0] + counts[1] + counts[2]));
    for (int l = 0; l < 3; ++l) {
        put32(v, counts[l]);
        v.insert(v.end(), lists[l].begin(), lists[l].end());
    }
    const std::vector<uint8_t> tim = tim_bytes(cell.width, cell.height, cell.picture, cell.palette);
    v.insert(v.end(), tim.begin(), tim.end());
    return v;
}

std::vector<uint8_t> rle_pack(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> v = {'R', 'L', 'E', 'N'};
    put32(v, static_cast<uint32_t>(data.size()));
    size_t i = 0;
    while (i < data.size()) {
        size_t run = 1;
        while (i + run < data.size() && run < 127 && data[i + run] == data[i]) ++run;
        // Runs are capped at 127 so the count fits beside the 0x80 run marker; runs shorter than
        // three cost less as literals.
        if (run >= 3) {
            v.push_back(static_cast<uint8_t>(0x80 | run));
            v.push_back(data[i]);
            i += run;
            continue;
        }
        // Literals up to the next run of three.
        size_t n = 0;
        while (i + n < data.size() && n < 127) {
            // Stops before a run of three so the next pass stores it as a run. Position i never
            // starts such a run here, so n is at least 1 and the count byte never equals the
            // closing 0.
            if (i + n + 2 < data.size() && data[i + n] == data[i + n + 1] && data[i + n] == data[i + n + 2]) break;
            ++n;
        }
        v.push_back(static_cast<uint8_t>(n));
        v.insert(v.end(), data.begin() + static_cast<ptrdiff_t>(i), data.begin() + static_cast<ptrdiff_t>(i + n));
        i += n;
    }
    v.push_back(0);
    return v;
}

std::vector<uint8_t> make_stage_pack(const StagePackSpec& spec) {
    std::vector<std::vector<uint8_t>> slots;
    size_t largest = 0;
    for (const CellSpec& cell : spec.cells) {
        slots.push_back(cell.rle ? rle_pack(cell_bytes(cell)) : cell_bytes(cell));
        largest = std::max(largest, slots.back().size());
    }
    // By default the slot size is the largest slot rounded up to a multiple of 2048, at least
    // 2048: a 3000-byte slot gives 4096.
    const uint32_t cell_size = spec.cell_size ? spec.cell_size : static_cast<uint32_t>(std::max<size_t>(1, (largest + 2047) / 2048) * 2048);
    const size_t count = static_cast<size_t>(spec.columns) * spec.rows;
    // Zero-filled, so empty grid positions and slot tails read as zeros.
    std::vector<uint8_t> file(2048 + count * cell_size, 0);
    auto set32 = [&](size_t at, uint32_t x) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(x >> (8 * i));
    };
    // Header: a fixed identifier word, then columns, rows and cell size.
    set32(0, 0x4b434150);
    set32(4, spec.columns);
    set32(8, spec.rows);
    set32(12, cell_size);
    for (size_t c = 0; c < spec.cells.size(); ++c) {
        const uint32_t pos = spec.cells[c].position;
        // Positions outside the grid, or whose flag byte would fall outside the 2048-byte header,
        // are skipped silently.
        if (pos >= count || 16 + 2 * pos >= 2048) continue;
        file[16 + 2 * pos] = 1;
        // A slot longer than an explicitly given cell size is cut off.
        const size_t n = std::min<size_t>(slots[c].size(), cell_size);
        std::copy_n(slots[c].begin(), n, file.begin() + static_cast<ptrdiff_t>(2048 + static_cast<size_t>(pos) * cell_size));
    }
    return file;
}

}  // namespace zr4test
