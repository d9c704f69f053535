#include "runtime/bios.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/platform.h"
#include "runtime/card_image.h"
#include "runtime/host_callbacks.h"
#include "runtime/machine.h"
#include "runtime/state_io.h"

namespace zr4 {
namespace {

// Register numbers in the MIPS calling convention: v0 carries results, a0 to a3 the first four
// arguments, then sp, fp and ra.
constexpr int kV0 = 2, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kSp = 29, kFp = 30, kRa = 31;

// Thrown by the fatal hook that SetUp installs, so a fatal kernel error unwinds into fatal_of,
// whose what() then holds the exact message.
struct Fatal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Guest functions are host lambdas reached through overrides at fixed guest
// addresses: trampoline N calls guest_code[N].
std::function<void(RecompContext*)> guest_code[8];
// Each instantiation is a plain function pointer of RecompFunc type that still reaches a
// replaceable std::function. The table is global because a function pointer cannot carry a
// capture.
template <int N>
void trampoline(RecompContext* c) {
    guest_code[N](c);
}
// Eight slots, so a test can have at most eight distinct guest functions installed at once.
constexpr RecompFunc kTrampolines[8] = {trampoline<0>, trampoline<1>, trampoline<2>, trampoline<3>,
                                        trampoline<4>, trampoline<5>, trampoline<6>, trampoline<7>};
// Slots sit 0x100 bytes apart from 0x80030000; for example slot 2 is at 0x80030200.
uint32_t guest_address(int n) { return 0x80030000u + 0x100u * static_cast<uint32_t>(n); }

// Each test gets a bare Machine and a Bios over it, plus a card buffer and the console lines the
// kernel prints.
struct BiosTest : ::testing::Test {
    // An empty segment span means there is no recompiled code, so the only guest code that runs is
    // what guest() installs as overrides.
    std::unique_ptr<Machine> machine = std::make_unique<Machine>(std::span<const RecompSegment>{});
    // Bios is built over the Machine, so TearDown destroys it before the Machine.
    std::unique_ptr<Bios> bios = std::make_unique<Bios>(*machine);
    // c aliases the machine's CPU context. It is valid only while machine lives, and TearDown
    // resets machine last.
    RecompContext& c = machine->bus.ctx;
    std::vector<std::string> lines;
    std::vector<uint8_t> card = std::vector<uint8_t>(CardImage::kSize);

    // The hook is installed per test and cleared in TearDown, so outside these fixtures a fatal
    // error keeps its normal behaviour.
    void SetUp() override {
        zr4app::set_fatal_hook([](const std::string& m) { throw Fatal(m); });
        bios->tty_sink = [this](const std::string& line) { lines.push_back(line); };
    }
    // guest_code is process-global and its lambdas capture locals of the finished test, so every
    // slot is emptied before the next test.
    void TearDown() override {
        bios.reset();
        machine.reset();
        zr4app::set_fatal_hook({});
        for (auto& code : guest_code) code = nullptr;
    }

