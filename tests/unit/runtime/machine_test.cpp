/*
 * Tests zr4::Machine: how construction wires the devices, how loose registers are stored, how
 * interrupts and event checks interact, how safe-point jobs run, and how save states round-trip
 * and resume. The fixture builds a segment table with a main segment that holds three resume
 * entries, plus the overlay OVLA, and each test makes a fresh machine from the table's current
 * rows. Saves go through save_machine, which sets the context's safe point, runs io and then
 * check_event_records, and clears the safe point again. The installed fatal hook throws Fatal, so
 * fatal paths can be caught and their messages compared.
 */
#include "runtime/machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/state_io.h"
#include "tests/unit/runtime/machine_fixture.h"

namespace {

using zr4test::Fatal;
using zr4test::SegmentSpec;
using zr4test::tagged;

// Resume entries that walk a two-level call chain: the inner function returns
// to its caller's resume point, which returns to 0.
std::vector<uint32_t> g_resumed;
// Resumes at 0x80010010 and sets the return address to 0x80010200, main's resume_outer entry, so a
// resume from here visits two entries in order.
void resume_inner(RecompContext* ctx) {
    g_resumed.push_back(ctx->resume);
    ctx->r[31] = 0x80010200;
}
// Returns to 0, which ends the walk; ResumeWalksTheSavedCallChain sees exactly the two addresses
// 0x80010010 and 0x80010200.
void resume_outer(RecompContext* ctx) {
    g_resumed.push_back(ctx->resume);
    ctx->r[31] = 0;
}
// Returns to 0x80010300, which is not among main's resume entries, so the walk ends in the fatal
// hook after recording 0x80010020.
void resume_to_nowhere(RecompContext* ctx) {
    g_resumed.push_back(ctx->resume);
    ctx->r[31] = 0x80010300;
}

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // g_resumed is a global shared by every test, so it is emptied before each one.
        g_resumed.clear();
        SegmentSpec main;
        main.name = "MAIN";
        main.base = 0x80010000;
        main.size = 0x1000;
        main.funcs = {{0x80010000, tagged<1>}};
        // The resume addresses are 0x80010010, 0x80010020 and 0x80010200; any other saved safe
        // point, such as 0x80010014, has no entry and is refused on load.
        main.resume = {{0x80010010, resume_inner}, {0x80010020, resume_to_nowhere}, {0x80010200, resume_outer}};
        table.add(main);
        // OVLA's image is four words at 0x80100000; its probe is the first word, 0x11111111, so it
        // is chosen only after zr4test::load has copied the image into RAM.
        table.add(zr4test::overlay("OVLA", 0x80100000, 0x800, {0x11111111, 1, 2, 3}, {{0x80100000, tagged<10>}}));
    }

    // rows() is rebuilt on each call, so a spec removed from the table (as in LoadRefusals) is
    // absent from machines made afterwards.
    std::unique_ptr<zr4::Machine> make() { return std::make_unique<zr4::Machine>(table.rows()); }

    static std::vector<uint8_t> save(zr4::Machine& m, uint32_t safe_point) {
        return zr4test::save_machine(m, safe_point);
    }
    static void load(zr4::Machine& m, const std::vector<uint8_t>& bytes) { zr4test::load_machine(m, bytes); }

    // Returns the message of a thrown zr4::StateError, or "<no error>" if the action returns
    // normally; other exception types propagate to the test.
    template <typename F>
    static std::string state_error(F&& action) {
        try {
            action();
        } catch (const zr4::StateError& e) {
            return e.what();
        }
        return "<no error>";
    }

    // Installed for the fixture's lifetime, so any fatal path throws Fatal instead of ending the
    // process; the destructor clears the hook.
    zr4test::FatalHookScope hook;
    zr4test::SegmentTable table;
};

TEST_F(MachineTest, ConstructionWiresContextAndDevices) {
    auto m = make();
    RecompContext& c = m->ctx();
    EXPECT_EQ(c.machine, m.get());
    EXPECT_EQ(c.bus, &m->bus);
    EXPECT_EQ(m->gpu.rasterizer, &m->soft_rasterizer);
    EXPECT_EQ(m->cdrom.xa_sink, static_cast<zr4::XaSink*>(&m->xa));
    EXPECT_EQ(m->spu.cd_audio, static_cast<zr4::CdAudioSource*>(&m->xa));
    EXPECT_EQ(m->dma.devices[0], &m->mdec.in);
    EXPECT_EQ(m->dma.devices[1], &m->mdec.out);
    EXPECT_EQ(m->dma.devices[2], &m->gpu);
    EXPECT_EQ(m->dma.devices[3], &m->cdrom);
    EXPECT_EQ(m->dma.devices[4], &m->spu);
    EXPECT_EQ(m->xa.ring.capacity(), 32768u);
    EXPECT_EQ(m->gpu.precise_cache, nullptr);
    EXPECT_EQ(m->gte.vertex_cache, nullptr);
    // Only main starts resident and verified; the overlay at index 1 is not yet in memory.
    EXPECT_EQ(m->resident, (std::vector<bool>{true, false}));
    EXPECT_EQ(m->verified, (std::vector<bool>{true, false}));

    // After this call the GPU and GTE share one vertex cache, whose clock reads video.frame_count
    // (7 in, 7 out).
    m->enable_precise_geometry();
    EXPECT_EQ(m->gpu.precise_cache, &m->vertex_cache);
    EXPECT_EQ(m->gte.vertex_cache, &m->vertex_cache);
    ASSERT_TRUE(m->vertex_cache.clock);
    m->video.frame_count = 7;
    EXPECT_EQ(m->vertex_cache.clock(), 7u);
}

