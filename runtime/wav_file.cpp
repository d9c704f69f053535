/*
 * Records 16-bit PCM audio to a WAV file through an ofstream. open writes a 44-byte header with a
 * zero data size, write appends interleaved samples and counts frames, and close rewrites the
 * header with the final sizes. The destructor closes a file that is still open and discards any
 * error.
 */
#include "runtime/wav_file.h"

#include <cstring>

#include "base/platform.h"

namespace zr4 {

namespace {

constexpr uint32_t kHeaderBytes = 44;

// Both helpers copy the value's bytes in host byte order.
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The canonical 44-byte header of a PCM file holding data_bytes of samples.
void make_header(uint8_t* h, uint32_t rate, uint16_t channels, uint32_t data_bytes) {
    std::memcpy(h, "RIFF", 4);
    // The RIFF size counts the 36 header bytes after this field plus the data; 1000 stereo frames
    // give data_bytes 4000 and a RIFF size of 4036.
    put32(h + 4, 36 + data_bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);  // PCM
    put16(h + 22, channels);
    put32(h + 24, rate);
    put32(h + 28, rate * channels * 2);
    put16(h + 32, static_cast<uint16_t>(channels * 2));
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data_bytes);
}

}  // namespace

WavFile::~WavFile() {
    std::string ignored;
    if (file_.is_open()) close(ignored);
}

bool WavFile::open(const std::string& path_utf8, uint32_t sample_rate, uint16_t channels, std::string& error) {
    path_ = path_utf8;
    channels_ = channels;
    frames_ = 0;
    // trunc discards earlier contents, so reusing a path starts a fresh recording.
    file_.open(zr4app::path_from_utf8(path_utf8), std::ios::binary | std::ios::trunc);
    if (!file_) {
        error = "cannot create " + path_utf8;
        return false;
    }
    uint8_t header[kHeaderBytes];
    make_header(header, sample_rate, channels, 0);
    file_.write(reinterpret_cast<const char*>(header), kHeaderBytes);
    // The rate is only known here; keep it in the header written at close.
    rate_ = sample_rate;
    return static_cast<bool>(file_);
}

void WavFile::write(const int16_t* samples, uint64_t frames) {
    if (!file_.is_open() || frames == 0) return;
    file_.write(reinterpret_cast<const char*>(samples), static_cast<std::streamsize>(frames * channels_ * 2));
    frames_ += frames;
}

bool WavFile::close(std::string& error) {
    if (!file_.is_open()) return true;
    // A RIFF chunk cannot describe more than 4 GiB; the data size saturates.
    const uint64_t bytes = frames_ * channels_ * 2;
    const uint32_t data_bytes = bytes > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : static_cast<uint32_t>(bytes);
    uint8_t header[kHeaderBytes];
    make_header(header, rate_, channels_, data_bytes);
    // Seeking to offset 0 replaces the whole placeholder header; the stream state checked after
    // close also reflects failures of earlier writes.
    file_.seekp(0);
    file_.write(reinterpret_cast<const char*>(header), kHeaderBytes);
    file_.close();
    if (file_.fail()) {
        error = "cannot write " + path_;
        return false;
    }
    return true;
}

}  // namespace zr4
