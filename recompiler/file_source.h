// File sources: where the recompiler's front end reads the game's files from.
//
// A FileSource is a pair of callbacks: one reads a whole file by its relative
// '/'-separated path, the other lists the paths matching a pattern with one
// '*' in its last component. One maker serves a disc image's ISO9660 tree
// (plus the game's hidden tree, which is not linked from the root), the other
// serves files extracted into a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace psxdisc {
class Disc;
struct FileEntry;
}  // namespace psxdisc

namespace mipsloom {

struct FileSource {
    // The whole file; empty when missing or unreadable (an empty file looks the same).
    std::function<std::vector<uint8_t>(const std::string& path)> read;
    // The paths that match the pattern.
    std::function<std::vector<std::string>(const std::string& pattern)> list;
};

// Where the game's hidden directory tree lives: the sector of its directory
// extent and the folder prefix (ending in '/') given to its files' paths.
struct HiddenTree {
    uint32_t lba = 0;
    uint32_t size = 2048;
    std::string prefix;
};

// The hidden tree of the supported retail disc.
HiddenTree retail_hidden_tree();

// A source over a disc's files: the root tree, then the hidden tree. The disc
// must outlive the source and every copy of its callbacks.
FileSource disc_source(psxdisc::Disc& disc, const HiddenTree& hidden);
// The same with the retail disc's hidden tree.
FileSource disc_source(psxdisc::Disc& disc);

// A source over files extracted into a folder.
FileSource directory_source(const std::filesystem::path& folder);

// The disc source's two operations over a listing made beforehand.
std::vector<uint8_t> read_disc_file(psxdisc::Disc& disc, const std::vector<psxdisc::FileEntry>& files,
                                    const std::string& path);
std::vector<std::string> list_disc_files(const std::vector<psxdisc::FileEntry>& files, const std::string& pattern);

// The folder source's two operations.
std::vector<uint8_t> read_folder_file(const std::filesystem::path& folder, const std::string& path);
std::vector<std::string> list_folder_files(const std::filesystem::path& folder, const std::string& pattern);

// Reads a file whole in binary mode; empty when it cannot be opened or read.
std::vector<uint8_t> read_whole_file(const std::filesystem::path& file);

// True when a file name is at least as long as prefix and suffix together and
// begins with the prefix and ends with the suffix.
bool matches_glob(std::string_view name, std::string_view prefix, std::string_view suffix);

// The candidates that match the pattern (same parent folder, last component
// matching "prefix*suffix"), sorted byte-wise.
std::vector<std::string> glob_files(const std::vector<std::string>& candidates, const std::string& pattern);

}  // namespace mipsloom
