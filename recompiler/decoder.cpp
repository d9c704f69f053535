/*
 * Maps MIPS instruction words to Instruction records and back to text. decode_op picks an Op
 * number from the primary opcode, then from the function field, the rt field or the coprocessor
 * sub-op bits; decode adds the raw fields and the branch or jump target. The queries on class,
 * delay slot, call and registers read and written look up the kOps row for the op, so that table's
 * rows must stay in the same order as the Op numbers. disassemble turns a decoded record into
 * assembler text, preferring shorthand forms such as nop, move, li and b.
 */
#include "recompiler/decoder.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "recompiler/strformat.h"

namespace mipsloom {

namespace {

// Short names keep the table rows on one line; reads is a mask of RS and RT, writes a single one
// of RD, RT, RA or NO.
constexpr uint8_t RS = REG_RS;
constexpr uint8_t RT = REG_RT;
constexpr uint8_t RD = REG_RD;
constexpr uint8_t RA = REG_RA;
constexpr uint8_t NO = REG_NONE;
constexpr uint8_t LOAD = MEMORY_LOAD;
constexpr uint8_t STORE = MEMORY_STORE;

// Indexed by Op: mnemonic, class, registers read, register written, links,
// memory access.
const OpInfo kOps[] = {
    {"?", CLASS_INVALID, NO, NO, false, 0},
    {"sll", CLASS_PLAIN, RT, RD, false, 0},
    {"srl", CLASS_PLAIN, RT, RD, false, 0},
    {"sra", CLASS_PLAIN, RT, RD, false, 0},
    {"sllv", CLASS_PLAIN, RS | RT, RD, false, 0},
    {"srlv", CLASS_PLAIN, RS | RT, RD, false, 0},
    {"srav", CLASS_PLAIN, RS | RT, RD, false, 0},
    {"jr", CLASS_REGISTER_JUMP, RS, NO, false, 0},
    {"jalr", CLASS_REGISTER_JUMP, RS, RD, true, 0},
    {"syscall", CLASS_SYSTEM, NO, NO, false, 0},
    {"break", CLASS_SYSTEM, NO, NO, false, 0},
    {"mfhi", CLASS_PLAIN, NO, RD, false, 0},
    {"mthi", CLASS_PLAIN, RS, NO, false, 0},
    {"mflo", CLASS_PLAIN, NO, RD, false, 0},
    {"mtlo", CLASS_PLAIN, RS, NO, false, 0},
    {"mult", CLASS_PLAIN, RS | RT, NO, false, 0},
    {"multu", CLASS_PLAIN, RS | RT, NO, false, 0},
    {"div", CLASS_PLAIN, RS | RT, NO, false, 0},
    {"divu", CLASS_PLAIN, RS | RT, NO, false, 0},
    {"add", CLASS_PLAIN, RS | RT, RD, false, 0},
    {"addu", CLASS_PLAIN, RS | RT, RD, false, 0},
    {"sub", CLASS_PLAIN, RS | RT, RD, false, 0},
    {"subu", CLASS_PLAIN, RS | RT, RD, false, 0},
    {"and", CLASS_PLAIN, RS | RT, RD, false, 0},
    {"or", CLASS_PLAIN, RS | RT, RD, false, 0},
    {"xor", CLASS_PLAIN, RS | RT, RD, false, 0},
    {"nor", CLASS_PLAIN, RS | RT, RD, false, 0},
    {"slt", CLASS_PLAIN, RS | RT, RD, false, 0},
    {"sltu", CLASS_PLAIN, RS | RT, RD, false, 0},
    {"bltz", CLASS_BRANCH, RS, NO, false, 0},
    {"bgez", CLASS_BRANCH, RS, NO, false, 0},
    {"bltzal", CLASS_BRANCH, RS, RA, true, 0},
    {"bgezal", CLASS_BRANCH, RS, RA, true, 0},
    {"j", CLASS_JUMP, NO, NO, false, 0},
    {"jal", CLASS_JUMP, NO, RA, true, 0},
    {"beq", CLASS_BRANCH, RS | RT, NO, false, 0},
    {"bne", CLASS_BRANCH, RS | RT, NO, false, 0},
    {"blez", CLASS_BRANCH, RS, NO, false, 0},
    {"bgtz", CLASS_BRANCH, RS, NO, false, 0},
    {"addi", CLASS_PLAIN, RS, RT, false, 0},
    {"addiu", CLASS_PLAIN, RS, RT, false, 0},
    {"slti", CLASS_PLAIN, RS, RT, false, 0},
    {"sltiu", CLASS_PLAIN, RS, RT, false, 0},
    {"andi", CLASS_PLAIN, RS, RT, false, 0},
    {"ori", CLASS_PLAIN, RS, RT, false, 0},
    {"xori", CLASS_PLAIN, RS, RT, false, 0},
    {"lui", CLASS_PLAIN, NO, RT, false, 0},
    {"mfc0", CLASS_COPROCESSOR, NO, RT, false, 0},
    {"mtc0", CLASS_COPROCESSOR, RT, NO, false, 0},
    {"rfe", CLASS_SYSTEM, NO, NO, false, 0},
    {"mfc2", CLASS_COPROCESSOR, NO, RT, false, 0},
    {"cfc2", CLASS_COPROCESSOR, NO, RT, false, 0},
    {"mtc2", CLASS_COPROCESSOR, RT, NO, false, 0},
    {"ctc2", CLASS_COPROCESSOR, RT, NO, false, 0},
    {"c2", CLASS_COPROCESSOR, NO, NO, false, 0},
    {"lb", CLASS_LOAD, RS, RT, false, LOAD},
    {"lh", CLASS_LOAD, RS, RT, false, LOAD},
    {"lwl", CLASS_LOAD, RS | RT, RT, false, LOAD},  // merges into the old value
    {"lw", CLASS_LOAD, RS, RT, false, LOAD},
    {"lbu", CLASS_LOAD, RS, RT, false, LOAD},
    {"lhu", CLASS_LOAD, RS, RT, false, LOAD},
    {"lwr", CLASS_LOAD, RS | RT, RT, false, LOAD},
    {"sb", CLASS_STORE, RS | RT, NO, false, STORE},
    {"sh", CLASS_STORE, RS | RT, NO, false, STORE},
    {"swl", CLASS_STORE, RS | RT, NO, false, STORE},
    {"sw", CLASS_STORE, RS | RT, NO, false, STORE},
    {"swr", CLASS_STORE, RS | RT, NO, false, STORE},
    {"lwc2", CLASS_COPROCESSOR, RS, NO, false, LOAD},   // rt names a GTE register
    {"swc2", CLASS_COPROCESSOR, RS, NO, false, STORE},
};
// This checks only the row count; a row out of order would give another op's properties without
// any error.
static_assert(std::size(kOps) == OP_COUNT, "one row per operation");

// Indexed by register number in the usual ABI naming; register 30 is shown as s8.
const char* const kRegisterNames[32] = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "s8", "ra",
};

// Function values not listed, such as 1 or 5, have no operation and yield OP_INVALID.
uint8_t decode_special(uint32_t function)
{
    switch (function) {
    case 0: return OP_SLL;
    case 2: return OP_SRL;
    case 3: return OP_SRA;
    case 4: return OP_SLLV;
    case 6: return OP_SRLV;
    case 7: return OP_SRAV;
    case 8: return OP_JR;
    case 9: return OP_JALR;
    case 12: return OP_SYSCALL;
    case 13: return OP_BREAK;
    case 16: return OP_MFHI;
    case 17: return OP_MTHI;
    case 18: return OP_MFLO;
    case 19: return OP_MTLO;
    case 24: return OP_MULT;
    case 25: return OP_MULTU;
    case 26: return OP_DIV;
    case 27: return OP_DIVU;
    case 32: return OP_ADD;
    case 33: return OP_ADDU;
    case 34: return OP_SUB;
    case 35: return OP_SUBU;
    case 36: return OP_AND;
    case 37: return OP_OR;
    case 38: return OP_XOR;
    case 39: return OP_NOR;
    case 42: return OP_SLT;
    case 43: return OP_SLTU;
    default: return OP_INVALID;
    }
}

}  // namespace