    // Returns the guest address, which tests pass to the kernel as a handler, hook or entry.
    uint32_t guest(int n, std::function<void(RecompContext*)> code) {
        guest_code[n] = std::move(code);
        machine->set_override(guest_address(n), kTrampolines[n]);
        return guest_address(n);
    }
    // Arguments go in a0 to a3, and the result is whatever v0 holds afterwards. Tests that need
    // other registers read c directly.
    uint32_t call(uint32_t vector, uint32_t function, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
                  uint32_t a3 = 0) {
        c.r[kA0] = a0;
        c.r[kA1] = a1;
        c.r[kA2] = a2;
        c.r[kA3] = a3;
        bios->call(c, vector, function);
        return c.r[kV0];
    }
    // A missing fatal error shows up as a string mismatch, not as a crash or a pass.
    std::string fatal_of(const std::function<void()>& action) {
        try {
            action();
        } catch (const Fatal& f) {
            return f.what();
        }
        return "(no fatal error)";
    }
    // The string is written with its terminating NUL. Masking with 0x1FFFFF maps a KSEG0 address
    // such as 0x80060000 to RAM offset 0x60000.
    void poke_string(uint32_t address, const std::string& text) {
        for (size_t i = 0; i <= text.size(); ++i)
            machine->bus.ram[(address & 0x1FFFFF) + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
    }
    uint32_t ram32(uint32_t address) {
        uint32_t v;
        std::memcpy(&v, machine->bus.ram.data() + (address & 0x1FFFFF), 4);
        return v;
    }
    void poke32(uint32_t address, uint32_t v) { std::memcpy(machine->bus.ram.data() + (address & 0x1FFFFF), &v, 4); }
    // Raises interrupt bits and runs the interrupt entry.
    void interrupt(uint32_t bits) {
        machine->irq.mask |= bits;
        machine->irq.raise(bits);
        bios->interrupt(c);
    }
    // Advances time and fires everything due, without interrupt entries.
    void run_for(int64_t cycles) {
        // Only the clock moves. run_due then fires each scheduled event whose time has come,
        // without an interrupt entry.
        c.cycles += cycles;
        machine->scheduler.run_due();
    }
    void insert_card() {
        // The card is formatted in place before insertion, and the insertion must succeed.
        CardImage(card).format();
        ASSERT_TRUE(machine->sio.insert_card(0, card));
    }
};

// ---------------------------------------------------------------------------
// Events

TEST_F(BiosTest, EventTableHandles) {
    // Sixteen opens fill the table with handles 0xF1000000 | slot, and the seventeenth gets
    // 0xFFFFFFFF. After slot 3 is freed, the next open reuses slot 3.
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(call(0xB0, 0x08, 0xF0000001, 1, 0x2000, 0), 0xF1000000u | i);
    EXPECT_EQ(call(0xB0, 0x08, 0xF0000001, 1, 0x2000, 0), 0xFFFFFFFFu);
    EXPECT_EQ(call(0xB0, 0x09, 0xF1000003), 1u);
    EXPECT_EQ(call(0xB0, 0x08, 0xF0000001, 1, 0x2000, 0), 0xF1000003u);
    EXPECT_EQ(call(0xB0, 0x09, 0xF1000004), 1u);
    // B0:09 to B0:0C each return 0 for a freed handle and for handle 0xF1000010, slot 16, one past
    // the table. Presetting v0 to 77 shows the 0 is written and not left over.
    for (uint32_t function : {0x09u, 0x0Au, 0x0Bu, 0x0Cu}) {
        c.r[kV0] = 77;
        EXPECT_EQ(call(0xB0, function, 0xF1000004), 0u) << function;  // freed
        EXPECT_EQ(call(0xB0, function, 0xF1000010), 0u) << function;  // out of range
    }
    EXPECT_EQ(bios->events[4].status, Bios::kEventFree);
}

TEST_F(BiosTest, VblankMarksOnlyEnabledSlots) {
    // Two opens with the same class and spec. Only the first is enabled by B0:0C, which returns 1.
    const uint32_t enabled = call(0xB0, 0x08, 0xF2000003, 2, 0x2000, 0);
    const uint32_t disabled = call(0xB0, 0x08, 0xF2000003, 2, 0x2000, 0);
    EXPECT_EQ(call(0xB0, 0x0C, enabled), 1u);
    interrupt(IrqController::kVblank);
    // B0:0B reports the mark once and clears it, so a second test of the same handle gives 0.
    EXPECT_EQ(call(0xB0, 0x0B, enabled), 1u);
    EXPECT_EQ(call(0xB0, 0x0B, enabled), 0u);
    EXPECT_EQ(call(0xB0, 0x0B, disabled), 0u);
    // The disabled slot, handle 0xF2000001's neighbour at slot 1, keeps its status, so vblank
    // leaves it unmarked.
    EXPECT_EQ(bios->events[1].status, Bios::kEventDisabled);
    EXPECT_EQ(machine->irq.stat & IrqController::kVblank, 0u);  // acknowledged
    EXPECT_EQ(bios->irqs, 1u);

    // C0:0A returns the previous flag; with it off the vblank bit stays set.
    EXPECT_EQ(call(0xC0, 0x0A, 3, 0), 1u);
    interrupt(IrqController::kVblank);
    EXPECT_NE(machine->irq.stat & IrqController::kVblank, 0u);
    EXPECT_EQ(call(0xC0, 0x0A, 3, 1), 0u);
}

// Delivery through B0:07 with a matching class and spec calls the handler as if from the kernel,
// with ra 0. Every register the handler changes is put back afterwards.
TEST_F(BiosTest, CallHandlersRunWithRegistersRestored) {
    std::vector<uint32_t> order;
    const uint32_t f = guest(0, [&](RecompContext* x) {
        order.push_back(x->r[kRa]);
        x->r[16] = 0xDEAD;
    });
    // Opened with mode 4 and a handler address; the vblank tests use mode 2 with no handler.
    const uint32_t handle = call(0xB0, 0x08, 0xF0000011, 4, 0x1000, f);
    call(0xB0, 0x0C, handle);
    // r16 and v0 are set after the open and enable calls, so only the delivery itself could change
    // them.
    c.r[16] = 5;
    c.r[kV0] = 9;
    call(0xB0, 0x07, 0xF0000011, 4);
    EXPECT_EQ(order, std::vector<uint32_t>{0});
    EXPECT_EQ(c.r[16], 5u);
    EXPECT_EQ(c.r[kV0], 9u);
    // Delivery to a handler leaves the slot enabled instead of marking it, and kernel_depth back
    // at 0 shows the kernel frame was left.
    EXPECT_EQ(bios->events[0].status, Bios::kEventEnabled);
    EXPECT_EQ(bios->kernel_depth, 0u);
}

// WaitEvent (B0:0A) on an enabled vblank event does not step time. It moves the clock to the
// scheduled vblank, takes the mark and returns 1, restoring every other register.
TEST_F(BiosTest, WaitEventJumpsToScheduledEvents) {
    const uint32_t handle = call(0xB0, 0x08, 0xF2000003, 2, 0x2000, 0);
    call(0xB0, 0x0C, handle);
    machine->irq.mask = IrqController::kVblank;
    c.cop0[12] = 0x401;
    // Distinct values in every register make any clobber visible in the comparison below.
    for (int i = 1; i < 32; ++i) c.r[i] = 0x1000u + static_cast<uint32_t>(i);
    c.r[kA0] = handle;
    c.hi = 1;
    c.lo = 2;
    uint32_t before[32];
    std::memcpy(before, c.r, sizeof before);
    const int64_t vblank = machine->scheduler.time_of(machine->video.vblank_event);
    ASSERT_GT(vblank, 0);
    // bios->call is used directly so the helper does not overwrite a1 to a3. Only a0 is set here,
    // to the handle.
    bios->call(c, 0xB0, 0x0A);
    EXPECT_EQ(c.cycles, vblank);  // time jumped straight to the event
    EXPECT_EQ(c.r[kV0], 1u);
    for (int i = 0; i < 32; ++i) {
        if (i != kV0) {
            EXPECT_EQ(c.r[i], before[i]) << i;
        }
    }
    EXPECT_EQ(c.hi, 1u);
    EXPECT_EQ(c.lo, 2u);
    EXPECT_EQ(bios->events[0].status, Bios::kEventEnabled);
    EXPECT_EQ(bios->kernel_depth, 0u);

    // With nothing scheduled the wait could never end.
    machine->scheduler.order.clear();
    machine->scheduler.events.clear();
    machine->scheduler.publish_deadline();
    // The wait ends in a fatal error instead of looping. kernel_depth returning to 0 shows the
    // kernel frame is unwound even on that path.
    EXPECT_EQ(fatal_of([&] { call(0xB0, 0x0A, handle); }),
              "WaitEvent would wait forever (no pending hardware events)");
    EXPECT_EQ(bios->kernel_depth, 0u);
}

// A save asked for at a vblank while the game waits in the kernel: the job
// cannot run there, but the game's next event check takes it, however far
// off the next event is.
TEST_F(BiosTest, JobPostedInsideTheKernelRunsAtTheGamesNextEventCheck) {
    // Jobs may run only while no kernel frame is open. The job posted from the frame listener
    // during WaitEvent must therefore wait.
    machine->safe_point_predicate = [this] { return bios->kernel_depth == 0; };
    const uint32_t handle = call(0xB0, 0x08, 0xF2000003, 2, 0x2000, 0);
    call(0xB0, 0x0C, handle);
    machine->irq.mask = IrqController::kVblank;
    c.cop0[12] = 0x401;
    int ran = 0;
    machine->video.frame_listener = [&](uint64_t) { machine->post_at_safe_point([&] { ++ran; }); };

    c.r[kA0] = handle;
    bios->call(c, 0xB0, 0x0A);
    ASSERT_EQ(c.r[kV0], 1u);
    EXPECT_EQ(ran, 0);  // not taken inside the kernel
    ASSERT_EQ(machine->jobs.size(), 1u);
    // The deadline is pulled to the current cycle, so the very next event check from guest code
    // enters the machine instead of waiting for the next scheduled event.
    EXPECT_EQ(c.deadline, c.cycles);  // the next check enters the machine

    // The game's next backward branch.
    machine->video.frame_listener = nullptr;
    // A non-zero safe_point makes host_check_events treat the check as coming from guest code at
    // that address. It is cleared afterwards so later checks are not taken for it.
    c.safe_point = 0x80010040;
    host_check_events(&c);
    c.safe_point = 0;
    EXPECT_EQ(ran, 1);
    // Once the job has run, the deadline goes back to the earliest scheduled event, the first key
    // of scheduler.order.
    EXPECT_GT(c.deadline, c.cycles);
    EXPECT_EQ(c.deadline, machine->scheduler.order.begin()->first.first);
}

// ---------------------------------------------------------------------------
// Interrupt entry and chains

TEST_F(BiosTest, InterruptChainsRunInOrderAndUnlink) {
    // Each chain entry in RAM holds, at +0, the link to the next entry, at +4 a second function
    // and at +8 a first function. The second function runs only when the first returns non-zero in
    // v0, and it gets that value in a0.
    std::vector<std::string> log;
    uint32_t result_a = 0;
    const uint32_t first_a = guest(0, [&](RecompContext* x) {
        log.push_back("A");
        x->r[kV0] = result_a;
    });
    const uint32_t second_a = guest(1, [&](RecompContext* x) { log.push_back("A2:" + std::to_string(x->r[kA0])); });
    const uint32_t first_b = guest(2, [&](RecompContext* x) {
        log.push_back("B");
        x->r[kV0] = 0;
    });
    const uint32_t entry_a = 0x80040000, entry_b = 0x80040010;
    poke32(entry_a + 4, second_a);
    poke32(entry_a + 8, first_a);
    poke32(entry_b + 4, second_a);
    poke32(entry_b + 8, first_b);
    // Both entries are queued at priority 1. entry_b, queued later, runs first, so a new entry
    // goes to the head of its chain.
    call(0xC0, 0x02, 1, entry_a);
    call(0xC0, 0x02, 1, entry_b);
    call(0xC0, 0x02, 4, entry_b);  // priority above 3: ignored
    bios->run_interrupt_chains(c);
    EXPECT_EQ(log, (std::vector<std::string>{"B", "A"}));

    log.clear();
    result_a = 5;
    // With result_a at 5, A's first function returns non-zero, so its second function runs with a0
    // = 5.
    bios->run_interrupt_chains(c);
    EXPECT_EQ(log, (std::vector<std::string>{"B", "A", "A2:5"}));

    // C0:03 with an address that was never queued changes nothing. Removing entry_a leaves entry_b
    // alone in chain 1 with a zero link.
    call(0xC0, 0x03, 1, 0x80040100);  // not queued
    call(0xC0, 0x03, 1, entry_a);
    log.clear();
    bios->run_interrupt_chains(c);
    EXPECT_EQ(log, (std::vector<std::string>{"B"}));
    EXPECT_EQ(bios->chains[1], entry_b);
    EXPECT_EQ(ram32(entry_b), 0u);

    // A chain that loops back on itself stops after 64 entries.
    poke32(entry_b, entry_b);
    log.clear();
    bios->run_interrupt_chains(c);
    EXPECT_EQ(log.size(), 64u);
}

// B0:19 installs a hook record. Its word at +0 is the code address, and the words at +4, +12 and
// +44 are loaded into sp, r16 and r28 when an interrupt entry runs the hook with v0 = 1.
TEST_F(BiosTest, EntryHookAndReturnFromException) {
    int nested_irqs = -1;
    const uint32_t hook_code = guest(0, [&](RecompContext* x) {
        EXPECT_EQ(x->r[kV0], 1u);
        EXPECT_EQ(x->r[kSp], 0x801FFF00u);
        EXPECT_EQ(x->r[16], 0x16u);
        EXPECT_EQ(x->r[28], 0x28u);
        EXPECT_EQ(x->cop0[12] & 0x3F, 0x04u);  // mode stack pushed, interrupts off
        // A nested entry while the hook runs does nothing, so irqs stays at 1.
        bios->interrupt(*x);  // no nesting
        nested_irqs = static_cast<int>(bios->irqs);
        x->r[17] = 0xBAD;
        // B0:17 resumes the interrupted code instead of returning into the lambda, so reaching the
        // next line is a failure.
        host_bios_call(x, 0xB0, 0x17);
        ADD_FAILURE() << "B0:17 returned";
    });
    const uint32_t record = 0x80050000;
    poke32(record + 0, hook_code);
    poke32(record + 4, 0x801FFF00);
    poke32(record + 12, 0x16);
    poke32(record + 44, 0x28);
    call(0xB0, 0x19, record);
    // Every register set here must come back after the entry, including r17, which the hook
    // changed.
    for (int i = 1; i < 32; ++i) c.r[i] = 0x500u + static_cast<uint32_t>(i);
    c.cop0[12] = 0x401;
    interrupt(IrqController::kGpu);
    EXPECT_EQ(nested_irqs, 1);
    for (int i = 1; i < 32; ++i) {
        EXPECT_EQ(c.r[i], 0x500u + static_cast<uint32_t>(i)) << i;
    }
    EXPECT_EQ(c.cop0[12], 0x401u);
    EXPECT_FALSE(bios->in_interrupt);
    EXPECT_EQ(bios->kernel_depth, 0u);

    // Outside an interrupt entry there is nothing to return to.
    EXPECT_EQ(fatal_of([&] { call(0xB0, 0x17); }),
              "ReturnFromException (B0:17) called outside an interrupt handler");
}

// ---------------------------------------------------------------------------
// Syscalls, console, pads, unknown calls

TEST_F(BiosTest, Syscalls) {
    // syscall with a0 = 1 returns the previous enable state in v0 and clears the status word. The
    // second call therefore returns 0.
    c.cop0[12] = 0x401;
    c.r[kA0] = 1;
    bios->syscall(c, 0x80010000);
    EXPECT_EQ(c.r[kV0], 1u);
    EXPECT_EQ(c.cop0[12], 0u);
    bios->syscall(c, 0x80010000);
    EXPECT_EQ(c.r[kV0], 0u);
    // With a0 = 2 the status word goes back to 0x401, and the deadline is set to the current
    // cycle, 1234, so the next event check happens at once.
    c.cycles = 1234;
    c.r[kA0] = 2;
    bios->syscall(c, 0x80010000);
    EXPECT_EQ(c.cop0[12], 0x401u);
    EXPECT_EQ(c.deadline, 1234);
    c.r[kA0] = 7;
    // The message carries a0 in decimal and the syscall address in hex.
    EXPECT_EQ(fatal_of([&] { bios->syscall(c, 0x8001ABCC); }), "unsupported syscall(7) at 8001ABCC");
    EXPECT_EQ(fatal_of([&] { call(0xB0, 0x3D); }), "unimplemented BIOS function B0:3D");
    EXPECT_EQ(fatal_of([&] { call(0xD0, 0x01); }), "unimplemented BIOS function D0:01");
}

// B0:35 on descriptor 1 prints to the console and returns the byte count. Text is held until a
// newline, so "ab" then "c\nd\n" give the lines "abc" and "d".
TEST_F(BiosTest, ConsoleLines) {
    poke_string(0x80060000, "ab");
    EXPECT_EQ(call(0xB0, 0x35, 1, 0x80060000, 2), 2u);
    EXPECT_TRUE(lines.empty());
    poke_string(0x80060000, "c\nd\n");
    EXPECT_EQ(call(0xB0, 0x35, 1, 0x80060000, 4), 4u);
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "d"}));

