#include "runtime/video_timing.h"

#include <string>

#include "runtime/irq.h"
#include "runtime/scheduler.h"
#include "runtime/state_io.h"
#include "zr4/recomp.h"

namespace zr4 {

namespace {

// The shortest time between two vblanks, in CPU cycles: the 240 NTSC lines
// (819,120 video clocks) from a timing change to the vblank after it.
constexpr int64_t kNtscVblankClocks = VideoTiming::kNtscLineClocks * VideoTiming::kNtscVblankLine;
constexpr int64_t kShortestVblankGap =
    (kNtscVblankClocks * VideoTiming::kCpuUnit + VideoTiming::kNtscRatio - 1) / VideoTiming::kNtscRatio;
static_assert(kShortestVblankGap == 516688);

}  // namespace

VideoTiming::VideoTiming(Scheduler& scheduler_, IrqController& irq_)
    : scheduler(scheduler_), irq(irq_), epoch(scheduler_.ctx.cycles) {
    schedule_vblank();
}

int64_t VideoTiming::ratio() const { return pal ? kPalRatio : kNtscRatio; }
int64_t VideoTiming::line_clocks() const { return pal ? kPalLineClocks : kNtscLineClocks; }
int64_t VideoTiming::vblank_line() const { return pal ? kPalVblankLine : kNtscVblankLine; }
int64_t VideoTiming::frame_lines() const {
    if (interlace) return pal ? kPalInterlacedLines : kNtscInterlacedLines;
    return pal ? kPalLines : kNtscLines;
}
int64_t VideoTiming::now() const { return scheduler.ctx.cycles; }

uint64_t VideoTiming::video_clocks(uint64_t cycles, int64_t ratio) {
    const uint64_t r = static_cast<uint64_t>(ratio);
    const uint64_t unit = static_cast<uint64_t>(kCpuUnit);
    return r * (cycles / unit) + (r * (cycles % unit)) / unit;
}

uint64_t VideoTiming::to_video_clocks(uint64_t cycles) const { return video_clocks(cycles, ratio()); }

uint64_t VideoTiming::to_cpu_cycles(uint64_t clocks) const {
    const uint64_t r = static_cast<uint64_t>(ratio());
    const uint64_t unit = static_cast<uint64_t>(kCpuUnit);
    const uint64_t rest = (clocks % r) * unit;
    return unit * (clocks / r) + rest / r + (rest % r != 0 ? 1 : 0);
}

uint64_t VideoTiming::elapsed(int64_t t) const {
    if (t <= epoch) return 0;
    return to_video_clocks(static_cast<uint64_t>(t) - static_cast<uint64_t>(epoch));
}

int64_t VideoTiming::at(uint64_t v) const {
    return static_cast<int64_t>(static_cast<uint64_t>(epoch) + to_cpu_cycles(v));
}

uint64_t VideoTiming::frame_start(uint64_t n) const {
    const uint64_t span = static_cast<uint64_t>(line_clocks() * frame_lines());
    return (n * span) / (interlace ? 2 : 1);
}

uint64_t VideoTiming::frame_index(uint64_t v) const {
    const uint64_t span = static_cast<uint64_t>(line_clocks() * frame_lines());
    uint64_t n = (interlace ? v << 1 : v) / span;
    while (frame_start(n + 1) <= v) ++n;
    while (n > 0 && frame_start(n) > v) --n;
    return n;
}

uint64_t VideoTiming::vblank_start(uint64_t n) const {
    return frame_start(n) + static_cast<uint64_t>(line_clocks() * vblank_line());
}

bool VideoTiming::in_hblank(int64_t t) const {
    return elapsed(t) % static_cast<uint64_t>(line_clocks()) >= static_cast<uint64_t>(kHblankClock);
}

int64_t VideoTiming::next_hblank(int64_t t) const {
    const uint64_t v = elapsed(t);
    const uint64_t line = static_cast<uint64_t>(line_clocks());
    const uint64_t p = v % line;
    if (p < static_cast<uint64_t>(kHblankClock)) return at(v - p + kHblankClock);
    return at(v - p + line);
}

uint64_t VideoTiming::lines_since_epoch(int64_t t) const {
    const uint64_t v = elapsed(t);
    if (v < static_cast<uint64_t>(kHblankClock)) return hblank_base;
    return hblank_base + (v - kHblankClock) / static_cast<uint64_t>(line_clocks()) + 1;
}

bool VideoTiming::in_vblank(int64_t t) const {
    const uint64_t v = elapsed(t);
    return v >= vblank_start(frame_index(v));
}

int64_t VideoTiming::next_vblank(int64_t t) const {
    const uint64_t v = elapsed(t);
    const uint64_t n = frame_index(v);
    const uint64_t start = vblank_start(n);
    if (v < start) return at(start);
    return at(frame_start(n + 1));
}

uint64_t VideoTiming::current_line(int64_t t) const {
    const uint64_t v = elapsed(t);
    return (v - frame_start(frame_index(v))) / static_cast<uint64_t>(line_clocks());
}

int64_t VideoTiming::vblank_time(uint64_t n) const { return at(vblank_start(n)); }

void VideoTiming::schedule_vblank() {
    vblank_event = scheduler.schedule(vblank_time(frames_since_epoch), [this](int64_t) { on_vblank(); });
}

void VideoTiming::on_vblank() {
    ++frames_since_epoch;
    ++frame_count;
    irq.raise(IrqController::kVblank);
    schedule_vblank();
    if (frame_listener) frame_listener(frame_count);
}

void VideoTiming::change_timing(bool new_pal, bool new_interlace) {
    if (before_change) before_change();
    scheduler.cancel(vblank_event);
    const int64_t t = now();
    hblank_base = lines_since_epoch(t);
    pal = new_pal ? 1 : 0;
    interlace = new_interlace;
    epoch = t;
    frames_since_epoch = 0;
    schedule_vblank();
    if (after_change) after_change();
}

void VideoTiming::set_pal(bool value) {
    if ((pal != 0) == value) return;
    change_timing(value, interlace);
}

void VideoTiming::set_interlace(bool value) {
    if (interlace == value) return;
    change_timing(pal != 0, value);
}

void VideoTiming::set_dot_divider(int value) {
    if (value <= 0 || value == dot_divider) return;
    if (before_change) before_change();
    dot_divider = value;
    if (after_change) after_change();
}

void VideoTiming::io(StateIo& io) {
    StateSection section(io, "VTIM", 1, 1);
    io.i32(pal);
    io.flag(interlace);
    int32_t divider = dot_divider;
    io.i32(divider);
    // The root counters divide by the dot divider.
    if (io.reading() && divider <= 0) throw StateError("save state has an invalid video dot divider");
    dot_divider = divider;
    io.i64(epoch);
    io.u64(hblank_base);
    io.u64(frames_since_epoch);
    io.u64(frame_count);
    scheduler.io_event(io, vblank_event, [this]() -> Scheduler::Callback {
        return [this](int64_t) { on_vblank(); };
    });
    if (io.reading()) check_loaded_times();
}

// Positions count from the epoch and the vblank is planned from them, so a
// time that no run can have reached would stop or race the beam (an epoch far
// ahead: no vblank ever comes). Counts are bounded first: the grid
// arithmetic below must not wrap.
void VideoTiming::check_loaded_times() const {
    auto fail = [](const char* what) {
        throw StateError(std::string("save state has an invalid video timing ") + what);
    };
    const int64_t t = now();
    // Timing changes happen at the clock, which starts at 0.
    if (epoch < 0 || epoch > t) fail("epoch");
    // Each horizontal blanking begins 2560 video clocks into its line, so
    // before the epoch at most one per 2560 clocks at the faster (NTSC) rate.
    if (hblank_base > video_clocks(static_cast<uint64_t>(epoch), kNtscRatio) / kHblankClock) fail("line count");
    if (frame_count > static_cast<uint64_t>(t) / kShortestVblankGap) fail("frame count");
    if (frames_since_epoch > frame_count) fail("frame count");
    // The vblanks counted since the epoch have come; the pending one lies on
    // the grid, where schedule_vblank put it.
    if (frames_since_epoch > 0 && vblank_time(frames_since_epoch - 1) > t) fail("frame count");
    if (scheduler.time_of(vblank_event) != vblank_time(frames_since_epoch)) fail("vblank");
}

}  // namespace zr4
