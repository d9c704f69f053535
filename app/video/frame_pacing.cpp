/*
 * Decides how many display refreshes each emulated frame is held for on displays running at a
 * multiple of 60 Hz, and paces emulation to wall-clock time. FramePacer moves from waiting to
 * probing to locked: after backoff_frames waiting frames it probes, measures present intervals,
 * and check() locks a divisor from their median or backs off with a doubled wait. SpeedClock turns
 * CPU cycles since an anchor into a target time at the chosen speed, and step() re-anchors when
 * needed and returns how long to sleep.
 */
#include "app/video/frame_pacing.h"

#include <algorithm>
#include <cmath>

namespace zr4app {

int32_t refresh_multiple_of_60(double hertz) {
    if (hertz < 50.0) return 0;
    double k = std::round(hertz / 60.0);
    if (k > 8) return 0;
    if (k < 2) k = 1;
    return std::fabs(hertz / k - 60.0) <= 0.5 ? static_cast<int32_t>(k) : 0;
}

int32_t interval_multiple(int64_t nanoseconds) {
    if (nanoseconds <= 0) return 1;
    const double rate = 1e9 / static_cast<double>(nanoseconds);
    const double n = std::round(rate / 59.94);
    if (n < 2 || n > 4) return 1;
    return std::fabs(rate / (n * 59.94) - 1.0) <= 0.12 ? static_cast<int32_t>(n) : 1;
}

void FramePacer::clear_samples() {
    sample_count = 0;
    next_sample = 0;
}

void FramePacer::set_enabled(bool value) {
    // Only a real change resets the state, so repeating the same value does not restart the probe
    // cycle.
    if (value == enabled) return;
    enabled = value;
    state = kWaiting;
    divisor = 1;
    backoff_frames = 120;
    waited = 0;
    clear_samples();
}

void FramePacer::set_refresh_rate(double hertz) {
    int32_t m = refresh_multiple_of_60(hertz);
    // Rates of 300 Hz and up and non-multiples become 1, which makes presents_per_frame always
    // return 1.
    if (m == 0 || m >= 5) m = 1;
    if (m == refresh_multiple) return;
    refresh_multiple = m;
    state = kWaiting;
    divisor = 1;
    backoff_frames = 120;
    waited = 120;  // probe on the next frame
    clear_samples();
}

int32_t FramePacer::presents_per_frame() {
    if (!enabled || refresh_multiple < 2) return 1;
    if (state == kProbing) return refresh_multiple;
    if (state == kLocked) return divisor;
    // Each waiting call counts one frame; with backoff_frames 120 and waited starting at 0, the
    // 120th call switches to probing.
    ++waited;
    if (waited < backoff_frames) return 1;
    state = kProbing;
    clear_samples();
    return refresh_multiple;
}

void FramePacer::add_interval(int64_t nanoseconds) {
    // Samples are kept only while probing or locked; the five-slot ring overwrites the oldest.
    if (state == kWaiting) return;
    samples[static_cast<size_t>(next_sample)] = nanoseconds;
    next_sample = (next_sample + 1) % 5;
    sample_count = std::min(sample_count + 1, 5);
}

int64_t FramePacer::median_interval() const {
    const size_t n = static_cast<size_t>(std::clamp(sample_count, 0, 5));
    std::array<int64_t, 5> copy = samples;
    // Only the filled prefix is sorted; with 5 samples the third smallest is returned, with 2 the
    // larger one.
    std::sort(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(n));
    return copy[std::min<size_t>(n / 2, 4)];
}

void FramePacer::reset() {
    state = kWaiting;
    divisor = 1;
    waited = 0;
    clear_samples();
}

bool FramePacer::back_off() {
    // The wait doubles 120, 240, 480 and so on up to 3600 frames, and reset() restarts the count
    // at 0.
    backoff_frames = std::min(backoff_frames * 2, 3600);
    reset();
    return true;
}

bool FramePacer::check(int64_t lateness_ns) {
    if (state == kWaiting) return false;
    // A locked frame more than 25 ms late backs off at once, before any sample is looked at.
    if (state == kLocked && lateness_ns >= 25'000'001) return back_off();
    if (sample_count == 0) return false;
    // While locked, three samples are needed before the divisor is judged again; probing judges
    // from the first.
    if (state == kLocked && sample_count < 3) return false;
    const int32_t d = interval_multiple(median_interval());
    if (d < 2) return back_off();
    // A successful probe restores the short 120-frame wait for any later back-off.
    if (state == kProbing) backoff_frames = 120;
    state = kLocked;
    divisor = d;
    return false;
}

double SpeedClock::wanted_speed(bool fast_forward, int32_t fast_forward_speed, int32_t game_speed) {
    // Index 2 and any other index give 0, which lateness and step treat as no pacing.
    if (fast_forward) return fast_forward_speed == 0 ? 2.0 : fast_forward_speed == 1 ? 4.0 : 0.0;
    return static_cast<double>(std::clamp(game_speed, 0, 3) + 1);
}

int64_t SpeedClock::target(int64_t cycles) const {
    // Worked: 33,868,800 cycles past the anchor at speed 2 is 0.5 s, so the target is t0 plus
    // 500,000,000 ns.
    const double elapsed = static_cast<double>(cycles - cycles0) * 1e9 / (speed * kCpuHz);
    return t0 + static_cast<int64_t>(static_cast<uint64_t>(elapsed));
}

void SpeedClock::anchor(int64_t now, int64_t cycles) {
    t0 = now;
    cycles0 = cycles;
}

int64_t SpeedClock::lateness(int64_t now, int64_t cycles) const {
    if (!valid || reanchor_requested || speed == 0.0 || cycles < cycles0) return 0;
    return now - target(cycles);
}

int64_t SpeedClock::step(int64_t now, int64_t cycles, double wanted, bool uncapped) {
    // A cycle count below the anchor (a loaded save state) would put the
    // target before the anchor by the whole distance: start afresh instead.
    if (!valid || reanchor_requested || cycles < cycles0) {
        anchor(now, cycles);
        valid = true;
        reanchor_requested = false;
    }
    // Re-anchoring on a new speed keeps time already elapsed from being measured again at the new
    // rate.
    if (wanted != speed) {
        speed = wanted;
        anchor(now, cycles);
    }
    if (uncapped || speed == 0.0) return 0;
    const int64_t t = target(cycles);
    if (now < t) return t - now;
    // More than a second behind, the clock re-anchors to now instead of running fast to catch up.
    if (now - t > 1'000'000'000) anchor(now, cycles);
    return 0;
}

}  // namespace zr4app
