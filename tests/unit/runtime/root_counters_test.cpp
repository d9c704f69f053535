/*
 * Tests the root counters (Timers) by driving them through the bus and checking them against a
 * reference model that advances one CPU cycle at a time. Rig wires bus, scheduler, interrupt
 * controller, video timing and timers together, fires every scheduler event exactly at its cycle,
 * and logs each counter interrupt with the cycle it was seen. NaiveTimers recomputes counting,
 * synchronisation, targets, pulse and toggle outputs each cycle from the same VideoTiming. The
 * random comparison mixes register writes, reads and video changes over a million cycles. The
 * focused tests pin down repeat, outputs, narrow accesses, sync modes, the dot-clock rebase and
 * save/load round trips.
 */
#include "runtime/root_counters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/bus.h"
#include "runtime/irq.h"
#include "runtime/scheduler.h"
#include "runtime/state_io.h"
#include "runtime/video_timing.h"

namespace zr4 {
namespace {

using IrqLog = std::vector<std::pair<int64_t, int>>;  // (cycle, counter)

// The devices the root counters need, driven by a loop that fires every
// scheduler event exactly at its time.
struct Rig {
    Bus bus;
    // Members are built in declaration order and each takes references to those above it, so
    // reordering them would pass unconstructed objects.
    Scheduler scheduler{bus.ctx};
    IrqController irq{bus};
    VideoTiming video{scheduler, irq};
    Timers timers{bus, scheduler, irq, video};
    IrqLog irqs;

    int64_t now() const { return bus.ctx.cycles; }

    // irq.stat bits 4 to 6 belong to counters 0 to 2. They are cleared after logging, so each
    // raise is recorded exactly once, at the current cycle.
    void collect() {
        for (int i = 0; i < 3; ++i) {
            if (irq.stat & (1u << (4 + i))) irqs.push_back({now(), i});
        }
        irq.stat &= ~0x70u;
    }

    // Runs to cycle t; on_step(time) is called before the events at each
    // event time fire and once more at t.
    template <typename F>
    void run_to(int64_t t, F&& on_step) {
        // ctx.deadline is the next event time. Each iteration moves the clock to it, runs the due
        // events and logs their interrupts. std::max keeps the clock from going backwards when a
        // deadline already lies in the past.
        while (bus.ctx.deadline <= t) {
            bus.ctx.cycles = std::max(bus.ctx.cycles, bus.ctx.deadline);
            on_step(bus.ctx.cycles);
            scheduler.run_due();
            collect();
        }
        bus.ctx.cycles = t;
        on_step(t);
    }
    void run_to(int64_t t) {
        run_to(t, [](int64_t) {});
    }

    // Every counter occupies 0x10 bytes from Timers::kBase: count at 0, mode at 4 and target at 8.
    // Accesses are logged at once, so interrupts raised by a sync during the access carry the
    // current cycle.
    uint32_t read(uint32_t offset, int size = 4) {
        uint32_t value = bus.read(Timers::kBase + offset, size);
        collect();
        return value;
    }
    void write(uint32_t offset, uint32_t value, int size = 4) {
        bus.write(Timers::kBase + offset, value, size);
        collect();
    }
};

// Reference model: steps every counter one CPU cycle and one tick at a time.
class NaiveTimers {
public:
    struct C {
        uint16_t count = 0;
        uint16_t target = 0;
        uint16_t mode = 0;
        bool reached_target = false;
        bool reached_ffff = false;
        bool toggle = false;
        bool fired = false;
        bool started = false;
        int64_t epoch = 0;
        int64_t pulse_end = 0;
    };

    explicit NaiveTimers(const VideoTiming& video) : video_(video) {}

    // Steps every cycle up to t.
    void step_to(int64_t t) {
        // step(t) applies what happens between cycle t - 1 and cycle t, so the model reaches t
        // after t - now_ steps.
        for (; now_ < t; ++now_) step(now_ + 1);
    }