    // Text that looks like a format is passed through as it is.
    poke_string(0x80060000, "%s%n\n");
    call(0xB0, 0x35, 1, 0x80060000, 5);
    EXPECT_EQ(lines.back(), "%s%n");

    // Without a newline a line is still delivered once it reaches 4096 bytes;
    // at most 4096 bytes are taken per call, whatever length is asked.
    lines.clear();
    // 6000 bytes of 'x' with no newline. The call still reports all 6000, but only one line of
    // 4096 comes out.
    std::memset(machine->bus.ram.data() + 0x70000, 'x', 6000);
    EXPECT_EQ(call(0xB0, 0x35, 1, 0x80070000, 6000), 6000u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 4096u);
    // The line buffer is empty afterwards, so the 1904 bytes beyond the first 4096 were not kept
    // for the next call.
    EXPECT_TRUE(bios->tty_line.empty());
}

// B0:12 registers two pad buffers, a with size 34 and b with size 3, and returns 2. They are
// filled only after B0:13, which also unmasks interrupt bit 0.
TEST_F(BiosTest, PadBuffersAtVblank) {
    const uint32_t a = 0x80080000, b = 0x80080100;
    std::memset(machine->bus.ram.data() + 0x80000, 0x55, 0x200);
    EXPECT_EQ(call(0xB0, 0x12, a, 34, b, 3), 2u);
    interrupt(IrqController::kVblank);  // not started yet
    EXPECT_EQ(ram32(a), 0x55555555u);
    call(0xB0, 0x13);
    EXPECT_EQ(machine->irq.mask & 1, 1u);
    interrupt(IrqController::kVblank);
    // Read little-endian, the buffer's first bytes are 00 41 FF FF.
    EXPECT_EQ(ram32(a), 0xFFFF4100u);
    EXPECT_EQ(ram32(b), 0x55555555u);  // size 3 leaves it alone

    // A buffer at the very top of main memory wraps inside it.
    call(0xB0, 0x12, 0x801FFFFE, 4, 0, 0);
    machine->bus.ram[0] = 0x77;
    interrupt(IrqController::kVblank);
    EXPECT_EQ(machine->bus.ram[0x1FFFFE], 0x00);
    EXPECT_EQ(machine->bus.ram[0x1FFFFF], 0x41);
    EXPECT_EQ(machine->bus.ram[0], 0xFF);
    EXPECT_EQ(machine->bus.ram[1], 0xFF);
    EXPECT_EQ(machine->bus.ram.size(), Bus::kRamSize);

    poke32(0x80080200, 0x12345678);
    // After B0:15 with 0x80080200 as its second argument, the next vblank writes a zero word
    // there, replacing the poked value.
    call(0xB0, 0x15, 0, 0x80080200);
    interrupt(IrqController::kVblank);
    EXPECT_EQ(ram32(0x80080200), 0u);  // nothing pressed
}

