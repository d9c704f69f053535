/*
 * Tests the table of host callbacks that generated code calls into. They check that host_api
 * returns one stable table whose slots point at the zr4 host_* functions. They check that the
 * callbacks reach the Machine's bus, function lookup, scheduler and handlers, and that guest
 * faults end in a fatal message. They also cover COP0 and GTE updates, and a context that has no
 * Machine. Each test gets a fresh Machine built over a one-segment table in SetUp.
 */
#include "runtime/host_callbacks.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "runtime/machine.h"
#include "tests/unit/runtime/machine_fixture.h"

namespace {

using zr4test::Fatal;
using zr4test::tagged;

// Runs the action and returns the message of any Fatal it throws, or "<no fatal>" if it returns
// normally, so tests can compare fatal outcomes as plain strings.
std::string fatal_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Fatal& f) {
        return f.message;
    }
    return "<no fatal>";
}

class HostCallbacksTest : public ::testing::Test {
protected:
    // One 0x100-byte segment at 0x80010000 whose only function, at its base, is tagged<1>, which
    // is what call lookups below must find.
    void SetUp() override {
        zr4test::SegmentSpec main;
        main.name = "MAIN";
        main.base = 0x80010000;
        main.size = 0x100;
        main.funcs = {{0x80010000, tagged<1>}};
        table.add(main);
        machine = std::make_unique<zr4::Machine>(table.rows());
    }

    RecompContext* ctx() { return &machine->ctx(); }

    // Declared before machine, so it is built first and destroyed last, spanning the Machine's
    // whole life.
    zr4test::FatalHookScope hook;
    zr4test::SegmentTable table;
    std::unique_ptr<zr4::Machine> machine;
};

TEST_F(HostCallbacksTest, TableHoldsTheCallbacksInSlotOrder) {
    const RecompHostApi* api = zr4::host_api();
    EXPECT_EQ(api, zr4::host_api());
    EXPECT_EQ(api->version, 1u);
    EXPECT_EQ(api->read, &zr4::host_read);
    EXPECT_EQ(api->write, &zr4::host_write);
    EXPECT_EQ(api->call, &zr4::host_call);
    EXPECT_EQ(api->check_events, &zr4::host_check_events);
    EXPECT_EQ(api->syscall, &zr4::host_syscall);
    EXPECT_EQ(api->brk, &zr4::host_break);
    EXPECT_EQ(api->bad_jump, &zr4::host_bad_jump);
    EXPECT_EQ(api->bios_call, &zr4::host_bios_call);
    EXPECT_EQ(api->bad_resume, &zr4::host_bad_resume);
    EXPECT_EQ(api->mtc0, &zr4::host_mtc0);
    EXPECT_EQ(api->rfe, &zr4::host_rfe);
    EXPECT_EQ(api->gte_read_data, &zr4::host_gte_read_data);
    EXPECT_EQ(api->gte_write_data, &zr4::host_gte_write_data);
    EXPECT_EQ(api->gte_read_ctrl, &zr4::host_gte_read_ctrl);
    EXPECT_EQ(api->gte_write_ctrl, &zr4::host_gte_write_ctrl);
    EXPECT_EQ(api->gte_cmd, &zr4::host_gte_cmd);
}

TEST_F(HostCallbacksTest, RoutesToBusDispatchEventsAndHandlers) {
    const RecompHostApi* api = zr4::host_api();
    // A write through 0xBF801060 and a read at 0x1F801060 both reach ram_size, so the two
    // addresses name the same register.
    api->write(ctx(), 0xBF801060, 0x55, 4);
    EXPECT_EQ(machine->ram_size, 0x55u);
    EXPECT_EQ(api->read(ctx(), 0x1F801060, 4), 0x55u);
    api->write(ctx(), 0x80000010, 0xAB, 1);
    EXPECT_EQ(machine->bus.ram[0x10], 0xAB);

    // 0xA0010000 still resolves to the function registered at 0x80010000.
    EXPECT_EQ(api->call(ctx(), 0xA0010000), &tagged<1>);

    bool fired = false;
    // Scheduled at time 0, so it is already due when check_events runs.
    machine->scheduler.schedule(0, [&](int64_t) { fired = true; });
    api->check_events(ctx());
    EXPECT_TRUE(fired);

    uint32_t syscall_pc = 0, vector = 0, function = 0;
    machine->syscall_handler = [&](RecompContext&, uint32_t pc) { syscall_pc = pc; };
    machine->bios_call_handler = [&](RecompContext&, uint32_t v, uint32_t f) {
        vector = v;
        function = f;
    };
    api->syscall(ctx(), 0x80010040);
    api->bios_call(ctx(), 0xC0, 0x12);
    EXPECT_EQ(syscall_pc, 0x80010040u);
    EXPECT_EQ(vector, 0xC0u);
    EXPECT_EQ(function, 0x12u);
}