uint8_t decode_op(uint32_t word)
{
    const uint32_t primary = word >> 26;
    const uint32_t rt = (word >> 16) & 31;
    const uint32_t sub = (word >> 21) & 15;  // bits 21-24 of a coprocessor word
    const bool cop_bit = (word & (1u << 25)) != 0;
    switch (primary) {
    case 0: return decode_special(word & 63);
    // Only rt bits 4 and 0 are looked at, relying on the Op order bltz, bgez, bltzal, bgezal: rt =
    // 17 gives OP_BLTZ + 2 + 1, bgezal, and rt = 3 reads like 1, bgez.
    case 1: return static_cast<uint8_t>(OP_BLTZ + 2 * (rt >= 16 ? 1 : 0) + (rt & 1));
    case 2: return OP_J;
    case 3: return OP_JAL;
    case 4: return OP_BEQ;
    case 5: return OP_BNE;
    case 6: return OP_BLEZ;
    case 7: return OP_BGTZ;
    case 8: return OP_ADDI;
    case 9: return OP_ADDIU;
    case 10: return OP_SLTI;
    case 11: return OP_SLTIU;
    case 12: return OP_ANDI;
    case 13: return OP_ORI;
    case 14: return OP_XORI;
    case 15: return OP_LUI;
    case 16:
        // With bit 25 set a cop0 word is a command, and only function 16, rfe, is decoded.
        if (cop_bit) {
            return (word & 63) == 16 ? OP_RFE : OP_INVALID;
        }
        // sub 0 is a move from cop0 and sub 4 a move to it; other cop0 moves are invalid.
        if (sub == 0) return OP_MFC0;
        if (sub == 4) return OP_MTC0;
        return OP_INVALID;
    case 18:
        // Any cop2 word with bit 25 set is a GTE command, whatever its other bits.
        if (cop_bit) return OP_C2;
        switch (sub) {
        case 0: return OP_MFC2;
        case 2: return OP_CFC2;
        case 4: return OP_MTC2;
        case 6: return OP_CTC2;
        default: return OP_INVALID;
        }
    case 32: return OP_LB;
    case 33: return OP_LH;
    case 34: return OP_LWL;
    case 35: return OP_LW;
    case 36: return OP_LBU;
    case 37: return OP_LHU;
    case 38: return OP_LWR;
    case 40: return OP_SB;
    case 41: return OP_SH;
    case 42: return OP_SWL;
    case 43: return OP_SW;
    case 46: return OP_SWR;
    case 50: return OP_LWC2;
    case 58: return OP_SWC2;
    default: return OP_INVALID;
    }
}