TEST_F(BiosTest, SmallCallsAndTrace) {
    std::vector<std::string> trace;
    bios->trace_sink = [&](const std::string& line) { trace.push_back(line); };
    // A0:39 leaves v0 at the preset 42, so it writes no result.
    c.r[kV0] = 42;
    call(0xA0, 0x39, 1, 2, 3, 4);
    EXPECT_EQ(c.r[kV0], 42u);
    // B0:56 and B0:57 return the fixed values 0x674 and 0x874.
    EXPECT_EQ(call(0xB0, 0x56), 0x674u);
    EXPECT_EQ(call(0xB0, 0x57), 0x874u);
    call(0xB0, 0x5B, 0);
    EXPECT_FALSE(bios->clear_pad_irq);
    // Each call adds one trace line naming vector:function and its four arguments in 8-digit hex,
    // and bios_calls counts the same four calls.
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[0], "BIOS A0:39(00000001, 00000002, 00000003, 00000004)");
    EXPECT_EQ(bios->bios_calls, 4u);
}

// ---------------------------------------------------------------------------
// Executable loader

std::vector<uint8_t> make_exe(uint32_t text_address, uint32_t text_size, uint32_t file_text = ~0u) {
    // ~0u means the file holds the whole text; a smaller file_text makes a truncated file.
    if (file_text == ~0u) file_text = text_size;
    // A 2048-byte header followed by the text bytes.
    std::vector<uint8_t> exe(2048 + file_text, 0);
    std::memcpy(exe.data(), "PS-X EXE", 8);
    auto put = [&](size_t offset, uint32_t v) { std::memcpy(exe.data() + offset, &v, 4); };
    // The header words at 0x10 and 0x14 come back as the returned entry and as r28; those at 0x18
    // and 0x1C are the text's load address and size.
    put(0x10, 0x80010010);
    put(0x14, 0x80012345);
    put(0x18, text_address);
    put(0x1C, text_size);
    // Text bytes are i + 1, so a correct copy differs from zeroed RAM.
    for (uint32_t i = 0; i < file_text; ++i) exe[2048 + i] = static_cast<uint8_t>(i + 1);
    return exe;
}

TEST_F(BiosTest, LoadExeStartUp) {
    std::vector<uint8_t> exe = make_exe(0x80010000, 0x800);
    // The bss start (0x80020000) and length (16) are little-endian words at 0x28 and 0x2C.
    std::memcpy(exe.data() + 0x28, "\x00\x00\x02\x80", 4);  // bss 0x80020000
    std::memcpy(exe.data() + 0x2C, "\x10\x00\x00\x00", 4);  // 16 bytes
    // 32 bytes of 0xEE: only the first 16 may be zeroed.
    std::memset(machine->bus.ram.data() + 0x20000, 0xEE, 32);
    for (int i = 0; i < 32; ++i) c.r[i] = 0x99;
    c.hi = 3;
    std::vector<std::pair<uint32_t, uint32_t>> cdrom_writes;
    // Writes to the register range 0x1F801800 to 0x1F801803 are recorded to check what the load
    // does to it.
    machine->bus.watch_begin = 0x1F801800;
    machine->bus.watch_end = 0x1F801804;
    machine->bus.watch_hook = [&](uint32_t address, int, bool is_write, uint32_t value) {
        if (is_write) cdrom_writes.push_back({address, value});
    };

    EXPECT_EQ(bios->load_exe(exe, 0x801FFF00), 0x80010010u);
    EXPECT_EQ(std::memcmp(machine->bus.ram.data() + 0x10000, exe.data() + 2048, 0x800), 0);
    EXPECT_EQ(machine->bus.ram[0x20000], 0);
    EXPECT_EQ(machine->bus.ram[0x2000F], 0);
    EXPECT_EQ(machine->bus.ram[0x20010], 0xEE);
    // r28 comes from the header, sp and fp from the given stack, r1 and ra are zeroed, hi is
    // untouched and the status word is set to 0x40000000.
    EXPECT_EQ(c.r[28], 0x80012345u);
    EXPECT_EQ(c.r[kSp], 0x801FFF00u);
    EXPECT_EQ(c.r[kFp], 0x801FFF00u);
    EXPECT_EQ(c.r[1], 0u);
    EXPECT_EQ(c.r[kRa], 0u);
    EXPECT_EQ(c.hi, 3u);
    EXPECT_EQ(c.cop0[12], 0x40000000u);
    EXPECT_EQ(cdrom_writes, (std::vector<std::pair<uint32_t, uint32_t>>{
                                {0x1F801800, 0x01}, {0x1F801802, 0x1F}, {0x1F801800, 0x00}}));

    // A stack in the header wins over the given one.
    std::memcpy(exe.data() + 0x30, "\x00\x00\x10\x80", 4);
    std::memcpy(exe.data() + 0x34, "\x00\x01\x00\x00", 4);
    bios->load_exe(exe, 0x801FFF00);
    EXPECT_EQ(c.r[kSp], 0x80100100u);
    EXPECT_EQ(c.r[kFp], 0x80100100u);

    // start calls the entry with ra = 0.
    uint32_t seen_ra = 1;
    guest(0, [&](RecompContext* x) { seen_ra = x->r[kRa]; });
    // ra is set to a non-zero value first, so the 0 seen by the entry must come from start.
    c.r[kRa] = 0x1234;
    bios->start(guest_address(0));
    EXPECT_EQ(seen_ra, 0u);
}

