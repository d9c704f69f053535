/*
 * Finds the stage pack files either in a folder tree or in a disc image's hidden file tree
 * described by a StageLayout, and serves their bytes by stage id. StageLibrary::open_async opens
 * that source synchronously, then a background thread runs load_all, which parses every stage into
 * stages_ and index_ and finally sets ready_. The source is shared with a loader closure that
 * holds its own mutex, so the background load and later decode_cell calls never read the source at
 * once. decode_cell keeps one parsed pack cached under mutex_ and reloads it when a different
 * stage is asked for.
 */
#include "texture_replacement/stage_library.h"

#include <fstream>
#include <system_error>

#include "disc/iso9660.h"
#include "disc/retail_layout.h"
#include "texture_replacement/files.h"

namespace zr4::texrep {

namespace fs = std::filesystem;

namespace {

// Converts ASCII letters only; other bytes pass through unchanged.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A directory scan failed: the folder cannot be read.
struct ScanError {
    // Carries the folder that failed, so the error message names it rather than the root.
    fs::path folder;
};

// The entries of a folder (not recursive); throws ScanError when the
// folder cannot be listed. An entry that vanishes during the scan is skipped
// by the caller's own status checks.
std::vector<fs::directory_entry> list_folder(const fs::path& folder) {
    // The error_code forms are used and ec is checked after opening, after each step and at the
    // end, so any listing failure becomes a ScanError instead of a partial list.
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw ScanError{folder};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw ScanError{folder};
        entries.push_back(*it);
    }
    if (ec) throw ScanError{folder};
    return entries;
}

bool holds_stage_file(const fs::path& folder) {
    for (const fs::directory_entry& entry : list_folder(folder)) {
        std::error_code ec;
        // An entry whose type cannot be read is not treated as a folder, so its name still gets
        // checked.
        if (entry.is_directory(ec)) continue;
        if (!stage_id_from_file_name(entry.path().filename().string()).empty()) return true;
    }
    return false;
}

// The stage folder's candidates below a folder: its full path on the disc,
// the same without the first component, its last component, and the folder
// itself.
std::vector<fs::path> candidate_folders(const fs::path& root, const std::string& stage_folder) {
    // For a stage folder "A/B/C" the candidates are root/A/B/C, root/B/C, root/C and root, tried
    // in that order, so the most specific match wins.
    std::vector<fs::path> out;
    const size_t first = stage_folder.find('/');
    const size_t last = stage_folder.rfind('/');
    out.push_back(root / stage_folder);
    if (first != std::string::npos) out.push_back(root / stage_folder.substr(first + 1));
    if (last != std::string::npos) out.push_back(root / stage_folder.substr(last + 1));
    out.push_back(root);
    return out;
}

}  // namespace

StageLayout retail_stage_layout() {
    return {psxdisc::kRetailHiddenTreeLba, psxdisc::kRetailHiddenTreeSize, psxdisc::kRetailStageFolder};
}

std::string stage_id_from_file_name(const std::string& name) {
    // Matching ignores case: "s012pack.bin" gives "S012". At least ten characters are required, so
    // at least one digit must sit between the S and "PACK.BIN"; "SPACK.BIN" is refused.
    const std::string up = upper(name);
    constexpr std::string_view kEnding = "PACK.BIN";
    if (up.size() < 10 || up[0] != 'S' || up.compare(up.size() - kEnding.size(), kEnding.size(), kEnding) != 0)
        return {};
    for (size_t i = 1; i < up.size() - kEnding.size(); ++i)
        if (up[i] < '0' || up[i] > '9') return {};
    return up.substr(0, up.size() - kEnding.size());
}

std::unique_ptr<StageSource> StageSource::open(const fs::path& path, std::string& error, const StageLayout& layout) {
    std::unique_ptr<StageSource> source(new StageSource());
    std::error_code ec;
    // If the type check fails, the path is treated as a disc image below, and opening it reports
    // the failure.
    if (fs::is_directory(path, ec)) {
        try {
            for (const fs::path& candidate : candidate_folders(path, layout.stage_folder)) {
                std::error_code dir_ec;
                // Only a candidate holding at least one stage file is used; the first one found
                // ends the search, even if later candidates hold more.
                if (!fs::is_directory(candidate, dir_ec) || !holds_stage_file(candidate)) continue;
                for (const fs::directory_entry& entry : list_folder(candidate)) {
                    std::error_code file_ec;
                    if (!entry.is_regular_file(file_ec)) continue;
                    const std::string id = stage_id_from_file_name(entry.path().filename().string());
                    // Two names that give the same id, such as different letter cases, keep the
                    // one listed last.
                    if (!id.empty()) source->files[id] = entry.path();
                }
                for (const auto& [id, file] : source->files) source->ids.push_back(id);
                return source;
            }
        } catch (const ScanError& e) {
            error = "cannot read " + path_text(e.folder);
            return nullptr;
        } catch (const std::exception&) {
            error = "cannot read " + path_text(path);
            return nullptr;
        }
        error = "no stage pack files (S<nnn>PACK.BIN) found in " + path_text(path);
        return nullptr;
    }

    source->disc = psxdisc::Disc::open(path);
    if (!source->disc) {
        error = "cannot open " + path_text(path);
        return nullptr;
    }
    const std::string folder = upper(layout.stage_folder);
    // The file listing is limited to the stage folder's first component; a folder with no slash
    // gives its whole name followed by a slash.
    const std::string prefix = layout.stage_folder.substr(0, layout.stage_folder.find('/')) + "/";
    for (const psxdisc::FileEntry& f :
         psxdisc::list_files(*source->disc, layout.hidden_lba, layout.hidden_size, prefix)) {
        const size_t slash = f.path.rfind('/');
        // Only files directly inside the stage folder count, compared without regard to case.
        if (slash == std::string::npos || upper(f.path.substr(0, slash)) != folder) continue;
        const std::string id = stage_id_from_file_name(f.path.substr(slash + 1));
        if (!id.empty()) source->extents[id] = {f.lba, f.size};
    }
    if (source->extents.empty()) {
        error = "the disc image has no stage pack files; is it Tolvane (USA)?";
        return nullptr;
    }
    for (const auto& [id, extent] : source->extents) source->ids.push_back(id);
    return source;
}