    void write_count(int i, uint16_t v) { c[i].count = v; }
    void write_target(int i, uint16_t v) { c[i].target = v; }
    // Writing the mode clears the count, the reached bits, toggle, fired, started and pulse_end.
    // It keeps the target, keeps only the low 10 mode bits, and restarts the clock phase at the
    // current cycle.
    void write_mode(int i, uint16_t v) {
        C& k = c[i];
        k = C{0, k.target, uint16_t(v & 0x3FF)};
        k.epoch = now_;
    }
    uint16_t read_mode(int i) {
        C& k = c[i];
        // Bit 10 reads 0 while the output is low: in toggle mode (bit 7) that is while the toggle
        // is set, otherwise until pulse_end. The reached bits 11 and 12 clear on every read.
        bool low = (k.mode & 0x80) ? k.toggle : now_ < k.pulse_end;
        uint16_t v = uint16_t((k.mode & 0x3FF) | (low ? 0 : 0x400) | (k.reached_target ? 0x800 : 0) |
                              (k.reached_ffff ? 0x1000 : 0));
        k.reached_target = k.reached_ffff = false;
        return v;
    }
    // Video timing changed now: the dot clock's phase restarts.
    void timing_changed() { c[0].epoch = now_; }

    std::array<C, 3> c{};
    IrqLog irqs;

private:
    // Clocks since the epoch are cycles * ratio / 451584, rounded down. For example, 451584 NTSC
    // cycles give 715909 clocks. The 128-bit product keeps long runs from overflowing.
    static uint64_t video_clocks(int64_t cycles, bool pal) {
        if (cycles <= 0) return 0;
        unsigned __int128 ratio = pal ? 709379 : 715909;
        return uint64_t(ratio * uint64_t(cycles) / 451584);
    }
    // Counts the multiples of 8 cycles completed since the epoch, so the first tick comes 8 cycles
    // after a mode write.
    static int64_t eighths(int64_t cycles) { return cycles > 0 ? cycles / 8 : 0; }

    void step(int64_t t) {
        bool h0 = video_.in_hblank(t - 1), h1 = video_.in_hblank(t);
        bool v0 = video_.in_vblank(t - 1), v1 = video_.in_vblank(t);
        for (int i = 0; i < 3; ++i) {
            C& k = c[i];
            int source = (k.mode >> 8) & 3;
            bool sync = k.mode & 1;
            int m = (k.mode >> 1) & 3;
            uint64_t n = 1;
            // Counter 0 on an odd source counts the dot clock: floor(clocks / divider) at t minus
            // the same at t - 1, so ticks land on exact crossings. Counter 1 counts hblank starts,
            // and counter 2 with source bit 9 counts eighths.
            if (i == 0 && (source & 1)) {
                uint64_t d = uint64_t(video_.dot_divider);
                bool pal = video_.pal != 0;
                n = video_clocks(t - k.epoch, pal) / d - video_clocks(t - 1 - k.epoch, pal) / d;
            } else if (i == 1 && (source & 1)) {
                n = (!h0 && h1) ? 1 : 0;
            } else if (i == 2 && (source & 2)) {
                n = uint64_t(eighths(t - k.epoch) - eighths(t - 1 - k.epoch));
            }
            // Counter 2 and every counter without sync run freely, except that counter 2 in sync
            // modes 0 and 3 stays stopped.
            if (i == 2 || !sync) {
                if (!(i == 2 && sync && (m == 0 || m == 3))) ticks(k, i, n, t);
                continue;
            }
            // Counter 0 follows hblank and counter 1 follows vblank. `inside` means blanking at t
            // - 1; `starts` means blanking begins at t.
            bool inside = i == 0 ? h0 : v0;
            bool starts = !inside && (i == 0 ? h1 : v1);
            // Mode 0 pauses during blanking. Mode 1 resets at each start. Mode 2 counts only
            // during blanking and resets at each start. Mode 3 waits for the first start, then
            // runs freely.
            switch (m) {
            case 0:
                if (!inside) ticks(k, i, n, t);
                break;
            case 1:
                ticks(k, i, n, t);
                if (starts) k.count = 0;
                break;
            case 2:
                if (inside) ticks(k, i, n, t);
                if (starts) k.count = 0;
                break;
            default:
                if (k.started) ticks(k, i, n, t);
                if (starts) k.started = true;
                break;
            }
        }
    }