TEST_F(MachineTest, LooseRegistersAreStoredWhole) {
    auto m = make();
    zr4::Bus& bus = m->bus;
    // 0x1F801060 reads back 0xB88 before any write; the memory-control words and cache control
    // read back 0.
    EXPECT_EQ(bus.read(0x1F801060, 4), 0xB88u);
    EXPECT_EQ(bus.read(0xFFFE0130, 4), 0u);
    for (uint32_t a = 0x1F801000; a < 0x1F801040; a += 4) EXPECT_EQ(bus.read(a, 4), 0u);
    // A one-byte write at 0x1F801061 replaces the whole word with 0x12 instead of merging it into
    // byte 1.
    bus.write(0x1F801061, 0x12, 1);
    EXPECT_EQ(bus.read(0x1F801060, 4), 0x12u);
    // 0xBF801008 reaches the same register as 0x1F801008, memory_control[(0x1008 - 0x1000) / 4] =
    // memory_control[2].
    bus.write(0xBF801008, 0xCAFEF00D, 4);
    EXPECT_EQ(bus.read(0x1F80100A, 2), 0xCAFEF00Du);  // the whole word, whatever the access
    EXPECT_EQ(m->memory_control[2], 0xCAFEF00Du);
    bus.write(0xFFFE0130, 0x1E988, 4);
    EXPECT_EQ(m->cache_control, 0x1E988u);
}

TEST_F(MachineTest, InterruptLineDrivesCauseAndDeadline) {
    auto m = make();
    RecompContext& c = m->ctx();
    c.cycles = 1000;
    m->irq.mask = 1;
    // With mask bit 1 set, the raise sets cause bit 0x400 and pulls the deadline down to the
    // current 1000 cycles so the next check enters the host.
    m->irq.raise(1);
    EXPECT_NE(c.cop0[13] & 0x400, 0u);
    EXPECT_EQ(c.deadline, 1000);
    c.deadline = 5000;
    m->bus.write(0x1F801070, 0, 4);  // acknowledge: the line falls
    EXPECT_EQ(c.cop0[13] & 0x400, 0u);
    // Lowering the line clears the cause bit but leaves the deadline the test set.
    EXPECT_EQ(c.deadline, 5000);
}

// An interrupt raised by a device access is taken at the next event check
// even when a following access schedules an event (here a DMA transfer's
// completion): the request to enter the host outlives the publication of
// the earliest event time, and entering the host serves it.
TEST_F(MachineTest, ARaisedInterruptIsNotPushedBackByEventsScheduledBeforeTheNextCheck) {
    auto m = make();
    RecompContext& c = m->ctx();
    int entries = 0;
    m->interrupt_handler = [&](RecompContext&) {
        ++entries;
        m->bus.write(0x1F801070, 0, 4);  // the game's handler acknowledges
    };
    c.cycles = 1000;
    // 0x401 sets the interrupt-enable bit and the 0x400 mask bit, so a raised line can be taken.
    c.cop0[12] = 0x401;
    // A far-off event keeps the scheduler's order non-empty, so the deadline after service can be
    // compared with its first entry.
    m->scheduler.schedule(900000, [](int64_t) {});
    m->bus.write(0x1F801074, 0x7FF, 4);
    m->bus.write(0x1F801810, 0x1F000000, 4);  // GP0(1Fh): the GPU's interrupt request
    EXPECT_NE(m->irq.stat & 2, 0u);
    // Ordering-table clear of 16 entries: its completion is scheduled.
    m->bus.write(0x1F8010F0, 0x08000000, 4);
    // These three writes give a start address of 0x100 and a count of 16 and start the transfer,
    // which schedules its completion after the interrupt was already raised.
    m->bus.write(0x1F8010E0, 0x100, 4);
    m->bus.write(0x1F8010E4, 16, 4);
    m->bus.write(0x1F8010E8, 0x11000002, 4);
    c.cycles += 3;  // the instructions up to the next event check
    EXPECT_LE(c.deadline, c.cycles);
    m->service_events();
    EXPECT_EQ(entries, 1);
    // Served: the deadline is the earliest event's again.
    EXPECT_EQ(c.deadline, m->scheduler.order.begin()->first.first);
    EXPECT_GT(c.deadline, c.cycles);
}