bool StageSource::read(const std::string& id, std::vector<uint8_t>& bytes, std::string& error) {
    if (disc) {
        const auto it = extents.find(id);
        if (it != extents.end()) {
            // An extent over kMaxStagePackFileSize is not read at all; it fails below as a short
            // read, as does an empty extent.
            if (it->second.size <= kMaxStagePackFileSize) bytes = disc->read_extent(it->second.lba, it->second.size);
            else bytes.clear();
            if (it->second.size > 0 && bytes.size() == it->second.size) return true;
            error = "short read of the stage pack of " + id;
            return false;
        }
    } else {
        const auto it = files.find(id);
        if (it != files.end()) {
            // An empty file is refused just like an unreadable one.
            if (read_file(it->second, bytes, kMaxStagePackFileSize) && !bytes.empty()) return true;
            error = "cannot read " + path_text(it->second);
            return false;
        }
    }
    // Reached only when the id is unknown to the source in use.
    error = "no stage pack for " + id;
    return false;
}

std::shared_ptr<StageLibrary> StageLibrary::open_async(const fs::path& path, std::string& error,
                                                       const StageLayout& layout) {
    std::unique_ptr<StageSource> opened = StageSource::open(path, error, layout);
    if (!opened) return nullptr;
    // Opening happens before the thread starts, so a bad path fails at once; the loader and the
    // thread then share the source.
    std::shared_ptr<StageSource> source = std::move(opened);
    std::shared_ptr<StageLibrary> library(new StageLibrary());
    auto source_mutex = std::make_shared<std::mutex>();
    library->loader_ = [source, source_mutex](const std::string& id, StagePack& pack, std::string& message) {
        std::lock_guard lock(*source_mutex);
        std::vector<uint8_t> bytes;
        return source->read(id, bytes, message) && parse_stage_pack(bytes, pack, message);
    };
    StageLibrary* raw = library.get();
    try {
        // The raw pointer stays valid because the destructor joins this thread. Dropping the
        // thread's copy of the source afterwards leaves the loader as its only owner.
        library->worker_ = std::thread([raw, source]() mutable {
            raw->load_all(source->ids);
            source.reset();
        });
    } catch (const std::exception&) {
        error = "cannot start the stage loader for " + path_text(path);
        return nullptr;
    }
    return library;
}

StageLibrary::~StageLibrary() {
    // Blocks until load_all has tried every stage.
    if (worker_.joinable()) worker_.join();
}

void StageLibrary::load_all(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
        // A stage that fails, for whatever reason, is left out.
        try {
            StagePack pack;
            std::string error;
            if (loader_(id, pack, error)) add_stage(id, pack);
        } catch (const std::exception&) {
        }
    }
    // Set after every id has been tried, whether or not each one loaded.
    ready_.store(true);
}

void StageLibrary::add_stage(std::string id, const StagePack& pack) {
    // s is the new stage's position in stages_, which index_ entries use to refer back to it.
    const uint32_t s = static_cast<uint32_t>(stages_.size());
    Stage stage{std::move(id), pack.columns, pack.rows, {}};
    stage.cells.reserve(pack.cells.size());
    for (uint32_t n = 0; n < pack.cells.size(); ++n) {
        const StageCell& c = pack.cells[n];
        // Only trackable cells go into the lookup; every cell is still stored in the stage.
        if (c.trackable()) index_[{c.picture_hash, c.palette_hash}].push_back({s, n});
        // The width is stored as twice the cell's width, so a cell of width 32 is recorded as 64.
        stage.cells.push_back({c.column, c.row, 2 * c.width, c.height, c.picture_hash, c.palette_hash, c.pieces});
    }
    stages_.push_back(std::move(stage));
}

std::span<const StageLibrary::CellRef> StageLibrary::find_cells(uint64_t picture_hash, uint64_t palette_hash) const {
    const auto it = index_.find({picture_hash, palette_hash});
    // An unknown key gives an empty span. A found span points into index_'s vector and lasts only
    // until that vector next changes.
    if (it == index_.end()) return {};
    return it->second;
}

bool StageLibrary::decode_cell(uint32_t stage, uint32_t cell, Image& out) {
    if (stage >= stages_.size() || !loader_) return false;
    std::lock_guard lock(mutex_);
    if (static_cast<int64_t>(stage) != cached_stage_) {
        // The cache is marked empty before loading, so a failed or throwing load never leaves
        // cached_pack_ claimed as the old stage.
        cached_stage_ = -1;
        std::string error;
        try {
            if (!loader_(stages_[stage].id, cached_pack_, error)) return false;
        } catch (const std::exception&) {
            return false;
        }
        cached_stage_ = static_cast<int>(stage);
    }
    // The cell index is checked against the cached pack, which is the parsed pack actually in use.
    if (cell >= cached_pack_.cells.size()) return false;
    out = decode_cell_picture(cached_pack_.cells[cell]);
    return true;
}

}  // namespace zr4::texrep