    void ticks(C& k, int i, uint64_t n, int64_t t) {
        for (uint64_t j = 0; j < n; ++j) {
            // With bit 3 set, the tick after the count equals the target wraps it to 0. With
            // target 100 the count runs 0..100, so conditions come 101 cycles apart.
            k.count = ((k.mode & 8) && k.count == k.target) ? 0 : uint16_t(k.count + 1);
            if (k.count == k.target) k.reached_target = true;
            if (k.count == 0xFFFF) k.reached_ffff = true;
            // Bit 4 asks for an interrupt at the target and bit 5 at 0xFFFF. Without repeat (bit
            // 6), only the first condition since the mode write counts.
            bool cond = ((k.mode & 0x10) && k.count == k.target) || ((k.mode & 0x20) && k.count == 0xFFFF);
            if (!cond || (!(k.mode & 0x40) && k.fired)) continue;
            k.fired = true;
            // In toggle mode, only conditions that switch the toggle on raise an interrupt: the
            // 1st, 3rd, 5th and so on. In pulse mode the output stays low for 4 cycles.
            if (k.mode & 0x80) {
                k.toggle = !k.toggle;
                if (!k.toggle) continue;
            } else {
                k.pulse_end = t + 4;
            }
            irqs.push_back({t, i});
        }
    }

    const VideoTiming& video_;
    int64_t now_ = 0;
};

// Favours small values, values near 400, values just below 0xFFFF and any 16-bit value, so wrap,
// match and overflow cases come up often.
uint16_t random_value(std::mt19937_64& rng) {
    switch (rng() % 5) {
    case 0: return uint16_t(rng() % 8);
    case 1: return uint16_t(rng() % 400);
    case 2: return uint16_t(0xFFF0 + rng() % 16);
    default: return uint16_t(rng());
    }
}

// Returns the number of interrupts seen.
size_t compare_with_naive_model(uint64_t seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Rig rig;
    NaiveTimers model(rig.video);
    auto step_model = [&](int64_t t) { model.step_to(t); };
    const int64_t end = 1'000'000;
    std::string last_action = "none";

    while (rig.now() < end) {
        uint64_t kind = rng() % 100;
        // 55% of gaps are under 300 cycles, 25% under 5000 and the rest under 100000.
        int64_t gap = kind < 55 ? int64_t(rng() % 300) : kind < 80 ? int64_t(rng() % 5000)
                                                                   : int64_t(rng() % 100000);
        // About one step in ten, when an event is within 100000 cycles, the run lands 0 to 5
        // cycles past that event to catch pulse outputs and reached bits right after it.
        bool after_event = kind >= 90 && rig.bus.ctx.deadline - rig.now() < 100000;
        if (after_event) gap = rig.bus.ctx.deadline - rig.now() + int64_t(rng() % 6);
        rig.run_to(rig.now() + gap, step_model);
        SCOPED_TRACE("cycle " + std::to_string(rig.now()) + " after " + last_action);
        if (after_event) {
            // Pulse outputs and reached bits right after an event.
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(rig.read(uint32_t(i) * 0x10 + 4), model.read_mode(i)) << "mode of counter " << i;
            }
            last_action = "mode reads after an event";
            // Stops at the first divergence, so the trace points at the action that caused it.
            if (::testing::Test::HasFailure()) return 0;
            continue;
        }

        int i = int(rng() % 3);
        uint32_t base = uint32_t(i) * 0x10;
        uint64_t action = rng() % 100;
        if (action < 15) {
            uint16_t mode = uint16_t(rng() & 0x3FF);
            // Three quarters of the random modes get an interrupt at the target, half of those
            // also at 0xFFFF.
            if (rng() % 4 != 0) mode |= (rng() % 2) ? 0x10 : 0x30;  // mostly with an interrupt
            rig.write(base + 4, mode, 2);
            model.write_mode(i, mode);
            last_action = "mode " + std::to_string(i) + "=" + std::to_string(mode);
        } else if (action < 25) {
            uint16_t target = random_value(rng);
            if (rng() % 2) {
                // The target is written either as one 32-bit write or as two byte writes, which
                // must merge into the same value.
                rig.write(base + 8, target, 4);
            } else {
                // Two byte writes: the low lane, then the high lane.
                rig.write(base + 8, target & 0xFF, 1);
                rig.write(base + 9, target >> 8, 1);
            }
            model.write_target(i, target);
            last_action = "target " + std::to_string(i) + "=" + std::to_string(target);
        } else if (action < 30) {
            uint16_t count = random_value(rng);
            rig.write(base + 0, count, 2);
            model.write_count(i, count);
            last_action = "count " + std::to_string(i) + "=" + std::to_string(count);
        } else if (action < 60) {
            EXPECT_EQ(rig.read(base + 0), model.c[i].count) << "count of counter " << i;
            last_action = "count read";
        } else if (action < 92) {
            EXPECT_EQ(rig.read(base + 4), model.read_mode(i)) << "mode of counter " << i;
            last_action = "mode read";
        } else {
            auto timing = [&] {
                return std::tuple(rig.video.pal, rig.video.interlace, rig.video.dot_divider);
            };
            auto before = timing();
            switch (rng() % 3) {
            case 0: rig.video.set_pal(rng() % 2); break;
            case 1: rig.video.set_interlace(rng() % 2); break;
            default: rig.video.set_dot_divider(std::array{4, 5, 7, 8, 10}[rng() % 5]); break;
            }
            // The model rebases its dot-clock phase only when one of the three values actually
            // changed, as the device does.
            if (timing() != before) model.timing_changed();
            // A video change syncs the counters, which can raise interrupts that must be logged
            // now.
            rig.collect();
            last_action = "video change";
        }
        // The logs are compared by size during the run and in full, sorted, at the end, because
        // interrupts in the same cycle can be logged in a different order.
        EXPECT_EQ(rig.irqs.size(), model.irqs.size()) << "interrupt count";
        if (::testing::Test::HasFailure()) return 0;  // report the first divergence only
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.read(i * 0x10), model.c[i].count);
        EXPECT_EQ(rig.read(i * 0x10 + 4), model.read_mode(i));
    }
    std::sort(rig.irqs.begin(), rig.irqs.end());
    std::sort(model.irqs.begin(), model.irqs.end());
    EXPECT_EQ(rig.irqs, model.irqs);
    return rig.irqs.size();
}

