// Where stage packs come from (a disc image or a folder of pack files), and
// the stage library: every stage of a source loaded once on a worker thread,
// its cells indexed by their hashes, single cell pictures decoded on demand.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "disc/disc.h"
#include "texture_replacement/stage_pack.h"

namespace zr4::texrep {

// Where a disc keeps its stage packs: the sector and size of the hidden
// tree's directory extent and the stage folder's path inside it (three
// components, the first being the tree's folder prefix).
struct StageLayout {
    uint32_t hidden_lba = 0;
    uint32_t hidden_size = 2048;
    std::string stage_folder;
};

// The layout of the supported retail disc.
StageLayout retail_stage_layout();

// "S<digits>" from a pack file name such as "s012pack.bin"; empty otherwise.
std::string stage_id_from_file_name(const std::string& name);

class StageSource {
public:
    struct Extent {
        uint32_t lba = 0;
        uint32_t size = 0;
    };

    // A folder (the stage folder, or one holding it) or a disc image.
    static std::unique_ptr<StageSource> open(const std::filesystem::path& path, std::string& error,
                                             const StageLayout& layout = retail_stage_layout());

    StageSource(const StageSource&) = delete;
    StageSource& operator=(const StageSource&) = delete;

    // The whole pack file of one stage. One thread at a time: a disc source
    // reads through one shared stream.
    bool read(const std::string& id, std::vector<uint8_t>& bytes, std::string& error);

    std::optional<psxdisc::Disc> disc;             // disc sources only
    std::map<std::string, Extent> extents;         // disc sources: id -> file
    std::map<std::string, std::filesystem::path> files;  // folder sources: id -> file
    std::vector<std::string> ids;                  // every id, ascending

private:
    StageSource() = default;
};

class StageLibrary {
public:
    struct Cell {
        int column = 0;
        int row = 0;
        int width = 0;   // pixels
        int height = 0;  // rows
        uint64_t picture_hash = 0;
        uint64_t palette_hash = 0;
        std::vector<CellPiece> pieces;
    };
    struct Stage {
        std::string id;
        uint32_t columns = 0;
        uint32_t rows = 0;
        std::vector<Cell> cells;  // every present cell, in pack order
    };
    using CellRef = std::pair<uint32_t, uint32_t>;  // (stage, cell)
    using Loader = std::function<bool(const std::string& id, StagePack& pack, std::string& error)>;

    // Opens the source and starts loading on a worker thread; returns at once.
    static std::shared_ptr<StageLibrary> open_async(const std::filesystem::path& path, std::string& error,
                                                    const StageLayout& layout = retail_stage_layout());

    StageLibrary(const StageLibrary&) = delete;
    StageLibrary& operator=(const StageLibrary&) = delete;
    // Waits until every stage has been loaded.
    ~StageLibrary();

    // Everything below may be used only after ready() returned true.
    bool ready() const { return ready_.load(); }
    const std::vector<Stage>& stages() const { return stages_; }
    std::span<const CellRef> find_cells(uint64_t picture_hash, uint64_t palette_hash) const;
    // The decoded picture of one cell, through a one-stage cache of packs.
    bool decode_cell(uint32_t stage, uint32_t cell, Image& out);

    // The worker's steps.
    void add_stage(std::string id, const StagePack& pack);
    void load_all(const std::vector<std::string>& ids);

private:
    StageLibrary() = default;

    struct KeyHash {
        size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
            return static_cast<size_t>((k.first * 0x9e3779b97f4a7c15ull) ^ k.second);
        }
    };

    Loader loader_;
    std::vector<Stage> stages_;
    std::unordered_map<std::pair<uint64_t, uint64_t>, std::vector<CellRef>, KeyHash> index_;
    std::atomic<bool> ready_{false};
    std::thread worker_;
    std::mutex mutex_;  // the decode cache
    int cached_stage_ = -1;
    StagePack cached_pack_;
};

}  // namespace zr4::texrep
