/*
 * Writes and reads a dump of stage textures. dump_stage writes one component PNG composed of the
 * whole stage, then one PNG for each new opaque picture and palette pair, recording rows and
 * counters in the writer. The writer's seen set persists across calls, so a pair written for an
 * earlier stage is not written again. write_dump_index then saves the collected index as dump.toml
 * through format_dump. parse_dump reads that text back, checking the format, hashes, piece arity
 * and file names, and fills the index only when the whole text passes.
 */
#include "texture_replacement/dump.h"


#include "texture_replacement/files.h"
#include "texture_replacement/hash.h"
#include "texture_replacement/toml_io.h"

namespace zr4::texrep {

namespace fs = std::filesystem;

namespace {

// Narrows lenient_int to int for the fields stored as int; uses is read without this narrowing.
int read_int(const toml::node* node) {
    return static_cast<int>(lenient_int(node));
}

}  // namespace

// The name is built from both hashes, so each block and clut pair has its own file under
// textures/.
std::string dump_texture_file(uint64_t block, uint64_t clut) {
    return "textures/" + hash_to_hex(block) + "_" + hash_to_hex(clut) + ".png";
}

// Writes format 1, then components as id, width, height and file tables, then textures with hashes
// as hex strings. pieces is written only when non-empty, as six-number arrays in the order
// parse_dump reads them back.
std::string format_dump(const DumpIndex& index) {
    toml::array components;
    for (const DumpComponent& c : index.components)
        components.push_back(toml::table{{"id", c.id}, {"width", c.width}, {"height", c.height}, {"file", c.file}});
    toml::array textures;
    for (const DumpTexture& t : index.textures) {
        toml::table row{{"block", hash_to_hex(t.block)},
                        {"clut", hash_to_hex(t.clut)},
                        {"width", t.width},
                        {"height", t.height},
                        {"uses", t.uses},
                        {"component", t.component},
                        {"x", t.x},
                        {"y", t.y},
                        {"file", t.file},
                        {"primary", t.primary}};
        if (!t.pieces.empty()) {
            toml::array pieces;
            for (const DumpPiece& p : t.pieces) pieces.push_back(toml::array{p[0], p[1], p[2], p[3], p[4], p[5]});
            row.insert("pieces", std::move(pieces));
        }
        textures.push_back(std::move(row));
    }
    const toml::table root{{"format", 1}, {"component", components}, {"texture", textures}};
    return format_toml(root);
}

// Entries collect in a local DumpIndex and are moved into index only at the end, so any error
// leaves the caller's index as it was. Non-table elements are skipped, and missing numeric keys
// take whatever lenient_int gives.
bool parse_dump(std::string_view text, DumpIndex& index, std::string& error) {
    std::optional<toml::table> root = parse_toml(text, "dump.toml", error);
    if (!root) return false;
    const toml::node* format = root->get("format");
    // A missing format, or any value lenient_int does not read as 1, is refused.
    if (!format || lenient_int(format) != 1) {
        error = "unsupported dump format";
        return false;
    }
    // Returns false so a caller can set the message and return in one statement.
    const auto bad_file = [&](const std::string& file) {
        error = "dump file name must stay inside the dump: " + file;
        return false;
    };

    DumpIndex parsed;
    if (const toml::array* components = root->get_as<toml::array>("component")) {
        for (const toml::node& element : *components) {
            const toml::table* t = element.as_table();
            if (!t) continue;
            DumpComponent c{read_int(t->get("id")), read_int(t->get("width")), read_int(t->get("height")),
                            string_or_empty(t->get("file"))};
            if (!is_contained_file_name(c.file)) return bad_file(c.file);
            parsed.components.push_back(std::move(c));
        }
    }
    if (const toml::array* textures = root->get_as<toml::array>("texture")) {
        for (const toml::node& element : *textures) {
            const toml::table* t = element.as_table();
            if (!t) continue;
            DumpTexture d;
            // Unlike the numbers, a missing or malformed block or clut hash is an error, not a
            // default.
            if (!parse_hex_hash(string_or_empty(t->get("block")), d.block) ||
                !parse_hex_hash(string_or_empty(t->get("clut")), d.clut)) {
                error = "texture entry with a bad hash";
                return false;
            }
            d.width = read_int(t->get("width"));
            d.height = read_int(t->get("height"));
            d.file = string_or_empty(t->get("file"));
            d.uses = lenient_int(t->get("uses"));
            d.component = read_int(t->get("component"));
            d.x = read_int(t->get("x"));
            d.y = read_int(t->get("y"));
            const toml::node* primary = t->get("primary");
            // primary is true for a true boolean or a nonzero integer; any other type, or a
            // missing key, reads as false.
            d.primary = primary && ((primary->is_boolean() && primary->as_boolean()->get()) ||
                                    (primary->is_integer() && primary->as_integer()->get() != 0));
            if (const toml::array* pieces = t->get_as<toml::array>("pieces")) {
                for (const toml::node& p : *pieces) {
                    const toml::array* six = p.as_array();
                    // Each piece must be an array of exactly six values, read with read_int in the
                    // order format_dump writes them.
                    if (!six || six->size() != 6) {
                        error = "texture entry with a bad piece";
                        return false;
                    }
                    DumpPiece piece{};
                    for (size_t k = 0; k < 6; ++k) piece[k] = read_int(six->get(k));
                    d.pieces.push_back(piece);
                }
            }
            if (!is_contained_file_name(d.file)) return bad_file(d.file);
            parsed.textures.push_back(std::move(d));
        }
    }
    index.components = std::move(parsed.components);
    index.textures = std::move(parsed.textures);
    return true;
}

bool save_dump_index(const fs::path& folder, const DumpIndex& index, std::string& error) {
    return replace_file(folder / "dump.toml", format_dump(index), error);
}

bool dump_stage(DumpWriter& writer, const std::string& stage_id, const StagePack& stage, std::string& error) {
    ++writer.maps;
    // The new component's id is its index in components, and the texture rows below refer to it by
    // that number.
    const int component = static_cast<int>(writer.index.components.size());
    const std::string component_file = "components/" + stage_id + ".png";
    const Image picture = compose_stage(stage);
    // If the component PNG cannot be written, the function returns before the component is
    // recorded, but maps has already been counted.
    if (!write_png(writer.folder / component_file, picture, error, true)) return false;
    writer.index.components.push_back({component, picture.width, picture.height, component_file});

    for (const StageCell& cell : stage.cells) {
        ++writer.pictures;
        // pictures counts every cell; untrackable cells are only counted and skipped.
        if (!cell.trackable()) {
            ++writer.not_trackable;
            continue;
        }
        // A pair already in seen, from this stage or an earlier one, is skipped without touching
        // its row, not even uses.
        if (!writer.seen.insert({cell.picture_hash, cell.palette_hash}).second) continue;
        const Image texture = decode_cell_picture(cell);
        bool opaque = false;
        // A texture is kept only if some pixel has a nonzero top byte; one whose pixels all have 0
        // there is counted as empty.
        for (uint32_t p : texture.pixels)
            if (p >> 24) {
                opaque = true;
                break;
            }
        if (!opaque) {
            ++writer.empty;
            continue;
        }
        DumpTexture row;
        row.block = cell.picture_hash;
        row.clut = cell.palette_hash;
        row.width = texture.width;
        row.height = texture.height;
        row.file = dump_texture_file(row.block, row.clut);
        row.uses = 1;
        row.component = component;
        // x and y place the cell in the component picture at kCellPixels per column and row. Each
        // piece keeps its source rect, and its destination is moved by this same origin into
        // component coordinates.
        row.x = cell.column * kCellPixels;
        row.y = cell.row * kCellPixels;
        row.primary = true;
        for (const CellPiece& p : cell.pieces)
            row.pieces.push_back({p.src_x, p.src_y, p.width, p.height, row.x + p.x, row.y + p.y});
        // The PNG is written before the row is added, so a failed write leaves no row naming a
        // missing file. Counters already incremented stay.
        if (!write_png(writer.folder / row.file, texture, error, true)) return false;
        writer.index.textures.push_back(std::move(row));
        ++writer.distinct;
    }
    return true;
}

// Writes the whole index collected across dump_stage calls as a single dump.toml.
bool write_dump_index(DumpWriter& writer, std::string& error) {
    return save_dump_index(writer.folder, writer.index, error);
}

}  // namespace zr4::texrep
