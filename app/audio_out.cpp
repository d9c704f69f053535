/*
 * Moves emulated sound from the SPU's ring into an SDL push stream, in chunks of up to 2048
 * frames, and passes it through a WSOLA time compressor when the game runs faster than normal.
 * TimeStretcher buffers input frames and picks each next window by normalized correlation against
 * where the previous window would have continued. It then overlap-adds Hann-weighted windows into
 * a two-window accumulator and emits one hop per window. AudioOut owns the stream: open primes it
 * with silence before resuming, and speed, mute, device and fast-forward changes clear or reopen
 * it, while refill keeps the statistics that stats_line reports.
 */
#include "app/audio_out.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "runtime/audio_ring.h"
#include "runtime/spu.h"

namespace zr4app {

namespace {

// The byte counts below rely on this format's 4 bytes per stereo frame.
constexpr SDL_AudioSpec kStreamSpec{SDL_AUDIO_S16LE, 2, AudioOut::kRate};

// Formats into a fixed 512-byte buffer; snprintf cuts off longer text.
std::string printf_text(const char* format, auto... values) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, format, values...);
    return buffer;
}

// Overlap-add sums outside the int16 range saturate instead of wrapping.
int16_t clamp_sample(float v) {
    if (v > 32767.0f) return 32767;
    if (v < -32768.0f) return -32768;
    return static_cast<int16_t>(v);  // truncates toward zero
}

}  // namespace

// ---------------------------------------------------------------- TimeStretcher

TimeStretcher::TimeStretcher() : window(kWindow), accum(2 * kWindow, 0.0f) {
    for (uint64_t i = 0; i < kWindow; ++i) {
        // The half-sample offset makes a periodic Hann window: with kHop exactly half of kWindow,
        // two windows one hop apart add to 1 at every frame, so the overlap-add keeps the input's
        // level.
        const double phase = 2.0 * std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(kWindow);
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(phase));
    }
    // One entry per kStride frames below kWindow - 1: k = 0, 4, ..., 1100 gives 276 entries.
    mono_ref_.resize(kWindow / kStride + 1);
    input.reserve(2 * 8192);
}

void TimeStretcher::reset() {
    input.clear();
    base = 0;
    last = 0;
    // pos restarts at kSearch, so the first trim point pos - kSearch is frame 0 and cannot
    // underflow.
    pos = 220.0;
    have_last = false;
    std::fill(accum.begin(), accum.end(), 0.0f);
}

void TimeStretcher::process(const int16_t* samples, uint64_t frames, std::vector<int16_t>& out) {
    // The compressor only shortens; ratios of 1 or less pass through unchanged.
    if (ratio <= 1.0) {
        out.insert(out.end(), samples, samples + 2 * frames);
        return;
    }
    input.insert(input.end(), samples, samples + 2 * frames);
    // base is the absolute frame number of input[0], so end is one past the last buffered frame.
    const uint64_t end = base + input.size() / 2;
    // A window may start up to kSearch frames past pos and, after the first, also reads a
    // reference from last + kHop on; the loop stops once the buffer cannot cover these reads. With
    // pos at its starting 220, the first window waits until 1543 frames are buffered.
    while (static_cast<uint64_t>(pos) + 1323 <= end && (!have_last || last + 1653 <= end)) {
        emit_window(out);
        // Input advances ratio hops per window while output advances one: at ratio 2, 1102 input
        // frames yield 551 output frames.
        pos += ratio * static_cast<double>(kHop);
    }
    // Trimming keeps the earliest frame a later search can start at and, if earlier, the next
    // reference, so no frame a pending window reads is dropped.
    uint64_t keep = static_cast<uint64_t>(pos) - kSearch;
    if (have_last) keep = std::min(keep, last + kHop);
    if (keep > base) {
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(2 * (keep - base)));
        base = keep;
    }
}