Instruction decode(uint32_t word, uint32_t pc)
{
    // Every field is extracted whatever the format; users read only those their op defines.
    Instruction inst;
    inst.word = word;
    inst.pc = pc;
    inst.rs = static_cast<uint8_t>((word >> 21) & 31);
    inst.rt = static_cast<uint8_t>((word >> 16) & 31);
    inst.rd = static_cast<uint8_t>((word >> 11) & 31);
    inst.shamt = static_cast<uint8_t>((word >> 6) & 31);
    // simm sign-extends the low half and uimm zero-extends it: 0xFFFF gives -1 and 65535.
    inst.simm = static_cast<int16_t>(word & 0xFFFF);
    inst.uimm = word & 0xFFFF;
    inst.op = decode_op(word);
    if (is_branch(inst.op)) {
        // Relative to the delay slot: at pc 0x80010000 an offset of -1 yields 0x80010000, a branch
        // to itself, since the wrapped multiplication subtracts 4.
        inst.target = pc + 4 + static_cast<uint32_t>(inst.simm) * 4;
    } else if (inst.op == OP_J || inst.op == OP_JAL) {
        // Keeps the top four bits of the delay slot address and replaces the rest with the 26-bit
        // index times 4: index 0x4000 at pc 0x80000100 gives 0x80010000.
        inst.target = ((pc + 4) & 0xF0000000u) | ((word & 0x03FFFFFFu) << 2);
    }
    if (inst.op == OP_C2) {
        // The low 25 bits are the GTE command word, bit 25 being the command flag.
        inst.cop2_command = word & 0x01FFFFFFu;
    }
    return inst;
}

const OpInfo& op_info(unsigned op)
{
    // Any number at or past OP_COUNT answers with the invalid row rather than reading past the
    // table.
    return op < OP_COUNT ? kOps[op] : kOps[OP_INVALID];
}

bool is_branch(uint8_t op)
{
    return op_info(op).op_class == CLASS_BRANCH;
}

int op_class(const Instruction& inst)
{
    return op_info(inst.op).op_class;
}

bool has_delay_slot(const Instruction& inst)
{
    // Branches, jumps and register jumps all have a delay slot; system instructions do not.
    const int cls = op_class(inst);
    return cls == CLASS_BRANCH || cls == CLASS_JUMP || cls == CLASS_REGISTER_JUMP;
}

bool is_call(const Instruction& inst)
{
    return op_info(inst.op).call;
}

uint8_t dest_register(const Instruction& inst)
{
    // Returns 0 when the op writes nothing, which matches writing $zero; linking ops that use
    // REG_RA always name register 31.
    switch (op_info(inst.op).writes) {
    case REG_RD: return inst.rd;
    case REG_RT: return inst.rt;
    case REG_RA: return 31;
    default: return 0;
    }
}