TEST_F(MachineTest, EventServiceEntersTheInterruptHandlerOnlyWhenEnabled) {
    auto m = make();
    RecompContext& c = m->ctx();
    int entries = 0;
    uint32_t seen_safe_point = 1;
    m->interrupt_handler = [&](RecompContext& ctx) {
        ++entries;
        seen_safe_point = ctx.safe_point;
        // service_events restores the safe point after the handler returns, which the check at 335
        // confirms.
        ctx.safe_point = 0;  // a nested event check clears it
    };
    m->irq.mask = 4;
    m->irq.raise(4);
    c.safe_point = 0x80010010;
    // Without bit 0 of 0x400 interrupts are disabled, so the pending line is not taken.
    c.cop0[12] = 0x400;
    m->service_events();
    EXPECT_EQ(entries, 0);
    c.cop0[12] = 0x401;
    m->service_events();
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(seen_safe_point, 0x80010010u);
    EXPECT_EQ(c.safe_point, 0x80010010u);  // put back after the handler

    // Due scheduler events fire first.
    bool fired = false;
    // Scheduled at the current cycle, so it is due; with the mask cleared no interrupt is entered.
    m->scheduler.schedule(c.cycles, [&](int64_t) { fired = true; });
    m->irq.mask = 0;
    m->service_events();
    EXPECT_TRUE(fired);
    EXPECT_EQ(entries, 1);
}

TEST_F(MachineTest, SafePointJobsWaitForASafePoint) {
    auto m = make();
    RecompContext& c = m->ctx();
    bool kernel = true;
    m->safe_point_predicate = [&] { return !kernel; };
    std::vector<int> ran;
    m->post_at_safe_point([&] {
        ran.push_back(1);
        m->post_at_safe_point([&] { ran.push_back(2); });
    });

    EXPECT_EQ(c.deadline, c.cycles);  // posting asks for an event check at once

    // A safe point of 0 means this is not inside an event check, so no job runs.
    m->service_events();  // not inside an event check
    c.safe_point = 0x80010010;
    // The predicate reports a kernel frame, so jobs still wait.
    m->service_events();  // inside a kernel frame
    EXPECT_TRUE(ran.empty());
    kernel = false;
    // Job 1 runs; job 2, posted while it ran, waits for the next check, and the deadline is reset
    // to the current cycle so that check comes at once.
    m->service_events();
    EXPECT_EQ(ran, (std::vector<int>{1}));  // the job it posted waits for the next one
    EXPECT_EQ(c.deadline, c.cycles);
    m->service_events();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_TRUE(m->jobs.empty());
    // With no job left the scheduler's deadline stands again.
    EXPECT_EQ(c.deadline, m->scheduler.order.begin()->first.first);
    EXPECT_GT(c.deadline, c.cycles);
}

// The queue is 1, 2, 3; job 1 posts 4 and throws, leaving 2, 3, 4 in that order.
TEST_F(MachineTest, JobsAfterAThrowingJobWaitForTheNextSafePointInOrder) {
    auto m = make();
    RecompContext& c = m->ctx();
    c.safe_point = 0x80010010;
    std::vector<int> ran;
    m->post_at_safe_point([&] {
        ran.push_back(1);
        m->post_at_safe_point([&] { ran.push_back(4); });
        throw std::runtime_error("restored");
    });
    m->post_at_safe_point([&] {
        ran.push_back(2);
        throw std::runtime_error("restored again");
    });
    m->post_at_safe_point([&] { ran.push_back(3); });
    EXPECT_THROW(m->run_safe_point_jobs(), std::runtime_error);
    EXPECT_EQ(ran, (std::vector<int>{1}));
    // The jobs left wait, and the next event check enters the machine at once.
    EXPECT_EQ(m->jobs.size(), 3u);
    EXPECT_EQ(c.deadline, c.cycles);
    // Job 2 throws and leaves 3 and 4 queued; the following check runs both, since neither was
    // posted during that run.
    EXPECT_THROW(m->service_events(), std::runtime_error);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    m->service_events();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(m->jobs.empty());
}

