/*
 * Turns one decoded instruction into C source text. register_expr and assign_statement handle
 * register 0: reads of it become the literal 0u, and writes to it produce no statement at all.
 * address_expr builds the base-plus-offset address that the load, store and coprocessor transfers
 * share, and emit_load wraps that address in a read call with the width and sign extension of the
 * opcode. translate_instruction chooses the statement by opcode and returns the text; branches and
 * jumps only reach its fallback.
 */
#include "recompiler/translate_instruction.h"

#include "recompiler/strformat.h"

namespace mipsloom {

std::string register_expr(unsigned r)
{
    // Register 0 becomes a constant, so operands that read it fold away in the generated C.
    if (r == 0) return "0u";
    return strformat("ctx->r[%u]", r);
}

std::string address_expr(const Instruction& inst)
{
    // With base 0 the sign-extended offset is the whole address, e.g. simm -4 gives "0xFFFFFFFCu".
    if (inst.rs == 0) return strformat("0x%08Xu", static_cast<uint32_t>(inst.simm));
    if (inst.simm == 0) return register_expr(inst.rs);
    // The offset is printed signed and then cast, e.g. base 29 with simm -8 gives "ctx->r[29] +
    // (uint32_t)-8", which wraps modulo 2^32 into a subtraction.
    return register_expr(inst.rs) + strformat(" + (uint32_t)%d", inst.simm);
}

std::string assign_statement(unsigned r, const std::string& expression)
{
    // An empty result means no statement, so callers must accept empty text.
    if (r == 0) return std::string();
    return register_expr(r) + " = " + expression + ";";
}

std::string emit_load(const Instruction& inst)
{
    const std::string addr = address_expr(inst);
    switch (inst.op) {
    case OP_LB:
        // The int8_t to int32_t to uint32_t casts sign-extend the byte, so 0x80 reads as
        // 0xFFFFFF80.
        return "(uint32_t)(int32_t)(int8_t)zr4_read8(ctx, " + addr + ")";
    case OP_LH:
        return "(uint32_t)(int32_t)(int16_t)zr4_read16(ctx, " + addr + ")";
    case OP_LW:
        return "zr4_read32(ctx, " + addr + ")";
    case OP_LBU:
        return "(uint32_t)zr4_read8(ctx, " + addr + ")";
    case OP_LHU:
        return "(uint32_t)zr4_read16(ctx, " + addr + ")";
    case OP_LWL:
        // lwl and lwr merge memory into the current value of rt, so the old register value is
        // passed in; for rt 0 that value is 0u.
        return "zr4_lwl(ctx, " + addr + ", " + register_expr(inst.rt) + ")";
    case OP_LWR:
        return "zr4_lwr(ctx, " + addr + ", " + register_expr(inst.rt) + ")";
    default:
        return "0u";
    }
}

std::string emit_condition(const Instruction& inst)
{
    const std::string a = register_expr(inst.rs);
    switch (inst.op) {
    case OP_BLTZ:
    case OP_BLTZAL:
        // The linking variants share the test of their plain forms; the write to $ra is not part
        // of this condition.
        return "(int32_t)" + a + " < 0";
    case OP_BGEZ:
    case OP_BGEZAL:
        return "(int32_t)" + a + " >= 0";
    case OP_BLEZ:
        return "(int32_t)" + a + " <= 0";
    case OP_BGTZ:
        return "(int32_t)" + a + " > 0";
    case OP_BEQ:
        return a + " == " + register_expr(inst.rt);
    case OP_BNE:
        return a + " != " + register_expr(inst.rt);
    default:
        return "0";
    }
}

std::string translate_instruction(const Instruction& inst)
{
    const std::string a = register_expr(inst.rs);
    const std::string b = register_expr(inst.rt);
    const unsigned rd = inst.rd;
    const unsigned rt = inst.rt;
    // Loads are built from emit_load before the switch, so the switch itself has no load cases.
    if (is_register_load(inst)) {
        // A load into register 0 still performs the read (it may touch I/O).
        if (rt == 0) return "(void)" + emit_load(inst) + ";";
        return assign_statement(rt, emit_load(inst));
    }
    switch (inst.op) {
    case OP_SLL:
        // Word 0 (sll $0,$0,0) is the usual nop and gives no statement; any other sll into $0 is
        // also empty, through assign_statement.
        if (inst.word == 0) return std::string();
        return assign_statement(rd, b + strformat(" << %u", inst.shamt));
    case OP_SRL:
        return assign_statement(rd, b + strformat(" >> %u", inst.shamt));
    case OP_SRA:
        // The operand is cast to int32_t so that >> shifts arithmetically, keeping the sign bit;
        // the result is cast back to unsigned.
        return assign_statement(rd, "(uint32_t)((int32_t)" + b + strformat(" >> %u)", inst.shamt));
    case OP_SLLV:
        // The amount is masked to 0..31 as the CPU does, which also keeps the C shift below 32,
        // where it would be undefined.
        return assign_statement(rd, b + " << (" + a + " & 31)");
    case OP_SRLV:
        return assign_statement(rd, b + " >> (" + a + " & 31)");
    case OP_SRAV:
        return assign_statement(rd, "(uint32_t)((int32_t)" + b + " >> (" + a + " & 31))");
    case OP_SYSCALL:
        // The syscall's own address is passed to the runtime with the call.
        return strformat("zr4_syscall(ctx, 0x%08Xu);", inst.pc);
    case OP_MFHI:
        return assign_statement(rd, "ctx->hi");
    case OP_MFLO:
        return assign_statement(rd, "ctx->lo");
    case OP_MTHI:
        return "ctx->hi = " + a + ";";
    case OP_MTLO:
        return "ctx->lo = " + a + ";";
    case OP_MULT:
        return "zr4_mult(ctx, " + a + ", " + b + ");";
    case OP_MULTU:
        return "zr4_multu(ctx, " + a + ", " + b + ");";
    case OP_DIV:
        return "zr4_div(ctx, " + a + ", " + b + ");";
    case OP_DIVU:
        return "zr4_divu(ctx, " + a + ", " + b + ");";
    // The trapping add and sub raise no overflow exception here.
    case OP_ADD:
    case OP_ADDU:
        return assign_statement(rd, a + " + " + b);
    case OP_SUB:
    case OP_SUBU:
        return assign_statement(rd, a + " - " + b);
    case OP_AND:
        return assign_statement(rd, a + " & " + b);
    case OP_OR:
        return assign_statement(rd, a + " | " + b);
    case OP_XOR:
        return assign_statement(rd, a + " ^ " + b);
    case OP_NOR:
        return assign_statement(rd, "~(" + a + " | " + b + ")");
    case OP_SLT:
        // SLT compares as signed and SLTU as unsigned, e.g. 0xFFFFFFFF < 1 is true for SLT and
        // false for SLTU.
        return assign_statement(rd, "((int32_t)" + a + " < (int32_t)" + b + ") ? 1u : 0u");
    case OP_SLTU:
        return assign_statement(rd, "(" + a + " < " + b + ") ? 1u : 0u");
    case OP_ADDI:
    case OP_ADDIU:
        if (inst.rs == 0) {
            // addiu from register 0 is a constant load, e.g. simm -1 gives "0xFFFFFFFFu".
            return assign_statement(rt, strformat("0x%08Xu", static_cast<uint32_t>(inst.simm)));
        }
        return assign_statement(rt, a + strformat(" + (uint32_t)%d", inst.simm));
    case OP_SLTI:
        return assign_statement(rt, "((int32_t)" + a + strformat(" < %d) ? 1u : 0u", inst.simm));
    case OP_SLTIU:
        // The sign-extended immediate compared without sign, as on the R3000.
        return assign_statement(
            rt, "(" + a + strformat(" < 0x%08Xu) ? 1u : 0u", static_cast<uint32_t>(inst.simm)));
    case OP_ANDI:
        // The logical immediates use the zero-extended uimm, unlike the arithmetic ones, which use
        // simm.
        return assign_statement(rt, a + strformat(" & 0x%04Xu", inst.uimm));
    case OP_ORI:
        return assign_statement(rt, a + strformat(" | 0x%04Xu", inst.uimm));
    case OP_XORI:
        return assign_statement(rt, a + strformat(" ^ 0x%04Xu", inst.uimm));
    case OP_LUI:
        // The immediate goes into the upper half, e.g. uimm 0x8001 gives "0x80010000u".
        return assign_statement(rt, strformat("0x%08Xu", inst.uimm << 16));
    case OP_MFC0:
        return assign_statement(rt, strformat("ctx->cop0[%u]", rd));
    case OP_MTC0:
        return strformat("zr4_mtc0(ctx, %u, ", rd) + b + ");";
    case OP_RFE:
        return "zr4_rfe(ctx);";
    case OP_MFC2:
        // The read is made even when the result is dropped.
        if (rt == 0) return strformat("(void)zr4_gte_read_data(ctx, %u);", rd);
        return assign_statement(rt, strformat("zr4_gte_read_data(ctx, %u)", rd));
    case OP_CFC2:
        return assign_statement(rt, strformat("zr4_gte_read_ctrl(ctx, %u)", rd));
    case OP_MTC2:
        return strformat("zr4_gte_write_data(ctx, %u, ", rd) + b + ");";
    case OP_CTC2:
        return strformat("zr4_gte_write_ctrl(ctx, %u, ", rd) + b + ");";
    case OP_C2:
        return strformat("zr4_gte_cmd(ctx, 0x%07Xu);", inst.cop2_command);
    case OP_SB:
        return "zr4_write8(ctx, " + address_expr(inst) + ", (uint8_t)" + b + ");";
    case OP_SH:
        return "zr4_write16(ctx, " + address_expr(inst) + ", (uint16_t)" + b + ");";
    case OP_SW:
        return "zr4_write32(ctx, " + address_expr(inst) + ", " + b + ");";
    case OP_SWL:
        return "zr4_swl(ctx, " + address_expr(inst) + ", " + b + ");";
    case OP_SWR:
        return "zr4_swr(ctx, " + address_expr(inst) + ", " + b + ");";
    case OP_LWC2:
        // Here rt names a GTE data register rather than a CPU register: the loaded word goes
        // straight into it.
        return strformat("zr4_gte_write_data(ctx, %u, zr4_read32(ctx, ", rt) + address_expr(inst) +
               "));";
    case OP_SWC2:
        // The reverse of LWC2: the GTE data register rt is read and stored to memory.
        return "zr4_write32(ctx, " + address_expr(inst) +
               strformat(", zr4_gte_read_data(ctx, %u));", rt);
    default:
        // Jumps, branches, break and invalid words: the function translator
        // handles them; this only shows up for one placed in a delay slot.
        return "/* unhandled " + disassemble(inst) + " */";
    }
}

}  // namespace mipsloom
