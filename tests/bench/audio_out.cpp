// Sound output cost. First the time compressor's CPU time for 60 s of stereo
// music-like input at 4x (fed one video frame, 735 frames, at a time); then
// the audio path per emulated frame: 735 frames moved from the SPU ring into
// an SDL stream on the dummy driver at 1x (plain copy) and at 2x and 4x
// (through the compressor). Figures are the thread's CPU time, best of three.
// Last, ten seconds paced in real time as a run does (735 frames every
// 1/60 s): the device buffer's underruns and overrun drops, which a test
// cannot hold to a limit because they depend on the machine's load.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <ctime>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "app/audio_out.h"
#include "runtime/audio_ring.h"

namespace {

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Three tones and a little noise, different on each channel.
std::vector<int16_t> music(uint64_t frames) {
    std::vector<int16_t> s(2 * frames);
    uint32_t seed = 1;
    for (uint64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 44100.0;
        seed = seed * 1664525u + 1013904223u;
        const double noise = static_cast<double>(seed >> 20) - 2048.0;
        const double a = 6000 * std::sin(2 * std::numbers::pi * 220 * t) + 4000 * std::sin(2 * std::numbers::pi * 331 * t);
        const double b = 5000 * std::sin(2 * std::numbers::pi * 523 * t) + 3000 * std::sin(2 * std::numbers::pi * 97 * t);
        s[2 * i] = static_cast<int16_t>(a + noise);
        s[2 * i + 1] = static_cast<int16_t>(b + noise);
    }
    return s;
}

double stretch_seconds(const std::vector<int16_t>& in, double ratio, uint64_t& out_frames) {
    zr4app::TimeStretcher t;
    t.ratio = ratio;
    std::vector<int16_t> out;
    out.reserve(in.size());
    const uint64_t frames = in.size() / 2;
    const double start = thread_seconds();
    for (uint64_t at = 0; at < frames; at += 735) t.process(&in[2 * at], std::min<uint64_t>(735, frames - at), out);
    out_frames = out.size() / 2;
    return thread_seconds() - start;
}

double refill_ns(zr4app::AudioOut& audio, const std::vector<int16_t>& in, double ratio) {
    audio.set_speed(ratio);
    zr4::AudioRing ring(65536);
    const uint64_t frames = in.size() / 2;
    double total = 0;
    uint64_t calls = 0;
    for (uint64_t at = 0; at + 735 <= frames; at += 735) {
        for (uint64_t k = 0; k < 735; ++k) ring.push(in[2 * (at + k)], in[2 * (at + k) + 1]);
        const double start = thread_seconds();
        audio.refill(ring);
        total += thread_seconds() - start;
        ++calls;
        if (SDL_GetAudioStreamQueued(audio.stream) > 30000) SDL_ClearAudioStream(audio.stream);
    }
    return total * 1e9 / static_cast<double>(calls);
}

}  // namespace

int main() {
    const auto in = music(60 * 44100);
    double best = 1e9;
    uint64_t out_frames = 0;
    for (int run = 0; run < 3; ++run) best = std::min(best, stretch_seconds(in, 4.0, out_frames));
    std::printf("time compressor, 60 s of stereo at 4x: %.3f s CPU (%llu frames out; target at most 1.5 s)\n", best,
                static_cast<unsigned long long>(out_frames));

    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
    zr4app::AudioOut audio;
    audio.log = [](const std::string&) {};
    if (!audio.configure(false, false, "", 100)) {
        std::printf("audio path: no stream: %s\n", SDL_GetError());
        return 1;
    }
    SDL_PauseAudioStreamDevice(audio.stream);
    const std::vector<int16_t> ten(in.begin(), in.begin() + 2 * 10 * 44100);
    for (double ratio : {1.0, 2.0, 4.0}) {
        double b = 1e9;
        for (int run = 0; run < 3; ++run) b = std::min(b, refill_ns(audio, ten, ratio));
        std::printf("audio path per emulated frame (735 frames) at %.0fx: %.0f ns CPU\n", ratio, b);
    }
    audio.close();

    // Paced: the emulated frame rate on a steady clock, as a paced run feeds it.
    zr4app::AudioOut paced;
    std::string stats;
    paced.log = [&](const std::string& line) { stats = line; };
    if (paced.configure(false, false, "", 100)) {
        zr4::AudioRing ring(65536);
        const auto period = std::chrono::nanoseconds(16'666'667);
        auto next = std::chrono::steady_clock::now();
        for (uint64_t at = 0; at + 735 <= ten.size() / 2; at += 735) {
            for (uint64_t k = 0; k < 735; ++k) ring.push(ten[2 * (at + k)], ten[2 * (at + k) + 1]);
            paced.refill(ring);
            next += period;
            std::this_thread::sleep_until(next);
        }
        paced.close();
        std::printf("paced 10 s on the dummy device: %s (target: no underruns after the start)\n", stats.c_str());
    } else {
        std::printf("paced run: no device: %s\n", SDL_GetError());
    }
    SDL_Quit();
    return 0;
}
