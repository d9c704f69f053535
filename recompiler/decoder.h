// MIPS R3000 instruction decoder and disassembler.
//
// One 32-bit little-endian instruction word at a known guest address becomes a
// decoded Instruction. The helpers classify it for the function walker and the
// C emitter, and render it as assembler text for diagnostics.
#pragma once

#include <cstdint>
#include <string>

namespace mipsloom {

// Operation numbers. The lower-case names are also the mnemonics; 0 is
// invalid. The enum is unscoped so that values compare directly with the
// 8-bit `op` field of an Instruction.
enum Op : uint8_t {
    OP_INVALID = 0,
    OP_SLL = 1,
    OP_SRL,
    OP_SRA,
    OP_SLLV,
    OP_SRLV,
    OP_SRAV,
    OP_JR,
    OP_JALR,
    OP_SYSCALL,
    OP_BREAK,  // 10
    OP_MFHI,
    OP_MTHI,
    OP_MFLO,
    OP_MTLO,
    OP_MULT,
    OP_MULTU,
    OP_DIV,
    OP_DIVU,
    OP_ADD,
    OP_ADDU,  // 20
    OP_SUB,
    OP_SUBU,
    OP_AND,
    OP_OR,
    OP_XOR,
    OP_NOR,
    OP_SLT,
    OP_SLTU,
    OP_BLTZ,
    OP_BGEZ,  // 30
    OP_BLTZAL,
    OP_BGEZAL,
    OP_J,
    OP_JAL,
    OP_BEQ,
    OP_BNE,
    OP_BLEZ,
    OP_BGTZ,
    OP_ADDI,
    OP_ADDIU,  // 40
    OP_SLTI,
    OP_SLTIU,
    OP_ANDI,
    OP_ORI,
    OP_XORI,
    OP_LUI,
    OP_MFC0,
    OP_MTC0,
    OP_RFE,
    OP_MFC2,  // 50
    OP_CFC2,
    OP_MTC2,
    OP_CTC2,
    OP_C2,
    OP_LB,
    OP_LH,
    OP_LWL,
    OP_LW,
    OP_LBU,
    OP_LHU,  // 60
    OP_LWR,
    OP_SB,
    OP_SH,
    OP_SWL,
    OP_SW,
    OP_SWR,
    OP_LWC2,
    OP_SWC2,  // 68
    OP_COUNT  // one past the last valid operation
};

// Class of an operation, as returned by op_class().
enum OpClass : int {
    CLASS_PLAIN = 0,
    CLASS_BRANCH = 1,         // conditional branches
    CLASS_JUMP = 2,           // j, jal
    CLASS_REGISTER_JUMP = 3,  // jr, jalr
    CLASS_LOAD = 4,
    CLASS_STORE = 5,
    CLASS_COPROCESSOR = 6,
    CLASS_SYSTEM = 7,  // syscall, break, rfe
    CLASS_INVALID = 8
};

// Instruction fields that name a general register (bits of OpInfo::reads and
// OpInfo::writes). REG_RA is the fixed link register 31.
enum RegisterField : uint8_t {
    REG_NONE = 0,
    REG_RS = 1,
    REG_RT = 2,
    REG_RD = 4,
    REG_RA = 8
};

// Data memory access of an operation.
enum MemoryAccess : uint8_t {
    MEMORY_NONE = 0,
    MEMORY_LOAD = 1,   // lb ... lwr, lwc2
    MEMORY_STORE = 2   // sb ... swr, swc2
};

// The properties of one operation. This table is the one place that says
// which class an operation has, which general registers it reads and writes,
// whether it links and whether it reads or writes memory; the walker, the
// jump resolver and the translator all ask it.
struct OpInfo {
    const char* mnemonic;
    uint8_t op_class;  // OpClass
    uint8_t reads;     // RegisterField bits of the general registers read
    uint8_t writes;    // the RegisterField of the general register written, REG_NONE when none
    bool call;         // writes a return address
    uint8_t memory;    // MemoryAccess
};

// The properties of an operation; an invalid entry for 0 and numbers above 68.
const OpInfo& op_info(unsigned op);

// A decoded instruction. The register fields, simm and uimm are always filled
// from the word whatever the operation.
struct Instruction {
    uint32_t word = 0;
    uint32_t pc = 0;
    uint8_t op = 0;  // Op; 0 means invalid
    uint8_t rs = 0;  // bits 21-25
    uint8_t rt = 0;  // bits 16-20
    uint8_t rd = 0;  // bits 11-15
    uint8_t shamt = 0;  // bits 6-10
    int32_t simm = 0;   // bits 0-15 sign-extended
    uint32_t uimm = 0;  // bits 0-15 zero-extended
    // Conditional branch: pc + 4 + simm * 4. j/jal: ((pc + 4) & 0xF0000000) |
    // (index * 4). Otherwise 0.
    uint32_t target = 0;
    // c2: bits 0-24 of the word; otherwise 0.
    uint32_t cop2_command = 0;
};

// The operation number of a word (0 for invalid).
uint8_t decode_op(uint32_t word);

// Decodes the word found at guest address pc.
Instruction decode(uint32_t word, uint32_t pc);

// True for the eight conditional branches.
bool is_branch(uint8_t op);

// The class (OpClass, 0-8) of an instruction's operation.
int op_class(const Instruction& inst);

// True for conditional branches, jumps and register jumps.
bool has_delay_slot(const Instruction& inst);

// True for the operations that write a return address: jalr, bltzal, bgezal, jal.
bool is_call(const Instruction& inst);

// The general register the instruction writes, 0 when none.
uint8_t dest_register(const Instruction& inst);

// The general registers an instruction reads (register 0 may appear).
struct SourceRegisters {
    uint8_t regs[2] = {0, 0};
    unsigned count = 0;

    bool contains(unsigned r) const
    {
        for (unsigned i = 0; i < count; ++i) {
            if (regs[i] == r) return true;
        }
        return false;
    }
};
SourceRegisters source_registers(const Instruction& inst);

// True for the loads that write a general register: lb, lh, lwl, lw, lbu,
// lhu, lwr (lwc2 writes a GTE register and is not one of them).
bool is_register_load(const Instruction& inst);

// True for the conditional branches that are always taken: beq with rs = rt,
// bgez and blez with rs = 0 (bgezal with rs = 0 is the call bal).
bool is_always_taken(const Instruction& inst);

// "zero", "at", ... "ra"; "?" for an index above 31.
const char* register_name(unsigned index);

// The mnemonic of an operation; "?" for 0 and numbers above 68.
const char* mnemonic(unsigned op);

// The COP0 register name ("c0_sr", ...) or "$n" for unnamed registers.
std::string cop0_name(unsigned number);

// Assembler text of an instruction.
std::string disassemble(const Instruction& inst);

// printf-style formatting of short texts (operands, register names); the
// result has whatever length the text needs.
std::string format_short(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace mipsloom
