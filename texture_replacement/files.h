// File access shared by texture replacement: size-capped whole-file reads of
// regular files and the atomic replacement of index files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zr4::texrep {

// Largest files read: TOML indexes and PNG pictures, and stage packs.
inline constexpr uint64_t kMaxIndexFileSize = 256ull << 20;
inline constexpr uint64_t kMaxImageFileSize = 256ull << 20;
inline constexpr uint64_t kMaxStagePackFileSize = 1ull << 30;

// Reads a whole regular file (links followed) of at most `max_size` bytes.
// False when it is missing, not a regular file, too large or unreadable.
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& bytes,
               uint64_t max_size = kMaxImageFileSize);

// Reads a whole index file as text (cap kMaxIndexFileSize).
bool read_text_file(const std::filesystem::path& path, std::string& text);

// True when something exists at `path` (a broken link counts); a status
// error other than "not found" counts as existing, so that an unreadable
// index is never taken for a missing one.
bool path_exists(const std::filesystem::path& path);

// Replaces `path` with `text`: creates the parent folders, writes a temporary
// file beside it, flushes, syncs and closes it, then renames it over the old
// file. On failure the old file stays and `error` is "cannot write <path>".
bool replace_file(const std::filesystem::path& path, const std::string& text, std::string& error);

// A path as narrow text for messages.
std::string path_text(const std::filesystem::path& path);

}  // namespace zr4::texrep
