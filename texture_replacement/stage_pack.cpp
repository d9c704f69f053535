/*
 * Parses stage pack files into a StagePack. A pack has a header with grid and slot sizes, a table
 * of 16-bit presence flags, then one fixed-size slot per grid position, each optionally run-length
 * packed. A present cell holds three lists of 12-byte piece records followed by an 8-bit
 * PlayStation TIM picture with a 256-entry palette. parse_cell checks each length against the
 * buffer before reading, and it hashes the picture and palette for lookup. compose_stage paints
 * every cell's pieces onto one stage-sized image, list by list.
 */
#include "texture_replacement/stage_pack.h"

#include <cstring>

#include "texture_replacement/hash.h"

namespace zr4::texrep {

namespace {

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

constexpr uint8_t kRleMagic[4] = {'R', 'L', 'E', 'N'};

}  // namespace

bool is_rle_cell(std::span<const uint8_t> slot) {
    return slot.size() >= 8 && std::memcmp(slot.data(), kRleMagic, 4) == 0;
}

bool unpack_rle(std::span<const uint8_t> slot, std::vector<uint8_t>& out) {
    out.clear();
    if (!is_rle_cell(slot)) return false;
    const uint32_t size = le32(slot.data() + 4);
    if (size > kMaxRleSize) return false;
    // Each control byte yields at most 127 bytes, which bounds what the slot
    // can produce; reserve no more than that.
    out.reserve(std::min<uint64_t>(size, (slot.size() - 8) * 64 + 127));
    size_t p = 8;
    // A control byte with the high bit set repeats the next byte (n & 0x7f) times, so 0x83 0x41
    // gives three 0x41. Otherwise n literal bytes follow, so 0x02 0x10 0x20 copies two bytes. A
    // zero control byte or the slot's end stops decoding.
    while (p < slot.size() && out.size() < size) {
        const uint8_t n = slot[p];
        if (n == 0) break;
        if (n & 0x80) {
            if (p + 1 >= slot.size()) return false;
            out.insert(out.end(), n & 0x7f, slot[p + 1]);
            p += 2;
        } else {
            if (p + 1 + n > slot.size()) return false;
            out.insert(out.end(), slot.begin() + static_cast<ptrdiff_t>(p + 1),
                       slot.begin() + static_cast<ptrdiff_t>(p + 1 + n));
            p += 1 + n;
        }
    }
    // Decoding must reach the stated size; a last run that overshoots it is trimmed by the resize.
    if (out.size() < size) return false;
    out.resize(size);
    return true;
}

bool parse_stage_pack(std::span<const uint8_t> file, StagePack& pack, std::string& error) {
    pack = StagePack{};
    if (file.size() < 16) {
        error = "stage pack too short";
        return false;
    }
    const uint32_t columns = le32(file.data() + 4);
    const uint32_t rows = le32(file.data() + 8);
    const uint32_t cell_size = le32(file.data() + 12);
    // Slots are whole 2048-byte sectors and the grid is at most 64 x 64; the first four header
    // bytes are not read.
    if (cell_size == 0 || cell_size % 2048 != 0 || columns < 1 || columns > 64 || rows < 1 || rows > 64) {
        error = "bad stage pack header";
        return false;
    }
    const uint64_t count = static_cast<uint64_t>(columns) * rows;
    // Checked in 64 bits, so count * cell_size cannot wrap before it is compared with the file
    // size.
    if (count > kMaxStagePositions || file.size() < kStagePackHeaderSize + count * cell_size) {
        error = "stage pack is smaller than its header says";
        return false;
    }
    pack.columns = columns;
    pack.rows = rows;
    std::vector<uint8_t> unpacked;
    for (uint32_t i = 0; i < count; ++i) {
        // A zero flag marks an empty position with no StageCell, so pack.cells holds only present
        // cells, in position order.
        if (le16(file.data() + 16 + 2 * i) == 0) continue;
        const std::span<const uint8_t> slot = file.subspan(kStagePackHeaderSize + static_cast<size_t>(i) * cell_size,
                                                           cell_size);
        std::span<const uint8_t> bytes = slot;
        if (is_rle_cell(slot)) {
            if (!unpack_rle(slot, unpacked)) {
                error = "cell " + std::to_string(i) + ": bad run-length data";
                return false;
            }
            // unpacked is reused for every cell; bytes points into it only until the next slot is
            // unpacked.
            bytes = unpacked;
        }
        StageCell cell;
        // Positions run row by row: with 10 columns, i = 23 is column 3, row 2.
        cell.column = static_cast<int>(i % columns);
        cell.row = static_cast<int>(i / columns);
        std::string cell_error;
        if (!parse_cell(bytes.data(), bytes.size(), cell, cell_error)) {
            error = "cell " + std::to_string(i) + ": " + cell_error;
            return false;
        }
        pack.cells.push_back(std::move(cell));
    }
    return true;
}

bool parse_cell(const uint8_t* data, size_t size, StageCell& cell, std::string& error) {
    if (size < 16) {
        error = "cell data too short";
        return false;
    }
    const uint32_t header_size = le32(data);
    // The header is its size word, three count words and whole 12-byte records, so 40 holds two
    // pieces; at least 8 bytes must follow it.
    if (header_size < 16 || (header_size - 16) % 12 != 0 || size < static_cast<uint64_t>(header_size) + 8) {
        error = "bad cell header size";
        return false;
    }
    uint64_t o = 4;
    for (int list = 0; list < 3; ++list) {
        if (header_size < o + 4) {
            error = "cell header too short";
            return false;
        }
        const uint32_t count = le32(data + o);
        // Each list is a count word followed by that many records of six 16-bit fields, tagged
        // with its list number. The count is bounded by what remains of the header before any
        // record is read.
        if (count > (header_size - o - 4) / 12) {
            error = "cell header too short";
            return false;
        }
        const uint8_t* p = data + o + 4;
        for (uint32_t k = 0; k < count; ++k, p += 12)
            cell.pieces.push_back({list, le16(p), le16(p + 2), le16(p + 4), le16(p + 6), le16(p + 8), le16(p + 10)});
        o += 4 + 12ull * count;
    }
    if (o != header_size) {
        error = "cell header size does not match its pieces";
        return false;
    }

    const uint8_t* tim = data + header_size;
    const uint64_t tim_size = size - header_size;
    // A TIM with id 0x10 and flags 9 has 8-bit pixels and a palette block.
    if (tim_size < 20 || le32(tim) != 0x10 || le32(tim + 4) != 9) {
        error = "cell picture is not an 8-bit TIM";
        return false;
    }
    const uint32_t palette_block = le32(tim + 8);
    // The palette block length includes its 12-byte header, so 524 is the least that holds 256
    // two-byte entries, which start 20 bytes into the TIM.
    if (palette_block < 524 || tim_size < static_cast<uint64_t>(palette_block) + 20) {
        error = "bad palette block";
        return false;
    }
    if (le16(tim + 16) != 256) {
        error = "palette is not 256 entries wide";
        return false;
    }
    for (int i = 0; i < 256; ++i) cell.palette[i] = le16(tim + 20 + 2 * i);
    // The image block follows the palette: width in 16-bit words (two 8-bit indices each) and
    // height at +8 and +10, pixel words from +12.
    const uint8_t* image = tim + 8 + palette_block;
    const uint32_t width = le16(image + 8);
    const uint32_t height = le16(image + 10);
    if (width == 0 || height == 0 || width > kMaxTimWidthWords || height > kMaxTimHeight ||
        tim_size < static_cast<uint64_t>(palette_block) + 20 + 2ull * width * height) {
        error = "bad image block";
        return false;
    }
    cell.width = static_cast<int>(width);
    cell.height = static_cast<int>(height);
    cell.picture.resize(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < cell.picture.size(); ++i) cell.picture[i] = le16(image + 12 + 2 * i);

    for (const CellPiece& piece : cell.pieces) {
        // Piece source columns are in pixels, two per picture word, hence the 2 * cell.width
        // limit.
        if (piece.src_x + piece.width > 2 * cell.width || piece.src_y + piece.height > cell.height) {
            error = "piece outside the picture";
            return false;
        }
    }
    cell.picture_hash = hash_picture(cell.picture.data(), width, cell.width, cell.height);
    cell.palette_hash = hash_clut(cell.palette, 256);
    return true;
}

Image decode_cell_picture(const StageCell& cell) {
    Image image;
    image.width = 2 * cell.width;
    image.height = cell.height;
    decode_indexed8(cell.picture.data(), static_cast<uint64_t>(cell.width), cell.width, cell.height, cell.palette,
                    image.pixels);
    return image;
}

Image compose_stage(const StagePack& pack) {
    Image stage;
    stage.width = static_cast<int32_t>(pack.columns) * kCellPixels;
    stage.height = static_cast<int32_t>(pack.rows) * kCellPixels;
    stage.pixels.assign(static_cast<size_t>(stage.width) * stage.height, 0);
    std::vector<Image> pictures;
    pictures.reserve(pack.cells.size());
    // Each cell is decoded once up front, since its pieces can be painted in any of the three
    // passes.
    for (const StageCell& cell : pack.cells) pictures.push_back(decode_cell_picture(cell));

    // Lists are painted 0, 1, 2 across all cells, so a later list covers an earlier one, even
    // where a piece reaches into a neighbouring cell's square.
    for (int list = 0; list < 3; ++list) {
        for (size_t c = 0; c < pack.cells.size(); ++c) {
            const StageCell& cell = pack.cells[c];
            const Image& picture = pictures[c];
            for (const CellPiece& piece : cell.pieces) {
                if (piece.list != list) continue;
                for (int j = 0; j < piece.height; ++j) {
                    const int64_t dy = static_cast<int64_t>(cell.row) * kCellPixels + piece.y + j;
                    // Rows and columns past the stage's bottom or right edge are clipped.
                    if (dy >= stage.height) break;
                    for (int k = 0; k < piece.width; ++k) {
                        const int64_t dx = static_cast<int64_t>(cell.column) * kCellPixels + piece.x + k;
                        if (dx >= stage.width) break;
                        const uint32_t source = picture.at(piece.src_x + k, piece.src_y + j);
                        // Only source pixels with a nonzero top byte are written; others leave
                        // what earlier pieces painted, or zero.
                        if (source >> 24) stage.pixels[static_cast<size_t>(dy) * stage.width + dx] = source;
                    }
                }
            }
        }
    }
    return stage;
}

}  // namespace zr4::texrep
