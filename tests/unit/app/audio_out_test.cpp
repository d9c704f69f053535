// The time compressor and the audio output on SDL's dummy and disk drivers.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include "app/audio_out.h"
#include "runtime/audio_ring.h"
#include "runtime/host.h"
#include "runtime/machine.h"
#include "tests/support/guest_module.h"

namespace {

using namespace zr4app;

std::vector<int16_t> sine(double hz, uint64_t frames, double amplitude = 12000.0) {
    std::vector<int16_t> s(2 * frames);
    for (uint64_t i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 44100.0));
        s[2 * i] = v;
        s[2 * i + 1] = v;
    }
    return s;
}

// Frequency from the median spacing of rising zero crossings of the left
// channel between two frames (interpolated between samples), so that a short
// gap where a real-time device ran dry does not move it.
double frequency(const std::vector<int16_t>& s, uint64_t from, uint64_t to) {
    std::vector<double> crossings, spacings;
    for (uint64_t i = from + 1; i < to; ++i) {
        const double a = s[2 * (i - 1)], b = s[2 * i];
        if (a < 0 && b >= 0) crossings.push_back(static_cast<double>(i - 1) + a / (a - b));
    }
    for (size_t i = 1; i < crossings.size(); ++i) spacings.push_back(crossings[i] - crossings[i - 1]);
    if (spacings.empty()) return 0.0;
    std::nth_element(spacings.begin(), spacings.begin() + spacings.size() / 2, spacings.end());
    return 44100.0 / spacings[spacings.size() / 2];
}

// Recorded device output: where the sound starts and ends, and how many frames
// in between are sound (runs of more than 32 quiet frames are gaps).
struct Sounding {
    uint64_t first = 0, last = 0, frames = 0;
};

Sounding sounding(const std::vector<int16_t>& s) {
    Sounding r;
    uint64_t quiet = 0;
    bool started = false;
    for (uint64_t i = 0; i < s.size() / 2; ++i) {
        if (std::abs(s[2 * i]) <= 300) {
            ++quiet;
            continue;
        }
        if (!started) {
            r.first = i;
            started = true;
        } else {
            r.frames += quiet > 32 ? 0 : quiet;
        }
        quiet = 0;
        r.last = i;
        ++r.frames;
    }
    return r;
}

std::vector<int16_t> read_raw(const std::filesystem::path& file) {
    std::ifstream g(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(g)), {});
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

std::vector<int16_t> stretch(double ratio, const std::vector<int16_t>& in, uint64_t feed) {
    TimeStretcher t;
    t.ratio = ratio;
    std::vector<int16_t> out;
    const uint64_t frames = in.size() / 2;
    for (uint64_t at = 0; at < frames; at += feed) t.process(&in[2 * at], std::min(feed, frames - at), out);
    return out;
}

TEST(TimeStretcher, ToneKeepsItsPitchAndLengthShrinks) {
    const auto in = sine(1000.0, 44100);
    for (double ratio : {2.0, 3.0, 4.0}) {
        const auto out = stretch(ratio, in, 735);  // one video frame of sound per call
        const uint64_t frames = out.size() / 2;
        EXPECT_NEAR(static_cast<double>(frames), 44100.0 / ratio, 1323.0) << ratio;
        EXPECT_NEAR(frequency(out, 1102, frames), 1000.0, 10.0) << ratio;
    }
}

TEST(TimeStretcher, ConstantInputStaysConstantAndUnitRatioPassesThrough) {
    std::vector<int16_t> in(2 * 20000, 5000);
    const auto out = stretch(2.0, in, 2048);
    ASSERT_GT(out.size(), 2u * 5000);
    // The first half window fades in from the empty accumulator.
    for (size_t i = 2 * 551; i < out.size(); ++i) ASSERT_NEAR(out[i], 5000, 2) << i;

    const auto same = stretch(1.0, sine(440.0, 3000), 1000);
    EXPECT_EQ(same, sine(440.0, 3000));
}

TEST(TimeStretcher, ClampsAndResets) {
    TimeStretcher t;
    t.ratio = 2.0;
    std::vector<int16_t> loud(2 * 6000);
    for (size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 2) % 2 ? 32767 : -32768;
    std::vector<int16_t> out;
    t.process(loud.data(), 6000, out);
    EXPECT_FALSE(out.empty());
    EXPECT_TRUE(t.have_last);
    t.reset();
    EXPECT_EQ(t.pos, 220.0);
    EXPECT_FALSE(t.have_last);
    EXPECT_TRUE(t.input.empty());
    EXPECT_EQ(t.base, 0u);
    for (float a : t.accum) ASSERT_EQ(a, 0.0f);
}

