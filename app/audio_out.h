// Sound output: the SPU's 44100 Hz output ring moved once per emulated frame
// into an SDL audio stream in push mode (signed 16-bit stereo). Faster game
// speeds go through a time compressor that shortens the sound without
// changing its pitch; fast-forward queues nothing.
#pragma once

#include <SDL3/SDL.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zr4 {
class AudioRing;
class Spu;
}  // namespace zr4

namespace zr4app {

// Windowed overlap-add with a similarity search (WSOLA): windows of 1102
// frames taken `ratio` x 551 frames apart in the input, each moved by up to
// 220 frames to continue the previous one in phase, are laid 551 frames apart
// in the output.
class TimeStretcher {
public:
    static constexpr uint64_t kWindow = 1102;
    static constexpr uint64_t kHop = 551;
    static constexpr uint64_t kSearch = 220;
    static constexpr uint64_t kStride = 4;

    TimeStretcher();

    void reset();
    // Appends the output for `frames` interleaved stereo frames to `out`.
    void process(const int16_t* samples, uint64_t frames, std::vector<int16_t>& out);
    void emit_window(std::vector<int16_t>& out);

    double ratio = 1.0;
    std::vector<float> window;
    std::vector<float> input;
    std::vector<float> accum;
    uint64_t base = 0;
    uint64_t last = 0;
    double pos = 220.0;
    bool have_last = false;

private:
    std::vector<float> mono_ref_;  // left + right of the reference, every 4th frame
};

class AudioOut {
public:
    static constexpr int kRate = 44100;
    static constexpr int kChunkFrames = 2048;
    static constexpr int kPrimeFrames = 1470;       // 1/30 s of silence at every (re)start
    static constexpr int kOverrunBytes = 44100;     // a quarter second queued
    static constexpr uint64_t kLoggedUnderruns = 5;

    AudioOut();
    ~AudioOut();
    AudioOut(const AudioOut&) = delete;
    AudioOut& operator=(const AudioOut&) = delete;

    bool configure(bool disabled, bool muted, const std::string& device, int32_t volume);
    bool open();
    SDL_AudioDeviceID find_device();
    void queue_silence();
    void set_speed(double ratio);
    void set_volume(int32_t volume);
    void set_mute(bool mute);
    void set_device(const std::string& name);
    void set_fast_forward(bool ff);
    void refill(zr4::Spu& spu);
    void refill(zr4::AudioRing& ring);

    // "audio: device buffer underruns=... overrun drops=... max queued=... ms"
    std::string stats_line() const;
    // At exit: logs the statistics line (when a stream is open) and destroys
    // the stream. SDL must still be running.
    void close();

    bool disabled = false;
    bool muted = false;
    bool fast_forward = false;
    std::string device;
    int32_t volume = 100;
    SDL_AudioStream* stream = nullptr;
    TimeStretcher stretcher;
    std::vector<int16_t> stretched;
    std::vector<int16_t> chunk;
    uint64_t overruns = 0;
    uint64_t underruns = 0;
    uint64_t refills = 0;
    int32_t max_queued = 0;

    // Where log lines go; SDL_Log unless replaced.
    std::function<void(const std::string&)> log;
};

}  // namespace zr4app