TEST_F(MachineTest, SaveLoadSaveGivesIdenticalBytes) {
    auto a = make();
    // Starting the SPU schedules events that a device saves, so the save is not refused.
    a->spu.start(a->scheduler);
    a->ctx().cycles = 123456;
    a->ctx().r[4] = 0xDEADBEEF;
    a->ctx().cop0[12] = 0x401;
    a->ram_size = 0x777;
    zr4test::load(*a, table.specs[1]);
    // The lookup finds the overlay through its probe word, which makes it resident and therefore
    // recorded in the save.
    ASSERT_EQ(a->lookup(0x80100000), &tagged<10>);
    a->bus.ram[0x1234] = 0x5A;
    a->bus.scratchpad[5] = 0xA5;
    a->sio.cards[1].flag = 0;
    const std::vector<uint8_t> first = save(*a, 0x80010010);

    auto b = make();
    b->spu.start(b->scheduler);
    load(*b, first);
    EXPECT_TRUE(b->state_loaded);
    EXPECT_EQ(b->loaded_resume, 0x80010010u);
    // The loaded machine keeps the resume address in loaded_resume, while its context's safe point
    // stays 0.
    EXPECT_EQ(b->ctx().safe_point, 0u);
    EXPECT_EQ(b->ctx().cycles, 123456);
    EXPECT_EQ(b->ctx().r[4], 0xDEADBEEFu);
    EXPECT_EQ(b->ram_size, 0x777u);
    EXPECT_EQ(b->resident, (std::vector<bool>{true, true}));
    EXPECT_EQ(b->bus.ram[0x1234], 0x5A);
    EXPECT_EQ(b->bus.scratchpad[5], 0xA5);
    EXPECT_EQ(b->scheduler.events.size(), a->scheduler.events.size());
    // A second save of the loaded machine must reproduce the first save byte for byte.
    EXPECT_EQ(save(*b, 0x80010010), first);
}

TEST_F(MachineTest, SaveRefusals) {
    auto m = make();
    m->ctx().safe_point = 0;
    zr4::StateIo outside;
    EXPECT_EQ(state_error([&] { m->io(outside); }), "a save state can only be taken at a safe point");

    m->safe_point_predicate = [] { return false; };
    m->ctx().safe_point = 0x80010010;
    zr4::StateIo in_kernel;
    EXPECT_EQ(state_error([&] { m->io(in_kernel); }), "a save state can only be taken at a safe point");

    m->safe_point_predicate = nullptr;
    // An event no device saves makes the save itself fail, even at a valid safe point.
    m->scheduler.schedule(1 << 30, [](int64_t) {});  // owned by no device
    EXPECT_EQ(state_error([&] { save(*m, 0x80010010); }), "scheduler holds events no device saves");
}

TEST_F(MachineTest, LoadRefusals) {
    auto a = make();
    zr4test::load(*a, table.specs[1]);
    a->select_segment(0x80100000);
    const std::vector<uint8_t> with_overlay = save(*a, 0x80010010);
    // 0x80010014 lies between main's resume entries, so loading this save must fail and leave
    // state_loaded false.
    const std::vector<uint8_t> nowhere = save(*a, 0x80010014);

    auto b = make();
    EXPECT_EQ(state_error([&] { load(*b, nowhere); }),
              "this build has no entry point at 0x80010014, where the save state resumes");
    EXPECT_FALSE(b->state_loaded);

    // Another event appears between restoring the devices and the check.
    auto c = make();
    zr4::StateIo io(with_overlay);
    c->io(io);
    // The event is added after io restored the devices but before the check, so the saved event
    // records no longer match the scheduler.
    c->scheduler.schedule(1 << 30, [](int64_t) {});
    EXPECT_EQ(state_error([&] { c->check_event_records(io); }), "save state has inconsistent scheduler events");

    // Drops OVLA; the next make() rebuilds rows with main only, while with_overlay still records
    // OVLA as resident.
    table.specs.pop_back();
    auto main_only = make();
    EXPECT_EQ(state_error([&] { load(*main_only, with_overlay); }),
              "save state needs the overlay OVLA, which this build lacks");
}

TEST_F(MachineTest, ResumeWalksTheSavedCallChain) {
    auto a = make();
    const std::vector<uint8_t> bytes = save(*a, 0x80010010);
    auto b = make();
    load(*b, bytes);
    b->resume();
    // Resuming consumes the loaded state, so a second resume reaches the fatal hook.
    EXPECT_FALSE(b->state_loaded);
    EXPECT_EQ(g_resumed, (std::vector<uint32_t>{0x80010010, 0x80010200}));

    try {
        b->resume();
        ADD_FAILURE() << "resume without a state returned";
    } catch (const Fatal& f) {
        EXPECT_EQ(f.message, "resume without a loaded state");
    }

    g_resumed.clear();
    // A save at 0x80010020 resumes into resume_to_nowhere, whose return address has no entry.
    load(*b, save(*a, 0x80010020));
    try {
        b->resume();
        ADD_FAILURE() << "resume to a missing entry returned";
    } catch (const Fatal& f) {
        EXPECT_EQ(f.message, "guest returned to 0x80010300, which has no resume entry in the recompiled code");
    }
    EXPECT_EQ(g_resumed, (std::vector<uint32_t>{0x80010020}));
}

}  // namespace