SourceRegisters source_registers(const Instruction& inst)
{
    SourceRegisters out;
    const uint8_t reads = op_info(inst.op).reads;
    // rs comes before rt, and count is 0, 1 or 2; lwl and lwr list rt because they merge into its
    // old value.
    if (reads & REG_RS) out.regs[out.count++] = inst.rs;
    if (reads & REG_RT) out.regs[out.count++] = inst.rt;
    return out;
}

bool is_register_load(const Instruction& inst)
{
    // lwc2 belongs to the coprocessor class, so a GTE load is not a register load here.
    return op_class(inst) == CLASS_LOAD;
}

bool is_always_taken(const Instruction& inst)
{
    // beq of a register with itself, and bgez or blez of $zero, are taken whatever the register
    // values.
    return (inst.op == OP_BEQ && inst.rs == inst.rt) ||
           ((inst.op == OP_BGEZ || inst.op == OP_BLEZ) && inst.rs == 0);
}

const char* register_name(unsigned index)
{
    return index < 32 ? kRegisterNames[index] : "?";
}

const char* mnemonic(unsigned op)
{
    return op_info(op).mnemonic;
}

std::string cop0_name(unsigned number)
{
    // Numbers without a name print as $ followed by the decimal number, e.g. $3.
    switch (number) {
    case 0: return "c0_index";
    case 1: return "c0_random";
    case 2: return "c0_entrylo";
    case 4: return "c0_context";
    case 8: return "c0_badvaddr";
    case 10: return "c0_entryhi";
    case 12: return "c0_sr";
    case 13: return "c0_cause";
    case 14: return "c0_epc";
    case 15: return "c0_prid";
    default: return format_short("$%u", number);
    }
}

std::string format_short(const char* format, ...)
{
    // Forwards the variable arguments to vstrformat; va_end must follow before returning.
    va_list args;
    va_start(args, format);
    std::string text = vstrformat(format, args);
    va_end(args);
    return text;
}

