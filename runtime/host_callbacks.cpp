/*
 * Builds the single static callback table that game modules call into, and implements its
 * callbacks. Each callback that needs the machine reaches it through machine_of on the context.
 * Guest faults and missing handlers are reported through zr4app::fatal. COP0 status writes and RFE
 * ask the scheduler for a host entry, so pending interrupts are seen at the next event check. GTE
 * commands run on the machine's Gte, and their cycle cost is charged to the context.
 */
#include "runtime/host_callbacks.h"

#include <cstddef>
#include <cstdio>
#include <string>

#include "base/platform.h"
#include "runtime/machine.h"

namespace zr4 {

// The generated code is compiled by another compiler against the same header;
// these pin the layouts both sides must agree on.
static_assert(offsetof(RecompContext, r) == 0);
// With hi at 128, r occupies the first 128 bytes.
static_assert(offsetof(RecompContext, hi) == 128);
static_assert(offsetof(RecompContext, lo) == 132);
// cop0 spans bytes 136 to 264, which is 128 bytes; host_mtc0 masks its register index to 0-31 to
// stay inside it.
static_assert(offsetof(RecompContext, cop0) == 136);
static_assert(offsetof(RecompContext, ram) == 264);
static_assert(offsetof(RecompContext, scratchpad) == 272);
static_assert(offsetof(RecompContext, cycles) == 280);
static_assert(offsetof(RecompContext, deadline) == 288);
static_assert(offsetof(RecompContext, bus) == 296);
static_assert(offsetof(RecompContext, machine) == 304);
static_assert(offsetof(RecompContext, safe_point) == 312);
static_assert(offsetof(RecompContext, resume) == 316);
static_assert(sizeof(RecompContext) == 320);

static_assert(offsetof(RecompSegment, name) == 0);
static_assert(offsetof(RecompSegment, base) == 8);
static_assert(offsetof(RecompSegment, size) == 12);
static_assert(offsetof(RecompSegment, image_hash) == 16);
static_assert(offsetof(RecompSegment, funcs) == 24);
static_assert(offsetof(RecompSegment, func_count) == 32);
static_assert(offsetof(RecompSegment, probes) == 40);
static_assert(offsetof(RecompSegment, probe_count) == 48);
static_assert(offsetof(RecompSegment, ranges) == 56);
static_assert(offsetof(RecompSegment, range_count) == 64);
static_assert(offsetof(RecompSegment, code_hash) == 68);
static_assert(offsetof(RecompSegment, stale) == 72);
static_assert(offsetof(RecompSegment, stale_count) == 80);
static_assert(offsetof(RecompSegment, resume) == 88);
static_assert(sizeof(RecompSegment) == 96);

// The table is an 8-byte header followed by sixteen function pointers, from read at offset 8 to
// gte_cmd at offset 8 + 15 pointers.
static_assert(sizeof(RecompHostApi) == 8 + 16 * sizeof(void*));
static_assert(offsetof(RecompHostApi, read) == 8);
static_assert(offsetof(RecompHostApi, gte_cmd) == 8 + 15 * sizeof(void*));

namespace {

// 16 bytes hold "0x", eight digits and the terminator.
std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Positional initialisation must follow RecompHostApi's field order. Callbacks with identical
// signatures, such as the two GTE read callbacks, would still compile if swapped.
const RecompHostApi kHostApi = {
    ZR4_HOST_API_VERSION,
    host_read,
    host_write,
    host_call,
    host_check_events,
    host_syscall,
    host_break,
    host_bad_jump,
    host_bios_call,
    host_bad_resume,
    host_mtc0,
    host_rfe,
    host_gte_read_data,
    host_gte_write_data,
    host_gte_read_ctrl,
    host_gte_write_ctrl,
    host_gte_cmd,
};

constexpr uint32_t kStatusRegister = 12;

}  // namespace

// Points at the static table, which lives for the whole process.
const RecompHostApi* host_api() { return &kHostApi; }

void no_machine() { zr4app::fatal("RecompContext has no Machine"); }

RecompFunc host_call(RecompContext* ctx, uint32_t address) { return machine_of(ctx).lookup(address); }

void host_check_events(RecompContext* ctx) { machine_of(ctx).service_events(); }

void host_syscall(RecompContext* ctx, uint32_t pc) {
    Machine& machine = machine_of(ctx);
    if (!machine.syscall_handler) zr4app::fatal("syscall at " + hex32(pc) + " with no handler");
    machine.syscall_handler(*ctx, pc);
}

void host_break(RecompContext*, uint32_t pc) { zr4app::fatal("BREAK at " + hex32(pc)); }

void host_bad_jump(RecompContext*, uint32_t pc, uint32_t target) {
    zr4app::fatal("jump table at " + hex32(pc) + " went to unexpected " + hex32(target));
}

// Vector 0xA0 with function 0x3F, for example, reports "BIOS A0:3F with no handler".
void host_bios_call(RecompContext* ctx, uint32_t vector, uint32_t function) {
    Machine& machine = machine_of(ctx);
    if (!machine.bios_call_handler) {
        char text[64];
        std::snprintf(text, sizeof text, "BIOS %02X:%02X with no handler", vector, function);
        zr4app::fatal(text);
    }
    machine.bios_call_handler(*ctx, vector, function);
}

void host_bad_resume(RecompContext* ctx, uint32_t pc) {
    zr4app::fatal("function " + hex32(pc) + " cannot resume a saved call chain at " + hex32(ctx->resume));
}

// The mask keeps the index within cop0. The null check, unlike machine_of, lets a context without
// a machine still write COP0.
void host_mtc0(RecompContext* ctx, uint32_t reg, uint32_t value) {
    reg &= 31;
    ctx->cop0[reg] = value;
    // Unmasking may have made a pending interrupt deliverable: let the next
    // event check enter the host at once.
    if (reg == kStatusRegister && ctx->machine != nullptr) machine_of(ctx).scheduler.request_entry();
}

// Shifts the low six status bits right by two within the low nibble, and leaves bits 4 and up
// unchanged. For example, sr 0x3C becomes 0x30 | 0xF = 0x3F, and sr 0x4 becomes 0x1.
void host_rfe(RecompContext* ctx) {
    const uint32_t sr = ctx->cop0[kStatusRegister];
    ctx->cop0[kStatusRegister] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
    if (ctx->machine != nullptr) machine_of(ctx).scheduler.request_entry();
}

uint32_t host_gte_read_data(RecompContext* ctx, uint32_t reg) { return machine_of(ctx).gte.read_data(reg); }

void host_gte_write_data(RecompContext* ctx, uint32_t reg, uint32_t value) {
    machine_of(ctx).gte.write_data(reg, value);
}

uint32_t host_gte_read_ctrl(RecompContext* ctx, uint32_t reg) { return machine_of(ctx).gte.read_ctrl(reg); }

void host_gte_write_ctrl(RecompContext* ctx, uint32_t reg, uint32_t value) {
    machine_of(ctx).gte.write_ctrl(reg, value);
}

// The cost is looked up by opcode and added after the command has run, so the next deadline check
// sees it.
void host_gte_cmd(RecompContext* ctx, uint32_t command) {
    Machine& machine = machine_of(ctx);
    machine.gte.execute(command);
    ctx->cycles += Gte::command_cycles(command);
}

}  // namespace zr4
