/*
 * Checks the scheduler that runs timed callbacks against the cycle count in RecompContext. Events
 * fire in time order, ties fire in the order they were scheduled, each callback is passed its own
 * scheduled time, and ctx.deadline follows the earliest pending time or kNever. The fixture's note
 * callbacks log "name@time" into fired, so tests compare firing order as strings. Later tests save
 * the scheduler and a two-slot Device into one StateIo stream and read them back in that same
 * order. They check that ids, sequence numbers and the deadline survive, and that damaged records
 * are refused.
 */
#include "runtime/scheduler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime/state_io.h"
#include "zr4/recomp.h"

namespace {

// Value published as ctx.deadline when nothing is pending, and what time_of returns for an id the
// scheduler does not hold.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

struct SchedulerTest : ::testing::Test {
    RecompContext ctx{};
    zr4::Scheduler scheduler{ctx};
    std::vector<std::string> fired;

    // Builds a callback that logs the name with the time it is called with, e.g. "c@50"; it
    // captures this, so it must only run while the fixture lives.
    zr4::Scheduler::Callback note(std::string name) {
        return [this, name](int64_t time) { fired.push_back(name + "@" + std::to_string(time)); };
    }
};

TEST_F(SchedulerTest, EmptySchedulerPublishesNoDeadline) {
    // Preset to 0 so the check proves the constructor itself writes kNever rather than leaving the
    // field alone.
    ctx.deadline = 0;
    zr4::Scheduler fresh(ctx);
    EXPECT_EQ(ctx.deadline, kNever);
    EXPECT_EQ(fresh.run_due(), 0u);
}

TEST_F(SchedulerTest, FiresByTimeThenSchedulingOrder) {
    const uint64_t a = scheduler.schedule(100, note("a"));
    scheduler.schedule(100, note("b"));
    scheduler.schedule(50, note("c"));
    scheduler.schedule(-20, note("neg"));  // time compares signed
    EXPECT_NE(a, 0u);
    EXPECT_EQ(ctx.deadline, -20);

    // At 99 only neg (-20) and c (50) are due; a and b at 100 stay pending, so run_due returns 2
    // and the deadline moves to 100.
    ctx.cycles = 99;
    EXPECT_EQ(scheduler.run_due(), 2u);
    EXPECT_EQ(ctx.deadline, 100);
    // Rescheduling to the same time counts as scheduled now: a goes last.
    EXPECT_TRUE(scheduler.reschedule(a, 100));
    // At 1000 the two events at 100 fire b first, because the reschedule gave a a newer sequence
    // number than b.
    ctx.cycles = 1000;
    EXPECT_EQ(scheduler.run_due(), 2u);
    EXPECT_EQ(fired, (std::vector<std::string>{"neg@-20", "c@50", "b@100", "a@100"}));
    EXPECT_EQ(ctx.deadline, kNever);
}

TEST_F(SchedulerTest, PastEventReceivesItsOwnTime) {
    ctx.cycles = 500;
    // Scheduled 490 cycles in the past; the callback is passed 10, not the current 500.
    scheduler.schedule(10, note("late"));
    EXPECT_EQ(ctx.deadline, 10);
    EXPECT_EQ(scheduler.run_due(), 1u);
    EXPECT_EQ(fired, (std::vector<std::string>{"late@10"}));
}

TEST_F(SchedulerTest, CallbacksCanScheduleAndCancel) {
    ctx.cycles = 200;
    uint64_t victim = 0;
    uint64_t self = 0;
    // At 200 the pass runs self (100), skips the victim it cancels (150), then fires queued and
    // the newly added now, both at 200, queued first as the earlier one; later at 201 stays, so 3
    // fire and the deadline is 201. self is read by reference inside the callback, so assigning it
    // after schedule returns is in time.
    self = scheduler.schedule(100, [&](int64_t) {
        fired.push_back("first");
        EXPECT_FALSE(scheduler.cancel(self));  // already removed when it runs
        scheduler.schedule(200, note("now"));   // at the cycle count: same pass
        scheduler.schedule(201, note("later"));  // one cycle later: not yet
        EXPECT_TRUE(scheduler.cancel(victim));
    });
    // Assigned before run_due, so the callback's cancel sees the real id.
    victim = scheduler.schedule(150, note("victim"));
    scheduler.schedule(200, note("queued"));
    EXPECT_EQ(scheduler.run_due(), 3u);
    EXPECT_EQ(fired, (std::vector<std::string>{"first", "queued@200", "now@200"}));
    EXPECT_EQ(ctx.deadline, 201);
}

TEST_F(SchedulerTest, CancelRescheduleAndTimeOfOnUnknownIds) {
    // Id 0 stands for no event, so cancelling it fails.
    EXPECT_FALSE(scheduler.cancel(0));
    const uint64_t id = scheduler.schedule(10, note("x"));
    const uint64_t other = scheduler.schedule(30, note("y"));
    EXPECT_EQ(scheduler.time_of(id), 10);
    EXPECT_TRUE(scheduler.reschedule(id, 40));
    EXPECT_EQ(scheduler.time_of(id), 40);
    // With x moved to 40, y at 30 is now earliest and the deadline follows it.
    EXPECT_EQ(ctx.deadline, 30);
    EXPECT_TRUE(scheduler.cancel(id));
    EXPECT_FALSE(scheduler.cancel(id));
    // Once cancelled, the id is unknown to every call: reschedule fails and time_of reports
    // kNever.
    EXPECT_FALSE(scheduler.reschedule(id, 5));
    EXPECT_EQ(scheduler.time_of(id), kNever);
    EXPECT_EQ(ctx.deadline, 30);
    EXPECT_TRUE(scheduler.cancel(other));
    EXPECT_EQ(ctx.deadline, kNever);
    ctx.cycles = 100;
    EXPECT_EQ(scheduler.run_due(), 0u);
    EXPECT_TRUE(fired.empty());
}

// A device with two event slots, saved the way every device saves its events.
struct Device {
    zr4::Scheduler& scheduler;
    std::vector<std::string>& log;
    // Ids of the device's pending events, 0 when a slot holds none; io_event rewrites them on
    // load.
    uint64_t slot_a = 0;
    uint64_t slot_b = 0;

