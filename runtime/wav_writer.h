// Writes interleaved 16-bit stereo frames to a WAV file: the header is
// written first with zero sizes and completed when the file is closed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace zr4 {

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates the file; false with a message when it cannot be written.
    bool open(const std::string& path_utf8, uint32_t sample_rate, std::string& error);
    // Appends frames of (left, right).
    void write(std::span<const int16_t> interleaved);
    // Writes the sizes into the header and closes; false when any write failed.
    bool close(std::string& error);

    bool is_open() const { return file_ != nullptr; }
    uint64_t frames() const { return frames_; }

private:
    std::FILE* file_ = nullptr;
    uint64_t frames_ = 0;
    bool failed_ = false;
};

}  // namespace zr4
