// Tests of instruction and function translation: the text conventions of
// single statements and the golden text of a few whole generated functions.
// What the generated code does is checked by executed_translation_test.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "recompiler/decoder.h"
#include "recompiler/project.h"
#include "recompiler/strformat.h"
#include "recompiler/translate_function.h"
#include "recompiler/translate_instruction.h"
#include "translate_fixture.h"

namespace {

using mipsloom::decode;
using namespace translate_fixture;

// Translates one word decoded as if it sat at pc; pc only matters for words whose text depends on
// their address, such as the branch case below.
std::string statement(uint32_t word, uint32_t pc = 0x80010000u)
{
    return mipsloom::translate_instruction(decode(word, pc));
}

// What instructions do is checked by running them (executed_translation_test);
// these lines show the text conventions a reader of the generated code meets.
TEST(TranslateInstruction, StatementText)
{
    struct Case {
        uint32_t word;
        const char* expected;
    };
    // Cases show folding and register 0: addiu from zero prints the sign-extended constant, sltiu
    // compares against the sign-extended immediate as unsigned, a read of register 0 prints 0u, a
    // store with base zero prints the folded address, and a load or coprocessor read into register
    // 0 keeps the read with its value discarded.
    const Case cases[] = {
        {nop, ""},
        {addu(zero, a0, a1), ""},  // writes to register 0 vanish
        {addiu(v0, zero, -1), "ctx->r[2] = 0xFFFFFFFFu;"},
        {addiu(sp, sp, -24), "ctx->r[29] = ctx->r[29] + (uint32_t)-24;"},
        {sltiu(v0, a0, -1), "ctx->r[2] = (ctx->r[4] < 0xFFFFFFFFu) ? 1u : 0u;"},
        {rtype(zero, a1, 0, 0, 24), "zr4_mult(ctx, 0u, ctx->r[5]);"},
        {itype(41, zero, a1, -16), "zr4_write16(ctx, 0xFFFFFFF0u, (uint16_t)ctx->r[5]);"},
        {lw(zero, 0, a0), "(void)zr4_read32(ctx, ctx->r[4]);"},
        {lwl(v0, 3, a0), "ctx->r[2] = zr4_lwl(ctx, ctx->r[4] + (uint32_t)3, ctx->r[2]);"},
        {cop(18, 0, zero, 7), "(void)zr4_gte_read_data(ctx, 7);"},
        {0x4A180001u, "zr4_gte_cmd(ctx, 0x0180001u);"},
        // Control transfers are the function translator's; alone they are a comment.
        {beq(zero, zero, 0x80010000u, 0x80010010u), "/* unhandled b 0x80010010 */"},
    };
    // Failures name the word in hex so the failing case can be found.
    for (const Case& c : cases) {
        EXPECT_EQ(statement(c.word), c.expected) << std::hex << "word 0x" << c.word;
    }
    // emit_condition gives the C condition of a branch and "0" for a word that is not a branch;
    // emit_load gives "0u" for a word that is not a load.
    EXPECT_EQ(mipsloom::emit_condition(decode(bne(a0, zero, 0x80010000u, 0x80010008u), 0x80010000u)),
              "ctx->r[4] != 0u");
    EXPECT_EQ(mipsloom::emit_condition(decode(addu(v0, a0, a1), 0x80010000u)), "0");
    EXPECT_EQ(mipsloom::emit_load(decode(sll(v0, v1, 1), 0x80010000u)), "0u");
}

// Prologue of every function with resume points: a nonzero ctx->resume is read, cleared and
// switched on to reach the matching label; the cases and default that follow differ per test.
const char* const kResumeHead =
    "    if (ZR4_UNLIKELY(ctx->resume)) {\n"
    "        uint32_t rp = ctx->resume;\n"
    "        ctx->resume = 0;\n"
    "        switch (rp) {\n";

// With bios_stub set the body is the two register loads and one zr4_bios_call with the vector and
// function numbers; no resume prologue and no cycle counts are emitted.
TEST(TranslateFunction, BiosStub)
{
    Fixture f("MAIN", 0x80010000u, {0x240A00B0u, 0x01400008u, 0x2409003Du});
    mipsloom::FunctionInfo& fn = f.add(0x80010000u, 3);
    fn.bios_stub = true;
    fn.bios_vector = 0xB0;
    fn.bios_function = 0x3D;
    // Preset so the test can see emit_function replace the list rather than append to it.
    f.resume = {1, 2};
    EXPECT_EQ(f.emit(0x80010000u),
              "void f_MAIN_80010000(RecompContext* ctx) {\n"
              "    ctx->r[10] = 0xB0u;\n"
              "    ctx->r[9] = 0x3Du;\n"
              "    zr4_bios_call(ctx, 0xB0u, 0x3Du);\n"
              "}\n");
    EXPECT_TRUE(f.resume.empty());
}

TEST(TranslateFunction, LoopWithEventCheck)
{
    const uint32_t b = 0x80010000u;
    // Layout: b sets v0 to 10, b+4 decrements it, b+8 branches back to b+4 with a nop in its slot,
    // b+0x10 returns. Cycles are charged per block: 1 for b, 3 for b+4..b+0x0C before the branch,
    // 2 for the return pair.
    Fixture f("MAIN", b, {addiu(v0, zero, 10), addiu(v0, v0, -1), bne(v0, zero, b + 8, b + 4), nop,
                          jr(ra), nop});
    f.add(b, 6);
    EXPECT_EQ(f.emit(b), std::string("void f_MAIN_80010000(RecompContext* ctx) {\n") + kResumeHead +
                             "        case 0x80010004u: goto L_80010004;\n"
                             "        default: ctx->resume = rp; zr4_bad_resume(ctx, 0x80010000u); return;\n"
                             "        }\n"
                             "    }\n"
                             "    ctx->r[2] = 0x0000000Au;\n"
                             "    ctx->cycles += 1;\n"
                             "L_80010004:;\n"
                             "    ctx->r[2] = ctx->r[2] + (uint32_t)-1;\n"
                             "    ctx->cycles += 3;\n"
                             "    { int c = ctx->r[2] != 0u;\n"
                             "      if (c) { ZR4_CHECK_EVENTS(ctx, 0x80010004u); goto L_80010004; } }\n"
                             "    ctx->cycles += 2;\n"
                             "    return;\n"
                             "}\n");
    // The only resume point is the loop head, which is also the address the event check passes.
    EXPECT_EQ(f.resume, (std::vector<uint32_t>{b + 4}));
    EXPECT_TRUE(f.messages.empty());

    // Without timing: no cycles, no event check, no resume point.
    EXPECT_EQ(f.emit(b, false),
              "void f_MAIN_80010000(RecompContext* ctx) {\n"
              "    ctx->r[2] = 0x0000000Au;\n"
              "L_80010004:;\n"
              "    ctx->r[2] = ctx->r[2] + (uint32_t)-1;\n"
              "    { int c = ctx->r[2] != 0u;\n"
              "      if (c) { goto L_80010004; } }\n"
              "    return;\n"
              "}\n");
    // Emitting again without timing empties the resume list left by the first emit.
    EXPECT_TRUE(f.resume.empty());
}

TEST(TranslateFunction, Calls)
{
    // Calls into the own segment, into the executable and to an unknown
    // address; the last instruction is a call's delay slot whose return
    // address starts another function.
    const uint32_t b = 0x80100000u;
    // Layout: b+4 calls b+0x40 with a0 = 1 in its slot, b+0x0C calls into MAIN, b+0x14 calls an
    // address no analysis knows with the lw in its slot, b+0x1C calls b+0x40 again. Each return
    // address is loaded into ra, then labelled and made a resume case; the slot runs after ra is
    // set and before the call.
    Fixture f("OVL", b, {addiu(sp, sp, -24), jal(b + 0x40), addiu(a0, zero, 1), jal(0x80010000u), nop,
                         jal(0x80300000u), lw(a1, 16, sp), jal(b + 0x40), nop});
    f.add(b, 9);
    // b+0x24, the last call's return address, is declared as a function, so leaving the list there
    // tail-calls it, both after the call and from its resume label.
    f.add(b + 0x24, 0);
    f.add(b + 0x40, 0);
    // A start address in the resident map is enough for a direct f_MAIN call; 0x80300000 is in
    // neither map and goes through zr4_call.
    f.resident.functions[0x80010000u].start = 0x80010000u;
    EXPECT_EQ(f.emit(b), std::string("void f_OVL_80100000(RecompContext* ctx) {\n") + kResumeHead +
                             "        case 0x8010000Cu: goto L_8010000C;\n"
                             "        case 0x80100014u: goto L_80100014;\n"
                             "        case 0x8010001Cu: goto L_8010001C;\n"
                             "        case 0x80100024u: goto L_80100024;\n"
                             "        default: ctx->resume = rp; zr4_bad_resume(ctx, 0x80100000u); return;\n"
                             "        }\n"
                             "    }\n"
                             "    ctx->r[29] = ctx->r[29] + (uint32_t)-24;\n"
                             "    ctx->cycles += 3;\n"
                             "    ctx->r[31] = 0x8010000Cu;\n"
                             "    ctx->r[4] = 0x00000001u;\n"
                             "    f_OVL_80100040(ctx);\n"
                             "L_8010000C:;\n"
                             "    ctx->cycles += 2;\n"
                             "    ctx->r[31] = 0x80100014u;\n"
                             "    f_MAIN_80010000(ctx);\n"
                             "L_80100014:;\n"
                             "    ctx->cycles += 2;\n"
                             "    ctx->r[31] = 0x8010001Cu;\n"
                             "    ctx->r[5] = zr4_read32(ctx, ctx->r[29] + (uint32_t)16);\n"
                             "    zr4_call(ctx, 0x80300000u);\n"
                             "L_8010001C:;\n"
                             "    ctx->cycles += 2;\n"
                             "    ctx->r[31] = 0x80100024u;\n"
                             "    f_OVL_80100040(ctx);\n"
                             "    f_OVL_80100024(ctx); return;\n"
                             "L_80100024:;\n"
                             "    f_OVL_80100024(ctx); return;\n"
                             "}\n");
    // Resume points in address order, one per call return.
    EXPECT_EQ(f.resume, (std::vector<uint32_t>{b + 0x0C, b + 0x14, b + 0x1C, b + 0x24}));
}

TEST(TranslateFunction, JumpTableWithBound)
{
    // sltiu/beq bound check, a table with a duplicate and an outside target.
    const uint32_t b = 0x80010000u;
    // Layout: b bounds a0 below 3, b+4 skips to b+0x28 when out of range with the sll in its slot,
    // b+0x0C..b+0x14 load the target from the table, b+0x1C jumps through v0, b+0x24 is one case
    // and b+0x28 the return.
    Fixture f("MAIN", b, {sltiu(at, a0, 3), beq(at, zero, b + 0x04, b + 0x28), sll(v0, a0, 2),
                          lui(at, 0x8002), addu(at, at, v0), lw(v0, 0, at), nop, jr(v0), nop,
                          addiu(v1, zero, 1), jr(ra), nop});
    mipsloom::FunctionInfo& fn = f.add(b, 12);
    // The entry for the jr at b+0x1C lists b+0x24 twice and 0x80030000, which lies outside the
    // function.
    fn.jump_tables.push_back({b + 0x1C, 0x80020000u, {b + 0x24, b + 0x28, b + 0x24, 0x80030000u}});
    // The condition is captured before the slot's sll runs. The switch has one case per distinct
    // target, the outside target leaves through zr4_call, and any other value reaches zr4_bad_jump
    // with the jr's address. Cycles: 3 for b..b+8, 6 for b+0x0C..b+0x20.
    EXPECT_EQ(f.emit(b),
              "void f_MAIN_80010000(RecompContext* ctx) {\n"
              "    ctx->r[1] = (ctx->r[4] < 0x00000003u) ? 1u : 0u;\n"
              "    ctx->cycles += 3;\n"
              "    { int c = ctx->r[1] == 0u;\n"
              "      ctx->r[2] = ctx->r[4] << 2;\n"
              "      if (c) { goto L_80010028; } }\n"
              "    ctx->r[1] = 0x80020000u;\n"
              "    ctx->r[1] = ctx->r[1] + ctx->r[2];\n"
              "    ctx->r[2] = zr4_read32(ctx, ctx->r[1]);\n"
              "    ctx->cycles += 6;\n"
              "    { uint32_t t = ctx->r[2];\n"
              "      switch (t) {\n"
              "      case 0x80010024u: goto L_80010024;\n"
              "      case 0x80010028u: goto L_80010028;\n"
              "      case 0x80030000u: zr4_call(ctx, 0x80030000u); return;\n"
              "      default: zr4_bad_jump(ctx, 0x8001001Cu, t); return;\n"
              "      } }\n"
              "L_80010024:;\n"
              "    ctx->r[3] = 0x00000001u;\n"
              "    ctx->cycles += 1;\n"
              "L_80010028:;\n"
              "    ctx->cycles += 2;\n"
              "    return;\n"
              "}\n");
    // Every target is forward, so there are no event checks and no resume points.
    EXPECT_TRUE(f.resume.empty());
}

TEST(TranslateFunction, JumpTableWithoutBoundAndBackwardCase)
{
    // No bound check; the table's delay slot is kept before the switch and a
    // case back to the function start checks events.
    const uint32_t b = 0x80010000u;
    // b+4 jumps through v0 with addiu v1 in its slot; the table sends b+0x0C forward and b back to
    // the start.
    Fixture f("MAIN", b, {nop, jr(v0), addiu(v1, zero, 2), jr(ra), nop});
    mipsloom::FunctionInfo& fn = f.add(b, 5);
    fn.jump_tables.push_back({b + 4, 0x80020000u, {b + 0x0C, b}});
    const std::string text = f.emit(b);
    // The target is read into t before the slot statement, then switched on; only the backward
    // case to b gets an event check.
    EXPECT_NE(text.find("    { uint32_t t = ctx->r[2];\n"
                        "      ctx->r[3] = 0x00000002u;\n"
                        "      switch (t) {\n"
                        "      case 0x8001000Cu: goto L_8001000C;\n"
                        "      case 0x80010000u: ZR4_CHECK_EVENTS(ctx, 0x80010000u); goto L_80010000;\n"
                        "      default: zr4_bad_jump(ctx, 0x80010004u, t); return;\n"
                        "      } }\n"
                        "L_8001000C:;\n"),
              std::string::npos)
        << text;
    // The backward case makes b a resume point.
    EXPECT_EQ(f.resume, (std::vector<uint32_t>{b}));
}

TEST(TranslateFunction, DelaySlotLabelAtEndFallsThroughByCall)
{
    // The labelled delay slot is the last instruction: no label follows it,
    // so both paths leave through a call of the next address.
    const uint32_t b = 0x80010000u;
    // Layout: b branches to b+0x0C if a0 is 0 (nop slot), b+8 branches back to b if a1 is nonzero
    // with v0 = 7 in its slot, and that slot at b+0x0C is also the forward target and the last
    // listed instruction.
    Fixture f("MAIN", b, {beq(a0, zero, b, b + 0x0C), nop, bne(a1, zero, b + 8, b), addiu(v0, zero, 7)});
    f.add(b, 4);
    // The slot is emitted twice, inside the bne block and under its own label where it costs 1
    // cycle; both copies end in zr4_call of b+0x10, the address after the list.
    EXPECT_EQ(f.emit(b), std::string("void f_MAIN_80010000(RecompContext* ctx) {\n") + kResumeHead +
                             "        case 0x80010000u: goto L_80010000;\n"
                             "        default: ctx->resume = rp; zr4_bad_resume(ctx, 0x80010000u); return;\n"
                             "        }\n"
                             "    }\n"
                             "L_80010000:;\n"
                             "    ctx->cycles += 2;\n"
                             "    { int c = ctx->r[4] == 0u;\n"
                             "      if (c) { goto L_8001000C; } }\n"
                             "    ctx->cycles += 2;\n"
                             "    { int c = ctx->r[5] != 0u;\n"
                             "      ctx->r[2] = 0x00000007u;\n"
                             "      if (c) { ZR4_CHECK_EVENTS(ctx, 0x80010000u); goto L_80010000; } }\n"
                             "    zr4_call(ctx, 0x80010010u); return;\n"
                             "L_8001000C:;\n"
                             "    ctx->r[2] = 0x00000007u;\n"
                             "    ctx->cycles += 1;\n"
                             "    zr4_call(ctx, 0x80010010u); return;\n"
                             "}\n");
}

TEST(TranslateFunction, DelaySlotMissingFromListKeepsNextInstruction)
{
    // The branch's delay slot is not an entry of the list: the delay slot is
    // still translated with the branch, and the next entry is not skipped.
    const uint32_t b = 0x80010000u;
    // Layout: b branches to b+0x0C with v0 = 1 in its slot at b+4, b+8 sets v1 = 2, b+0x0C
    // returns.
    Fixture f("MAIN", b, {bne(a0, zero, b, b + 0x0C), addiu(v0, zero, 1), addiu(v1, zero, 2), jr(ra), nop});
    mipsloom::FunctionInfo& fn = f.analysis.functions[b];
    fn.start = b;
    // The list skips b+4, the branch's slot.
    fn.instructions = {b, b + 8, b + 0x0C, b + 0x10};
    // The slot still appears inside the branch block under the branch's 2 cycles, and b+8 follows
    // as its own block.
    EXPECT_EQ(f.emit(b),
              "void f_MAIN_80010000(RecompContext* ctx) {\n"
              "    ctx->cycles += 2;\n"
              "    { int c = ctx->r[4] != 0u;\n"
              "      ctx->r[2] = 0x00000001u;\n"
              "      if (c) { goto L_8001000C; } }\n"
              "    ctx->r[3] = 0x00000002u;\n"
              "    ctx->cycles += 1;\n"
              "L_8001000C:;\n"
              "    ctx->cycles += 2;\n"
              "    return;\n"
              "}\n");
}

// A reader in a load's delay slot sees the register's old value, so the loaded word is held in ld
// and stored after the reader, and each such load is reported.
TEST(TranslateFunction, LoadDelayPairsAndChain)
{
    const uint32_t b = 0x80010000u;
    Fixture f("MAIN", b,
              {lw(v0, 0, a0), addu(v1, v0, a1),         // pair
               lw(t0, 4, a0), addiu(t0, t0, 1),         // pair whose second writes the register
               lwl(t1, 3, a0), lwr(t1, 0, a0),          // merge: plain statements
               lw(a2, 0, a0), lw(a3, 0, a2), addu(v0, a3, a2),  // chain
               lw(a2, 8, a0), beq(a2, zero, b + 0x28, b + 0x30), nop,  // into a branch
               jr(ra), nop});
    f.add(b, 14);
    // When the slot writes the loaded register itself (t0 at b+0x0C) the read happens but its
    // value is dropped. In the chain, lw a3 uses a2's old value and addu uses the new a2 with a3's
    // old value, so two loads are held. The load before the beq stays plain; the 12 cycles cover b
    // through the beq's slot.
    EXPECT_EQ(f.emit(b),
              "void f_MAIN_80010000(RecompContext* ctx) {\n"
              "    { uint32_t ld = zr4_read32(ctx, ctx->r[4]);\n"
              "      ctx->r[3] = ctx->r[2] + ctx->r[5];\n"
              "      ctx->r[2] = ld; }\n"
              "    { uint32_t ld = zr4_read32(ctx, ctx->r[4] + (uint32_t)4);\n"
              "      ctx->r[8] = ctx->r[8] + (uint32_t)1;\n"
              "    }\n"
              "    ctx->r[9] = zr4_lwl(ctx, ctx->r[4] + (uint32_t)3, ctx->r[9]);\n"
              "    ctx->r[9] = zr4_lwr(ctx, ctx->r[4], ctx->r[9]);\n"
              "    { uint32_t ld = zr4_read32(ctx, ctx->r[4]);\n"
              "      uint32_t ld2 = zr4_read32(ctx, ctx->r[6]);\n"
              "      ctx->r[6] = ld;\n"
              "      ctx->r[2] = ctx->r[7] + ctx->r[6];\n"
              "      ctx->r[7] = ld2; }\n"
              "    ctx->r[6] = zr4_read32(ctx, ctx->r[4] + (uint32_t)8);\n"
              "    ctx->cycles += 12;\n"
              "    { int c = ctx->r[6] == 0u;\n"
              "      if (c) { goto L_80010030; } }\n"
              "L_80010030:;\n"
              "    ctx->cycles += 2;\n"
              "    return;\n"
              "}\n");
    // One message per load whose slot touches its register, giving the load's address; the lwl/lwr
    // merge gives none, and a branch reading the register is reported but translated as if the
    // load had finished.
    EXPECT_EQ(f.messages, (std::vector<std::string>{
                              "MAIN f_MAIN_80010000: load-delay hazard at 80010000",
                              "MAIN f_MAIN_80010000: load-delay hazard at 80010008",
                              "MAIN f_MAIN_80010000: load-delay hazard at 80010018",
                              "MAIN f_MAIN_80010000: load-delay hazard into branch at 80010024 (not modelled)",
                          }));
}

TEST(TranslateFunction, LoadBeforeLabelIsPlain)
{
    // The instruction after the load is a branch target: no pairing.
    const uint32_t b = 0x80010000u;
    // bne at b+8 jumps back to b+4, so the reader at b+4 starts a block and the load completes
    // before it.
    Fixture f("MAIN", b, {lw(v0, 0, a0), addu(v1, v0, a1), bne(v1, zero, b + 8, b + 4), nop, jr(ra), nop});
    f.add(b, 6);
    const std::string text = f.emit(b);
    EXPECT_NE(text.find("    ctx->r[2] = zr4_read32(ctx, ctx->r[4]);\n"
                        "    ctx->cycles += 1;\n"
                        "L_80010004:;\n"),
              std::string::npos)
        << text;
    // No pairing means no hazard message.
    EXPECT_TRUE(f.messages.empty());
}

TEST(TranslateFunction, GapBreakAndBranchInDelaySlot)
{
    const uint32_t b = 0x80010000u;
    // 0x80010008 is not in the list: the code before it leaves by a call.
    Fixture f("MAIN", b, {addiu(v0, zero, 1), nop, 0xDEADBEEFu, jr(ra), j(b), 13, nop});
    mipsloom::FunctionInfo& fn = f.analysis.functions[b];
    fn.start = b;
    // The list omits b+8. b+0x0C is a jr with a j in its slot, b+0x14 holds brk() and b+0x18 ends
    // the list.
    fn.instructions = {b, b + 4, b + 0x0C, b + 0x10, b + 0x14, b + 0x18};
    // The j in the slot is left as a comment while its target still gets a label. The break leaves
    // through zr4_break with its own address, the last nop through zr4_call of the address after
    // it.
    EXPECT_EQ(f.emit(b),
              "void f_MAIN_80010000(RecompContext* ctx) {\n"
              "L_80010000:;\n"  // target of the j in the delay slot
              "    ctx->r[2] = 0x00000001u;\n"
              "    ctx->cycles += 2;\n"
              "    zr4_call(ctx, 0x80010008u); return;\n"
              "    ctx->cycles += 2;\n"
              "    /* unhandled j 0x80010000 */\n"
              "    return;\n"
              "    ctx->cycles += 1;\n"
              "    zr4_break(ctx, 0x80010014u); return;\n"
              "    ctx->cycles += 1;\n"
              "    zr4_call(ctx, 0x8001001Cu); return;\n"
              "}\n");
    // The branch in a delay slot is reported at the slot's address, b+0x10.
    EXPECT_EQ(f.messages,
              (std::vector<std::string>{"MAIN f_MAIN_80010000: branch in delay slot at 80010010"}));
}

// With nothing listed, the body is one zr4_bad_jump naming the function's own start twice, not a
// call of the function itself.
TEST(TranslateFunction, EmptyInstructionListNeverCallsItself)
{
    Fixture f("MAIN", 0x80010000u, {0xFFFFFFFFu});
    f.add(0x80010000u, 0);
    EXPECT_EQ(f.emit(0x80010000u),
              "void f_MAIN_80010000(RecompContext* ctx) {\n"
              "    zr4_bad_jump(ctx, 0x80010000u, 0x80010000u); return;\n"
              "}\n");
}

TEST(TranslateFunction, JrRaWithDelaySlotWritingRaFails)
{
    // Words: nop, jr ra at 0x80100004, and a slot at 0x80100008 that loads ra.
    Fixture f("OVL1", 0x80100000u, {nop, jr(ra), lw(ra, 16, sp)});
    f.add(0x80100000u, 3);
    // FAIL runs only if emit returns; an exception of another type escapes and also fails the
    // test.
    try {
        f.emit(0x80100000u);
        FAIL() << "no error";
    } catch (const mipsloom::TranslateError& e) {
        EXPECT_STREQ(e.what(), "OVL1: jr $ra at 80100004 has a delay slot that writes $ra");
    }
}

TEST(TranslateFunction, DispatchedTargetsGoThroughTheRuntime)
{
    // Every way of reaching a listed function (call, tail jump, branch out
    // of the caller, falling into it) becomes a runtime call, so that an
    // override sees it; the same code reaching an unlisted function keeps
    // the direct call.
    const uint32_t b = 0x80010000u;
    const uint32_t listed = b + 0x100;
    const uint32_t unlisted = b + 0x200;
    // Passed through job.dispatched; only listed is in the set.
    const std::set<uint32_t> dispatched = {listed};
    struct Case {
        const char* name;
        uint32_t start_below_target;  // 0: the caller starts at b
        // A plain function pointer, so the lambdas below must capture nothing.
        std::vector<uint32_t> (*words)(uint32_t caller, uint32_t target);
        const char* line;  // the line around the call, %s being the call
    };
    const Case cases[] = {
        {"jal", 0, [](uint32_t, uint32_t t) { return std::vector<uint32_t>{jal(t), nop, jr(ra), nop}; },
         "    %s\n"},
        {"jump", 0, [](uint32_t, uint32_t t) { return std::vector<uint32_t>{j(t), nop}; }, "    %s return;\n"},
        {"branch out", 0,
         [](uint32_t c, uint32_t t) { return std::vector<uint32_t>{bne(a0, zero, c, t), nop, jr(ra), nop}; },
         "      if (c) { %s return; } }\n"},
        {"fall-through", 4, [](uint32_t, uint32_t) { return std::vector<uint32_t>{addiu(v0, zero, 1)}; },
         "    %s return;\n"},
    };
    // Four cases times two targets give eight translations, each with a fresh fixture.
    for (const Case& c : cases) {
        for (const uint32_t target : {listed, unlisted}) {
            SCOPED_TRACE(std::string(c.name) + (target == listed ? " listed" : " unlisted"));
            // The fall-through caller starts 4 bytes below the target so its single instruction
            // runs into it; the others start at b.
            const uint32_t caller = c.start_below_target != 0 ? target - c.start_below_target : b;
            const std::vector<uint32_t> words = c.words(caller, target);
            // 0x300 bytes of nops cover b through both targets, so put never grows the image; the
            // caller's words overwrite part of them.
            Fixture f("MAIN", b, std::vector<uint32_t>(0x300 / 4, nop));
            f.put(caller, words);
            f.add(caller, words.size());
            // Both targets are declared, so the unlisted one resolves to a direct call.
            f.add(listed, 0);
            f.add(unlisted, 0);
            mipsloom::EmitJob job = f.job();
            job.dispatched = &dispatched;
            // No messages or resume list are collected here.
            const std::string text = mipsloom::emit_function(job, f.analysis.functions.at(caller), nullptr, nullptr);
            // Expected call text: the runtime call for the listed target, the direct symbol for
            // the unlisted one.
            const std::string call = target == listed ? mipsloom::strformat("zr4_call(ctx, 0x%08Xu);", target)
                                                      : mipsloom::function_symbol("MAIN", target) + "(ctx);";
            std::string line = c.line;
            line.replace(line.find("%s"), 2, call);
            EXPECT_NE(text.find(line), std::string::npos) << text;
            // The other form must not occur anywhere in the text.
            EXPECT_EQ(text.find(target == listed ? "f_MAIN_" + mipsloom::hex8(target) : "zr4_call"),
                      std::string::npos)
                << text;
        }
    }
}

TEST(TranslateFunction, Names)
{
    // Symbols and labels use eight upper-case hex digits, zero-padded.
    EXPECT_EQ(mipsloom::function_symbol("MAIN", 0x8001ABCDu), "f_MAIN_8001ABCD");
    EXPECT_EQ(mipsloom::label_name(0x0000001Fu), "L_0000001F");
    EXPECT_EQ(mipsloom::hex8(0xABCu), "00000ABC");
}

}  // namespace