// Output through a real SDL audio driver; the device is paused where a test
// needs the stream's queue to stay as the output left it.
class AudioOutTest : public ::testing::Test {
protected:
    void start(const char* driver) {
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, driver);
        out.log = [this](const std::string& s) { lines.push_back(s); };
    }
    void TearDown() override {
        out.close();
        SDL_Quit();
        SDL_ResetHints();
    }
    int queued() const { return SDL_GetAudioStreamQueued(out.stream); }
    void push(const std::vector<int16_t>& s) {
        for (size_t i = 0; i + 1 < s.size(); i += 2) ring.push(s[i], s[i + 1]);
    }
    bool logged(const std::string& prefix) const {
        for (auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    AudioOut out;
    zr4::AudioRing ring{65536};
    std::vector<std::string> lines;
};

TEST_F(AudioOutTest, OpensPrimesAndQueuesTheRing) {
    start("dummy");
    ASSERT_TRUE(out.configure(false, false, "", 80));
    SDL_PauseAudioStreamDevice(out.stream);
    EXPECT_TRUE(logged("audio: driver dummy, device ")) << (lines.empty() ? "" : lines[0]);
    SDL_ClearAudioStream(out.stream);
    out.queue_silence();
    EXPECT_EQ(queued(), 5880);
    EXPECT_FLOAT_EQ(SDL_GetAudioStreamGain(out.stream), 0.8f);

    push(sine(500.0, 5000));
    out.refill(ring);  // 2048 + 2048 + 904 frames
    EXPECT_EQ(ring.count, 0u);
    EXPECT_EQ(ring.missed, 2048u - 904u);
    EXPECT_EQ(queued(), 5880 + 5000 * 4);
    EXPECT_EQ(out.refills, 3u);
    out.refill(ring);  // empty ring: a whole chunk is missed
    EXPECT_EQ(ring.missed, 2 * 2048u - 904u);
}

TEST_F(AudioOutTest, SpeedFastForwardAndMute) {
    start("dummy");
    ASSERT_TRUE(out.configure(false, false, "", 100));
    SDL_PauseAudioStreamDevice(out.stream);

    out.set_speed(1.0);  // unchanged factor: still cleared and primed
    EXPECT_EQ(queued(), 5880);
    out.set_speed(2.0);
    push(sine(1000.0, 8000));
    out.refill(ring);
    EXPECT_NEAR((queued() - 5880) / 4, 4000, 1323);

    out.set_fast_forward(true);
    EXPECT_EQ(queued(), 0);
    push(sine(1000.0, 3000));
    out.refill(ring);
    EXPECT_EQ(ring.count, 0u);
    EXPECT_EQ(queued(), 0);
    out.set_fast_forward(false);
    EXPECT_EQ(queued(), 5880);
    EXPECT_EQ(out.stretcher.pos, 220.0);  // nothing from before is spliced on

    SDL_AudioStream* s = out.stream;
    out.set_mute(true);
    EXPECT_EQ(out.stream, s);
    EXPECT_EQ(queued(), 0);
    push(sine(1000.0, 3000));
    out.refill(ring);
    EXPECT_EQ(queued(), 0);
    out.stretcher.pos = 5000.0;  // as if sound from before the mute were held
    out.set_mute(false);
    EXPECT_EQ(out.stream, s);
    EXPECT_EQ(queued(), 5880);
    EXPECT_EQ(out.stretcher.pos, 220.0);
}

TEST_F(AudioOutTest, MutedAtStartOpensOnUnmuteAndUnknownDeviceFallsBack) {
    start("dummy");
    EXPECT_FALSE(out.configure(false, true, "No Such Device", 100));
    EXPECT_EQ(out.stream, nullptr);
    EXPECT_TRUE(lines.empty());
    out.set_mute(false);
    ASSERT_NE(out.stream, nullptr);
    EXPECT_EQ(lines[0], "audio: device 'No Such Device' not found, using the default");

    // A device change logs the statistics and reopens; a device that is
    // there is found by its exact name.
    int count = 0;
    SDL_AudioDeviceID* ids = SDL_GetAudioPlaybackDevices(&count);
    ASSERT_GT(count, 0);
    const std::string name = SDL_GetAudioDeviceName(ids[0]);
    SDL_free(ids);
    lines.clear();
    out.set_device(name);
    ASSERT_NE(out.stream, nullptr);
    EXPECT_EQ(lines[0], "audio: device buffer underruns=0 overrun drops=0 max queued=0 ms");
    EXPECT_FALSE(logged("audio: device '"));
    lines.clear();
    out.set_device(name);  // unchanged: nothing happens
    EXPECT_TRUE(lines.empty());

    AudioOut off;
    EXPECT_FALSE(off.configure(true, false, "", 100));
    push(sine(1000.0, 3000));
    off.refill(ring);  // without a stream the ring still drains
    EXPECT_EQ(ring.count, 0u);
}

TEST_F(AudioOutTest, UnderrunsAndOverruns) {
    start("dummy");
    ASSERT_TRUE(out.configure(false, false, "", 100));
    SDL_PauseAudioStreamDevice(out.stream);
    for (int i = 0; i < 7; ++i) {
        SDL_ClearAudioStream(out.stream);
        push(sine(1000.0, 100));
        out.refill(ring);
    }
    EXPECT_EQ(out.underruns, 7u);
    int logged_lines = 0;
    for (auto& l : lines) logged_lines += l.rfind("audio: buffer underrun after ", 0) == 0;
    EXPECT_EQ(logged_lines, 5);
    EXPECT_TRUE(logged("audio: buffer underrun after 4 refills"));

    // 12 full chunks pile up past a quarter second: the backlog is dropped once.
    push(sine(1000.0, 12 * 2048));
    out.refill(ring);
    EXPECT_EQ(out.overruns, 1u);
    EXPECT_LE(queued(), 44100 + 8192);
    EXPECT_GT(out.max_queued, 44100);
    out.close();
    EXPECT_EQ(lines.back().rfind("audio: device buffer underruns=7 overrun drops=1 max queued=", 0), 0u);
}

// The disk driver writes what the device plays as raw 16-bit stereo: a tone
// through the compressor at 2x comes out half as long at its own pitch.
TEST_F(AudioOutTest, DiskOutputOfATwiceFasterTone) {
    const auto file = std::filesystem::temp_directory_path() / ("zr4_audio_disk_" + std::to_string(getpid()) + ".raw");
    SDL_SetHint(SDL_HINT_AUDIO_DISK_OUTPUT_FILE, file.c_str());
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_SAMPLE_FRAMES, "441");  // see below
    start("disk");
    ASSERT_TRUE(out.configure(false, false, "", 100)) << (lines.empty() ? "" : lines[0]);
    SDL_AudioSpec spec{};
    int buffer = 0;
    ASSERT_TRUE(SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(out.stream), &spec, &buffer));
    out.set_speed(2.0);
    // One video frame of sound at a time, the game running twice as fast.
    const auto input = sine(1000.0, 44100);
    const auto t0 = std::chrono::steady_clock::now();
    for (int frame = 0; frame < 60; ++frame) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(8342) * frame);
        push(std::vector<int16_t>(input.begin() + 2 * 735 * frame, input.begin() + 2 * 735 * (frame + 1)));
        out.refill(ring);
    }
    EXPECT_EQ(out.overruns, 0u);
    while (queued() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out.close();
    SDL_Quit();

    ASSERT_EQ(spec.format, SDL_AUDIO_S16LE);
    ASSERT_EQ(spec.channels, 2);
    ASSERT_EQ(spec.freq, 44100);
    const auto s = read_raw(file);
    std::filesystem::remove(file);
    const Sounding tone = sounding(s);
    ASSERT_GT(tone.last, tone.first);
    EXPECT_NEAR(static_cast<double>(tone.frames), 22050.0, 22050.0 * 0.05);
    EXPECT_NEAR(frequency(s, tone.first + 1102, tone.last), 1000.0, 10.0);
}

