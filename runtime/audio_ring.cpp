/*
 * Takes frames back out of the ring and moves it in and out of save states. pop reads the slot at
 * read and advances read, wrapping at capacity. On save, io writes only the held frames, oldest
 * first, each as two 16-bit samples. On load it empties the ring and pushes those frames back, so
 * they are laid out again from slot 0 within this ring's own capacity.
 */
#include "runtime/audio_ring.h"

#include "runtime/state_io.h"

namespace zr4 {

AudioRing::AudioRing(uint64_t capacity_frames) : frames(capacity_frames * 2, 0) {}

bool AudioRing::pop(int16_t& left, int16_t& right) {
    if (count == 0) {
        left = right = 0;
        return false;
    }
    left = frames[read * 2];
    right = frames[read * 2 + 1];
    read = read + 1 == capacity() ? 0 : read + 1;
    --count;
    return true;
}

void AudioRing::io(StateIo& io) {
    StateSection section(io, "ARNG", 1, 1);
    uint64_t saved_capacity = capacity();
    io.u64(saved_capacity);
    uint64_t held = count;
    io.u64(held);
    if (io.writing()) {
        for (uint64_t i = 0; i < held; ++i) {
            const uint64_t at = (read + i) % saved_capacity;
            io.bytes(&frames[at * 2], 2);
            io.bytes(&frames[at * 2 + 1], 2);
        }
    } else {
        if (held > saved_capacity) throw StateError("audio ring holds more frames than its capacity");
        // Each frame takes 4 bytes, so a count that the remaining data cannot hold is refused
        // before the ring is emptied.
        if (held * 4 > io.remaining()) throw StateError("save state is truncated");
        // A smaller ring keeps the newest frames and counts the rest as dropped.
        read = count = 0;
        for (uint64_t i = 0; i < held; ++i) {
            int16_t left = 0;
            int16_t right = 0;
            io.bytes(&left, 2);
            io.bytes(&right, 2);
            push(left, right);
        }
    }
    io.u64(dropped);
    io.u64(missed);
}

}  // namespace zr4