TEST(RootCounters, MatchesCycleSteppedModelOverAMillionCycles) {
    size_t irqs = 0;
    for (uint64_t seed : {1u, 2u, 3u, 4u}) irqs += compare_with_naive_model(seed);
    // Checks that the random runs actually exercised interrupts.
    EXPECT_GT(irqs, 1000u);  // the runs did exercise interrupts
}

TEST(RootCounters, RepeatingTargetInterruptsEvery101Cycles) {
    Rig rig;
    rig.run_to(1000);
    rig.write(0x08, 100);
    // 0x58 sets bits 3, 4 and 6. Counting starts at cycle 1000, so the count meets 100 at 1100 and
    // then every 101 cycles.
    rig.write(0x04, 0x58);  // reset after target, interrupt at target, repeat
    rig.run_to(1000 + 100 + 101 * 3);
    EXPECT_EQ(rig.irqs, (IrqLog{{1100, 0}, {1201, 0}, {1302, 0}, {1403, 0}}));

    // Without repeat only the first condition counts and nothing stays planned.
    Rig once;
    once.write(0x08, 100);
    once.write(0x04, 0x18);
    once.run_to(5000);
    EXPECT_EQ(once.irqs, (IrqLog{{100, 0}}));
    // An event of 0 means nothing is scheduled.
    EXPECT_EQ(once.timers.counters[0].event, 0u);
}

