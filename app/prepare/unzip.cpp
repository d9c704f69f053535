/*
 * Unpacks a ZIP archive with libzip in three stages, and writes nothing until every entry has
 * passed the checks. First each entry's name, size, directory flag and Unix execute bits go into
 * an Entry, and the pass refuses ".." components and oversized files. Meanwhile it tracks whether
 * every entry sits under one shared top folder. Next that folder is stripped, and each file's
 * target is built and checked with inside_target. Last, unpack_entry streams each file out and
 * set_exec_bits sets its mode; the first failure ends the run with a reason in error.
 */
#include "app/prepare/unzip.h"

#include <zip.h>

#include <fstream>
#include <memory>
#include <system_error>

#include "base/platform.h"

namespace zr4setup {

namespace {

namespace fs = std::filesystem;

// Names are read as into a 1024-byte buffer: longer ones are cut.
constexpr size_t kMaxNameBytes = 1023;
// The DOS directory attribute, checked in the external attributes whatever system made the entry.
constexpr uint32_t kDosDirectoryBit = 0x10;
// For an entry made on Unix, the file type field of the mode, which sits in the high 16 bits of
// the external attributes.
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixRegular = 0100000;

struct ArchiveCloser {
    // The archive is opened read-only; zip_discard closes it without writing anything back.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct Entry {
    std::string name;
    std::vector<std::string> components;
    bool directory = false;
    uint64_t size = 0;
    // Stays 0 for entries not made on Unix and for non-regular types such as links.
    uint32_t exec_bits = 0;  // Unix permission bits 0111 of a regular-file entry
    fs::path target;         // empty: nothing to write
};

// The normalised target when it names a file strictly below `root`;
// empty otherwise (outside, the root itself, or a name ending in a folder).
fs::path inside_target(const fs::path& root, const fs::path& target) {
    // Normalising resolves "." and ".." lexically: root /d with target /d/a/../b gives /d/b,
    // relative "b", which is accepted. A target equal to /d gives ".", and one ending in a
    // separator has no file name; both are refused.
    const fs::path normal = target.lexically_normal();
    const fs::path rel = normal.lexically_relative(root.lexically_normal());
    if (rel.empty() || rel == "." || *rel.begin() == ".." || !normal.has_filename()) return {};
    return normal;
}

enum class Unpacked { ok, damaged, unwritable };

// Unpacks one entry into `target` a block at a time, so memory stays small
// whatever size the entry declares. The entry must inflate to exactly
// `size` bytes: reading on to its end also makes the reader verify the
// checksum. On failure the partly written file is removed.
Unpacked unpack_entry(zip_t* archive, uint64_t index, uint64_t size, const fs::path& target) {
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (file == nullptr) return Unpacked::damaged;
    Unpacked result = Unpacked::ok;
    bool created = false;
    {
        // trunc empties an existing file instead of appending to it.
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        created = out.is_open();
        if (!created) result = Unpacked::unwritable;
        std::vector<char> block(64 * 1024);
        uint64_t done = 0;
        while (result == Unpacked::ok) {
            const zip_int64_t got = zip_fread(file, block.data(), block.size());
            // A read of 0 means the entry's data has ended.
            if (got == 0) break;
            // Data beyond the declared size is treated as damage at once, so a false size cannot
            // write more than it claimed. done never exceeds size, so the subtraction cannot wrap.
            if (got < 0 || static_cast<uint64_t>(got) > size - done) {
                result = Unpacked::damaged;
            } else {
                done += static_cast<uint64_t>(got);
                if (!out.write(block.data(), static_cast<std::streamsize>(got))) result = Unpacked::unwritable;
            }
        }
        // Data that ends before the declared size is damage too.
        if (result == Unpacked::ok && done != size) result = Unpacked::damaged;
        // A failure reported when closing the entry also counts as damage, unless an earlier error
        // is already recorded.
        if (zip_fclose(file) != 0 && result == Unpacked::ok) result = Unpacked::damaged;
        if (out.is_open()) out.close();
        // Closing flushes buffered data, so a failed close means the write did not complete.
        if (!out && result == Unpacked::ok) result = Unpacked::unwritable;
    }
    // Only a file this call managed to open is removed.
    if (result != Unpacked::ok && created) {
        std::error_code ec;
        fs::remove(target, ec);
    }
    return result;
}

// Gives a written file the executable bits of its entry, and only those.
bool set_exec_bits(const fs::path& target, uint32_t exec_bits) {
    // On Windows nothing is done and the call always succeeds.
    if constexpr (zr4app::kHostOs != zr4app::kOsWindows) {
        constexpr fs::perms all_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        std::error_code ec;
        // All execute bits are cleared first: truncating an existing file keeps its old mode, and
        // those bits could otherwise remain.
        fs::permissions(target, all_exec, fs::perm_options::remove, ec);
        if (!ec && exec_bits != 0)
            fs::permissions(target, static_cast<fs::perms>(exec_bits), fs::perm_options::add, ec);
        if (ec) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> split_archive_path(std::string_view name) {
    std::vector<std::string> parts;
    size_t start = 0;
    // i also runs to name.size(), so the last run is kept. Empty runs from leading, trailing or
    // doubled separators are dropped: "a//b\c/" gives a, b, c.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            if (i > start) parts.emplace_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool extract_zip(const fs::path& archive_path, const fs::path& destination, std::string& error) {
    int open_error = 0;
    Archive archive(zip_open(zr4app::path_to_utf8(archive_path).c_str(), ZIP_RDONLY, &open_error));
    if (!archive) {
        error = "cannot open the archive";
        return false;
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) {
        error = "cannot open the archive";
        return false;
    }

    // First pass: read and check every entry; nothing is written yet.
    std::vector<Entry> entries(static_cast<size_t>(count));
    std::string top_folder;
    // An empty archive never strips a folder.
    bool strip = count != 0;
    for (uint64_t i = 0; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        const char* raw_name = zip_get_name(archive.get(), i, 0);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (raw_name == nullptr || zip_stat_index(archive.get(), i, 0, &stat) != 0 ||
            (stat.valid & ZIP_STAT_SIZE) == 0) {
            error = "unreadable archive entry";
            return false;
        }
        entry.name.assign(raw_name);
        // The entry keeps the cut name from here on: in its components, its directory check and
        // its error messages.
        if (entry.name.size() > kMaxNameBytes) entry.name.resize(kMaxNameBytes);
        entry.components = split_archive_path(entry.name);
        entry.size = stat.size;

        uint8_t opsys = ZIP_OPSYS_DOS;
        uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), i, 0, &opsys, &attributes) != 0) {
            error = "unreadable archive entry";
            return false;
        }
        // A directory is marked either by a trailing '/' or by the DOS attribute.
        entry.directory = (!entry.name.empty() && entry.name.back() == '/') || (attributes & kDosDirectoryBit) != 0;
        if (opsys == ZIP_OPSYS_UNIX) {
            const uint32_t mode = attributes >> 16;
            const uint32_t type = mode & kUnixTypeMask;
            // A mode whose type field is 0 is treated as a regular file as well.
            if (type == kUnixRegular || type == 0) entry.exec_bits = mode & 0111;
        }

        for (const std::string& part : entry.components) {
            // Backslashes also separate components, so "a\..\b" is refused here as well.
            if (part == "..") {
                error = "unsafe path in archive: " + entry.name;
                return false;
            }
        }
        // Directory entries have no size limit, since nothing is written for them.
        if (!entry.directory && entry.size > kMaxArchiveEntrySize) {
            error = "entry too large in archive: " + entry.name;
            return false;
        }
        if (!entry.components.empty()) {
            // Example: "top/a.txt" and "top/sub/" keep strip true. One top-level file such as
            // "readme.txt" is not nested and turns it off, as does any entry under a different
            // first folder.
            const bool nested = entry.directory || entry.components.size() > 1;
            if (top_folder.empty()) top_folder = entry.components.front();
            if (!nested || entry.components.front() != top_folder) strip = false;
        }
    }

