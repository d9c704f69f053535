/*
 * Checks the beam timing model. Video clocks become CPU cycles by ceil(v * 451584 / ratio).
 * Exactly one vblank event is pending at a time; when it fires it raises the interrupt, rearms the
 * next vblank and then calls frame_listener. Mode changes restart the frame at the current cycle
 * while keeping the line count continuous, and saved state must reload byte for byte.
 */
#include "runtime/video_timing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/bus.h"
#include "runtime/irq.h"
#include "runtime/scheduler.h"
#include "runtime/state_io.h"

namespace {

// CPU time at which the beam reaches video clock v: ceil(v * 451584 / ratio).
int64_t cpu_time(unsigned __int128 v, unsigned __int128 ratio) {
    // Widened to 128 bits so that v near 1 << 40 times 451584 cannot overflow; adding ratio - 1
    // before dividing rounds up, so the result is the first cycle at or past v.
    const unsigned __int128 num = v * 451584;
    return static_cast<int64_t>((num + ratio - 1) / ratio);
}

// Members are built in declaration order, which the initializers rely on: the scheduler takes
// bus.ctx, the controller takes bus, and VideoTiming takes the scheduler and the controller.
struct Machine {
    zr4::Bus bus;
    zr4::Scheduler scheduler{bus.ctx};
    zr4::IrqController irq{bus};
    zr4::VideoTiming video{scheduler, irq};

