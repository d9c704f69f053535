#include "runtime/scheduler.h"

#include <algorithm>
#include <limits>

#include "runtime/state_io.h"
#include "zr4/recomp.h"

namespace zr4 {

Scheduler::Scheduler(RecompContext& context) : ctx(context) { publish_deadline(); }

uint64_t Scheduler::schedule(int64_t time, Callback callback) {
    const uint64_t id = next_id++;
    const uint64_t seq = next_seq++;
    order.emplace(std::make_pair(time, seq), id);
    events.emplace(id, Event{time, seq, std::move(callback)});
    publish_deadline();
    return id;
}

bool Scheduler::cancel(uint64_t id) {
    auto it = events.find(id);
    if (it == events.end()) return false;
    order.erase({it->second.time, it->second.seq});
    events.erase(it);
    publish_deadline();
    return true;
}

bool Scheduler::reschedule(uint64_t id, int64_t time) {
    auto it = events.find(id);
    if (it == events.end()) return false;
    Event& event = it->second;
    order.erase({event.time, event.seq});
    event.time = time;
    event.seq = next_seq++;
    order.emplace(std::make_pair(event.time, event.seq), id);
    publish_deadline();
    return true;
}

int64_t Scheduler::time_of(uint64_t id) const {
    auto it = events.find(id);
    return it == events.end() ? std::numeric_limits<int64_t>::max() : it->second.time;
}

bool Scheduler::at_most_ahead(uint64_t id, int64_t longest) const {
    auto it = events.find(id);
    return it == events.end() || it->second.time <= ctx.cycles + longest;
}

uint64_t Scheduler::run_due() {
    uint64_t fired = 0;
    while (!order.empty()) {
        auto first = order.begin();
        const int64_t time = first->first.first;
        if (ctx.cycles < time) break;
        const uint64_t id = first->second;
        order.erase(first);
        auto it = events.find(id);
        Callback callback = std::move(it->second.callback);
        events.erase(it);
        publish_deadline();
        callback(time);
        ++fired;
    }
    publish_deadline();
    return fired;
}

void Scheduler::publish_deadline() {
    const int64_t earliest = order.empty() ? std::numeric_limits<int64_t>::max() : order.begin()->first.first;
    ctx.deadline = entry_requested ? std::min(earliest, ctx.cycles) : earliest;
}

void Scheduler::request_entry() {
    entry_requested = true;
    publish_deadline();
}

void Scheduler::io(StateIo& io) {
    StateSection section(io, "SCHD", 1, 1);
    io.u64(next_id);
    io.u64(next_seq);
    if (io.reading()) {
        // The id counter must stay above every id ever handed out; 0 would
        // make the next event indistinguishable from "no event".
        if (next_id == 0) throw StateError("save state has an invalid scheduler event id");
        order.clear();
        events.clear();
        publish_deadline();
    }
}

void Scheduler::io_event(StateIo& io, uint64_t& id, const CallbackFactory& factory) {
    if (io.writing()) {
        auto it = events.find(id);
        uint8_t present = it != events.end() ? 1 : 0;
        io.u8(present);
        if (present) {
            uint64_t saved_id = id;
            int64_t time = it->second.time;
            uint64_t seq = it->second.seq;
            io.u64(saved_id);
            io.i64(time);
            io.u64(seq);
            ++io.event_count;
        }
        return;
    }

    uint8_t present = 0;
    io.u8(present);
    if (present == 0) {
        id = 0;
        return;
    }
    if (present != 1) throw StateError("save state has an invalid scheduler event record");
    uint64_t saved_id = 0;
    int64_t time = 0;
    uint64_t seq = 0;
    io.u64(saved_id);
    io.i64(time);
    io.u64(seq);
    // Ids and sequence numbers below the restored counters are the only ones
    // that can have been handed out; anything else would collide with a later
    // event. A repeated id or (time, seq) pair would break the two maps.
    if (saved_id == 0 || saved_id >= next_id)
        throw StateError("save state has an invalid scheduler event id");
    if (seq >= next_seq) throw StateError("save state has an invalid scheduler event sequence");
    // Firing an event long overdue would replay the whole gap at once (a
    // sector or a frame per period, for hours of emulated time).
    if (time < ctx.cycles - kMostOverdue) throw StateError("save state has an invalid scheduler event time");
    if (events.count(saved_id) != 0 || order.count({time, seq}) != 0)
        throw StateError("save state has a repeated scheduler event");
    Callback callback = factory();
    order.emplace(std::make_pair(time, seq), saved_id);
    events.emplace(saved_id, Event{time, seq, std::move(callback)});
    ++io.event_count;
    publish_deadline();
    id = saved_id;
}

}  // namespace zr4