    // Every target must stay inside the destination before anything is written.
    for (Entry& entry : entries) {
        // The entry for the top folder itself loses its only component and is skipped below.
        if (strip && !entry.components.empty()) entry.components.erase(entry.components.begin());
        if (entry.components.empty() || entry.directory) continue;
        fs::path target = destination;
        // Whatever the parts contain, the joined path is judged only by its normalised form in
        // inside_target.
        for (const std::string& part : entry.components) target /= zr4app::path_from_utf8(part);
        entry.target = inside_target(destination, target);
        if (entry.target.empty()) {
            error = "unsafe path in archive: " + entry.name;
            return false;
        }
    }

    std::error_code ec;
    // The error is ignored here: if the folders cannot be made, opening the file fails and is
    // reported as unwritable.
    fs::create_directories(destination, ec);

    for (uint64_t j = 0; j < entries.size(); ++j) {
        const Entry& entry = entries[j];
        if (entry.target.empty()) continue;
        fs::create_directories(entry.target.parent_path(), ec);
        const Unpacked unpacked = unpack_entry(archive.get(), j, entry.size, entry.target);
        if (unpacked == Unpacked::damaged) {
            error = "cannot unpack " + entry.name + " (damaged archive)";
            return false;
        }
        // A failure to set the mode is reported the same way as a failed write.
        if (unpacked == Unpacked::unwritable || !set_exec_bits(entry.target, entry.exec_bits)) {
            error = "cannot write " + zr4app::path_to_utf8(entry.target);
            return false;
        }
    }
    return true;
}

}  // namespace zr4setup
