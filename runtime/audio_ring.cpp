#include "runtime/audio_ring.h"

#include "runtime/state_io.h"

namespace zr4 {

AudioRing::AudioRing(uint64_t capacity_frames) : frames(capacity_frames * 2, 0) {}

void AudioRing::push(int16_t left, int16_t right) {
    const uint64_t cap = capacity();
    if (cap == 0) return;
    if (count == cap) {
        read = (read + 1) % cap;
        --count;
        ++dropped;
    }
    const uint64_t at = (read + count) % cap;
    frames[at * 2] = left;
    frames[at * 2 + 1] = right;
    ++count;
}

bool AudioRing::pop(int16_t& left, int16_t& right) {
    if (count == 0) {
        left = right = 0;
        return false;
    }
    left = frames[read * 2];
    right = frames[read * 2 + 1];
    read = (read + 1) % capacity();
    --count;
    return true;
}

void AudioRing::io(StateIo& io) {
    StateSection section(io, "ARNG", 1, 1);
    uint64_t cap = capacity();
    io.u64(cap);
    if (io.reading() && cap != capacity()) throw StateError("save state has an audio ring of another size");
    uint64_t held = count;
    io.u64(held);
    if (io.reading()) {
        if (held > cap || held * 4 > io.remaining()) throw StateError("save state is truncated");
        read = 0;
        count = held;
    }
    for (uint64_t i = 0; i < held; ++i) {
        const uint64_t at = (read + i) % cap;
        int16_t& left = frames[at * 2];
        int16_t& right = frames[at * 2 + 1];
        io.bytes(&left, 2);
        io.bytes(&right, 2);
    }
    io.u64(dropped);
    io.u64(missed);
}

}  // namespace zr4