TEST_F(BiosTest, LoadExeErrors) {
    struct Case {
        std::vector<uint8_t> exe;
        const char* message;
    };
    // Changing the fourth magic byte is enough for the file to be refused.
    std::vector<uint8_t> bad_magic = make_exe(0x80010000, 0x10);
    bad_magic[3] = 'Y';
    std::vector<uint8_t> bss_wrap = make_exe(0x80010000, 0x10);
    // 0x80100000 + 0xFFFFFFF0 wraps in 32 bits to 0x800FFFF0, below the start, and must still be
    // refused.
    std::memcpy(bss_wrap.data() + 0x28, "\x00\x00\x10\x80", 4);  // 0x80100000
    std::memcpy(bss_wrap.data() + 0x2C, "\xF0\xFF\xFF\xFF", 4);  // wraps in 32 bits
    // The cases are: shorter than the header; text size one byte over the file; size 0xFFFFFFFF;
    // 0x801F0000 + 0x10001 ending one byte past the top of RAM; and the wrapping bss.
    const Case cases[] = {
        {std::vector<uint8_t>(2047, 0), "load_exe: not a PS-X EXE"},
        {bad_magic, "load_exe: not a PS-X EXE"},
        {make_exe(0x80010000, 0x101, 0x100), "load_exe: truncated text"},
        {make_exe(0x80010000, 0xFFFFFFFF, 0x100), "load_exe: truncated text"},
        {make_exe(0x801F0000, 0x10001), "load_exe: image exceeds RAM"},
        {bss_wrap, "load_exe: image exceeds RAM"},
    };
    for (const Case& test : cases) EXPECT_EQ(fatal_of([&] { bios->load_exe(test.exe, 0x801FFF00); }), test.message);
    // 0x801F0000 + 0x10000 ends exactly at the top of RAM and loads.
    EXPECT_EQ(bios->load_exe(make_exe(0x801F0000, 0x10000), 0x801FFF00), 0x80010010u);
}

// ---------------------------------------------------------------------------
// Memory-card file calls

struct CardCallTest : BiosTest {
    // Guest addresses for two paths, a data buffer and a directory entry, kept apart so no call
    // overwrites another's data.
    static constexpr uint32_t kPath = 0x80090000;
    static constexpr uint32_t kPath2 = 0x80090100;
    static constexpr uint32_t kBuffer = 0x800A0000;
    static constexpr uint32_t kEntry = 0x80090200;

    // The base SetUp runs first for the fatal hook and console sink, then a formatted card goes
    // into slot 0.
    void SetUp() override {
        BiosTest::SetUp();
        insert_card();
    }
    uint32_t open(const std::string& path, uint32_t flags) {
        poke_string(kPath, path);
        return call(0xB0, 0x32, kPath, flags);
    }
    // The second path is always written, empty by default, so a1 always points at a string.
    uint32_t path_call(uint32_t function, const std::string& path, const std::string& second = "") {
        poke_string(kPath, path);
        poke_string(kPath2, second);
        return call(0xB0, function, kPath, kPath2);
    }
};

TEST_F(CardCallTest, OpenPathsAndErrors) {
    // 0x0200 asks for creation, and the bits from 16 up give the block count, here 1. The low bits
    // 1, 2 and 3 are read, write and both, as used below.
    const uint32_t create1 = 0x0200 | (1u << 16);
    // The first card descriptor handed out is 2, with no error, and the card then lists one file.
    EXPECT_EQ(open("bu00:SAVE", create1 | 3), 2u);
    EXPECT_EQ(bios->error_code, 0u);
    EXPECT_EQ(CardImage(card).list().size(), 1u);
    for (const char* path : {"bu01:SAVE", "bu20:SAVE", "BU00:SAVE", "bu00", "bu10:SAVE"}) {
        EXPECT_EQ(open(path, 1), 0xFFFFFFFFu) << path;  // slot 1 holds no card
        EXPECT_EQ(bios->error_code, 19u) << path;
    }
    // The cases are: creating an existing name, error 17; opening a missing name, 2; 15 blocks,
    // 28; 0 blocks, 22.
    EXPECT_EQ(open("bu00:SAVE", create1), 0xFFFFFFFFu);
    EXPECT_EQ(bios->error_code, 17u);
    EXPECT_EQ(open("bu00:NONE", 1), 0xFFFFFFFFu);
    EXPECT_EQ(bios->error_code, 2u);
    EXPECT_EQ(open("bu00:HUGE", 0x0200 | (15u << 16)), 0xFFFFFFFFu);
    EXPECT_EQ(bios->error_code, 28u);
    EXPECT_EQ(open("bu00:ZERO", 0x0200), 0xFFFFFFFFu);
    EXPECT_EQ(bios->error_code, 22u);
    // Descriptors 2 to 15 make fourteen open files. The fifteenth open fails with 24.
    for (uint32_t fd = 3; fd <= 15; ++fd) EXPECT_EQ(open("bu00:SAVE", 1), fd);
    EXPECT_EQ(open("bu00:SAVE", 1), 0xFFFFFFFFu);
    EXPECT_EQ(bios->error_code, 24u);

    // B0:36 closes and returns the descriptor. A second close of 7, or a close of 16, fails with
    // 9, and B0:54 then returns that last error code.
    EXPECT_EQ(call(0xB0, 0x36, 7), 7u);
    EXPECT_EQ(call(0xB0, 0x36, 7), 0xFFFFFFFFu);
    EXPECT_EQ(bios->error_code, 9u);
    EXPECT_EQ(call(0xB0, 0x36, 16), 0xFFFFFFFFu);
    EXPECT_EQ(call(0xB0, 0x54), 9u);

    // A card whose image is not valid is no device.
    card[5] ^= 1;
    EXPECT_EQ(open("bu00:SAVE", 1), 0xFFFFFFFFu);
    EXPECT_EQ(bios->error_code, 19u);
}