std::string disassemble(const Instruction& inst)
{
    // Mnemonic and register names are looked up once; each case uses only the fields its format
    // has.
    const char* mn = mnemonic(inst.op);
    const char* rs = register_name(inst.rs);
    const char* rt = register_name(inst.rt);
    const char* rd = register_name(inst.rd);
    switch (inst.op) {
    case OP_SLL:
        // sll zero,zero,n changes nothing, so shift amounts 0, 1 and 3 get their special names;
        // other amounts fall through to the shift form.
        if (inst.rd == 0 && inst.rt == 0) {
            if (inst.shamt == 0) return "nop";
            if (inst.shamt == 1) return "ssnop";
            if (inst.shamt == 3) return "ehb";
        }
        [[fallthrough]];
    case OP_SRL:
    case OP_SRA:
        return format_short("%s %s,%s,0x%x", mn, rd, rt, static_cast<unsigned>(inst.shamt));
    case OP_SLLV:
    case OP_SRLV:
    case OP_SRAV:
        return format_short("%s %s,%s,%s", mn, rd, rt, rs);
    case OP_JR:
    case OP_MTHI:
    case OP_MTLO:
        return format_short("%s %s", mn, rs);
    case OP_JALR:
        // rd 31 is the default link register, so it is left out.
        if (inst.rd == 31) return format_short("jalr %s", rs);
        return format_short("jalr %s,%s", rd, rs);
    case OP_SYSCALL: {
        // The 20-bit code sits in bits 6 to 25; 0 prints as a bare syscall.
        const uint32_t code = (inst.word >> 6) & 0xFFFFF;
        if (code == 0) return "syscall";
        return format_short("syscall 0x%x", code);
    }
    case OP_BREAK: {
        // The break code is shown as two 10-bit halves, bits 16-25 and 6-15, the low half only
        // when nonzero.
        const uint32_t high = (inst.word >> 16) & 0x3FF;
        const uint32_t low = (inst.word >> 6) & 0x3FF;
        if (low != 0) return format_short("break 0x%x,0x%x", high, low);
        if (high != 0) return format_short("break 0x%x", high);
        return "break";
    }
    case OP_MFHI:
    case OP_MFLO:
        return format_short("%s %s", mn, rd);
    case OP_MULT:
    case OP_MULTU:
        return format_short("%s %s,%s", mn, rs, rt);
    case OP_DIV:
    case OP_DIVU:
        // Divide is shown with an explicit zero first operand.
        return format_short("%s zero,%s,%s", mn, rs, rt);
    case OP_ADDU:
    case OP_OR:
        // Adding or or-ing $zero copies rs, so the pair prints as move.
        if (inst.rt == 0) return format_short("move %s,%s", rd, rs);
        return format_short("%s %s,%s,%s", mn, rd, rs, rt);
    case OP_SUB:
    case OP_SUBU:
        // Subtracting from $zero negates rt: neg for sub, negu for subu.
        if (inst.rs == 0) return format_short("%s %s,%s", inst.op == OP_SUB ? "neg" : "negu", rd, rt);
        return format_short("%s %s,%s,%s", mn, rd, rs, rt);
    case OP_ADD:
    case OP_AND:
    case OP_XOR:
    case OP_NOR:
    case OP_SLT:
    case OP_SLTU:
        return format_short("%s %s,%s,%s", mn, rd, rs, rt);
    case OP_BLTZ:
    case OP_BLTZAL:
    case OP_BLEZ:
    case OP_BGTZ:
        return format_short("%s %s,0x%x", mn, rs, inst.target);
    case OP_BGEZ:
        // bgez of $zero is always taken and prints as an unconditional b; bgezal of $zero likewise
        // prints as bal.
        if (inst.rs == 0) return format_short("b 0x%x", inst.target);
        return format_short("bgez %s,0x%x", rs, inst.target);
    case OP_BGEZAL:
        if (inst.rs == 0) return format_short("bal 0x%x", inst.target);
        return format_short("bgezal %s,0x%x", rs, inst.target);
    case OP_J:
    case OP_JAL:
        return format_short("%s 0x%x", mn, inst.target);
    case OP_BEQ:
        // rt nonzero prints the full form; both zero is always taken and prints as b; only rt zero
        // gives beqz.
        if (inst.rt != 0) return format_short("beq %s,%s,0x%x", rs, rt, inst.target);
        if (inst.rs == 0) return format_short("b 0x%x", inst.target);
        return format_short("beqz %s,0x%x", rs, inst.target);
    case OP_BNE:
        // bne against $zero shortens to bnez.
        if (inst.rt == 0) return format_short("bnez %s,0x%x", rs, inst.target);
        return format_short("bne %s,%s,0x%x", rs, rt, inst.target);
    case OP_ADDI:
    case OP_SLTI:
    case OP_SLTIU:
        return format_short("%s %s,%s,%d", mn, rt, rs, static_cast<int>(inst.simm));
    case OP_ADDIU:
        // Adding a signed immediate to $zero loads it, shown in decimal.
        if (inst.rs == 0) return format_short("li %s,%d", rt, static_cast<int>(inst.simm));
        return format_short("addiu %s,%s,%d", rt, rs, static_cast<int>(inst.simm));
    case OP_ANDI:
    case OP_XORI:
        return format_short("%s %s,%s,0x%x", mn, rt, rs, inst.uimm);
    case OP_ORI:
        // ori with $zero loads the zero-extended immediate, shown in hex.
        if (inst.rs == 0) return format_short("li %s,0x%x", rt, inst.uimm);
        return format_short("ori %s,%s,0x%x", rt, rs, inst.uimm);
    case OP_LUI:
        return format_short("lui %s,0x%x", rt, inst.uimm);
    case OP_MFC0:
    case OP_MTC0:
        // rd names the cop0 register, shown through cop0_name.
        return format_short("%s %s,%s", mn, rt, cop0_name(inst.rd).c_str());
    case OP_RFE:
        return "rfe";
    case OP_MFC2:
    case OP_CFC2:
    case OP_MTC2:
    case OP_CTC2:
        // Cop2 register numbers are printed raw from rd.
        return format_short("%s %s,$%u", mn, rt, static_cast<unsigned>(inst.rd));
    case OP_C2:
        return format_short("c2 0x%x", inst.cop2_command);
    case OP_LB: case OP_LH: case OP_LWL: case OP_LW: case OP_LBU: case OP_LHU: case OP_LWR:
    case OP_SB: case OP_SH: case OP_SWL: case OP_SW: case OP_SWR:
        return format_short("%s %s,%d(%s)", mn, rt, static_cast<int>(inst.simm), rs);
    case OP_LWC2:
    case OP_SWC2:
        // rt is a GTE register here, so it prints as a number rather than a CPU register name.
        return format_short("%s $%u,%d(%s)", mn, static_cast<unsigned>(inst.rt), static_cast<int>(inst.simm), rs);
    default:
        // Invalid words print as raw data.
        return format_short(".word 0x%x", inst.word);
    }
}

}  // namespace mipsloom
