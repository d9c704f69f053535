// How frames reach the screen: "even" frame pacing on displays that run at a
// multiple of 60 Hz (measured, with back-off when it does not hold), and the
// speed clock that keeps the game at its real (or chosen) speed.
#pragma once

#include <array>
#include <cstdint>

namespace zr4app {

// Display refresh as a whole multiple 1..8 of 60 Hz, 0 when it is none.
int32_t refresh_multiple_of_60(double hertz);
// How many refreshes of a 59.94 Hz frame one present interval spans (2..4), else 1.
int32_t interval_multiple(int64_t nanoseconds);

class FramePacer {
public:
    static constexpr int32_t kWaiting = 0;
    static constexpr int32_t kProbing = 1;
    static constexpr int32_t kLocked = 2;

    void set_enabled(bool value);
    void set_refresh_rate(double hertz);
    int32_t presents_per_frame();
    void add_interval(int64_t nanoseconds);
    int64_t median_interval() const;
    void reset();
    // Judges the frame just shown; true when the pacer backed off.
    bool check(int64_t lateness_ns);

    int32_t state = kWaiting;
    bool enabled = false;
    int32_t refresh_multiple = 1;
    int32_t divisor = 1;
    int32_t backoff_frames = 120;
    int32_t waited = 0;
    std::array<int64_t, 5> samples{};
    int32_t sample_count = 0;
    int32_t next_sample = 0;

private:
    void clear_samples();
    bool back_off();
};

// Maps the machine's CPU cycles to wall-clock time at a chosen speed.
class SpeedClock {
public:
    static constexpr double kCpuHz = 33868800.0;

    // The speed wanted now: fast-forward (choice index of
    // system.fast_forward_speed: 2x, 4x, unlimited = 0) while active, else the
    // game speed (choice index of gameplay.game_speed: 1x..4x).
    static double wanted_speed(bool fast_forward, int32_t fast_forward_speed, int32_t game_speed);

    // Nanoseconds past the frame's target time (negative when early); 0 when
    // the clock cannot say (not valid, re-anchor pending, unlimited speed).
    int64_t lateness(int64_t now, int64_t cycles) const;
    // One step of the per-frame callback: anchors as needed and returns how
    // long to sleep in nanoseconds (0 for none).
    int64_t step(int64_t now, int64_t cycles, double wanted, bool uncapped);

    int64_t t0 = 0;
    int64_t cycles0 = 0;
    double speed = 1.0;
    bool valid = false;
    bool reanchor_requested = false;

private:
    int64_t target(int64_t cycles) const;
    void anchor(int64_t now, int64_t cycles);
};

}  // namespace zr4app
