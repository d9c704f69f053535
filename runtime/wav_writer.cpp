/*
 * Records 16-bit stereo audio to a WAV file through stdio, storing every multi-byte value byte by
 * byte in little-endian order whatever the host. open writes the 44-byte header with both size
 * fields zero, write converts and appends samples in 4 KiB blocks, and close patches the sizes at
 * offsets 4 and 40. Write errors collect in failed_ and are reported only by close.
 */
#include "runtime/wav_writer.h"

#include <algorithm>
#include <cstring>

namespace zr4 {

namespace {

constexpr uint32_t kHeaderBytes = 44;

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

WavWriter::~WavWriter() {
    std::string ignored;
    close(ignored);
}

bool WavWriter::open(const std::string& path_utf8, uint32_t sample_rate, std::string& error) {
    std::string ignored;
    // A recording that is still open gets its sizes written before the new file replaces it.
    close(ignored);
    file_ = std::fopen(path_utf8.c_str(), "wb");
    if (file_ == nullptr) {
        error = "cannot create " + path_utf8;
        return false;
    }
    frames_ = 0;
    failed_ = false;
    uint8_t h[kHeaderBytes] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);  // PCM
    put16(h + 22, 2);  // channels
    put32(h + 24, sample_rate);
    put32(h + 28, sample_rate * 4);
    put16(h + 32, 4);   // bytes per frame
    put16(h + 34, 16);  // bits per sample
    std::memcpy(h + 36, "data", 4);
    // A failed header write still returns true here; close reports it.
    failed_ = std::fwrite(h, 1, sizeof h, file_) != sizeof h;
    return true;
}

void WavWriter::write(std::span<const int16_t> interleaved) {
    if (file_ == nullptr || interleaved.empty()) return;
    uint8_t block[4096];
    size_t at = 0;
    while (at < interleaved.size()) {
        // At most 2048 samples per pass, filling the block's 4096 bytes.
        const size_t n = std::min(interleaved.size() - at, sizeof block / 2);
        for (size_t i = 0; i < n; ++i) put16(block + 2 * i, static_cast<uint16_t>(interleaved[at + i]));
        if (std::fwrite(block, 1, 2 * n, file_) != 2 * n) failed_ = true;
        at += n;
    }
    frames_ += interleaved.size() / 2;
}

bool WavWriter::close(std::string& error) {
    if (file_ == nullptr) return true;
    // RIFF sizes are 32-bit: a longer recording keeps the largest size that fits.
    const uint64_t data = std::min<uint64_t>(frames_ * 4, 0xFFFFFFFFull - kHeaderBytes);
    uint8_t size[4];
    bool ok = !failed_;
    put32(size, static_cast<uint32_t>(data + kHeaderBytes - 8));
    ok = ok && std::fseek(file_, 4, SEEK_SET) == 0 && std::fwrite(size, 1, 4, file_) == 4;
    put32(size, static_cast<uint32_t>(data));
    ok = ok && std::fseek(file_, 40, SEEK_SET) == 0 && std::fwrite(size, 1, 4, file_) == 4;
    // fclose is evaluated first, so the file is closed even after an earlier failure.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok) error = "cannot write the WAV file";
    return ok;
}

}  // namespace zr4