void TimeStretcher::emit_window(std::vector<int16_t>& out) {
    const uint64_t p = static_cast<uint64_t>(pos);
    uint64_t s = p;
    auto mono = [&](uint64_t frame) {
        const size_t i = 2 * (frame - base);
        return input[i] + input[i + 1];
    };
    // The first window after a reset is taken at pos without a search.
    if (have_last) {
        const uint64_t ref = last + kHop;
        size_t n = 0;
        for (uint64_t k = 0; k < kWindow - 1; k += kStride) mono_ref_[n++] = mono(ref + k);
        float best = -1e30f;
        // Tries all 441 starts within kSearch of pos; the strict comparison keeps the earliest of
        // equal scores.
        for (uint64_t c = p - kSearch; c <= p + kSearch; ++c) {
            float dot = 0.0f;
            float energy = 0.0f;
            const float* x = &input[2 * (c - base)];
            for (size_t j = 0; j < n; ++j) {
                const float m = x[2 * kStride * j] + x[2 * kStride * j + 1];
                dot += m * mono_ref_[j];
                energy += m * m;
            }
            // Dividing by the candidate's own energy stops loud stretches from winning by level
            // alone; the added 1 keeps silent candidates from dividing by zero.
            const float score = dot / std::sqrt(energy + 1.0f);
            if (score > best) {
                best = score;
                s = c;
            }
        }
    }
    const float* x = &input[2 * (s - base)];
    for (uint64_t i = 0; i < kWindow; ++i) {
        accum[2 * i] += x[2 * i] * window[i];
        accum[2 * i + 1] += x[2 * i + 1] * window[i];
    }
    // The first hop of accum now holds two finished overlapping windows and goes out; the rest
    // shifts down one hop and the freed tail is zeroed.
    for (uint64_t i = 0; i < 2 * kHop; ++i) out.push_back(clamp_sample(accum[i]));
    std::copy(accum.begin() + 2 * kHop, accum.end(), accum.begin());
    std::fill(accum.begin() + 2 * (kWindow - kHop), accum.end(), 0.0f);
    last = s;
    have_last = true;
}

// ---------------------------------------------------------------- AudioOut

AudioOut::AudioOut() : chunk(2 * kChunkFrames, 0) {
    stretched.reserve(2 * kChunkFrames);
    log = [](const std::string& text) { SDL_Log("%s", text.c_str()); };
}

AudioOut::~AudioOut() = default;

bool AudioOut::configure(bool disabled_, bool muted_, const std::string& device_, int32_t volume_) {
    disabled = disabled_;
    muted = muted_;
    device = device_;
    volume = volume_;
    // Returns false without a stream when disabled or muted; a later unmute opens it.
    return open();
}

bool AudioOut::open() {
    if (disabled || muted) return false;
    if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
        log(printf_text("audio disabled: %s", SDL_GetError()));
        return false;
    }
    stream = SDL_OpenAudioDeviceStream(find_device(), &kStreamSpec, nullptr, nullptr);
    if (!stream) {
        log(printf_text("audio disabled: %s", SDL_GetError()));
        return false;
    }
    // Volume is a percentage: 50 gives a gain of 0.5.
    SDL_SetAudioStreamGain(stream, static_cast<float>(volume / 100.0));
    // Silence goes in before the device resumes, so playback starts with a cushion instead of an
    // immediate underrun.
    queue_silence();
    SDL_ResumeAudioStreamDevice(stream);
    SDL_AudioSpec spec{};
    int frames = 0;
    if (SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(stream), &spec, &frames)) {
        const char* driver = SDL_GetCurrentAudioDriver();
        log(printf_text("audio: driver %s, device %d Hz, %d channels, %d frames per buffer",
                        driver ? driver : "(unknown)", spec.freq, spec.channels, frames));
    }
    return true;
}

SDL_AudioDeviceID AudioOut::find_device() {
    // Matches by exact device name; an empty name or no match falls back to the default playback
    // device.
    if (device.empty()) return SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK;
    int count = 0;
    SDL_AudioDeviceID found = 0;
    if (SDL_AudioDeviceID* ids = SDL_GetAudioPlaybackDevices(&count)) {
        for (int i = 0; i < count && !found; ++i) {
            const char* name = SDL_GetAudioDeviceName(ids[i]);
            if (name && device == name) found = ids[i];
        }
        SDL_free(ids);
    }
    if (found) return found;
    log(printf_text("audio: device '%s' not found, using the default", device.c_str()));
    return SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK;
}

void AudioOut::queue_silence() {
    static const int16_t zeros[2 * kPrimeFrames] = {};
    SDL_PutAudioStreamData(stream, zeros, sizeof zeros);
}

void AudioOut::set_speed(double ratio) {
    // A new ratio makes the buffered input and pending overlap meaningless, so the compressor
    // starts over.
    if (ratio != stretcher.ratio) {
        stretcher.ratio = ratio;
        stretcher.reset();
    }
    // Sound queued at the old speed is replaced by priming silence; during fast-forward nothing is
    // queued.
    if (stream && !fast_forward) {
        SDL_ClearAudioStream(stream);
        queue_silence();
    }
}

