// Texture dumps: a folder of texture pictures, one composed picture per
// component, and the index "dump.toml" that ties them together. This file
// holds the index text and the dump made from a disc's stage packs.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "texture_replacement/stage_pack.h"

namespace zr4::texrep {

struct DumpComponent {
    int id = 0;
    int width = 0;
    int height = 0;
    std::string file;  // relative to the dump folder
    bool operator==(const DumpComponent&) const = default;
};

// [src_x, src_y, width, height, x, y]: a rectangle of the texture and where
// it lies on the component picture.
using DumpPiece = std::array<int, 6>;

struct DumpTexture {
    uint64_t block = 0;
    uint64_t clut = 0;
    int width = 0;
    int height = 0;
    std::string file;  // relative to the dump folder
    int64_t uses = 0;  // renderer dumps count every use of a long run
    int component = 0;
    int x = 0;  // the texture's top-left on the component picture
    int y = 0;
    bool primary = false;
    std::vector<DumpPiece> pieces;
    bool operator==(const DumpTexture&) const = default;
};

struct DumpIndex {
    std::vector<DumpComponent> components;
    std::vector<DumpTexture> textures;
    bool operator==(const DumpIndex&) const = default;
};

std::string format_dump(const DumpIndex& index);
bool parse_dump(std::string_view text, DumpIndex& index, std::string& error);
// Writes folder/"dump.toml" (replacing it atomically).
bool save_dump_index(const std::filesystem::path& folder, const DumpIndex& index, std::string& error);

// Builds a dump from stage packs, one stage after another.
struct DumpWriter {
    explicit DumpWriter(std::filesystem::path dump_folder) : folder(std::move(dump_folder)) {}

    std::filesystem::path folder;
    DumpIndex index;
    std::set<std::pair<uint64_t, uint64_t>> seen;  // (block, clut) written or skipped
    uint64_t maps = 0;           // stages offered
    uint64_t pictures = 0;       // cells looked at
    uint64_t distinct = 0;       // textures written
    uint64_t not_trackable = 0;  // cells of sizes that are not tracked
    uint64_t empty = 0;          // cells whose picture is fully transparent
};

bool dump_stage(DumpWriter& writer, const std::string& stage_id, const StagePack& stage, std::string& error);
bool write_dump_index(DumpWriter& writer, std::string& error);

// "textures/<block>_<clut>.png"
std::string dump_texture_file(uint64_t block, uint64_t clut);

}  // namespace zr4::texrep
