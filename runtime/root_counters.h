// The three 16-bit root counters at 0x1F801100. They are never stepped cycle by
// cycle: each counter remembers the CPU time up to which it is current, is
// brought up to date when the game touches it, when video timing changes or
// when its planned event fires, and plans that event at the first cycle at
// which one of its interrupt conditions will occur.
#pragma once

#include <array>
#include <cstdint>

namespace zr4 {

class Bus;
class IrqController;
class Scheduler;
class StateIo;
class VideoTiming;

class Timers {
public:
    static constexpr uint32_t kBase = 0x1F801100;
    static constexpr uint32_t kSize = 0x30;
    static constexpr int kCounters = 3;
    // How far a plan looks ahead before it settles for a wake-up without an
    // interrupt condition.
    static constexpr int64_t kLookAhead = 0x100000;
    // CPU cycles a pulse-mode interrupt holds mode bit 10 low after the
    // advance that produced it.
    static constexpr int64_t kPulseLength = 4;

    // Mode register bits.
    static constexpr uint16_t kSyncEnable = 1u << 0;
    static constexpr uint16_t kResetAtTarget = 1u << 3;
    static constexpr uint16_t kIrqAtTarget = 1u << 4;
    static constexpr uint16_t kIrqAtFfff = 1u << 5;
    static constexpr uint16_t kRepeat = 1u << 6;
    static constexpr uint16_t kToggle = 1u << 7;
    static constexpr uint16_t kWritableMode = 0x3FF;

    struct Counter {
        uint16_t count = 0;
        uint16_t target = 0;
        uint16_t mode = 0;
        bool reached_target = false;
        bool reached_ffff = false;
        bool toggle = false;
        bool fired = false;         // a condition occurred since the last mode write
        bool sync_started = false;  // synchronisation mode 3: the blanking has begun
        bool irq_pending = false;   // raise the interrupt when the advance ends
        bool pulse = false;         // pulse-mode interrupt during the current advance
        int64_t last_update = 0;    // CPU time up to which the counter is current
        int64_t epoch = 0;          // time of the last mode write (clock phase)
        int64_t pulse_end = 0;      // pulse mode: bit 10 reads 0 until this time
        uint32_t irq_events = 0;    // interrupt conditions counted
        uint64_t event = 0;         // scheduler id of the planned event, 0 when none
    };

    // Registers the register window and installs the video-timing listeners.
    Timers(Bus& bus, Scheduler& scheduler, IrqController& irq, VideoTiming& video);
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    // Register window handlers; offset inside the window, size 1, 2 or 4.
    uint32_t read_register(uint32_t offset, int size);
    void write_register(uint32_t offset, uint32_t value, int size);

    // Brings counter i up to CPU time t.
    void advance(int i, int64_t t);
    // Brings counter i up to the current cycle, raises a pending interrupt and
    // replans when a condition occurred.
    void sync(int i);
    // Plans counter i's event at its next interrupt condition.
    void replan(int i);

    // The "TMRS" section.
    void io(StateIo& io);

    Scheduler& scheduler;
    IrqController& irq;
    VideoTiming& video;
    std::array<Counter, kCounters> counters{};

private:
    int64_t now() const;
    // Clock position of counter i at CPU time t; ticks between two times are
    // the difference of their positions.
    uint64_t position(const Counter& c, int i, int64_t t) const;
    // The advance on any copy of counter i. With stop_at_condition it returns
    // as soon as an interrupt condition has been counted (for plan probes).
    void advance_counter(Counter& c, int i, int64_t t, bool stop_at_condition) const;
    // Whether advancing a fresh copy of counter i to t produces a condition.
    bool probe(int i, int64_t t) const;
    void on_event(int i, int64_t t);
    uint16_t mode_value(const Counter& c) const;
    void check_loaded_times(int i) const;
};

}  // namespace zr4