TEST_F(CardCallTest, ReadWriteSeek) {
    int written = 0;
    // The callback adds slot + 1, so written == 1 means exactly one notification, for slot 0.
    bios->card_written = [&](int slot) { written += slot + 1; };
    const uint32_t fd = open("bu00:SAVE", 0x0200 | (1u << 16) | 3);
    const uint32_t wr = open("bu00:SAVE", 2);
    // The creating open may already have notified, so the count is reset before the writes under
    // test.
    written = 0;
    std::memset(machine->bus.ram.data() + (kBuffer & 0x1FFFFF), 0x5A, 256);
    // A 100-byte read is refused with 22, and so is a read on the write-only descriptor.
    // Descriptor 20 is out of the table, giving 9.
    EXPECT_EQ(call(0xB0, 0x34, fd, kBuffer, 100), 0xFFFFFFFFu);
    EXPECT_EQ(bios->error_code, 22u);
    EXPECT_EQ(call(0xB0, 0x34, wr, kBuffer, 128), 0xFFFFFFFFu);  // opened for writing only
    EXPECT_EQ(bios->error_code, 22u);
    EXPECT_EQ(call(0xB0, 0x35, 20, kBuffer, 128), 0xFFFFFFFFu);
    EXPECT_EQ(bios->error_code, 9u);

    // The one-block file starts at card byte 8192, and its position advances by the 256 bytes
    // written.
    EXPECT_EQ(call(0xB0, 0x35, fd, kBuffer, 256), 256u);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(card[8192], 0x5A);
    EXPECT_EQ(bios->files[fd].position, 256u);

    // B0:33 takes descriptor, offset and origin. Origin 2 counts from the end of the 8192-byte
    // file, offset 1 past the end fails with the position unchanged, and origin 3 is refused.
    EXPECT_EQ(call(0xB0, 0x33, fd, 0, 2), 8192u);
    EXPECT_EQ(call(0xB0, 0x33, fd, 1, 2), 0xFFFFFFFFu);
    EXPECT_EQ(bios->error_code, 22u);
    EXPECT_EQ(bios->files[fd].position, 8192u);
    EXPECT_EQ(call(0xB0, 0x33, fd, 0, 3), 0xFFFFFFFFu);
    // From 8192, origin 1 with -128 moves back to 8064.
    EXPECT_EQ(call(0xB0, 0x33, fd, static_cast<uint32_t>(-128), 1), 8064u);

    // Lengths are cut to what the file holds before guest memory is touched:
    // a length near 4 GiB moves the rest of the file and nothing more.
    EXPECT_EQ(call(0xB0, 0x35, fd, kBuffer, 0xFFFFFF80u), 128u);
    EXPECT_EQ(call(0xB0, 0x33, fd, 0, 0), 0u);
    std::memset(machine->bus.ram.data() + (kBuffer & 0x1FFFFF), 0, 0x4000);
    // From position 0 the read is cut to the 8192 bytes of the file. Buffer byte 8192 stays zero,
    // and byte 255 holds the 0x5A written earlier.
    EXPECT_EQ(call(0xB0, 0x34, fd, kBuffer, 0xFFFFFF80u), 8192u);
    EXPECT_EQ(machine->bus.ram[(kBuffer & 0x1FFFFF) + 255], 0x5A);
    EXPECT_EQ(machine->bus.ram[(kBuffer & 0x1FFFFF) + 8192], 0);
    EXPECT_EQ(call(0xB0, 0x34, fd, kBuffer, 128), 0u);  // at the end

    // A deleted file keeps its descriptor, whose calls then fail with 2.
    EXPECT_EQ(path_call(0x45, "bu00:SAVE"), 1u);
    EXPECT_EQ(call(0xB0, 0x34, fd, kBuffer, 128), 0xFFFFFFFFu);
    EXPECT_EQ(bios->error_code, 2u);
    EXPECT_EQ(path_call(0x45, "bu00:SAVE"), 0u);
    EXPECT_EQ(bios->error_code, 2u);
}

// Flag 0x8000 opens asynchronously. Each completion is delivered 20000 cycles after its call, as a
// card-class event, with a software-class event first for a read.
TEST_F(CardCallTest, AsynchronousReadCompletesLater) {
    std::vector<uint32_t> classes;
    const uint32_t on_software = guest(0, [&](RecompContext*) { classes.push_back(Bios::kClassCardSoftware); });
    const uint32_t on_card = guest(1, [&](RecompContext*) { classes.push_back(Bios::kClassCard); });
    // Each class gets an enabled handler event whose handler logs the class when it runs.
    call(0xB0, 0x0C, call(0xB0, 0x08, Bios::kClassCardSoftware, 4, 0x1000, on_software));
    call(0xB0, 0x0C, call(0xB0, 0x08, Bios::kClassCard, 4, 0x1000, on_card));

    ASSERT_EQ(open("bu00:SAVE", 0x0200 | (1u << 16) | 3), 2u);
    const uint32_t fd = open("bu00:SAVE", 0x8000);
    ASSERT_EQ(fd, 3u);
    run_for(20000);
    EXPECT_EQ(classes, std::vector<uint32_t>{Bios::kClassCard});  // open: not software
    classes.clear();

    // The asynchronous read returns 0 at once but already advances the position to 256.
    EXPECT_EQ(call(0xB0, 0x34, fd, kBuffer, 256), 0u);
    EXPECT_EQ(bios->files[fd].position, 256u);
    run_for(19999);
    EXPECT_TRUE(classes.empty());
    run_for(1);
    EXPECT_EQ(classes, (std::vector<uint32_t>{Bios::kClassCardSoftware, Bios::kClassCard}));
    EXPECT_TRUE(bios->pending_cards.empty());
}

