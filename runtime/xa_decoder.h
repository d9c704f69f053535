// Turns the drive's XA-ADPCM audio sectors into 44100 Hz stereo frames for
// the SPU's CD-audio input: decodes the sector's sound groups (4- or 8-bit,
// mono or stereo, 37800 or 18900 Hz), resamples 37800 Hz to 44100 Hz (7
// outputs for every 6 inputs) into a ring, and applies the controller's
// volume matrix and mute bit when the SPU takes a frame.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "runtime/audio_ring.h"
#include "runtime/cdrom.h"

namespace zr4 {

class StateIo;

// One stereo frame of CD audio per SPU output frame.
class CdAudioSource {
public:
    virtual ~CdAudioSource() = default;
    // False (and silence) when no frame is buffered.
    virtual bool next_frame(int16_t& left, int16_t& right) = 0;
};

class XaDecoder : public XaSink, public CdAudioSource {
public:
    static constexpr uint64_t kRingFrames = 32768;
    // Zigzag interpolation taps: row t makes output t of each group of 7,
    // tap m weighs the input m places before the newest.
    static const int16_t kZigzag[7][29];

    // A sector's decoded samples (right stays empty for mono sectors).
    struct Decoded {
        std::vector<int16_t> left;
        std::vector<int16_t> right;
        bool stereo = false;
        bool half_rate = false;
    };

    explicit XaDecoder(Cdrom* controller);
    ~XaDecoder() override = default;

    void push_sector(const uint8_t* sector) override;
    bool next_frame(int16_t& left, int16_t& right) override;

    // Decodes the 18 sound groups of a raw sector, carrying old and older on.
    void decode_sector(const uint8_t* sector, Decoded& out);
    // Feeds one 37800 Hz input frame to the resampler.
    void resample(int16_t left, int16_t right);

    // The "XADC" section with the ring's "ARNG" chunk inside.
    void io(StateIo& io);

    Cdrom* controller = nullptr;
    AudioRing ring{kRingFrames};
    std::array<int32_t, 2> old{};    // left, right
    std::array<int32_t, 2> older{};  // left, right
    std::array<std::array<int16_t, 32>, 2> history{};
    uint32_t counter = 0;
    int32_t phase = 6;
    uint64_t sectors = 0;

private:
    Decoded scratch_;
};

}  // namespace zr4