void AudioOut::set_volume(int32_t v) {
    volume = v;
    if (stream) SDL_SetAudioStreamGain(stream, static_cast<float>(v / 100.0));
}

void AudioOut::set_mute(bool m) {
    const bool was = muted;
    muted = m;
    // Muting keeps the stream open but drops what is queued; refill queues nothing while muted.
    if (m) {
        if (stream) SDL_ClearAudioStream(stream);
        return;
    }
    // Sound resumes: what the compressor held from before the pause must not
    // be spliced onto the new sound.
    if (was) stretcher.reset();
    // A stream never opened, because audio started muted, is opened now.
    if (stream)
        queue_silence();
    else
        open();
}

void AudioOut::set_device(const std::string& name) {
    if (name == device) return;
    device = name;
    if (!stream) return;
    // The counters are not reset, so the line reports totals since start.
    log(stats_line());
    SDL_DestroyAudioStream(stream);
    stream = nullptr;
    if (!muted) open();
}

void AudioOut::set_fast_forward(bool ff) {
    if (ff == fast_forward) return;
    fast_forward = ff;
    // Leaving fast-forward restarts the compressor, whose buffered input is from before; entering
    // only clears the queue.
    if (!ff) stretcher.reset();
    if (stream) {
        SDL_ClearAudioStream(stream);
        if (!ff) queue_silence();
    }
}

void AudioOut::refill(zr4::Spu& spu) { refill(spu.output); }

void AudioOut::refill(zr4::AudioRing& ring) {
    const uint64_t c = kChunkFrames;
    const uint64_t capacity = ring.capacity();
    for (;;) {
        const uint64_t n = std::min(ring.count, c);
        if (n == 0) {
            // An empty ring counts a whole chunk as missed and ends the refill.
            ring.missed += c;
            return;
        }
        // The read index wraps at capacity, so the chunk is contiguous even when the ring's frames
        // are not.
        for (uint64_t k = 0; k < n; ++k) {
            chunk[2 * k] = ring.frames[2 * ring.read];
            chunk[2 * k + 1] = ring.frames[2 * ring.read + 1];
            ring.read = (ring.read + 1) % capacity;
        }
        ring.count -= n;
        // The ring is drained even when nothing is queued, so while muted or fast-forwarding the
        // SPU's sound is consumed and dropped.
        ring.missed += c - n;
        if (stream && !muted && !fast_forward) {
            // -1 means SDL could not say: neither an underrun nor a backlog.
            const int q = SDL_GetAudioStreamQueued(stream);
            // An empty queue at refill time counts as an underrun; only the first kLoggedUnderruns
            // are logged.
            if (q == 0) {
                ++underruns;
                if (underruns <= kLoggedUnderruns)
                    log(printf_text("audio: buffer underrun after %llu refills",
                                    static_cast<unsigned long long>(refills)));
            }
            ++refills;
            if (q >= 0) max_queued = std::max(max_queued, static_cast<int32_t>(q));
            // A backlog above kOverrunBytes is dropped so latency stays bounded.
            if (q > kOverrunBytes) {
                SDL_ClearAudioStream(stream);
                ++overruns;
            }
            if (stretcher.ratio > 1.0) {
                stretched.clear();
                stretcher.process(chunk.data(), n, stretched);
                if (!stretched.empty())
                    SDL_PutAudioStreamData(stream, stretched.data(), static_cast<int>(stretched.size() * 2));
            } else {
                SDL_PutAudioStreamData(stream, chunk.data(), static_cast<int>(n * 4));
            }
        }
        // A full chunk may leave more frames waiting, so the loop goes on.
        if (n != c) return;
    }
}

std::string AudioOut::stats_line() const {
    // Peak queued bytes to milliseconds: 44100 bytes are 11025 frames, or 250 ms.
    const long long ms = static_cast<long long>(max_queued) / 4 * 1000 / kRate;
    return printf_text("audio: device buffer underruns=%llu overrun drops=%llu max queued=%d ms",
                       static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(overruns),
                       static_cast<int>(ms));
}

void AudioOut::close() {
    if (!stream) return;
    log(stats_line());
    SDL_DestroyAudioStream(stream);
    stream = nullptr;
}

}  // namespace zr4app
