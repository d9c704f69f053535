// Timed events of the emulated machine, ordered by CPU cycle and publishing the
// earliest one as the context's deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

struct RecompContext;

namespace zr4 {

class StateIo;

class Scheduler {
public:
    using Callback = std::function<void(int64_t time)>;
    using CallbackFactory = std::function<Callback()>;

    // How far behind the clock a loaded event may lie: one emulated second.
    // Due events fire at every event check, and states are taken at one, so
    // a pending event is at most moments overdue in any state a run saved.
    static constexpr int64_t kMostOverdue = 33868800;

    struct Event {
        int64_t time = 0;
        uint64_t seq = 0;
        Callback callback;
    };

    explicit Scheduler(RecompContext& context);

    // Schedules a callback at an absolute cycle time; returns a non-zero id.
    uint64_t schedule(int64_t time, Callback callback);
    // Removes a pending event without running it; false when none has this id.
    bool cancel(uint64_t id);
    // Moves a pending event to a new time, ordered as if scheduled now.
    bool reschedule(uint64_t id, int64_t time);
    // Time of a pending event, INT64_MAX when none has this id.
    int64_t time_of(uint64_t id) const;
    // True when no event has this id or it lies at most `longest` cycles
    // ahead of the clock; loaded states check their events with it.
    bool at_most_ahead(uint64_t id, int64_t longest) const;
    // Fires every event whose time the cycle count has reached; returns how many.
    uint64_t run_due();
    // Writes the earliest pending time (or INT64_MAX) to the context's
    // deadline; while an entry is requested, the current cycle count instead.
    void publish_deadline();
    // Makes the next event check enter the host although no event is due
    // (an interrupt line rose, interrupts were unmasked). The request holds
    // until the host is entered, so events scheduled or cancelled in between
    // (a device access right after the rise) cannot push it back.
    void request_entry();

    bool entry_requested = false;  // cleared when the host is entered

    // The "SCHD" section: the id and sequence counters. Reading drops every
    // pending event; their owners restore them through io_event.
    void io(StateIo& io);
    // One event record for a device's event slot (0 = no event). A read
    // refuses an event more than kMostOverdue behind the clock; how far
    // ahead one may lie is for its owner to check.
    void io_event(StateIo& io, uint64_t& id, const CallbackFactory& factory);

    RecompContext& ctx;
    std::map<std::pair<int64_t, uint64_t>, uint64_t> order;
    std::unordered_map<uint64_t, Event> events;
    uint64_t next_id = 1;
    uint64_t next_seq = 0;
};

}  // namespace zr4