TEST_F(CardCallTest, DirectorySearch) {
    CardImage image(card);
    // Files in blocks 1, 4 and 9.
    ASSERT_EQ(image.create("ABC", 1), 0);
    // Filler files take blocks 2 to 3 and 5 to 8 and are then removed, which leaves gaps between
    // the three remaining files.
    ASSERT_EQ(image.create("FILLER1", 2), 0);
    ASSERT_EQ(image.create("AXC", 1), 0);
    ASSERT_EQ(image.create("FILLER2", 4), 0);
    ASSERT_EQ(image.create("ABCD", 1), 0);
    ASSERT_EQ(image.remove("FILLER1"), 0);
    ASSERT_EQ(image.remove("FILLER2"), 0);

    poke_string(kPath, "bu00:*");
    // B0:42 starts a search and fills the entry: the name at +0, the word 0x50 at +20, size 8192
    // at +24, and block × 64 at +32, so ABC in block 1 gives 64. The word at 0x1144 is set to 0.
    EXPECT_EQ(call(0xB0, 0x42, kPath, kEntry), kEntry);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(machine->bus.ram.data() + (kEntry & 0x1FFFFF))), "ABC");
    EXPECT_EQ(ram32(kEntry + 20), 0x50u);
    EXPECT_EQ(ram32(kEntry + 24), 8192u);
    EXPECT_EQ(ram32(kEntry + 32), 64u);
    EXPECT_EQ(ram32(0x1144), 0u);
    EXPECT_EQ(call(0xB0, 0x43, kEntry), kEntry);
    EXPECT_EQ(ram32(kEntry + 32), 4u * 64);
    EXPECT_EQ(call(0xB0, 0x43, kEntry), kEntry);
    EXPECT_EQ(ram32(kEntry + 32), 9u * 64);
    // After the third file B0:43 returns 0 with error 2. A further call stays at 0 and queues a
    // completion with spec kCardNone.
    EXPECT_EQ(call(0xB0, 0x43, kEntry), 0u);
    EXPECT_EQ(bios->error_code, 2u);
    EXPECT_EQ(call(0xB0, 0x43, kEntry), 0u);
    EXPECT_EQ(bios->pending_cards.back().spec, Bios::kCardNone);

    // A pattern, and an empty pattern that lists everything.
    poke_string(kPath, "bu00:A?C");
    EXPECT_EQ(call(0xB0, 0x42, kPath, kEntry), kEntry);
    EXPECT_EQ(call(0xB0, 0x43, kEntry), kEntry);
    EXPECT_EQ(ram32(kEntry + 32), 4u * 64);
    EXPECT_EQ(call(0xB0, 0x43, kEntry), 0u);
    // The empty pattern counts all three files: the first call plus two successful next calls.
    poke_string(kPath, "bu00:");
    int count = call(0xB0, 0x42, kPath, kEntry) != 0 ? 1 : 0;
    while (call(0xB0, 0x43, kEntry) != 0) ++count;
    EXPECT_EQ(count, 3);

    // One digit only: the port digit does not count, slot 0 is searched.
    poke_string(kPath, "bu1:*");
    // The word at 0x1144 is set to 0x99 first, so its return to 0 shows the search start wrote it.
    poke32(0x1144, 0x99);
    EXPECT_EQ(call(0xB0, 0x42, kPath, kEntry), kEntry);
    EXPECT_EQ(ram32(0x1144), 0u);
    poke_string(kPath, "bu10:*");
    EXPECT_EQ(call(0xB0, 0x42, kPath, kEntry), 0u);  // slot 1 is empty
    EXPECT_EQ(bios->error_code, 19u);
    EXPECT_EQ(bios->pending_cards.back().spec, Bios::kCardNone);

    // Another device's first-file function is the generic trap: 0.
    poke_string(kPath, "cdrom:\\X");
    EXPECT_EQ(call(0xB0, 0x42, kPath, kEntry), 0u);
    for (const char* bad : {"", "nocolon", "xyz:"}) {
        poke_string(kPath, bad);
        EXPECT_EQ(call(0xB0, 0x42, kPath, kEntry), 0u) << bad;
        EXPECT_EQ(bios->error_code, 19u) << bad;
    }
    EXPECT_EQ(bios->kernel_depth, 0u);
}

// B0:44 renames from a1 to a2. Renaming to the same name succeeds, to an existing name fails with
// 17, to another slot with 19, and to a new name succeeds and renames the open descriptor too.
TEST_F(CardCallTest, FormatRenameStatusAndSectors) {
    ASSERT_EQ(open("bu00:ONE", 0x0200 | (1u << 16) | 3), 2u);
    ASSERT_EQ(open("bu00:TWO", 0x0200 | (1u << 16) | 3), 3u);
    EXPECT_EQ(path_call(0x44, "bu00:ONE", "bu00:ONE"), 1u);
    EXPECT_EQ(path_call(0x44, "bu00:ONE", "bu00:TWO"), 0u);
    EXPECT_EQ(bios->error_code, 17u);
    EXPECT_EQ(path_call(0x44, "bu00:ONE", "bu10:NEW"), 0u);
    EXPECT_EQ(bios->error_code, 19u);
    EXPECT_EQ(path_call(0x44, "bu00:ONE", "bu00:NEW"), 1u);
    EXPECT_EQ(bios->files[2].name, "NEW");

    // A0:AB: new card until the first change; A0:AC checks the image.
    machine->sio.cards[0].flag = 0x08;
    EXPECT_EQ(call(0xA0, 0xAB, 0x00), 1u);
    EXPECT_EQ(bios->pending_cards.back().spec, Bios::kCardNew);
    EXPECT_TRUE(bios->pending_cards.back().software);
    EXPECT_EQ(call(0xA0, 0xAB, 0x10), 1u);
    EXPECT_EQ(bios->pending_cards.back().spec, Bios::kCardNone);
    EXPECT_EQ(call(0xA0, 0xAC, 0x00), 1u);
    EXPECT_EQ(bios->pending_cards.back().spec, Bios::kCardDone);

    std::memset(machine->bus.ram.data() + (kBuffer & 0x1FFFFF), 0x33, 128);
    // B0:4E writes the 128-byte sector 1000 at card byte 1000 × 128. It clears flag bit 0x08, so a
    // later A0:AB reports kCardDone, and its completion is not marked software.
    EXPECT_EQ(call(0xB0, 0x4E, 0x00, 1000, kBuffer), 1u);
    EXPECT_EQ(card[1000 * 128 + 127], 0x33);
    EXPECT_EQ(machine->sio.cards[0].flag & 0x08, 0);
    EXPECT_FALSE(bios->pending_cards.back().software);
    call(0xA0, 0xAB, 0x00);
    EXPECT_EQ(bios->pending_cards.back().spec, Bios::kCardDone);
    // B0:4F reads a sector. Sector 1024 completes with kCardError, port 0x20 with kCardNone, and
    // sector 0 lands in the buffer starting with 'M'.
    EXPECT_EQ(call(0xB0, 0x4F, 0x00, 1024, kBuffer), 1u);
    EXPECT_EQ(bios->pending_cards.back().spec, Bios::kCardError);
    EXPECT_EQ(call(0xB0, 0x4F, 0x20, 0, kBuffer), 1u);
    EXPECT_EQ(bios->pending_cards.back().spec, Bios::kCardNone);
    EXPECT_EQ(call(0xB0, 0x4F, 0x00, 0, kBuffer), 1u);
    EXPECT_EQ(machine->bus.ram[kBuffer & 0x1FFFFF], 'M');

    // Format closes the slot's descriptors and stops a search.
    bios->dir_search.active = true;
    // Format returns 1, closes descriptors 2 and 3, ends the active search and leaves a valid
    // empty image. An empty slot gives 19.
    EXPECT_EQ(path_call(0x41, "bu00:"), 1u);
    EXPECT_FALSE(bios->files[2].used);
    EXPECT_FALSE(bios->files[3].used);
    EXPECT_FALSE(bios->dir_search.active);
    EXPECT_TRUE(CardImage(card).is_valid());
    EXPECT_TRUE(CardImage(card).list().empty());
    EXPECT_EQ(path_call(0x41, "bu10:"), 0u);
    EXPECT_EQ(bios->error_code, 19u);
}

