// Builds raw test disc images (Mode 2 Form 1, 2352-byte sectors) from folder
// trees, plus the damaged variants the disc tests need.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zr4test {

struct HiddenFile {
    std::string name;  // ISO name without version, e.g. "OVL1.BIN"; '/' nests folders ("MAP/BG/S1PACK.BIN")
    std::vector<uint8_t> data;
};

struct IsoFileReport {
    std::string path;  // without leading '/'
    uint32_t lba = 0;
    uint32_t size = 0;
};

// Runs a program with arguments (no shell); returns its exit status or -1.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// ISO9660 image of a folder tree, made by xorriso.
bool build_iso(const std::filesystem::path& folder, const std::filesystem::path& iso, std::string& error);
// What xorriso reports for the files of an ISO image (path, first sector, size).
std::vector<IsoFileReport> xorriso_file_report(const std::filesystem::path& iso);

// One raw sector: sync, BCD address, mode 2, two subheader copies, user data,
// EDC; the ECC area is left zero.
std::vector<uint8_t> raw_sector(uint32_t lba, const uint8_t* data2048, uint8_t submode = 0x08);
std::vector<uint8_t> iso_to_raw(const std::vector<uint8_t>& iso);

// One ISO9660 directory record.
std::vector<uint8_t> dir_record(const std::string& identifier, uint32_t lba, uint32_t size, bool is_dir);

// Places a directory tree at `sector` that no other directory links to: its
// top folder's extent there, then the extents of the folders that the files'
// names nest them in (depth first), then the files' data. Grows the image as
// needed.
void add_hidden_tree(std::vector<uint8_t>& raw, uint32_t sector, const std::vector<HiddenFile>& files);

// Overwrites the user data of a sector (whose raw header is rewritten too).
void put_data_sector(std::vector<uint8_t>& raw, uint32_t lba, const std::vector<uint8_t>& data2048);
std::vector<uint8_t> get_data_sector(const std::vector<uint8_t>& raw, uint32_t lba);
// Overwrites (or appends, growing the image) one whole raw sector.
void put_raw_sector(std::vector<uint8_t>& raw, uint32_t lba, const std::vector<uint8_t>& sector);

// The user data of the extra data sectors placed by place_data_sectors: a
// pattern of the sector address and the byte position.
std::vector<uint8_t> pattern_data(uint32_t lba);
// Data sectors with pattern_data at lba .. lba + count - 1.
void place_data_sectors(std::vector<uint8_t>& raw, uint32_t lba, uint32_t count);
// `count` XA audio sectors from lba on: every 8th one (lba, lba + 8, ...) is
// a stereo 37800 Hz sine of `hz` in file 1, channel 0; the others are
// silence in file 1, channel 1, so that a drive at double speed with the
// channel filter on plays the tone in real time.
void place_xa_tone(std::vector<uint8_t>& raw, uint32_t lba, uint32_t count, double hz);

// Extra sectors that make_disc places after building the image.
struct ExtraSectors {
    enum Kind { kData, kXaTone } kind = kData;
    uint32_t lba = 0;
    uint32_t count = 0;
    double hz = 0;
};

bool write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
bool write_text(const std::filesystem::path& path, const std::string& text);
std::vector<uint8_t> read_bytes(const std::filesystem::path& path);

// A cue sheet naming `bin_name` with one track of the given mode.
std::string cue_text(const std::string& bin_name, const std::string& mode = "MODE2/2352");

// Folder tree -> "<out>.bin" + "<out>.cue" (same stem). Optional hidden tree.
bool make_disc(const std::filesystem::path& folder, const std::filesystem::path& bin_path,
               std::string& error, std::optional<uint32_t> hidden_sector = std::nullopt,
               const std::vector<HiddenFile>& hidden_files = {}, const std::vector<ExtraSectors>& extra = {});

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace zr4test
