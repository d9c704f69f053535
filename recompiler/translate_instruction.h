// Instruction translation: the C statement that performs one decoded MIPS
// R3000 instruction on a RecompContext, and the expressions it is built from
// (register operands, effective addresses, loads and branch conditions).
// Control transfer is not handled here; the function translator places these
// statements inside the generated function.
#pragma once

#include <cstdint>
#include <string>

#include "recompiler/decoder.h"

namespace mipsloom {

// "ctx->r[n]" for registers 1 to 31; "0u" for register 0.
std::string register_expr(unsigned r);

// Effective address of a load or store: a constant when the base is register
// 0, the bare base register for a zero offset, else base + (uint32_t)offset.
std::string address_expr(const Instruction& inst);

// "reg = expression;" or empty for register 0 (writes to it vanish).
std::string assign_statement(unsigned r, const std::string& expression);

// Value expression of a load (lb, lh, lwl, lw, lbu, lhu, lwr); "0u" otherwise.
std::string emit_load(const Instruction& inst);

// Condition of a conditional branch; "0" for any other instruction.
std::string emit_condition(const Instruction& inst);

// The statement of one instruction, possibly empty. Jumps, branches, break
// and invalid words give an "unhandled" comment (the function translator
// handles them itself).
std::string translate_instruction(const Instruction& inst);

}  // namespace mipsloom