    // Runs to the next pending event, as the event check would.
    void step() {
        // Jumping straight to the deadline skips the cycles in between, so each step lands on the
        // earliest pending event and runs whatever is due at that cycle.
        bus.ctx.cycles = bus.ctx.deadline;
        scheduler.run_due();
    }
};

TEST(VideoTiming, FirstVblanksOfNtsc) {
    Machine m;
    EXPECT_EQ(m.bus.ctx.deadline, 516688);
    EXPECT_EQ(m.video.to_cpu_cycles(819120), 516688u);
    std::vector<int64_t> at;
    m.video.frame_listener = [&](uint64_t) { at.push_back(m.bus.ctx.cycles); };
    m.step();
    m.step();
    // The second vblank comes one 263-line frame (897619 clocks) later, at 897619 + 819120 clocks;
    // after it fires, the deadline already points at the third.
    EXPECT_EQ(at, (std::vector<int64_t>{516688, 1082892}));
    EXPECT_EQ(m.bus.ctx.deadline, cpu_time(2 * 897619 + 819120, 715909));
}

// The 60th vblank lands where the ratios put it, for both standards.
TEST(VideoTiming, SixtiethVblank) {
    struct Mode {
        bool pal;
        uint64_t line, lines, vblank_line, ratio;
    };
    for (const Mode& mode : {Mode{false, 3413, 263, 240, 715909}, Mode{true, 3406, 314, 288, 709379}}) {
        Machine m;
        m.video.set_pal(mode.pal);  // at cycle 0: the epoch stays 0
        std::vector<int64_t> times;
        m.video.frame_listener = [&](uint64_t frame) {
            EXPECT_EQ(frame, times.size() + 1);
            times.push_back(m.bus.ctx.cycles);
        };
        while (times.size() < 60) m.step();
        // The 60th vblank lies 59 whole frames plus vblank_line lines after the epoch; for NTSC
        // that is 59 * 897619 + 819120 = 53778641 clocks.
        const uint64_t v = 59 * mode.line * mode.lines + mode.line * mode.vblank_line;
        EXPECT_EQ(times.back(), cpu_time(v, mode.ratio)) << (mode.pal ? "PAL" : "NTSC");
        EXPECT_EQ(m.video.frame_count, 60u);
        // 59 frames plus the lines up to the blanking: about 1.0 s NTSC, 1.2 s PAL.
        const double seconds = static_cast<double>(times.back()) / 33868800.0;
        // The divisor is taken as CPU cycles per second, so the tolerance checks the ratios
        // against real time.
        EXPECT_NEAR(seconds, mode.pal ? 1.204 : 1.002, 0.002);
    }
}

TEST(VideoTiming, VblankRaisesBeforeListenerAndRearmsFirst) {
    Machine m;
    bool checked = false;
    m.video.frame_listener = [&](uint64_t frame) {
        EXPECT_EQ(frame, 1u);
        // Bit 0 of stat is set and the next vblank is already scheduled after the current cycle
        // before the listener runs, so a listener sees the new frame's state.
        EXPECT_EQ(m.irq.stat & 1, 1u);
        EXPECT_NE(m.scheduler.time_of(m.video.vblank_event), INT64_MAX);
        EXPECT_GT(m.scheduler.time_of(m.video.vblank_event), m.bus.ctx.cycles);
        checked = true;
    };
    m.step();
    EXPECT_TRUE(checked);
}

TEST(VideoTiming, ModeChangeStartsAFrame) {
    Machine m;
    std::vector<std::string> log;
    m.video.before_change = [&] { log.push_back("before"); };
    m.video.after_change = [&] { log.push_back("after"); };
    m.video.frame_listener = [&](uint64_t) { log.push_back("frame"); };
    m.step();  // frame 1
    // Moving 12345 cycles past the vblank puts the change mid-frame, away from any frame boundary.
    const int64_t t = m.bus.ctx.cycles + 12345;
    m.bus.ctx.cycles = t;
    const uint64_t lines_before = m.video.lines_since_epoch(t);
    m.video.set_pal(true);
    EXPECT_EQ(log, (std::vector<std::string>{"frame", "before", "after"}));
    EXPECT_EQ(m.video.epoch, t);
    // hblank_base holds the lines counted under the old epoch, so lines_since_epoch does not jump
    // back when the epoch resets, while current_line starts again at 0.
    EXPECT_EQ(m.video.hblank_base, lines_before);
    EXPECT_EQ(m.video.lines_since_epoch(t), lines_before);
    EXPECT_EQ(m.video.current_line(t), 0u);
    EXPECT_EQ(m.scheduler.events.size(), 1u);  // the old vblank is gone
    // The single remaining event is the PAL vblank, 288 lines of 3406 clocks after the new epoch.
    EXPECT_EQ(m.bus.ctx.deadline, t + cpu_time(288 * 3406, 709379));
    m.step();
    EXPECT_EQ(m.video.frame_count, 2u);
    // frame_count keeps counting across the change, while frames_since_epoch restarts from the new
    // epoch.
    EXPECT_EQ(m.video.frames_since_epoch, 1u);

    // The same values again: nothing at all.
    log.clear();
    const uint64_t id = m.video.vblank_event;
    m.video.set_pal(true);
    m.video.set_interlace(false);
    // 8 matches the current divider, and 0 and -3 are ignored, so none of these calls the hooks.
    m.video.set_dot_divider(8);
    m.video.set_dot_divider(0);
    m.video.set_dot_divider(-3);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(m.video.vblank_event, id);
    // A real divider change runs both hooks but keeps the same vblank event, unlike a mode change.
    m.video.set_dot_divider(5);
    EXPECT_EQ(m.video.dot_divider, 5);
    EXPECT_EQ(log, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(m.video.vblank_event, id);
}

TEST(VideoTiming, BeamQueries) {
    Machine m;
    zr4::VideoTiming& v = m.video;
    // Hblank begins 2560 clocks into each 3413-clock line; edge is the first cycle at or past that
    // point.
    const int64_t edge = static_cast<int64_t>(v.to_cpu_cycles(2560));
    EXPECT_EQ(v.to_video_clocks(edge), 2560u);
    EXPECT_LT(v.to_video_clocks(edge - 1), 2560u);
    EXPECT_TRUE(v.in_hblank(edge));
    EXPECT_FALSE(v.in_hblank(edge - 1));
    // next_hblank returns the next transition: just before the edge it is the edge itself, and at
    // the edge it is the line end at 3413 clocks, where blanking stops.
    EXPECT_EQ(v.next_hblank(edge - 1), edge);
    EXPECT_EQ(v.next_hblank(edge), static_cast<int64_t>(v.to_cpu_cycles(3413)));
    EXPECT_EQ(v.lines_since_epoch(edge - 1), 0u);
    // lines_since_epoch counts hblank edges passed, so it reaches 1 at the first edge, not at the
    // line boundary.
    EXPECT_EQ(v.lines_since_epoch(edge), 1u);
    EXPECT_EQ(v.lines_since_epoch(static_cast<int64_t>(v.to_cpu_cycles(3413 + 2560))), 2u);
    EXPECT_EQ(v.current_line(static_cast<int64_t>(v.to_cpu_cycles(3413 * 7 + 5))), 7u);
    EXPECT_EQ(v.in_hblank(-100), false);  // before the epoch the beam is at 0

    const int64_t vbl = static_cast<int64_t>(v.to_cpu_cycles(819120));
    EXPECT_FALSE(v.in_vblank(vbl - 1));
    EXPECT_TRUE(v.in_vblank(vbl));
    EXPECT_EQ(v.next_vblank(0), vbl);
    // Like next_hblank, next_vblank from inside the blanking gives its end, which is the next
    // frame start.
    EXPECT_EQ(v.next_vblank(vbl), static_cast<int64_t>(v.to_cpu_cycles(897619)));  // end of blanking
    EXPECT_FALSE(v.in_vblank(static_cast<int64_t>(v.to_cpu_cycles(897619))));

    // Conversions round trip: to_cpu_cycles is the first cycle reaching v.
    for (uint64_t clocks : {1ull, 715909ull, 715910ull, 123456789ull, 1ull << 40}) {
        const uint64_t c = v.to_cpu_cycles(clocks);
        EXPECT_GE(v.to_video_clocks(c), clocks);
        EXPECT_LT(v.to_video_clocks(c - 1), clocks);
    }
}

TEST(VideoTiming, InterlacedFieldsStartBetweenLines) {
    Machine m;
    m.video.set_interlace(true);
    for (uint64_t n : {1ull, 2ull, 3ull, 1001ull}) {
        // An interlaced field is half of a 525-line frame, so odd fields start halfway through a
        // line: field 1 starts at floor(3413 * 525 / 2) = floor(1791825 / 2) = 895912.
        const uint64_t start = n * 3413 * 525 / 2;
        EXPECT_EQ(m.video.frame_start(n), start);
        EXPECT_EQ(m.video.frame_index(start), n);
        EXPECT_EQ(m.video.frame_index(start - 1), n - 1);
        EXPECT_EQ(m.video.vblank_start(n), start + 819120);
    }
    EXPECT_EQ(m.video.frame_start(1), 895912u);
}

TEST(VideoTiming, StateRoundTrip) {
    Machine m;
    m.step();
    // Advancing the clock first makes the interlace change set a mid-frame epoch, so the saved
    // epoch is nonzero.
    m.bus.ctx.cycles += 1000;
    m.video.set_interlace(true);
    m.video.set_dot_divider(10);
    m.step();
    m.bus.ctx.cycles += 77;

    auto save = [](Machine& mm) {
        zr4::StateIo w;
        mm.scheduler.io(w);
        mm.video.io(w);
        return w.buffer;
    };
    const auto state = save(m);

    Machine other;
    // The clock is copied before loading so the restored deadline can be compared with the
    // source's.
    other.bus.ctx.cycles = m.bus.ctx.cycles;
    zr4::StateIo r(state);
    other.scheduler.io(r);
    other.video.io(r);
    EXPECT_EQ(r.event_count, 1u);
    // Saving the loaded machine must reproduce the same bytes, so the load neither loses nor
    // rewrites any field.
    EXPECT_EQ(save(other), state);
    EXPECT_TRUE(other.video.interlace);
    EXPECT_EQ(other.video.dot_divider, 10);
    EXPECT_EQ(other.video.frame_count, 2u);
    EXPECT_EQ(other.bus.ctx.deadline, m.bus.ctx.deadline);

    // The restored event is the real vblank.
    uint64_t frame = 0;
    other.video.frame_listener = [&](uint64_t f) { frame = f; };
    other.step();
    EXPECT_EQ(frame, 3u);
    EXPECT_EQ(other.irq.stat & 1, 1u);

    // A dot divider the root counters could not divide by is refused.
    auto bad = state;
    const size_t divider_at = 28 + 12 + 4 + 1;  // after SCHD, the VTIM header, pal and interlace
    std::memset(bad.data() + divider_at, 0, 4);
    Machine third;
    zr4::StateIo r2(bad);
    // The scheduler chunk is read first so the video chunk is read from the offset the corruption
    // targets.
    third.scheduler.io(r2);
    EXPECT_THROW(third.video.io(r2), zr4::StateError);
}

}  // namespace
