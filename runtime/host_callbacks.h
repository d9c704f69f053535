// The runtime side of the callback table handed to the game module: memory,
// calls, event checks, guest faults, COP0 and GTE access.
#pragma once

#include <cstdint>

#include "runtime/bus.h"  // host_read, host_write
#include "zr4/recomp.h"

namespace zr4 {

class Machine;

// The process's one callback table (version 1, sixteen callbacks).
const RecompHostApi* host_api();

// The machine that owns a context; a context without one is fatal. Inline,
// since every call through the runtime passes here.
[[noreturn]] void no_machine();
inline Machine& machine_of(RecompContext* ctx) {
    if (ctx->machine == nullptr) no_machine();
    return *ctx->machine;
}

RecompFunc host_call(RecompContext* ctx, uint32_t address);
void host_check_events(RecompContext* ctx);
void host_syscall(RecompContext* ctx, uint32_t pc);
[[noreturn]] void host_break(RecompContext* ctx, uint32_t pc);
[[noreturn]] void host_bad_jump(RecompContext* ctx, uint32_t pc, uint32_t target);
void host_bios_call(RecompContext* ctx, uint32_t vector, uint32_t function);
[[noreturn]] void host_bad_resume(RecompContext* ctx, uint32_t pc);
void host_mtc0(RecompContext* ctx, uint32_t reg, uint32_t value);
void host_rfe(RecompContext* ctx);
uint32_t host_gte_read_data(RecompContext* ctx, uint32_t reg);
void host_gte_write_data(RecompContext* ctx, uint32_t reg, uint32_t value);
uint32_t host_gte_read_ctrl(RecompContext* ctx, uint32_t reg);
void host_gte_write_ctrl(RecompContext* ctx, uint32_t reg, uint32_t value);
void host_gte_cmd(RecompContext* ctx, uint32_t command);

}  // namespace zr4
