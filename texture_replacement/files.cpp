/*
 * Reads whole files through one size-capped template shared by binary and text callers, tests
 * whether a path exists without following links, and replaces files by writing a synced temporary
 * beside them and renaming it over the target. Failures come back as false, with a message only
 * from replace_file.
 */
#include "texture_replacement/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <system_error>

namespace zr4::texrep {

namespace fs = std::filesystem;

namespace {

// Reads `size` bytes of a file opened in binary mode.
template <typename Buffer>
bool read_exactly(const fs::path& path, Buffer& out, uint64_t max_size) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return false;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec || size > max_size) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // The buffer is sized from the file size before reading, so a file that grows afterwards
    // contributes only its first `size` bytes.
    Buffer data(static_cast<size_t>(size), 0);
    if (size > 0) in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
    // A file that shrank between the size query and the read gives a short gcount and is refused.
    if (!in || static_cast<uintmax_t>(in.gcount()) != size) return false;
    // `out` is assigned only on full success, so a failed read leaves the caller's buffer as it
    // was.
    out = std::move(data);
    return true;
}

}  // namespace

bool read_file(const fs::path& path, std::vector<uint8_t>& bytes, uint64_t max_size) {
    return read_exactly(path, bytes, max_size);
}

bool read_text_file(const fs::path& path, std::string& text) {
    return read_exactly(path, text, kMaxIndexFileSize);
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) return false;
    return true;
}

bool replace_file(const fs::path& path, const std::string& text, std::string& error) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    fs::path temp = path;
    temp += ".tmp";
    bool ok = false;
    // O_TRUNC makes a `.tmp` left over from an earlier failed attempt start empty.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ok = true;
        for (size_t done = 0; ok && done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A zero-byte write counts as failure, so the loop cannot spin forever.
            if (n <= 0) ok = false;
            else done += static_cast<size_t>(n);
        }
        // Syncing before the rename keeps the new name from pointing at data still unwritten to
        // disk.
        if (ok && ::fsync(fd) != 0) ok = false;
        if (::close(fd) != 0) ok = false;
        // On POSIX the rename replaces the old file in one step, so readers see either the old
        // text or the new.
        if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = false;
        if (!ok) fs::remove(temp, ec);
    }
    // When open fails no temporary exists, so only the message is set.
    if (!ok) error = "cannot write " + path_text(path);
    return ok;
}

std::string path_text(const fs::path& path) {
    return path.string();
}

}  // namespace zr4::texrep
