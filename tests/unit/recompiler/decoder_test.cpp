/*
 * Checks the recompiler's decoder table by table. decode splits a word at a given pc into an
 * Instruction, and then op_class, has_delay_slot, is_call, dest_register, source_registers,
 * is_register_load, op_info, is_always_taken and disassemble are each run on that result and
 * compared with expected values. decode_op is checked against decode, so the two paths must pick
 * the same op. Further tests cover fields on invalid words, name lookups just past their ranges,
 * and the string formatters at and beyond their buffer sizes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "recompiler/decoder.h"
#include "recompiler/strformat.h"

namespace mipsloom {
namespace {

// One expected decoding: op and class, whether a delay slot follows, whether it links, the
// register written (0 when none), the static target (0 when there is none) and the exact
// disassembly.
struct DecodeCase {
    uint32_t word;
    uint32_t pc;
    uint8_t op;
    int cls;
    bool delay;
    bool call;
    uint8_t dest;
    uint32_t target;
    const char* text;
};

// Targets below are worked from this pc: offset 3 gives 0x80010000 + 4 + 3 × 4 = 0x80010010,
// offset 0xFFFF (-1) gives 0x80010000, and jal index 0x4000 shifted left two under the pc's top
// bits also gives 0x80010000.
constexpr uint32_t kPc = 0x80010000;

// Aliases depend on fields: sll zero,zero with shift 0, 1 or 3 prints nop, ssnop or ehb, but shift
// 2 prints in full; bgez zero prints b; ori from zero prints li in hex, while addiu prints it in
// decimal. div writes hi/lo, so its dest is 0; jalr links ra unless rd names another register.
// REGIMM rt 2 and 0x12 still decode as bltz and bltzal.
const DecodeCase kCases[] = {
    {0x00000000, kPc, OP_SLL, CLASS_PLAIN, false, false, 0, 0, "nop"},
    {0x00000040, kPc, OP_SLL, CLASS_PLAIN, false, false, 0, 0, "ssnop"},
    {0x000000C0, kPc, OP_SLL, CLASS_PLAIN, false, false, 0, 0, "ehb"},
    {0x00000080, kPc, OP_SLL, CLASS_PLAIN, false, false, 0, 0, "sll zero,zero,0x2"},
    {0x00021080, kPc, OP_SLL, CLASS_PLAIN, false, false, 2, 0, "sll v0,v0,0x2"},
    {0x03E00008, kPc, OP_JR, CLASS_REGISTER_JUMP, true, false, 0, 0, "jr ra"},
    {0x0320F809, kPc, OP_JALR, CLASS_REGISTER_JUMP, true, true, 31, 0, "jalr t9"},
    {0x03201009, kPc, OP_JALR, CLASS_REGISTER_JUMP, true, true, 2, 0, "jalr v0,t9"},
    {0x0000000C, kPc, OP_SYSCALL, CLASS_SYSTEM, false, false, 0, 0, "syscall"},
    {0x0000000D, kPc, OP_BREAK, CLASS_SYSTEM, false, false, 0, 0, "break"},
    {0x0007000D, kPc, OP_BREAK, CLASS_SYSTEM, false, false, 0, 0, "break 0x7"},
    {0x0007008D, kPc, OP_BREAK, CLASS_SYSTEM, false, false, 0, 0, "break 0x7,0x2"},
    {0x00801021, kPc, OP_ADDU, CLASS_PLAIN, false, false, 2, 0, "move v0,a0"},
    {0x00851021, kPc, OP_ADDU, CLASS_PLAIN, false, false, 2, 0, "addu v0,a0,a1"},
    {0x00051023, kPc, OP_SUBU, CLASS_PLAIN, false, false, 2, 0, "negu v0,a1"},
    {0x0085001A, kPc, OP_DIV, CLASS_PLAIN, false, false, 0, 0, "div zero,a0,a1"},
    {0x27BDFFE8, kPc, OP_ADDIU, CLASS_PLAIN, false, false, 29, 0, "addiu sp,sp,-24"},
    {0x24020005, kPc, OP_ADDIU, CLASS_PLAIN, false, false, 2, 0, "li v0,5"},
    {0x34020005, kPc, OP_ORI, CLASS_PLAIN, false, false, 2, 0, "li v0,0x5"},
    {0x3C028001, kPc, OP_LUI, CLASS_PLAIN, false, false, 2, 0, "lui v0,0x8001"},
    {0x10000003, kPc, OP_BEQ, CLASS_BRANCH, true, false, 0, 0x80010010, "b 0x80010010"},
    {0x10800003, kPc, OP_BEQ, CLASS_BRANCH, true, false, 0, 0x80010010, "beqz a0,0x80010010"},
    {0x1485FFFF, kPc, OP_BNE, CLASS_BRANCH, true, false, 0, 0x80010000, "bne a0,a1,0x80010000"},
    {0x0C004000, kPc, OP_JAL, CLASS_JUMP, true, true, 31, 0x80010000, "jal 0x80010000"},
    {0x04020003, kPc, OP_BLTZ, CLASS_BRANCH, true, false, 0, 0x80010010, "bltz zero,0x80010010"},
    {0x04120003, kPc, OP_BLTZAL, CLASS_BRANCH, true, true, 31, 0x80010010, "bltzal zero,0x80010010"},
    {0x04010003, kPc, OP_BGEZ, CLASS_BRANCH, true, false, 0, 0x80010010, "b 0x80010010"},
    {0x04110003, kPc, OP_BGEZAL, CLASS_BRANCH, true, true, 31, 0x80010010, "bal 0x80010010"},
    {0x4A180001, kPc, OP_C2, CLASS_COPROCESSOR, false, false, 0, 0, "c2 0x180001"},
    {0x48020800, kPc, OP_MFC2, CLASS_COPROCESSOR, false, false, 2, 0, "mfc2 v0,$1"},
    {0x40026000, kPc, OP_MFC0, CLASS_COPROCESSOR, false, false, 2, 0, "mfc0 v0,c0_sr"},
    {0x40823800, kPc, OP_MTC0, CLASS_COPROCESSOR, false, false, 0, 0, "mtc0 v0,$7"},
    {0x42000010, kPc, OP_RFE, CLASS_SYSTEM, false, false, 0, 0, "rfe"},
    {0x42000001, kPc, OP_INVALID, CLASS_INVALID, false, false, 0, 0, ".word 0x42000001"},
    {0xC8A40010, kPc, OP_LWC2, CLASS_COPROCESSOR, false, false, 0, 0, "lwc2 $4,16(a1)"},
    {0x8FA2FFFC, kPc, OP_LW, CLASS_LOAD, false, false, 2, 0, "lw v0,-4(sp)"},
    {0xAFBF0014, kPc, OP_SW, CLASS_STORE, false, false, 0, 0, "sw ra,20(sp)"},
    {0x44000000, kPc, OP_INVALID, CLASS_INVALID, false, false, 0, 0, ".word 0x44000000"},  // COP1
    {0x4C000000, kPc, OP_INVALID, CLASS_INVALID, false, false, 0, 0, ".word 0x4c000000"},  // COP3
    {0x00000001, kPc, OP_INVALID, CLASS_INVALID, false, false, 0, 0, ".word 0x1"},
};

TEST(Decoder, DecodesClassifiesAndDisassembles)
{
    for (const DecodeCase& c : kCases) {
        SCOPED_TRACE(c.text);
        const Instruction inst = decode(c.word, c.pc);
        EXPECT_EQ(inst.word, c.word);
        EXPECT_EQ(inst.pc, c.pc);
        EXPECT_EQ(inst.op, c.op);
        EXPECT_EQ(decode_op(c.word), c.op);
        EXPECT_EQ(op_class(inst), c.cls);
        EXPECT_EQ(has_delay_slot(inst), c.delay);
        EXPECT_EQ(is_call(inst), c.call);
        EXPECT_EQ(dest_register(inst), c.dest);
        EXPECT_EQ(inst.target, c.target);
        EXPECT_EQ(disassemble(inst), c.text);
    }
}

// Registers read, register loads and memory access, as the walker, the jump
// resolver and the translator see them. rs = a0 (4), rt = a1 (5), rd = v0 (2).
TEST(Decoder, RegistersReadAndMemoryAccess)
{
    struct Case {
        uint32_t word;
        std::vector<uint8_t> reads;
        uint8_t dest;
        bool register_load;
        uint8_t memory;
    };
    // Reads are listed rs first, as div a1,a0 gives {5, 4}. lwl and lwr also read rt because they
    // merge into its old value. lwc2 and swc2 move a GTE register, so they write no general
    // register, and swc2 reads only its base. Linking branches write ra whether taken or not.
    const Case cases[] = {
        {0x00051080, {5}, 2, false, MEMORY_NONE},                    // sll v0,a1,2
        {0x00851021, {4, 5}, 2, false, MEMORY_NONE},                 // addu v0,a0,a1
        {0x00A4001A, {5, 4}, 0, false, MEMORY_NONE},                 // div a1,a0
        {0x00800011, {4}, 0, false, MEMORY_NONE},                    // mthi a0
        {0x00001010, {}, 2, false, MEMORY_NONE},                     // mfhi v0
        {0x3C058001, {}, 5, false, MEMORY_NONE},                     // lui a1
        {0x8C850004, {4}, 5, true, MEMORY_LOAD},                     // lw a1,4(a0)
        {0x88850003, {4, 5}, 5, true, MEMORY_LOAD},                  // lwl merges into a1
        {0x98850000, {4, 5}, 5, true, MEMORY_LOAD},                  // lwr
        {0xAC850008, {4, 5}, 0, false, MEMORY_STORE},                // sw a1,8(a0)
        {0xC8850010, {4}, 0, false, MEMORY_LOAD},                    // lwc2: a GTE register
        {0xE8850010, {4}, 0, false, MEMORY_STORE},                   // swc2 reads no general rt
        {0x40851000, {5}, 0, false, MEMORY_NONE},                    // mtc0 a1,$2
        {0x48051000, {}, 5, false, MEMORY_NONE},                     // mfc2 a1,$2
        {0x48851000, {5}, 0, false, MEMORY_NONE},                    // mtc2 a1,$2
        {0x10850003, {4, 5}, 0, false, MEMORY_NONE},                 // beq a0,a1
        {0x04900003, {4}, 31, false, MEMORY_NONE},                   // bltzal a0
        {0x0080F809, {4}, 31, false, MEMORY_NONE},                   // jalr a0
        {0x0C004000, {}, 31, false, MEMORY_NONE},                    // jal
        {0xFFFFFFFF, {}, 0, false, MEMORY_NONE},                     // invalid
    };
    for (const Case& c : cases) {
        const Instruction inst = decode(c.word, kPc);
        SCOPED_TRACE(disassemble(inst));
        const SourceRegisters reads = source_registers(inst);
        EXPECT_EQ(std::vector<uint8_t>(reads.regs, reads.regs + reads.count), c.reads);
        EXPECT_EQ(dest_register(inst), c.dest);
        EXPECT_EQ(is_register_load(inst), c.register_load);
        EXPECT_EQ(op_info(inst.op).memory, c.memory);
    }
    // Branches that are always taken end a path; linking ones are calls.
    EXPECT_TRUE(is_always_taken(decode(0x10000003, kPc)));   // b
    // Equal registers or a zero operand make beq, bgez and blez always taken; bgtz zero never is,
    // and bal, though unconditional, is not counted because it links.
    EXPECT_TRUE(is_always_taken(decode(0x10840003, kPc)));   // beq a0,a0
    EXPECT_TRUE(is_always_taken(decode(0x04010003, kPc)));   // bgez zero
    EXPECT_TRUE(is_always_taken(decode(0x18000003, kPc)));   // blez zero
    EXPECT_FALSE(is_always_taken(decode(0x04110003, kPc)));  // bal
    EXPECT_FALSE(is_always_taken(decode(0x1C000003, kPc)));  // bgtz zero: never taken
    EXPECT_FALSE(is_always_taken(decode(0x10850003, kPc)));  // beq a0,a1
}

TEST(Decoder, FieldsAreFilledForEveryWord)
{
    // Even an invalid word gets every field: with 0xFFFF in the low half, bits 11-15 are already
    // all ones, so ORing 5 << 11 leaves rd at 31, and 0xFFFF reads as simm -1 and uimm 0xFFFF.
    const Instruction inst = decode(0x4C00FFFF | (3u << 21) | (4u << 16) | (5u << 11), kPc);  // invalid COP3
    EXPECT_EQ(inst.op, OP_INVALID);
    EXPECT_EQ(inst.rs, 3);
    EXPECT_EQ(inst.rt, 4);
    EXPECT_EQ(inst.rd, 31);  // bits 11-15 of 0xFFFF | 5 << 11
    EXPECT_EQ(inst.simm, -1);
    EXPECT_EQ(inst.uimm, 0xFFFFu);
    // cop2_command stays 0 outside COP2; for a c2 word it is the low 25 bits, 0x0180001 here.
    EXPECT_EQ(inst.cop2_command, 0u);
    EXPECT_EQ(decode(0x4A180001, kPc).cop2_command, 0x0180001u);
}

TEST(Decoder, NamesOutsideTheirRanges)
{
    // Op numbers with a mnemonic run up to 68 and 0 maps to "?", register names stop at 31, and
    // cop0 registers without a name print as $n.
    EXPECT_STREQ(mnemonic(0), "?");
    EXPECT_STREQ(mnemonic(68), "swc2");
    EXPECT_STREQ(mnemonic(69), "?");
    EXPECT_STREQ(register_name(31), "ra");
    EXPECT_STREQ(register_name(32), "?");
    EXPECT_EQ(cop0_name(14), "c0_epc");
    EXPECT_EQ(cop0_name(3), "$3");
    // An op number far beyond the table classifies as invalid.
    Instruction bogus;
    bogus.op = 200;
    EXPECT_EQ(op_class(bogus), CLASS_INVALID);
    EXPECT_TRUE(is_branch(OP_BGTZ));
    EXPECT_FALSE(is_branch(OP_J));
    // Every REGIMM rt value decodes to one of the four branches.
    for (uint32_t rt = 0; rt < 32; ++rt) {
        // REGIMM is opcode 1 with the branch chosen by rt; every one of the 32 rt values must land
        // in the BLTZ..BGEZAL range, so no rt makes an invalid op.
        const uint8_t op = decode_op((1u << 26) | (rt << 16));
        EXPECT_GE(op, OP_BLTZ);
        EXPECT_LE(op, OP_BGEZAL);
    }
}

// Text at, just past and far past each size must come back whole from both formatters, with
// strformat's extra argument appended after it.
TEST(Decoder, FormattersNeverCutTheirText)
{
    // Around the stack buffer's size and well past it.
    for (size_t n : {95u, 96u, 511u, 512u, 513u, 5000u}) {
        const std::string text(n, 'x');
        EXPECT_EQ(format_short("%s", text.c_str()), text) << n;
        EXPECT_EQ(strformat("%s|%d", text.c_str(), 42), text + "|42") << n;
    }
    // Width, zero padding and upper-case hex carry through to the result, and the literal suffix
    // is kept.
    EXPECT_EQ(strformat("0x%08Xu", 0x80010000u), "0x80010000u");
}

}  // namespace
}  // namespace mipsloom
