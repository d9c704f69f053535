// A 16-bit PCM WAV file written as audio arrives: the header is written with
// zero sizes when the file is opened and completed when it is closed.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace zr4 {

class WavFile {
public:
    WavFile() = default;
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    // Creates or truncates the file (UTF-8 path); false with a message.
    bool open(const std::string& path_utf8, uint32_t sample_rate, uint16_t channels, std::string& error);
    // Appends frames of interleaved samples (channels per frame).
    void write(const int16_t* samples, uint64_t frames);
    // Completes the header and closes; false with a message when any write failed.
    bool close(std::string& error);

    uint64_t frames() const { return frames_; }

private:
    std::ofstream file_;
    std::string path_;
    uint32_t rate_ = 0;
    uint16_t channels_ = 0;
    uint64_t frames_ = 0;
};

}  // namespace zr4