TEST(RootCounters, ToggleAndPulseOutputs) {
    // Toggle with repeat: interrupts on the 1st, 3rd and 5th condition; bit 10
    // reads 0 after odd conditions.
    Rig rig;
    rig.write(0x18, 10);
    // 0xD8 adds toggle (bit 7) to reset, target interrupt and repeat. Target 10 gives conditions
    // at 10, 21, 32, 43 and 54, of which only 10, 32 and 54 interrupt.
    rig.write(0x14, 0xD8);
    std::vector<uint32_t> bit10;
    for (int k = 1; k <= 5; ++k) {
        rig.run_to(11 * k - 1 + 1);  // the k-th condition is at 10 + 11 (k - 1)
        bit10.push_back(rig.read(0x14) & 0x400);
    }
    EXPECT_EQ(rig.irqs, (IrqLog{{10, 1}, {32, 1}, {54, 1}}));
    EXPECT_EQ(bit10, (std::vector<uint32_t>{0, 0x400, 0, 0x400, 0}));

    // Pulse: bit 10 reads 0 from the condition until 4 cycles after it.
    Rig pulse;
    pulse.write(0x28, 50);
    // 0x18 sets no toggle and no repeat, so the condition at cycle 50 pulls bit 10 low for cycles
    // 50 to 53 only.
    pulse.write(0x24, 0x18);
    std::vector<uint32_t> seen;
    for (int64_t t : {49, 50, 53, 54, 60}) {
        pulse.run_to(t);
        seen.push_back(pulse.read(0x24) & 0x400);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x400, 0, 0, 0x400, 0x400}));
}

TEST(RootCounters, ModeReadClearsReachedBitsAndNarrowAccesses) {
    Rig rig;
    rig.write(0x08, 5);
    rig.write(0x04, 0x0000);
    // In mode 0 the counter runs freely past 5 and on to 0xFFFF.
    rig.run_to(0x10000 + 10);  // passed the target and 0xFFFF
    EXPECT_EQ(rig.read(0x04) & 0x1800, 0x1800u);
    EXPECT_EQ(rig.read(0x04) & 0x1800, 0u);
    EXPECT_EQ(rig.read(0x09, 1), 0u);       // high byte of the target
    EXPECT_EQ(rig.read(0x0A, 2), 0u);       // upper halfword
    EXPECT_EQ(rig.read(0x0C), 0u);          // register 3

    // A write to the upper halfword only is ignored and does not even sync.
    int64_t before = rig.timers.counters[0].last_update;
    rig.run_to(0x20000);
    rig.write(0x02, 0xAB, 1);
    rig.write(0x06, 0xFFFF, 2);
    EXPECT_EQ(rig.timers.counters[0].last_update, before);
    EXPECT_EQ(rig.timers.counters[0].mode, 0u);
    // A byte write at offset 5 sets mode bits 8 to 15; the mode was 0, so the result is 0x100.
    rig.write(0x05, 0x01, 1);  // high byte of the mode: clock source bit 8
    EXPECT_EQ(rig.timers.counters[0].mode, 0x100u);
}

TEST(RootCounters, Counter2SyncModesAndEighthClock) {
    Rig rig;
    // Bit 0 enables sync; with mode bits 1 and 2 clear, counter 2 stays stopped.
    rig.write(0x24, 0x0001);  // synchronisation mode 0: stopped
    rig.run_to(1000);
    EXPECT_EQ(rig.read(0x20), 0u);
    rig.write(0x24, 0x0003);  // mode 1: free running
    rig.run_to(1500);
    EXPECT_EQ(rig.read(0x20), 500u);
    rig.run_to(1503);
    // Bit 9 selects CPU cycles / 8. The count reaches 1 after 8 cycles and 100 after 800.
    rig.write(0x24, 0x0200);  // CPU clock / 8, phase from this write
    rig.run_to(1503 + 7);
    EXPECT_EQ(rig.read(0x20), 0u);
    rig.run_to(1503 + 8);
    EXPECT_EQ(rig.read(0x20), 1u);
    rig.run_to(1503 + 800);
    EXPECT_EQ(rig.read(0x20), 100u);
}

TEST(RootCounters, Counter1CountsLinesAndResetsAtVblank) {
    Rig rig;
    // 0x0103 is sync on, sync mode 1 and source bit 8.
    rig.write(0x14, 0x0103);  // horizontal blankings, reset at every vblank start
    int64_t t = rig.video.next_hblank(0);  // first blanking start
    rig.run_to(t - 1);
    EXPECT_EQ(rig.read(0x10), 0u);
    rig.run_to(t);
    EXPECT_EQ(rig.read(0x10), 1u);
    int64_t vblank = rig.video.next_vblank(0);
    rig.run_to(vblank - 1);
    EXPECT_EQ(rig.read(0x10), 240u);
    rig.run_to(vblank);
    EXPECT_EQ(rig.read(0x10), 0u);
    rig.run_to(rig.video.next_vblank(vblank));  // end of the blanking
    EXPECT_EQ(rig.read(0x10), 23u);  // lines 240..262 of the frame
}

