// Builds ZIP archives for the unpacking and installer tests with libzip, plus
// hand-made variants libzip would not write (empty, damaged, oversize).
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zr4test {

struct ZipEntry {
    std::string name;
    std::string data;
    bool directory = false;
    uint32_t unix_mode = 0;  // 0: leave libzip's default attributes
    bool stored = false;     // no compression
};

inline bool make_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za == nullptr) return false;
    for (const ZipEntry& e : entries) {
        zip_int64_t index = -1;
        if (e.directory) {
            index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
            if (src == nullptr) break;
            index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
            if (index < 0) zip_source_free(src);
            else zip_set_file_compression(za, static_cast<zip_uint64_t>(index), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
        }
        if (index < 0) {
            zip_discard(za);
            return false;
        }
        if (e.unix_mode != 0)
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, e.unix_mode << 16);
    }
    return zip_close(za) == 0;
}

// An archive without entries: only the end-of-central-directory record
// (libzip does not write an archive without entries).
inline bool make_empty_zip(const std::filesystem::path& path) {
    static const char record[22] = {'P', 'K', 5, 6};
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(record, sizeof record);
    return static_cast<bool>(out);
}

inline std::vector<uint8_t> load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool save(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Offset of the first header with the 4-byte signature PK,a,b whose file
// name is `name`; name length sits at name_len_at, the name at name_at.
inline size_t find_header(const std::vector<uint8_t>& z, uint8_t a, uint8_t b, size_t name_len_at, size_t name_at,
                          const std::string& name) {
    for (size_t i = 0; i + name_at + name.size() <= z.size(); ++i) {
        if (z[i] != 'P' || z[i + 1] != 'K' || z[i + 2] != a || z[i + 3] != b) continue;
        const size_t len = z[i + name_len_at] | (z[i + name_len_at + 1] << 8);
        if (len == name.size() && std::memcmp(&z[i + name_at], name.data(), len) == 0) return i;
    }
    return std::string::npos;
}

inline void put32(std::vector<uint8_t>& z, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) z[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// Flips bytes in the middle of an entry's stored data.
inline bool damage_entry(const std::filesystem::path& path, const std::string& name) {
    std::vector<uint8_t> z = load(path);
    const size_t local = find_header(z, 3, 4, 26, 30, name);
    if (local == std::string::npos) return false;
    const size_t extra = z[local + 28] | (z[local + 29] << 8);
    const size_t data = local + 30 + name.size() + extra;
    const size_t packed = z[local + 18] | (z[local + 19] << 8) | (z[local + 20] << 16) | (size_t(z[local + 21]) << 24);
    if (packed < 4) return false;
    for (size_t k = packed / 2; k < packed / 2 + 4; ++k) z[data + k] ^= 0x5A;
    return save(path, z);
}

// Rewrites an entry's stated uncompressed size in both of its headers.
inline bool state_size(const std::filesystem::path& path, const std::string& name, uint32_t size) {
    std::vector<uint8_t> z = load(path);
    const size_t local = find_header(z, 3, 4, 26, 30, name);
    const size_t central = find_header(z, 1, 2, 28, 46, name);
    if (local == std::string::npos || central == std::string::npos) return false;
    put32(z, local + 22, size);
    put32(z, central + 24, size);
    return save(path, z);
}

}  // namespace zr4test
