// A fixed-capacity ring of interleaved stereo frames. The writer always gets
// in: when the ring is full the oldest frame is given up and counted.
#pragma once

#include <cstdint>
#include <vector>

namespace zr4 {

class StateIo;

class AudioRing {
public:
    explicit AudioRing(uint64_t capacity_frames);

    uint64_t capacity() const { return frames.size() / 2; }
    // Appends one frame, dropping the oldest when full. read < capacity and
    // count <= capacity, so one subtraction wraps a position.
    void push(int16_t left, int16_t right) {
        const uint64_t cap = capacity();
        if (cap == 0) return;
        if (count == cap) {
            read = read + 1 == cap ? 0 : read + 1;
            --count;
            ++dropped;
        }
        uint64_t at = read + count;
        if (at >= cap) at -= cap;
        frames[at * 2] = left;
        frames[at * 2 + 1] = right;
        ++count;
    }
    // Takes the oldest frame; false (and zeros) when empty.
    bool pop(int16_t& left, int16_t& right);
    // Empties the ring; the counters stay.
    void clear() { read = 0; count = 0; }

    // The "ARNG" chunk: capacity, count, the held frames oldest first,
    // dropped and missed.
    void io(StateIo& io);

    std::vector<int16_t> frames;  // capacity x (left, right)
    uint64_t read = 0;
    uint64_t count = 0;
    uint64_t dropped = 0;
    uint64_t missed = 0;
};

}  // namespace zr4