TEST(RootCounters, VideoChangeSyncsCountersAndRebasesDotClock) {
    Rig rig;
    // At divider 8, counter 0 reaches 715909 * 50001 / 451584 / 8 = 9908 by the change.
    rig.write(0x04, 0x0100);  // counter 0 on the dot clock (divider 8)
    rig.write(0x14, 0x0000);
    rig.run_to(50'001);
    // The change brings every counter up to the current cycle and restarts counter 0's phase. The
    // 100000 cycles after it add 709379 * 100000 / 451584 / 8 = 19635, for 29543 in all.
    rig.video.set_pal(true);
    for (const Timers::Counter& c : rig.timers.counters) EXPECT_EQ(c.last_update, 50'001);
    uint64_t at_change = rig.timers.counters[0].count;
    EXPECT_EQ(at_change, 715909ull * 50'001 / 451584 / 8);
    EXPECT_EQ(rig.timers.counters[0].epoch, 50'001);
    rig.run_to(50'001 + 100'000);
    EXPECT_EQ(rig.read(0x00), at_change + 709379ull * 100'000 / 451584 / 8);
}

// Writes the scheduler, video timing and counter sections.
std::vector<uint8_t> save(Rig& rig) {
    // Sections go out in a fixed order, and load() must read them back in the same order.
    StateIo io;
    rig.scheduler.io(io);
    rig.video.io(io);
    rig.timers.io(io);
    return io.buffer;
}

void load(Rig& rig, const std::vector<uint8_t>& bytes) {
    StateIo io{std::span<const uint8_t>(bytes)};
    rig.scheduler.io(io);
    rig.video.io(io);
    rig.timers.io(io);
}

TEST(RootCounters, SaveLoadSaveIsIdenticalAndRunsOnAlike) {
    Rig a;
    a.write(0x08, 300);
    a.write(0x04, 0x58);
    a.write(0x18, 7);
    a.write(0x14, 0x01D3);  // lines, reset at vblank, toggle, repeat
    a.write(0x24, 0x0270);  // /8 clock, 0xFFFF interrupt, repeat
    a.run_to(123'457);
    a.read(0x04);
    std::vector<uint8_t> first = save(a);

    Rig b;
    // The clock is set before loading because the load rejects counter times that lie after the
    // current cycle.
    b.bus.ctx.cycles = a.now();
    load(b, first);
    // A save taken right after loading must be byte-identical to the one that was loaded.
    EXPECT_EQ(save(b), first);
    EXPECT_NE(b.timers.counters[0].event, 0u);

    // The log is cleared so both rigs compare only the interrupts raised after the save.
    a.irqs.clear();
    a.run_to(2'000'000);
    b.run_to(2'000'000);
    EXPECT_EQ(a.irqs, b.irqs);
    EXPECT_FALSE(a.irqs.empty());
    for (uint32_t offset : {0x00u, 0x04u, 0x10u, 0x14u, 0x20u, 0x24u}) {
        EXPECT_EQ(a.read(offset), b.read(offset)) << offset;
    }
}

TEST(RootCounters, LoadRejectsCounterTimesOutOfOrder) {
    Rig a;
    a.run_to(1000);
    a.write(0x04, 0x0000);
    std::vector<uint8_t> bytes = save(a);
    // Counter times that lie after the restored cycle count cannot be.
    Rig b;
    // 999 is earlier than the saved time of 1000, so the load throws; an equal time is accepted.
    b.bus.ctx.cycles = 999;
    EXPECT_THROW(load(b, bytes), StateError);
    Rig c;
    c.bus.ctx.cycles = 1000;
    EXPECT_NO_THROW(load(c, bytes));
}

}  // namespace
}  // namespace zr4
