// SHA-256 (FIPS 180-4) with digests as 64 lowercase hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zr4setup {

// Streaming digest: update() any number of times, then finish() once.
class Sha256 {
public:
    Sha256();
    void update(const void* bytes, size_t length);
    // Pads the message and returns the digest; the object is spent afterwards.
    std::string finish();

private:
    void compress(const uint8_t* block);

    uint32_t hash_[8];
    uint8_t block_[64];
    uint64_t buffered_ = 0;
    uint64_t total_ = 0;
};

std::string sha256_hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::string_view text);

// Digest of a whole file read in 64 KiB chunks. False, with `out` untouched,
// when the file cannot be opened or a read fails before its end.
bool sha256_file_hex(const std::filesystem::path& path, std::string& out);

}  // namespace zr4setup
