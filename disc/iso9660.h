// The part of ISO9660 that the system needs: the root directory, directory
// records and a flat listing of a directory tree.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "disc/disc.h"

namespace psxdisc {

struct DirRecord {
    std::string name;  // identifier without its ";version" suffix
    uint32_t lba = 0;
    uint32_t size = 0;
    bool is_dir = false;
};

struct FileEntry {
    std::string path;  // prefix + directories + name, '/'-separated
    uint32_t lba = 0;
    uint32_t size = 0;
};

uint32_t read_le32(const uint8_t* p);

std::optional<DirRecord> read_root_directory(Disc& disc);
std::vector<DirRecord> parse_directory(const std::vector<uint8_t>& extent);
std::vector<FileEntry> list_files(Disc& disc, uint32_t lba, uint32_t size, const std::string& prefix);
// The walking step of list_files. Nesting deeper than kMaxDirectoryDepth is
// not followed.
void walk_directory(Disc& disc, uint32_t lba, uint32_t size, const std::string& prefix,
                    std::set<uint32_t>& visited, std::vector<FileEntry>& out);

inline constexpr int kMaxDirectoryDepth = 64;

}  // namespace psxdisc