    zr4::Scheduler::Callback make(const char* name) {
        return [this, name](int64_t t) { log.push_back(std::string(name) + "@" + std::to_string(t)); };
    }
    // Each slot goes through io_event with a factory, so a loaded event gets a new callback bound
    // to this device; slots are handled in a fixed order that save and load must share.
    void io(zr4::StateIo& io) {
        zr4::StateSection section(io, "DEVX", 1, 1);
        scheduler.io_event(io, slot_a, [this] { return make("a"); });
        scheduler.io_event(io, slot_b, [this] { return make("b"); });
    }
};

// Writes the scheduler before the device, the order the loads in these tests read them back;
// events, when given, receives how many event records went into the stream.
std::vector<uint8_t> save(zr4::Scheduler& s, Device& d, uint32_t* events = nullptr) {
    zr4::StateIo w;
    s.io(w);
    d.io(w);
    if (events) *events = w.event_count;
    return w.buffer;
}

TEST_F(SchedulerTest, EventRecordsSurviveSaveAndLoad) {
    Device dev{scheduler, fired};
    // Fired and removed before the save, so it must not appear among the saved records.
    scheduler.schedule(5, note("gone"));  // fired before the save
    ctx.cycles = 10;
    scheduler.run_due();
    fired.clear();
    dev.slot_a = scheduler.schedule(300, dev.make("a"));
    // Same time, but the new sequence number is what the save must carry and the load restore.
    scheduler.reschedule(dev.slot_a, 300);  // fresh sequence number
    // An empty slot writes no event, so the stream holds exactly one record.
    dev.slot_b = 0;
    uint32_t saved_events = 0;
    const auto state = save(scheduler, dev, &saved_events);
    EXPECT_EQ(saved_events, 1u);

    // A different machine state, then the load replaces it.
    RecompContext ctx2{};
    ctx2.cycles = 10;
    zr4::Scheduler other(ctx2);
    std::vector<std::string> log2;
    Device dev2{other, log2};
    // Three pending events and a non-zero slot_b that the load must discard: afterwards only the
    // saved event remains and slot_b reads 0.
    other.schedule(20, [&](int64_t) { log2.push_back("stale"); });
    other.schedule(30, [&](int64_t) { log2.push_back("stale"); });
    other.schedule(40, [&](int64_t) { log2.push_back("stale"); });
    dev2.slot_b = 2;
    zr4::StateIo r(state);
    other.io(r);
    dev2.io(r);
    EXPECT_EQ(r.event_count, 1u);
    EXPECT_EQ(other.events.size(), 1u);
    EXPECT_EQ(dev2.slot_a, dev.slot_a);
    EXPECT_EQ(dev2.slot_b, 0u);
    EXPECT_EQ(ctx2.deadline, 300);
    EXPECT_EQ(other.next_id, scheduler.next_id);

    // Save, load, save again: identical bytes.
    EXPECT_EQ(save(other, dev2), state);

    // Restored ids keep working, and new ids continue from the saved counter.
    EXPECT_EQ(other.schedule(400, [](int64_t) {}), scheduler.next_id);
    // The restored id still finds its event; moved to 250 and run at 260, it fires with 250 and is
    // gone, so a later cancel fails.
    EXPECT_EQ(other.time_of(dev2.slot_a), 300);
    EXPECT_TRUE(other.reschedule(dev2.slot_a, 250));
    ctx2.cycles = 260;
    EXPECT_EQ(other.run_due(), 1u);
    EXPECT_EQ(log2, (std::vector<std::string>{"a@250"}));
    EXPECT_FALSE(other.cancel(dev2.slot_a));
}

// Records whose ids or sequence numbers could not have come from a run are
// refused before they reach the maps.
TEST_F(SchedulerTest, DamagedEventRecordsAreRejected) {
    Device dev{scheduler, fired};
    dev.slot_a = scheduler.schedule(300, dev.make("a"));
    dev.slot_b = scheduler.schedule(400, dev.make("b"));
    // Records a (300) and b (400) are 25 bytes apart; each starts with a byte that reads 1, then
    // an 8-byte id at +1, the time at +9 and the sequence number at +17.
    const auto state = save(scheduler, dev);
    // Layout: SCHD (12 + 16), DEVX header (12), record a at 40, record b at 65.
    const size_t a = 40, b = 65;
    ASSERT_EQ(state[a], 1);
    ASSERT_EQ(state[b], 1);

    // Reads the bytes into a fresh scheduler and device and returns the StateError message, or
    // "<loaded>" when both parts read without error.
    auto load = [&](std::vector<uint8_t> bytes) {
        RecompContext c{};
        zr4::Scheduler s(c);
        std::vector<std::string> log;
        Device d{s, log};
        zr4::StateIo r(bytes);
        try {
            s.io(r);
            d.io(r);
        } catch (const zr4::StateError& e) {
            return std::string(e.what());
        }
        return std::string("<loaded>");
    };
    // Copies the good state and overwrites width bytes at offset at with the first width bytes of
    // value as stored in memory.
    auto with = [&](size_t at, uint64_t value, size_t width = 8) {
        auto s = state;
        std::memcpy(s.data() + at, &value, width);
        return s;
    };
    EXPECT_EQ(load(state), "<loaded>");
    EXPECT_EQ(load(with(a + 1, 0)), "save state has an invalid scheduler event id");
    // An id equal to the saved counter could not have been issued yet.
    EXPECT_EQ(load(with(a + 1, scheduler.next_id)), "save state has an invalid scheduler event id");
    // Offset 12 is the saved next_id, just past the 12-byte section header; a counter of 0 is
    // refused with the id message.
    EXPECT_EQ(load(with(12, 0)), "save state has an invalid scheduler event id");  // next_id 0
    // b given a's id: two records claim one id.
    EXPECT_EQ(load(with(b + 1, dev.slot_a)), "save state has a repeated scheduler event");
    // Same time and sequence number as record a.
    auto twin = state;
    std::memcpy(twin.data() + b + 9, state.data() + a + 9, 16);
    EXPECT_EQ(load(twin), "save state has a repeated scheduler event");
    // A sequence number equal to the saved next_seq is refused, like an id equal to next_id.
    EXPECT_EQ(load(with(a + 17, scheduler.next_seq)), "save state has an invalid scheduler event sequence");
    // Replaces record a's leading 1 with 2, a value the reader refuses.
    EXPECT_EQ(load(with(a, 2, 1)), "save state has an invalid scheduler event record");
}

}  // namespace
