// Turns the drive's XA audio sectors into 44100 Hz stereo frames for the SPU's
// CD-audio input. This version keeps the output ring (silent) and its saved
// state; sectors pushed to it are counted and dropped.
#pragma once

#include <cstdint>

#include "runtime/audio_ring.h"
#include "runtime/cdrom.h"

namespace zr4 {

class StateIo;

// One stereo frame of CD audio per SPU output frame.
class CdAudioSource {
public:
    virtual ~CdAudioSource() = default;
    virtual bool next_frame(int16_t& left, int16_t& right) = 0;
};

class XaDecoder : public XaSink, public CdAudioSource {
public:
    static constexpr uint64_t kRingFrames = 32768;

    explicit XaDecoder(Cdrom* cdrom);
    ~XaDecoder() override = default;

    void push_sector(const uint8_t* sector) override;
    bool next_frame(int16_t& left, int16_t& right) override;

    // The "XADC" section with the ring's "ARNG" chunk inside.
    void io(StateIo& io);

    Cdrom* cdrom = nullptr;
    AudioRing ring{kRingFrames};
    uint32_t phase = 6;
    uint64_t sectors = 0;
};

}  // namespace zr4
