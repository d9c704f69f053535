/*
 * Builds the two-callback FileSource over either a disc image or an extracted folder, and
 * implements the single-star globbing both kinds use. disc_source lists the root tree and the
 * hidden tree once, at construction, and both lambdas then work from that one listing.
 * directory_source goes to the filesystem on every call. Both list functions return a pattern
 * without '*' unchanged. Otherwise they gather candidate paths and hand them to glob_files, which
 * keeps the candidates with the same parent folder whose last component matches prefix*suffix.
 */
#include "recompiler/file_source.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>

#include "disc/disc.h"
#include "disc/iso9660.h"
#include "disc/retail_layout.h"

namespace mipsloom {

namespace {

bool is_separator(char c)
{
    // Both separators count, so patterns and paths written with backslashes split the same way as
    // '/'-separated ones.
    return c == '/' || c == '\\';
}

// Splits a path at its last separator: the parent part (possibly empty) and the last component.
void split_last(const std::string& path, std::string& parent, std::string& last)
{
    size_t pos = std::string::npos;
    // Scans from the end so the last separator wins: "a/b/c" gives parent "a/b" and last "c", "x"
    // gives parent "" and last "x", and "/x" also gives parent "".
    for (size_t i = path.size(); i > 0; --i) {
        if (is_separator(path[i - 1])) {
            pos = i - 1;
            break;
        }
    }
    if (pos == std::string::npos) {
        parent.clear();
        last = path;
    } else {
        parent = path.substr(0, pos);
        last = path.substr(pos + 1);
    }
}

std::vector<std::string> components(const std::string& path)
{
    // An empty path has no components, while every separator closes one, so "a//b" gives
    // ["a","","b"] and "a/" gives ["a",""]; glob_files compares these lists exactly.
    std::vector<std::string> parts;
    if (path.empty()) {
        return parts;
    }
    std::string current;
    for (char c : path) {
        if (is_separator(c)) {
            parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    parts.push_back(current);
    return parts;
}

}  // namespace

HiddenTree retail_hidden_tree()
{
    HiddenTree tree;
    // The retail disc keeps its overlays in a directory tree that is not
    // linked from the root (placeholder values, see disc/retail_layout.h). The
    // prefix must equal the first path component of the overlay files in the
    // built-in game configuration (project_config.cpp).
    tree.lba = psxdisc::kRetailHiddenTreeLba;
    tree.size = psxdisc::kRetailHiddenTreeSize;
    tree.prefix = psxdisc::kRetailHiddenTreePrefix;
    return tree;
}

FileSource disc_source(psxdisc::Disc& disc, const HiddenTree& hidden)
{
    auto files = std::make_shared<std::vector<psxdisc::FileEntry>>();
    if (auto root = psxdisc::read_root_directory(disc)) {
        *files = psxdisc::list_files(disc, root->lba, root->size, "");
    }
    // The hidden tree is listed even when there is no root.
    std::vector<psxdisc::FileEntry> hidden_files = psxdisc::list_files(disc, hidden.lba, hidden.size, hidden.prefix);
    // Hidden entries come after root entries; read_disc_file takes the first entry with a matching
    // path, so a root file shadows a hidden one with the same path.
    files->insert(files->end(), hidden_files.begin(), hidden_files.end());

    // The one listing is shared read-only by both callbacks and every copy of them, and lives as
    // long as any copy does.
    std::shared_ptr<const std::vector<psxdisc::FileEntry>> listing = std::move(files);
    // The disc is captured by raw pointer and not owned, which is why it must outlive the source.
    psxdisc::Disc* disc_ptr = &disc;
    FileSource source;
    source.read = [disc_ptr, listing](const std::string& path) { return read_disc_file(*disc_ptr, *listing, path); };
    source.list = [listing](const std::string& pattern) { return list_disc_files(*listing, pattern); };
    return source;
}

FileSource disc_source(psxdisc::Disc& disc)
{
    return disc_source(disc, retail_hidden_tree());
}

FileSource directory_source(const std::filesystem::path& folder)
{
    FileSource source;
    source.read = [folder](const std::string& path) { return read_folder_file(folder, path); };
    source.list = [folder](const std::string& pattern) { return list_folder_files(folder, pattern); };
    return source;
}

std::vector<uint8_t> read_disc_file(psxdisc::Disc& disc, const std::vector<psxdisc::FileEntry>& files,
                                    const std::string& path)
{
    // A linear search with exact byte comparison; paths are not normalized, so a backslash path
    // never matches a listed '/' path.
    auto it = std::find_if(files.begin(), files.end(), [&](const psxdisc::FileEntry& e) { return e.path == path; });
    // A zero-size entry returns empty, the same result as a missing file.
    if (it == files.end() || it->size == 0) {
        return {};
    }
    // The size comes from the disc: check that the extent lies inside the
    // image before anything is allocated for it.
    const uint64_t sectors = (static_cast<uint64_t>(it->size) + psxdisc::kDataSectorSize - 1) / psxdisc::kDataSectorSize;
    // Sizes round up to whole sectors: a size of one sector plus one byte needs 2 sectors, so an
    // extent at lba L needs sector_count of at least L + 2; 64-bit sums keep lba + sectors from
    // wrapping.
    if (static_cast<uint64_t>(it->lba) + sectors > disc.sector_count) {
        return {};
    }
    std::vector<uint8_t> data = disc.read_extent(it->lba, it->size);
    // A short read is treated as failure rather than returning partial data.
    if (data.empty() || data.size() != it->size) {
        return {};
    }
    return data;
}

std::vector<std::string> list_disc_files(const std::vector<psxdisc::FileEntry>& files, const std::string& pattern)
{
    if (pattern.find('*') == std::string::npos) {
        // Returned as-is without checking the listing; a later read of it reports whether it
        // exists.
        return {pattern};
    }
    std::vector<std::string> candidates;
    candidates.reserve(files.size());
    for (const psxdisc::FileEntry& entry : files) {
        candidates.push_back(entry.path);
    }
    return glob_files(candidates, pattern);
}

std::vector<uint8_t> read_whole_file(const std::filesystem::path& file)
{
    std::error_code ec;
    // The error_code overload does not throw; if the query fails, the open below decides.
    if (std::filesystem::is_directory(file, ec)) {
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    std::vector<uint8_t> data;
    char buffer[65536];
    // Reads in 64 KiB chunks, appending only what gcount reports so the final partial chunk is
    // kept; the loop ends once end of file sets the stream's fail state.
    while (in) {
        in.read(buffer, sizeof(buffer));
        const std::streamsize got = in.gcount();
        if (got > 0) {
            data.insert(data.end(), buffer, buffer + got);
        }
    }
    // Reaching end of file also sets failbit, so only badbit is taken as a read error.
    if (in.bad()) {
        return {};
    }
    return data;
}

std::vector<uint8_t> read_folder_file(const std::filesystem::path& folder, const std::string& path)
{
    return read_whole_file(folder / std::filesystem::path(path));
}

std::vector<std::string> list_folder_files(const std::filesystem::path& folder, const std::string& pattern)
{
    if (pattern.find('*') == std::string::npos) {
        return {pattern};
    }
    std::string parent;
    std::string last;
    split_last(pattern, parent, last);
    // Only the folder named by the pattern's parent is scanned, not the whole tree.
    const std::filesystem::path dir = parent.empty() ? folder : folder / std::filesystem::path(parent);

    std::string parent_slash = parent;
    // Candidates are built with '/' whatever separator the pattern used; glob_files compares
    // component lists, so both forms still match.
    std::replace(parent_slash.begin(), parent_slash.end(), '\\', '/');

    std::vector<std::string> candidates;
    std::error_code ec;
    // With the error_code form, a missing directory yields no candidates and so an empty result
    // instead of an exception.
    std::filesystem::directory_iterator it(dir, ec);
    if (!ec) {
        for (const std::filesystem::directory_entry& entry : it) {
            const std::string name = entry.path().filename().string();
            // Each direct entry, subdirectories included, becomes a candidate path relative to
            // folder.
            candidates.push_back(parent_slash.empty() ? name : parent_slash + "/" + name);
        }
    }
    return glob_files(candidates, pattern);
}

bool matches_glob(std::string_view name, std::string_view prefix, std::string_view suffix)
{
    // Keeps prefix and suffix from overlapping: "aba" fails "ab*ba" because 3 < 2 + 2, although it
    // starts with "ab" and ends with "ba".
    if (name.size() < prefix.size() + suffix.size()) {
        return false;
    }
    return name.substr(0, prefix.size()) == prefix && name.substr(name.size() - suffix.size()) == suffix;
}

std::vector<std::string> glob_files(const std::vector<std::string>& candidates, const std::string& pattern)
{
    std::string parent;
    std::string last;
    split_last(pattern, parent, last);
    // Only the first star is a wildcard; later ones are compared literally, so "a*b*c" means
    // prefix "a" and suffix "b*c".
    const size_t star = last.find('*');
    if (star == std::string::npos) {
        // Only a star in the last component is a wildcard; a pattern without
        // one there matches nothing.
        return {};
    }
    const std::string prefix = last.substr(0, star);
    const std::string suffix = last.substr(star + 1);
    // The parent is compared component by component, so pattern "ovl\\x*" matches candidate
    // "ovl/x1".
    const std::vector<std::string> parent_parts = components(parent);

    std::vector<std::string> matches;
    for (const std::string& candidate : candidates) {
        std::string cand_parent;
        std::string cand_last;
        split_last(candidate, cand_parent, cand_last);
        if (components(cand_parent) != parent_parts) {
            continue;
        }
        if (matches_glob(cand_last, prefix, suffix)) {
            matches.push_back(candidate);
        }
    }
    // Sorting makes the result independent of listing or directory iteration order.
    std::sort(matches.begin(), matches.end());
    return matches;
}

}  // namespace mipsloom