TEST_F(HostCallbacksTest, GuestFaultsEndInTheFatalPath) {
    const RecompHostApi* api = zr4::host_api();
    EXPECT_EQ(fatal_of([&] { api->brk(ctx(), 0x80010004); }), "BREAK at 0x80010004");
    EXPECT_EQ(fatal_of([&] { api->bad_jump(ctx(), 0x80010008, 0x8001ABCD); }),
              "jump table at 0x80010008 went to unexpected 0x8001ABCD");
    // bad_resume reports the pending ctx->resume, so it must be set before the call.
    ctx()->resume = 0x80010044;
    EXPECT_EQ(fatal_of([&] { api->bad_resume(ctx(), 0x80010000); }),
              "function 0x80010000 cannot resume a saved call chain at 0x80010044");
    // No handlers are installed in this fixture, so both calls end in the fatal path.
    EXPECT_EQ(fatal_of([&] { api->syscall(ctx(), 0x8001000C); }), "syscall at 0x8001000C with no handler");
    EXPECT_EQ(fatal_of([&] { api->bios_call(ctx(), 0xB0, 0x3D); }), "BIOS B0:3D with no handler");
}

TEST_F(HostCallbacksTest, Cop0WritesAndRfe) {
    RecompContext* c = ctx();
    c->cycles = 400;
    c->deadline = 9000;
    // Writing register 12 pulls deadline down to cycles (9000 to 400); writing register 3 leaves
    // it, which is why deadline is reset to 9000 in between.
    zr4::host_mtc0(c, 44, 0x401);  // register 44 is register 12
    EXPECT_EQ(c->cop0[12], 0x401u);
    EXPECT_EQ(c->deadline, 400);
    c->deadline = 9000;
    zr4::host_mtc0(c, 3, 0x1234);
    EXPECT_EQ(c->cop0[3], 0x1234u);
    EXPECT_EQ(c->deadline, 9000);

    // 0x3C becomes 0x3F: the low four bits take bits 2 to 5 (0x0F) while bits 4 and 5 stay set
    // (0x30).
    c->cop0[12] = 0x3C;
    zr4::host_rfe(c);
    EXPECT_EQ(c->cop0[12], 0x3Fu);
    EXPECT_EQ(c->deadline, 400);
}

// Without a Machine, mtc0 and rfe still update the context but leave deadline at 20. Callbacks
// that need the Machine end in the fatal path instead.
TEST_F(HostCallbacksTest, ContextWithoutMachine) {
    RecompContext bare{};
    bare.cycles = 10;
    bare.deadline = 20;
    zr4::host_mtc0(&bare, 12, 1);
    bare.cop0[12] = 0x3C;
    zr4::host_rfe(&bare);
    EXPECT_EQ(bare.cop0[12], 0x3Fu);
    EXPECT_EQ(bare.deadline, 20);
    const std::string text = "RecompContext has no Machine";
    EXPECT_EQ(fatal_of([&] { zr4::host_call(&bare, 0x80010000); }), text);
    EXPECT_EQ(fatal_of([&] { zr4::host_check_events(&bare); }), text);
    EXPECT_EQ(fatal_of([&] { zr4::host_syscall(&bare, 0); }), text);
    EXPECT_EQ(fatal_of([&] { zr4::host_bios_call(&bare, 0xA0, 0); }), text);
    EXPECT_EQ(fatal_of([&] { zr4::host_gte_read_data(&bare, 0); }), text);
    EXPECT_EQ(fatal_of([&] { zr4::host_gte_cmd(&bare, 0x0180001); }), text);
}

TEST_F(HostCallbacksTest, GteCallbacksAndCommandCost) {
    RecompContext* c = ctx();
    c->cycles = 100;
    zr4::host_gte_write_data(c, zr4::Gte::IR1, 0x123);
    zr4::host_gte_write_ctrl(c, zr4::Gte::TRX, 0x456);
    // IR1 is checked against the Gte's own read rather than the written 0x123.
    EXPECT_EQ(zr4::host_gte_read_data(c, zr4::Gte::IR1), machine->gte.read_data(zr4::Gte::IR1));
    EXPECT_EQ(zr4::host_gte_read_ctrl(c, zr4::Gte::TRX), 0x456u);
    EXPECT_EQ(c->cycles, 100);  // register moves cost nothing here
    const uint32_t rtps = 0x4A180001;
    // A command records itself as last_command and adds Gte::command_cycles to ctx cycles, unlike
    // register moves.
    zr4::host_gte_cmd(c, rtps);
    EXPECT_EQ(machine->gte.last_command, rtps);
    EXPECT_EQ(c->cycles, 100 + zr4::Gte::command_cycles(rtps));
    EXPECT_GT(zr4::Gte::command_cycles(rtps), 0);
}

}  // namespace
