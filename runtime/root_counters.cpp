#include "runtime/root_counters.h"

#include <algorithm>
#include <cstdint>

#include "runtime/bus.h"
#include "runtime/irq.h"
#include "runtime/scheduler.h"
#include "runtime/state_io.h"
#include "runtime/video_timing.h"

namespace zr4 {

namespace {

// One increment's interrupt condition: repeat rules, toggle or pulse output.
void condition(Timers::Counter& c) {
    if (!(c.mode & Timers::kRepeat) && c.fired) return;
    c.fired = true;
    c.irq_events += 1;
    if (c.mode & Timers::kToggle) {
        bool was = c.toggle;
        c.toggle = !was;
        if (was) return;  // only the rising output interrupts
    } else {
        c.pulse = true;
    }
    c.irq_pending = true;
}

void increment(Timers::Counter& c) {
    uint16_t value = ((c.mode & Timers::kResetAtTarget) && c.count == c.target)
                         ? uint16_t(0)
                         : uint16_t(c.count + 1);
    c.count = value;
    if (value == c.target) c.reached_target = true;
    if (value == 0xFFFF) c.reached_ffff = true;
    if (((c.mode & Timers::kIrqAtTarget) && value == c.target) ||
        ((c.mode & Timers::kIrqAtFfff) && value == 0xFFFF)) {
        condition(c);
    }
}

// Counts n ticks, jumping from one value that matters (the target, 0xFFFF, a
// reset) to the next, so the cost follows the crossings rather than n.
void count_ticks(Timers::Counter& c, uint64_t n, bool stop_at_condition) {
    while (n > 0) {
        uint32_t value = c.count;
        uint32_t target = c.target;
        uint64_t distance;
        if (target > value) {
            distance = target - value;
        } else {
            distance = value == 0xFFFF ? 1 : 0xFFFF - value;
            if (value == target && (c.mode & Timers::kResetAtTarget)) distance = 1;
        }
        if (n < distance) {
            c.count = uint16_t(value + n);
            return;
        }
        c.count = uint16_t(value + distance - 1);
        increment(c);
        n -= distance;
        if (stop_at_condition && c.irq_events != 0) return;
    }
}

}  // namespace

Timers::Timers(Bus& bus, Scheduler& scheduler_, IrqController& irq_, VideoTiming& video_)
    : scheduler(scheduler_), irq(irq_), video(video_) {
    int64_t t = now();
    for (Counter& c : counters) {
        c.last_update = t;
        c.epoch = t;
    }
    Bus::IoRange range;
    range.base = kBase;
    range.size = kSize;
    range.read = [this](uint32_t offset, int size) { return read_register(offset, size); };
    range.write = [this](uint32_t offset, uint32_t value, int size) {
        write_register(offset, value, size);
    };
    bus.map_io(std::move(range));

    // Counters are brought up to date under the old timing; afterwards the dot
    // clock's phase starts at the change and every plan is made afresh.
    video.before_change = [this] {
        for (int i = 0; i < kCounters; ++i) sync(i);
    };
    video.after_change = [this] {
        counters[0].epoch = now();
        for (int i = 0; i < kCounters; ++i) replan(i);
    };
}

int64_t Timers::now() const { return scheduler.ctx.cycles; }

uint64_t Timers::position(const Counter& c, int i, int64_t t) const {
    int source = (c.mode >> 8) & 3;
    switch (i) {
    case 0:
        if (source & 1) {
            uint64_t clocks = t > c.epoch ? video.to_video_clocks(uint64_t(t - c.epoch)) : 0;
            return clocks / uint64_t(video.dot_divider);
        }
        return uint64_t(t);
    case 1:
        if (source & 1) return video.lines_since_epoch(t);
        return uint64_t(t);
    default:
        if (source & 2) return t > c.epoch ? uint64_t(t - c.epoch) / 8 : 0;
        return uint64_t(t);
    }
}

void Timers::advance_counter(Counter& c, int i, int64_t t, bool stop_at_condition) const {
    if (t <= c.last_update) return;
    int64_t a = c.last_update;
    bool sync_enabled = c.mode & kSyncEnable;
    int sync_mode = (c.mode >> 1) & 3;

    if (i == 2 && sync_enabled && (sync_mode == 0 || sync_mode == 3)) {
        c.last_update = t;  // stopped
    } else if (i == 2 || !sync_enabled) {
        count_ticks(c, position(c, i, t) - position(c, i, a), stop_at_condition);
        c.last_update = t;
    } else {
        // Walk the blanking edges: counter 0 follows horizontal blanking,
        // counter 1 vertical blanking.
        for (;;) {
            int64_t edge = i == 0 ? video.next_hblank(a) : video.next_vblank(a);
            int64_t b = std::min(edge, t);
            bool inside = i == 0 ? video.in_hblank(a) : video.in_vblank(a);
            bool blanking_starts = edge <= t && !inside;
            auto ticks = [&] { return position(c, i, b) - position(c, i, a); };
            switch (sync_mode) {
            case 0:  // pause during blanking
                if (!inside) count_ticks(c, ticks(), stop_at_condition);
                break;
            case 1:  // reset at blanking start
                count_ticks(c, ticks(), stop_at_condition);
                if (blanking_starts) c.count = 0;
                break;
            case 2:  // count only during blanking, reset at its start
                if (inside) count_ticks(c, ticks(), stop_at_condition);
                if (blanking_starts) c.count = 0;
                break;
            default:  // wait for the first blanking, then run freely
                if (c.sync_started) count_ticks(c, ticks(), stop_at_condition);
                if (blanking_starts) c.sync_started = true;
                break;
            }
            c.last_update = b;
            a = b;
            if (edge >= t) break;
            if (stop_at_condition && c.irq_events != 0) return;
        }
    }
    if (c.pulse) {
        c.pulse = false;
        c.pulse_end = t + kPulseLength;
    }
}

void Timers::advance(int i, int64_t t) { advance_counter(counters[i], i, t, false); }

void Timers::sync(int i) {
    Counter& c = counters[i];
    uint32_t before = c.irq_events;
    advance(i, now());
    if (c.irq_pending) {
        c.irq_pending = false;
        irq.raise(1u << (4 + i));
    }
    if (c.irq_events != before) replan(i);
}

bool Timers::probe(int i, int64_t t) const {
    Counter copy = counters[i];
    copy.irq_events = 0;
    advance_counter(copy, i, t, true);
    return copy.irq_events != 0;
}

void Timers::replan(int i) {
    Counter& c = counters[i];
    if (c.event != 0) scheduler.cancel(c.event);
    c.event = 0;
    if (!(c.mode & (kIrqAtTarget | kIrqAtFfff))) return;
    if (!(c.mode & kRepeat) && c.fired) return;

    int64_t a = c.last_update;
    int64_t at = a + kLookAhead;
    if (probe(i, at)) {
        // Bisect to the first cycle whose advance produces the condition.
        int64_t span = kLookAhead;
        while (at - a > 1) {
            int64_t middle = a + span / 2;
            if (probe(i, middle)) {
                at = middle;
            } else {
                a = middle;
            }
            span = at - a;
        }
    }
    c.event = scheduler.schedule(at, [this, i](int64_t t) { on_event(i, t); });
}

void Timers::on_event(int i, int64_t t) {
    Counter& c = counters[i];
    c.event = 0;
    advance(i, t);
    if (c.irq_pending) {
        c.irq_pending = false;
        irq.raise(1u << (4 + i));
    }
    replan(i);
}

uint16_t Timers::mode_value(const Counter& c) const {
    bool output_low;  // bit 10 reads 0 while the output signals
    if (c.mode & kToggle) {
        output_low = c.toggle;
    } else {
        output_low = now() < c.pulse_end;
    }
    return uint16_t((c.mode & kWritableMode) | (output_low ? 0 : 0x400) |
                    (c.reached_target ? 0x800 : 0) | (c.reached_ffff ? 0x1000 : 0));
}

uint32_t Timers::read_register(uint32_t offset, int size) {
    int i = int(offset >> 4);
    if (i >= kCounters) return 0;
    Counter& c = counters[i];
    uint32_t value = 0;
    switch ((offset >> 2) & 3) {
    case 0:
        sync(i);
        value = c.count;
        break;
    case 1:
        sync(i);
        value = mode_value(c);
        c.reached_target = false;
        c.reached_ffff = false;
        break;
    case 2:
        value = c.target;
        break;
    default:
        break;
    }
    uint32_t shift = 8 * (offset & 3);
    uint32_t width = size == 1 ? 0xFFu : 0xFFFFu;
    return (value & (width << shift)) >> shift;
}

void Timers::write_register(uint32_t offset, uint32_t value, int size) {
    int i = int(offset >> 4);
    if (i >= kCounters) return;
    uint32_t shift = 8 * (offset & 3);
    uint32_t width = size == 1 ? 0xFFu : size == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    uint32_t lanes = width << shift;
    if ((lanes & 0xFFFF) == 0) return;  // upper halfword only: ignored entirely

    Counter& c = counters[i];
    sync(i);
    uint32_t v = ((value & 0xFFFF) & width) << shift;
    auto merged = [&](uint32_t current) { return uint16_t((current & ~lanes) | v); };
    switch ((offset >> 2) & 3) {
    case 0:
        c.count = merged(c.count);
        replan(i);
        break;
    case 1:
        c.mode = merged(c.mode) & kWritableMode;
        c.count = 0;
        c.pulse_end = 0;
        c.reached_target = false;
        c.reached_ffff = false;
        c.toggle = false;
        c.fired = false;
        c.sync_started = false;
        c.last_update = now();
        c.epoch = c.last_update;
        replan(i);
        break;
    case 2:
        c.target = merged(c.target);
        replan(i);
        break;
    default:
        break;
    }
}

void Timers::io(StateIo& io) {
    StateSection section(io, "TMRS", 1, 1);
    for (int i = 0; i < kCounters; ++i) {
        Counter& c = counters[i];
        io.u16(c.count);
        io.u16(c.target);
        io.u16(c.mode);
        io.flag(c.reached_target);
        io.flag(c.reached_ffff);
        io.flag(c.toggle);
        io.flag(c.fired);
        io.flag(c.sync_started);
        io.flag(c.irq_pending);
        io.flag(c.pulse);
        io.i64(c.last_update);
        io.i64(c.epoch);
        io.i64(c.pulse_end);
        io.u32(c.irq_events);
        scheduler.io_event(io, c.event, [this, i]() -> Scheduler::Callback {
            return [this, i](int64_t t) { on_event(i, t); };
        });
        if (io.reading()) check_loaded_times(i);
    }
}

// What a run can have left in counter i, given the clock. A time out of reach
// would hold a counter's interrupt back for ever or make its next advance
// span the gap.
void Timers::check_loaded_times(int i) const {
    const Counter& c = counters[i];
    // The span from epoch over last_update to now sizes every later advance;
    // the epoch is a mode write or timing change, at or after power-on.
    if (c.epoch < 0 || c.epoch > c.last_update || c.last_update > now()) {
        throw StateError("save state section TMRS holds counter times out of order");
    }
    // An advance to t ends a pulse one pulse length after t and leaves
    // last_update at t; a mode write sets it to 0.
    if (c.pulse_end < 0 || c.pulse_end > c.last_update + kPulseLength) {
        throw StateError("save state section TMRS holds an invalid pulse end");
    }
    // A plan is made whenever an interrupt can come, from the last update,
    // after the epoch and at most one look-ahead on.
    const bool can_interrupt = (c.mode & (kIrqAtTarget | kIrqAtFfff)) && ((c.mode & kRepeat) || !c.fired);
    const int64_t planned = scheduler.time_of(c.event);
    const bool present = planned != INT64_MAX;
    if (present != can_interrupt || (present && (planned <= c.epoch || planned > c.last_update + kLookAhead))) {
        throw StateError("save state section TMRS holds an invalid counter event");
    }
}

}  // namespace zr4
