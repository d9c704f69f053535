// Helpers of function dispatch: address forms, the presence hash and the three
// BIOS vector functions. The dispatch operations themselves are members of
// zr4::Machine (machine.h) and live in dispatch.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/bus.h"
#include "zr4/recomp.h"

namespace zr4 {

// Main-memory offset of a guest address: its physical form masked to 2 MiB.
// The physical form differs from the address only in bits 29-31, which the
// mask drops anyway.
inline uint32_t ram_offset(uint32_t address) { return address & (Bus::kRamSize - 1); }

// Key under which overrides and table rows file a main-memory location.
inline uint32_t dispatch_key(uint32_t address) { return ram_offset(address) | 0x80000000u; }

// The code hash is the generated-code header's FNV-1a 32, the one the
// recompiler writes into the segment tables.
inline constexpr uint32_t kFnvOffsetBasis = ZR4_FNV1A32_BASIS;
inline constexpr uint32_t kFnvPrime = ZR4_FNV1A32_PRIME;

// FNV-1a 32 over bytes, continuing from `hash`.
inline uint32_t fnv1a32(const uint8_t* data, size_t size, uint32_t hash = kFnvOffsetBasis) {
    return zr4_fnv1a32(data, size, hash);
}

// The functions that the BIOS vectors 0xA0, 0xB0 and 0xC0 resolve to: each
// hands the function number in register 9 to the host's bios_call.
void bios_vector_a0(RecompContext* ctx);
void bios_vector_b0(RecompContext* ctx);
void bios_vector_c0(RecompContext* ctx);

}  // namespace zr4
