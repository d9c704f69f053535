// Unpacking of a ZIP archive (the downloaded upscaler) into a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zr4setup {

// Largest uncompressed entry that is unpacked; a larger one refuses the
// whole archive.
inline constexpr uint64_t kMaxArchiveEntrySize = 256ull << 20;

// The non-empty runs of characters between '/' and '\' separators.
std::vector<std::string> split_archive_path(std::string_view name);

// Unpacks every file entry of `archive` below `destination`. When all entries
// lie under one shared top folder, that folder is dropped. The whole archive
// is checked before anything is written: a ".." component, a target that
// would leave the destination, or an entry larger than kMaxArchiveEntrySize
// refuses it. Each entry is written as it inflates and must give exactly the
// size it declares; a damaged one leaves no partly written file behind.
// Directory entries only create folders as parents of files;
// links are written as plain files. On this host, the executable bits of an
// entry made on Unix are given to the written file. On failure returns false
// with a lower-case reason in `error`.
bool extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination, std::string& error);

}  // namespace zr4setup