// A guest program plays a square wave of 44100/28 Hz for 30 vblanks; the
// run is paced to real time at the game speed, the SPU's output moved to the
// disk driver once a frame. At 2x the tone lasts half as long at its pitch.
TEST_F(AudioOutTest, GuestToneOnTheDiskDriverAtOneAndTwoTimesSpeed) {
    const zr4test::GuestModule m = zr4test::guest_program_module("spu");
    ASSERT_TRUE(m.ok) << m.error;
    const auto dir = std::filesystem::temp_directory_path() / ("zr4_audio_guest_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("APPDATA", dir.c_str(), 1);
    for (double speed : {1.0, 2.0}) {
        const auto file = dir / "out.raw";
        SDL_SetHint(SDL_HINT_AUDIO_DISK_OUTPUT_FILE, file.c_str());
        // The disk driver waits whole milliseconds per buffer: 441 frames
        // make that exactly 10 ms, so it drains at the real rate.
        SDL_SetHint(SDL_HINT_AUDIO_DEVICE_SAMPLE_FRAMES, "441");
        start("disk");
        AudioOut audio;
        audio.log = out.log;
        ASSERT_TRUE(audio.configure(false, false, "", 100));
        audio.set_speed(speed);
        zr4::host::Config config;
        config.disc_path = std::string(ZR4_TEST_GUEST_DIR) + "/spu/spu.cue";
        config.module_path = m.path.string();
        config.card_mode = 1;
        std::string error;
        auto host = zr4::host::Host::create(config, error);
        ASSERT_TRUE(host) << error;
        zr4::host::Host* h = host.get();
        const auto t0 = std::chrono::steady_clock::now();
        const auto frame_time = std::chrono::duration<double>(1.0 / 59.94 / speed);
        host->run([&](uint64_t frame) {
            audio.refill(h->machine->spu);
            std::this_thread::sleep_until(t0 + std::chrono::duration_cast<std::chrono::nanoseconds>(frame_time * frame));
        });
        audio.refill(host->machine->spu);
        while (SDL_GetAudioStreamQueued(audio.stream) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(audio.overruns, 0u);
        audio.close();
        SDL_Quit();

        const auto s = read_raw(file);
        const Sounding tone = sounding(s);
        ASSERT_GT(tone.last, tone.first) << speed;
        EXPECT_NEAR(static_cast<double>(tone.frames), 30 * 735.0 / speed, 30 * 735.0 / speed * 0.05) << speed;
        EXPECT_NEAR(frequency(s, tone.first + 1102, tone.last - 600), 44100.0 / 28, 44100.0 / 28 * 0.01) << speed;
    }
    unsetenv("APPDATA");
    std::filesystem::remove_all(dir);
}

}  // namespace