TEST(CardPath, ParseAndWildcards) {
    // A path needs the bu prefix, two digits and a colon. The first digit selects the slot, so
    // bu10 is slot 1, and bu02 is refused.
    EXPECT_TRUE(parse_card_path("bu00:X").ok);
    EXPECT_EQ(parse_card_path("bu10:NAME").slot, 1);
    EXPECT_EQ(parse_card_path("bu10:NAME").name, "NAME");
    EXPECT_TRUE(parse_card_path("bu00:").ok);
    EXPECT_EQ(parse_card_path("bu00:").name, "");
    EXPECT_FALSE(parse_card_path("bu00").ok);
    EXPECT_FALSE(parse_card_path("bu02:X").ok);
    EXPECT_EQ(card_slot_of_port(0x10), 1);
    EXPECT_EQ(card_slot_of_port(0x01), -1);
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // Matching is case-sensitive and anchored at both ends. '*' matches any run including none,
    // and '?' exactly one character.
    const Case cases[] = {{"*", "", true},       {"*", "ABC", true},      {"", "", true},
                          {"", "A", false},      {"A?C", "ABC", true},    {"A?C", "ABCD", false},
                          {"A*D", "ABCD", true}, {"a*", "ABC", false},    {"*C*C", "XCYCZC", true},
                          {"?", "", false},      {"B*", "ABC", false},    {"**A", "BA", true}};
    for (const Case& test : cases) EXPECT_EQ(wildcard_match(test.pattern, test.name), test.match) << test.pattern;
}

// ---------------------------------------------------------------------------
// The "BIOS" section

TEST_F(CardCallTest, SectionRoundTrip) {
    // Every part of the section gets content: an event, a chain entry, pad buffers, the flag, an
    // open file, an unfinished console line, and two pending completions queued at cycles 0 and
    // 100.
    call(0xB0, 0x08, 0xF2000003, 2, 0x2000, 0x80012340);
    call(0xC0, 0x02, 2, 0x80040000);
    call(0xB0, 0x12, 0x80080000, 34, 0x80080100, 34);
    call(0xC0, 0x0A, 1, 0);
    ASSERT_EQ(open("bu00:SAVE", 0x0200 | (1u << 16) | 3), 2u);
    poke_string(0x80060000, "partial");
    call(0xB0, 0x35, 1, 0x80060000, 7);
    call(0xA0, 0xAB, 0x00);  // pending completion
    c.cycles = 100;
    call(0xA0, 0xAC, 0x00);  // another, 100 cycles later

    StateIo writer;
    bios->io(writer);
    const std::vector<uint8_t> first = writer.buffer;
    // event_count 2 shows both pending completions are written as scheduled events.
    EXPECT_EQ(writer.event_count, 2u);

    // The machine's sections, read first in a whole state, bring the clock.
    auto machine2 = std::make_unique<Machine>(std::span<const RecompSegment>{});
    auto bios2 = std::make_unique<Bios>(*machine2);
    // The second machine gets the saved clock and id counters and an empty scheduler, as a whole
    // state load would have restored them.
    machine2->bus.ctx.cycles = c.cycles;
    machine2->scheduler.next_id = machine->scheduler.next_id;
    machine2->scheduler.next_seq = machine->scheduler.next_seq;
    machine2->scheduler.order.clear();
    machine2->scheduler.events.clear();
    StateIo reader(first);
    bios2->io(reader);
    EXPECT_EQ(reader.event_count, 2u);
    // Writing the loaded state again gives identical bytes, so every field round-trips.
    StateIo again;
    bios2->io(again);
    EXPECT_EQ(again.buffer, first);
    EXPECT_EQ(bios2->tty_line, "partial");
    EXPECT_EQ(bios2->files[2].name, "SAVE");

    // Each restored completion fires at its saved time.
    machine2->bus.ctx.cycles = 20000;
    machine2->scheduler.run_due();
    EXPECT_EQ(bios2->pending_cards.size(), 1u);
    machine2->bus.ctx.cycles = 20100;
    machine2->scheduler.run_due();
    EXPECT_TRUE(bios2->pending_cards.empty());
    bios2.reset();
    machine2.reset();

    // A completion further ahead than the delay it is queued with is refused.
    machine->scheduler.reschedule(bios->pending_cards.back().event, c.cycles + (int64_t{1} << 44));
    StateIo pushed;
    bios->io(pushed);
    auto machine3 = std::make_unique<Machine>(std::span<const RecompSegment>{});
    auto bios3 = std::make_unique<Bios>(*machine3);
    machine3->bus.ctx.cycles = c.cycles;
    machine3->scheduler.next_id = machine->scheduler.next_id;
    machine3->scheduler.next_seq = machine->scheduler.next_seq;
    StateIo pushed_reader(pushed.buffer);
    try {
        bios3->io(pushed_reader);
        ADD_FAILURE() << "accepted";
    } catch (const StateError& e) {
        EXPECT_EQ(std::string(e.what()), "save state has an invalid memory card completion time");
    }
}

TEST_F(BiosTest, SectionRefusals) {
    // Not inside a kernel frame.
    bios->kernel_depth = 1;
    StateIo refused;
    EXPECT_THROW(bios->io(refused), StateError);
    EXPECT_TRUE(refused.buffer.empty());
    bios->kernel_depth = 0;

    StateIo writer;
    bios->io(writer);
    const std::vector<uint8_t> good = writer.buffer;
    // Section header (12 bytes), 16 events x 20, chains 16, hook 4, pads 20,
    // two flags, four counter flags: the first file record follows.
    const size_t file0 = 12 + 16 * 20 + 16 + 4 + 20 + 2 + 4;
    std::vector<uint8_t> bad_slot = good;
    // Slot value 2 is outside the two card slots, so the load is refused.
    bad_slot[file0 + 1] = 2;  // the slot of file record 0
    StateIo reader(bad_slot);
    EXPECT_THROW(bios->io(reader), StateError);

    // A pending-completion count that the section cannot hold.
    std::vector<uint8_t> bad_count = good;
    // The last four bytes hold the pending-completion count. Setting its low two bytes to 0xFF
    // asks for far more records than the section holds, and the refused load leaves pending_cards
    // empty.
    const size_t count_at = bad_count.size() - 4;
    bad_count[count_at] = 0xFF;
    bad_count[count_at + 1] = 0xFF;
    StateIo reader2(bad_count);
    EXPECT_THROW(bios->io(reader2), StateError);
    EXPECT_TRUE(bios->pending_cards.empty());
}

}  // namespace
}  // namespace zr4
