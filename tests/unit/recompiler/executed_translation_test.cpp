// Executed translation tables: each case is a few guest instructions with the
// registers and memory before and after. All cases are placed in one segment,
// found by discovery, written out by the source writer, compiled with the
// toolchain's Zig compiler into a real game module and run, so a case checks
// what the generated C does, not how it reads.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "recompiler/project.h"
#include "recompiler/source_writer.h"
#include "recompiler/strformat.h"
#include "tests/support/disc_maker.h"
#include "toolchain/include/zr4/recomp.h"
#include "translate_fixture.h"

namespace {

using namespace translate_fixture;
namespace fs = std::filesystem;

// Case k is placed at kBase + k * kCaseSize. A case's code plus the appended jr ra; nop must fit
// in 0x100 bytes, or 64 words.
constexpr uint32_t kBase = 0x80010000u;
constexpr uint32_t kCaseSize = 0x100;
// The helpers sit 0x8000 bytes above kBase, so cases stay below them as long as there are at most
// 128.
constexpr uint32_t kHelpers = 0x80018000u;
// Helpers that cases call: t9 = 0x77, and t9 = a0 (shows what a0 held at the call).
constexpr uint32_t kSetT9 = kHelpers;
constexpr uint32_t kCopyA0 = kHelpers + 0x10;
// Data area for load and store cases. Memory::store masks it to RAM offset 0x100000.
constexpr uint32_t kData = 0x80100000u;
// Pseudo register numbers that let HI and LO share the 34-entry expected array with r[0..31].
constexpr unsigned HI = 32;
constexpr unsigned LO = 33;

struct Reg {
    unsigned index;  // 0-31, HI or LO
    uint32_t value;
    bool relative = false;  // value is an offset from the case's start
};
// rel(ra, 8) expects ra to equal the case start + 8, the address after a jal at offset 0 and its
// delay slot at offset 4.
Reg rel(unsigned index, uint32_t offset) { return {index, offset, true}; }

struct Word {
    uint32_t address;
    uint32_t value;
};

using Code = std::function<std::vector<uint32_t>(uint32_t start)>;
// Code that does not depend on where the case is placed; cases that branch or jump use a lambda of
// the start instead.
Code words(std::vector<uint32_t> list)
{
    return [list](uint32_t) { return list; };
}

struct Case {
    std::string name;
    std::vector<Reg> before = {};
    std::vector<Word> memory = {};
    Code code = {};  // `jr ra; nop` is appended
    std::vector<Reg> after = {};  // registers not named keep their value
    std::vector<Word> memory_after = {};  // memory not named keeps its value
    // Host calls in order; addresses inside the case are written "+offset".
    std::vector<std::string> events = {};
    int64_t cycles = -1;  // checked when not negative
    // Becomes ctx.deadline. INT64_MAX keeps loop heads from calling check_events; 0 makes the
    // first loop head call it, and host_check_events then resets the deadline to INT64_MAX, so
    // exactly one event is logged.
    int64_t deadline = INT64_MAX;
};

// Every case of every table, in placement order; a table is a range of it.
std::vector<Case>& all_cases()
{
    // A function-local static, so the add_table calls in the namespace-scope initialisers below
    // always find it constructed.
    static std::vector<Case> cases;
    return cases;
}

struct Table {
    size_t first;
    size_t count;
};

// Table initialisers run in definition order, so the order of the add_table calls fixes each
// case's index and address.
Table add_table(std::vector<Case> cases)
{
    Table table{all_cases().size(), cases.size()};
    for (Case& c : cases) all_cases().push_back(std::move(c));
    return table;
}

// --- the tables -------------------------------------------------------------

const Table kAlu = add_table({
    {.name = "addu wraps, add without overflow adds",
     .before = {{a0, 0xFFFFFFFFu}, {a1, 2}, {a2, 5}, {a3, 0xFFFFFFF9u}},
     .code = words({addu(v0, a0, a1), add(v1, a2, a3)}),
     .after = {{v0, 1}, {v1, 0xFFFFFFFEu}},
     .cycles = 4},
    {.name = "subu borrows",
     .before = {{a0, 0}, {a1, 1}},
     .code = words({subu(v0, a0, a1), sub(v1, a1, a0)}),
     .after = {{v0, 0xFFFFFFFFu}, {v1, 1}}},
    {.name = "and or xor nor",
     .before = {{a0, 0xF0F0FF00u}, {a1, 0x0FF0F0F0u}},
     .code = words({and_(v0, a0, a1), or_(v1, a0, a1), xor_(t0, a0, a1), nor(t1, a0, a1)}),
     .after = {{v0, 0x00F0F000u}, {v1, 0xFFF0FFF0u}, {t0, 0xFF000FF0u}, {t1, 0x000F000Fu}}},
    {.name = "slt signed, sltu unsigned",
     .before = {{a0, 0xFFFFFFFFu}, {a1, 1}},
     .code = words({slt(v0, a0, a1), sltu(v1, a0, a1), slt(t0, a1, a0), sltu(t1, a1, a0)}),
     .after = {{v0, 1}, {v1, 0}, {t0, 0}, {t1, 1}}},
    {.name = "immediates: sign-extended arithmetic, zero-extended logic",
     .before = {{a0, 0xFFFFFFFEu}},
     .code = words({slti(v0, a0, -1), sltiu(v1, a0, -1), sltiu(t0, a0, 5), andi(t1, a0, 0x8000),
                    ori(t2, zero, 0x8001), xori(t3, a0, 0xFFFF), addiu(s0, zero, -1), addi(s1, a0, -24),
                    lui(at, 0x8001)}),
     .after = {{v0, 1}, {v1, 1}, {t0, 0}, {t1, 0x8000}, {t2, 0x8001}, {t3, 0xFFFF0001u},
               {s0, 0xFFFFFFFFu}, {s1, 0xFFFFFFE6u}, {at, 0x80010000u}}},
    {.name = "register zero ignores writes and reads as zero",
     .before = {{a0, 5}},
     .code = words({addiu(zero, a0, 1), lui(zero, 0x1234), addu(v0, zero, a0), or_(v1, zero, zero)}),
     .after = {{v0, 5}, {v1, 0}}},
    {.name = "constant shifts",
     .before = {{a0, 0x80000001u}},
     .code = words({sll(v0, a0, 31), srl(v1, a0, 31), sra(t0, a0, 31), sra(t1, a0, 0), srl(t2, a0, 1),
                    sra(t3, a0, 1)}),
     .after = {{v0, 0x80000000u}, {v1, 1}, {t0, 0xFFFFFFFFu}, {t1, 0x80000001u}, {t2, 0x40000000u},
               {t3, 0xC0000000u}}},
    {.name = "variable shifts use the low five bits of the amount",
     .before = {{a0, 0x80000001u}, {a1, 33}, {a2, 32}, {a3, 36}},
     .code = words({sllv(v0, a0, a1), srlv(v1, a0, a2), srav(t0, a0, a3), srlv(t1, a0, a3)}),
     .after = {{v0, 2}, {v1, 0x80000001u}, {t0, 0xF8000000u}, {t1, 0x08000000u}}},
    {.name = "hi and lo moves",
     .before = {{a0, 0x11}, {a1, 0x22}},
     .code = words({mthi(a0), mtlo(a1), mfhi(v0), mflo(v1)}),
     .after = {{HI, 0x11}, {LO, 0x22}, {v0, 0x11}, {v1, 0x22}}},
});

// Multiply and divide: one row per operation and operand pair.
std::vector<Case> multiply_divide_cases()
{
    // op encodes the instruction from two registers; hi and lo are the expected results. For mult
    // -3 * 5 = -15, the 64-bit value 0xFFFFFFFFFFFFFFF1 splits into hi 0xFFFFFFFF and lo
    // 0xFFFFFFF1.
    struct Row {
        const char* name;
        uint32_t (*op)(uint32_t, uint32_t);
        uint32_t a, b, hi, lo;
    };
    const Row rows[] = {
        {"mult -1 * -1", mult, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 1},
        {"mult -3 * 5", mult, 0xFFFFFFFDu, 5, 0xFFFFFFFFu, 0xFFFFFFF1u},
        {"mult min * min", mult, 0x80000000u, 0x80000000u, 0x40000000u, 0},
        {"multu max * max", multu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFEu, 1},
        {"div 7 / -2 truncates", div, 7, 0xFFFFFFFEu, 1, 0xFFFFFFFDu},
        {"div -7 / 2 keeps the dividend's sign", div, 0xFFFFFFF9u, 2, 0xFFFFFFFFu, 0xFFFFFFFDu},
        {"div 5 / 0", div, 5, 0, 5, 0xFFFFFFFFu},
        {"div -5 / 0", div, 0xFFFFFFFBu, 0, 0xFFFFFFFBu, 1},
        {"div 0 / 0", div, 0, 0, 0, 0xFFFFFFFFu},
        {"div min / -1", div, 0x80000000u, 0xFFFFFFFFu, 0, 0x80000000u},
        {"divu max / 2", divu, 0xFFFFFFFFu, 2, 1, 0x7FFFFFFFu},
        {"divu min / 0", divu, 0x80000000u, 0, 0x80000000u, 0xFFFFFFFFu},
    };
    std::vector<Case> cases;
    for (const Row& row : rows) {
        // Reading lo into v0 and hi into v1 checks mflo and mfhi together with the operation
        // itself.
        cases.push_back({.name = row.name,
                         .before = {{a0, row.a}, {a1, row.b}},
                         .code = words({row.op(a0, a1), mflo(v0), mfhi(v1)}),
                         .after = {{HI, row.hi}, {LO, row.lo}, {v0, row.lo}, {v1, row.hi}}});
    }
    return cases;
}
const Table kMultiplyDivide = add_table(multiply_divide_cases());

// Memory mirrors follow Memory::store: 0x80700000 masked with 0x1FFFFFFF is 0x00700000, below
// 0x800000, and masked with 0x1FFFFF it is RAM offset 0x100000, the same word as kData. An address
// such as 0xFFFF8000 becomes 0x1FFF8000 after masking, which is neither RAM nor scratchpad, so it
// goes to the bus and logs a read.
const Table kMemory = add_table({
    {.name = "loads of every width extend as their kind says",
     .before = {{a0, kData}, {a1, kData + 8}},
     .memory = {{kData, 0x8001FF80u}, {kData + 4, 0x12345678u}},
     .code = words({lb(v0, 0, a0), lbu(v1, 0, a0), lb(t0, 1, a0), lh(t1, 2, a0), lhu(t2, 2, a0), lw(t3, 4, a0),
                    lw(s0, -4, a1), lh(s1, 6, a0)}),
     .after = {{v0, 0xFFFFFF80u}, {v1, 0x80}, {t0, 0xFFFFFFFFu}, {t1, 0xFFFF8001u}, {t2, 0x8001},
               {t3, 0x12345678u}, {s0, 0x12345678u}, {s1, 0x1234}}},
    {.name = "main memory through every segment and mirror",
     .before = {{a0, 0xA0100000u}, {a1, 0x00100000u}, {a2, 0x80300000u}, {a3, 0x80700000u}},
     .memory = {{kData, 0xCAFEF00Du}},
     .code = words({lw(v0, 0, a0), lw(v1, 0, a1), lw(t0, 0, a2), lw(t1, 0, a3)}),
     .after = {{v0, 0xCAFEF00Du}, {v1, 0xCAFEF00Du}, {t0, 0xCAFEF00Du}, {t1, 0xCAFEF00Du}}},
    {.name = "base register zero addresses the sign-extended offset",
     .memory = {{0x80000100u, 0x55AA55AAu}, {0xFFFF8000u, 0x00C0FFEEu}},
     .code = words({lw(v0, 0x100, zero), lw(v1, -0x8000, zero)}),
     .after = {{v0, 0x55AA55AAu}, {v1, 0x00C0FFEEu}},
     .events = {"read FFFF8000/4"}},
    {.name = "stores of every width touch only their bytes",
     .before = {{a0, kData + 0x10}, {a1, 0xAABBCCDDu}},
     .memory = {{kData + 0x10, 0x11111111u}, {kData + 0x14, 0x22222222u}, {kData + 0x18, 0x33333333u}},
     .code = words({sb(a1, 1, a0), sh(a1, 6, a0), sw(a1, 8, a0)}),
     .memory_after = {{kData + 0x10, 0x1111DD11u}, {kData + 0x14, 0xCCDD2222u}, {kData + 0x18, 0xAABBCCDDu}}},
    {.name = "scratchpad",
     .before = {{a0, 0x1F800010u}, {a1, 0xAABBCCDDu}, {a2, 0x9F8003FCu}},
     .memory = {{0x1F8003FCu, 0x01020304u}},
     .code = words({sw(a1, 0, a0), sb(a1, 4, a0), lw(v0, 0, a2)}),
     .after = {{v0, 0x01020304u}},
     .memory_after = {{0x1F800010u, 0xAABBCCDDu}, {0x1F800014u, 0x000000DDu}}},
    {.name = "other addresses go to the bus, loads into zero included",
     .before = {{a0, 0x1F801070u}, {a1, 0xAABBCCDDu}},
     .memory = {{0x1F801070u, 4}},
     .code = words({lw(v0, 0, a0), sh(a1, 4, a0), lw(zero, 0, a0), lbu(v1, 0, a0)}),
     .after = {{v0, 4}, {v1, 4}},
     .memory_after = {{0x1F801074u, 0x0000CCDDu}},
     .events = {"read 1F801070/4", "write 1F801074=0000CCDD/2", "read 1F801070/4", "read 1F801070/1"}},
    {.name = "lwl at each byte",
     .before = {{a0, kData + 0x20}, {v0, 0xAABBCCDDu}, {v1, 0xAABBCCDDu}, {t0, 0xAABBCCDDu}, {t1, 0xAABBCCDDu}},
     .memory = {{kData + 0x20, 0x44332211u}},
     .code = words({lwl(v0, 0, a0), lwl(v1, 1, a0), lwl(t0, 2, a0), lwl(t1, 3, a0)}),
     .after = {{v0, 0x11BBCCDDu}, {v1, 0x2211CCDDu}, {t0, 0x332211DDu}, {t1, 0x44332211u}}},
    {.name = "lwr at each byte",
     .before = {{a0, kData + 0x20}, {v0, 0xAABBCCDDu}, {v1, 0xAABBCCDDu}, {t0, 0xAABBCCDDu}, {t1, 0xAABBCCDDu}},
     .memory = {{kData + 0x20, 0x44332211u}},
     .code = words({lwr(v0, 0, a0), lwr(v1, 1, a0), lwr(t0, 2, a0), lwr(t1, 3, a0)}),
     .after = {{v0, 0x44332211u}, {v1, 0xAA443322u}, {t0, 0xAABB4433u}, {t1, 0xAABBCC44u}}},
    {.name = "lwr and lwl load an unaligned word in either order",
     .before = {{a0, kData + 0x20}},
     .memory = {{kData + 0x20, 0x44332211u}, {kData + 0x24, 0x88776655u}},
     .code = words({lwr(v0, 1, a0), lwl(v0, 4, a0), lwl(v1, 4, a0), lwr(v1, 1, a0)}),
     .after = {{v0, 0x55443322u}, {v1, 0x55443322u}}},
    {.name = "swl at each byte",
     .before = {{a0, kData + 0x30}, {a1, 0xDDCCBBAAu}},
     .memory = {{kData + 0x30, 0x44332211u}, {kData + 0x34, 0x44332211u}, {kData + 0x38, 0x44332211u},
                {kData + 0x3C, 0x44332211u}},
     .code = words({swl(a1, 0, a0), swl(a1, 5, a0), swl(a1, 10, a0), swl(a1, 15, a0)}),
     .memory_after = {{kData + 0x30, 0x443322DDu}, {kData + 0x34, 0x4433DDCCu}, {kData + 0x38, 0x44DDCCBBu},
                      {kData + 0x3C, 0xDDCCBBAAu}}},
    {.name = "swr at each byte",
     .before = {{a0, kData + 0x30}, {a1, 0xDDCCBBAAu}},
     .memory = {{kData + 0x30, 0x44332211u}, {kData + 0x34, 0x44332211u}, {kData + 0x38, 0x44332211u},
                {kData + 0x3C, 0x44332211u}},
     .code = words({swr(a1, 0, a0), swr(a1, 5, a0), swr(a1, 10, a0), swr(a1, 15, a0)}),
     .memory_after = {{kData + 0x30, 0xDDCCBBAAu}, {kData + 0x34, 0xCCBBAA11u}, {kData + 0x38, 0xBBAA2211u},
                      {kData + 0x3C, 0xAA332211u}}},
    {.name = "swr and swl store an unaligned word",
     .before = {{a0, kData + 0x40}, {a1, 0xDDCCBBAAu}},
     .memory = {{kData + 0x40, 0x44332211u}, {kData + 0x44, 0x88776655u}},
     .code = words({swr(a1, 1, a0), swl(a1, 4, a0)}),
     .memory_after = {{kData + 0x40, 0xCCBBAA11u}, {kData + 0x44, 0x887766DDu}}},
});

// The load result is not visible to the very next instruction. In the chain of two loads, the
// second lw still uses the old a2 = kData + 0x20 and loads 66. addu then sees the new a2 = kData +
// 0x10 but the old a3 = 3, which gives kData + 0x13.
const Table kLoadDelay = add_table({
    {.name = "the next instruction still sees the old value",
     .before = {{a0, kData}, {v0, 7}},
     .memory = {{kData, 100}},
     .code = words({lw(v0, 0, a0), addu(v1, v0, zero)}),
     .after = {{v0, 100}, {v1, 7}},
     .cycles = 4},
    {.name = "a write by the next instruction wins over the load",
     .before = {{a0, kData}, {v0, 7}},
     .memory = {{kData, 100}},
     .code = words({lw(v0, 0, a0), addiu(v0, v0, 1)}),
     .after = {{v0, 8}}},
    {.name = "a chain of two loads",
     .before = {{a0, kData}, {a2, kData + 0x20}, {a3, 3}},
     .memory = {{kData, kData + 0x10}, {kData + 0x10, 55}, {kData + 0x20, 66}},
     .code = words({lw(a2, 0, a0), lw(a3, 0, a2), addu(t0, a3, a2)}),
     .after = {{a2, kData + 0x10}, {a3, 66}, {t0, kData + 0x13}},
     .cycles = 5},
    {.name = "lb and lhu in a pair",
     .before = {{a0, kData}, {v0, 1}, {v1, 2}},
     .memory = {{kData, 0x1234FF80u}},
     .code = words({lb(v0, 0, a0), addu(t0, v0, zero), lhu(v1, 2, a0), addu(t1, v1, zero)}),
     .after = {{v0, 0xFFFFFF80u}, {v1, 0x1234}, {t0, 1}, {t1, 2}}},
});

// Conditional branches: each with a negative, a zero and a positive a0. The
// delay slot always runs; the instruction after it only when not taken.
std::vector<Case> branch_cases()
{
    // word encodes the branch at pc toward target; taken says whether a0's signed value takes it.
    struct Kind {
        const char* name;
        std::function<uint32_t(uint32_t pc, uint32_t target)> word;
        std::function<bool(int32_t)> taken;
    };
    const Kind kinds[] = {
        {"beq a0,zero", [](uint32_t pc, uint32_t t) { return beq(a0, zero, pc, t); }, [](int32_t v) { return v == 0; }},
        {"bne a0,zero", [](uint32_t pc, uint32_t t) { return bne(a0, zero, pc, t); }, [](int32_t v) { return v != 0; }},
        {"blez", [](uint32_t pc, uint32_t t) { return blez(a0, pc, t); }, [](int32_t v) { return v <= 0; }},
        {"bgtz", [](uint32_t pc, uint32_t t) { return bgtz(a0, pc, t); }, [](int32_t v) { return v > 0; }},
        {"bltz", [](uint32_t pc, uint32_t t) { return regimm(0, a0, pc, t); }, [](int32_t v) { return v < 0; }},
        {"bgez", [](uint32_t pc, uint32_t t) { return regimm(1, a0, pc, t); }, [](int32_t v) { return v >= 0; }},
    };
    std::vector<Case> cases;
    for (const Kind& kind : kinds) {
        for (int32_t value : {-1, 0, 1}) {
            // Taken cases run the branch, the delay slot, jr ra and nop, so 4 cycles; fall-through
            // also runs the addiu at b + 8, so 5.
            const bool taken = kind.taken(value);
            auto word = kind.word;
            cases.push_back({.name = std::string(kind.name) + " with a0 = " + std::to_string(value),
                             .before = {{a0, uint32_t(value)}},
                             .code = [word](uint32_t b) {
                                 // The target b + 12 skips only the third word: the delay slot at
                                 // b + 4 always sets v0, and v1 is set only on fall-through.
                                 return std::vector<uint32_t>{word(b, b + 12), addiu(v0, zero, 1),
                                                              addiu(v1, zero, 1)};
                             },
                             .after = {{v0, 1}, {v1, taken ? 0u : 1u}},
                             .cycles = taken ? 4 : 5});
        }
    }
    // Linking branches write the return address whether taken or not.
    for (uint32_t rt : {16u, 17u}) {
        for (int32_t value : {-1, 1}) {
            // bltzal takes on negative a0 and bgezal on non-negative, so -1 and 1 give one taken
            // and one untaken case for each.
            const bool taken = rt == 16 ? value < 0 : value >= 0;
            cases.push_back({.name = std::string(rt == 16 ? "bltzal" : "bgezal") + " with a0 = " +
                                     std::to_string(value),
                             .before = {{a0, uint32_t(value)}},
                             .code = [rt](uint32_t b) {
                                 return std::vector<uint32_t>{regimm(rt, a0, b, kSetT9), addiu(v0, zero, 1)};
                             },
                             .after = {{v0, 1}, rel(ra, 8), {t9, taken ? 0x77u : 0u}}});
        }
    }
    return cases;
}
const Table kBranches = add_table(branch_cases());

// In the jalr case, the first jalr links ra = b + 8 with a0 = 5 in its slot. The second links v0 =
// b + 16 with a0 = 6, so kCopyA0 leaves t9 = 6. Both calls go through host_call, which finds
// kCopyA0 in the module's function table. An unknown register jump also goes through host_call,
// runs its delay slot, and does not come back to the next word, so v1 stays 0.
const Table kControl = add_table({
    {.name = "jal runs its delay slot before the call",
     .code = [](uint32_t) { return std::vector<uint32_t>{jal(kCopyA0), addiu(a0, zero, 9)}; },
     .after = {{a0, 9}, {t9, 9}, rel(ra, 8)}},
    {.name = "jalr through the runtime links rd",
     .before = {{t1, kCopyA0}},
     .code = words({jalr(ra, t1), addiu(a0, zero, 5), jalr(v0, t1), addiu(a0, zero, 6)}),
     .after = {{a0, 6}, {t9, 6}, rel(ra, 8), rel(v0, 16)},
     .events = {"call 80018010", "call 80018010"}},
    {.name = "j skips forward after its delay slot",
     .code = [](uint32_t b) { return std::vector<uint32_t>{j(b + 12), addiu(v0, zero, 1), addiu(v1, zero, 1)}; },
     .after = {{v0, 1}},
     .cycles = 4},
    {.name = "a tracked register jump stays inside the function",
     .code =
         [](uint32_t b) {
             // lui and ori build b + 20, the appended jr ra. Because the value is known at
             // translation time, the jump stays inside the function, skips the v1 write and logs
             // no call.
             return std::vector<uint32_t>{lui(t0, int32_t((b + 20) >> 16)), ori(t0, t0, int32_t((b + 20) & 0xFFFF)),
                                          jr(t0), addiu(v0, zero, 1), addiu(v1, zero, 1)};
         },
     .after = {{v0, 1}, rel(t0, 20)}},
    {.name = "an unknown register jump leaves through the runtime",
     .before = {{t0, kSetT9}},
     .code = words({nop, jr(t0), addiu(v0, zero, 1), addiu(v1, zero, 1)}),
     .after = {{v0, 1}, {t9, 0x77}},
     .events = {"call 80018000"}},
    {.name = "a backward loop checks events at its head",
     .code =
         [](uint32_t b) {
             // v0 adds 10, 9, ..., 1 = 55. There are two setup words, ten passes of addu, addiu,
             // bne and nop at 4 cycles each, then jr ra and nop. With deadline 0, the loop head b
             // + 8 reports one event check, and host_check_events then lifts the deadline.
             return std::vector<uint32_t>{addiu(v0, zero, 0), addiu(a0, zero, 10), addu(v0, v0, a0),
                                          addiu(a0, a0, -1), bne(a0, zero, b + 16, b + 8), nop};
         },
     .after = {{v0, 55}},
     .events = {"events +8"},
     .cycles = 2 + 10 * 4 + 2,
     .deadline = 0},
    {.name = "a branch to itself is a loop",
     .before = {{a0, 3}},
     .code = [](uint32_t b) { return std::vector<uint32_t>{bne(a0, zero, b, b), addiu(a0, a0, -1)}; },
     .after = {{a0, 0xFFFFFFFFu}},
     .events = {"events +0"},
     .cycles = 4 * 2 + 2,
     .deadline = 0},
});

// A delay slot that is also a jump target runs once on each path.
std::vector<uint32_t> delay_slot_target(uint32_t b)
{
    // Taken path: the slot sets v0 = 1, then b + 20 clears a0 and j b + 4 returns into the slot,
    // so v0 = 2 and v1 = 1 before jr ra at b + 12. Fall-through runs the slot once.
    return {bne(a0, zero, b, b + 20), addiu(v0, v0, 1), addiu(v1, v1, 1), jr(ra), nop,
            addiu(a0, zero, 0), j(b + 4), nop};
}
const Table kDelaySlotTarget = add_table({
    {.name = "fall-through path", .before = {{a0, 0}}, .code = delay_slot_target, .after = {{v0, 1}, {v1, 1}}},
    {.name = "taken path comes back into the delay slot",
     .before = {{a0, 1}},
     .code = delay_slot_target,
     .after = {{a0, 0}, {v0, 2}, {v1, 1}}},
});

// Events name the pc of syscall and break, b + 4. break ends the function after 2 cycles, so v1 is
// never set. mfc0 reads ctx->cop0 without a host call, which is why only mtc0 and rfe are logged.
// lwc2, swc2 and mfc2 to zero each go through the GTE callbacks, in program order.
const Table kSystem = add_table({
    {.name = "syscall goes on with the next instruction",
     .code = words({addiu(v0, zero, 1), syscall(), addiu(v1, zero, 2)}),
     .after = {{v0, 1}, {v1, 2}},
     .events = {"syscall +4"}},
    {.name = "break leaves the function",
     .code = words({addiu(v0, zero, 1), brk(7), addiu(v1, zero, 2)}),
     .after = {{v0, 1}},
     .events = {"break +4"},
     .cycles = 2},
    {.name = "cop0 moves and rfe",
     .before = {{a0, 0x00000401u}},
     .code = words({mtc0(a0, 12), mfc0(v0, 12), rfe}),
     .after = {{v0, 0x00000401u}},
     .events = {"mtc0 12=00000401", "rfe"}},
    {.name = "gte moves, loads, stores and commands",
     .before = {{a0, 0x1234}, {a1, kData}},
     .memory = {{kData, 0xBEEF}},
     .code = words({mtc2(a0, 9), lwc2(1, 0, a1), swc2(9, 4, a1), mfc2(v0, 1), mfc2(zero, 7), ctc2(a0, 26),
                    cfc2(v1, 26), c2(0x180001)}),
     .after = {{v0, 0xBEEF}, {v1, 0x1234}},
     .memory_after = {{kData + 4, 0x1234}},
     .events = {"gte write data 9=00001234", "gte write data 1=0000BEEF", "gte read data 9",
                "gte read data 1", "gte read data 7", "gte write ctrl 26=00001234", "gte read ctrl 26",
                "gte cmd 0180001"}},
});

// --- the host side ------------------------------------------------------------

uint32_t case_start(size_t index) { return kBase + uint32_t(index) * kCaseSize; }

// A single global, because the callbacks receive only the RecompContext. run sets start and clears
// events before each case.
struct Host {
    uint32_t start = 0;  // of the running case
    std::vector<std::string> events;
    // Reads use operator[], so a byte that is read but never written is inserted as zero.
    // Memory::drop_zero_bus_bytes removes such entries before comparing.
    std::map<uint32_t, uint8_t> bus;  // bytes outside main memory and the scratchpad
    uint32_t gte_data[32] = {};
    uint32_t gte_ctrl[32] = {};
    const RecompModuleInfo* module = nullptr;

    // Addresses inside the running case become offsets, so start + 8 gives "+8". Others get eight
    // hex digits, matching how Case::events is written.
    std::string where(uint32_t address) const
    {
        if (address >= start && address < start + kCaseSize) return mipsloom::strformat("+%X", address - start);
        return mipsloom::strformat("%08X", address);
    }
} host;

void idle(RecompContext*) {}

// Assembles size bytes little-endian from the bus map; missing bytes read as zero.
uint32_t host_read(RecompContext*, uint32_t address, uint32_t size)
{
    host.events.push_back(mipsloom::strformat("read %08X/%u", address, size));
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; ++i) value |= uint32_t(host.bus[address + i]) << (8 * i);
    return value;
}
void host_write(RecompContext*, uint32_t address, uint32_t value, uint32_t size)
{
    host.events.push_back(mipsloom::strformat("write %08X=%08X/%u", address, value, size));
    for (uint32_t i = 0; i < size; ++i) host.bus[address + i] = uint8_t(value >> (8 * i));
}
// Resolves a runtime call by exact address in the first segment's function table. An unknown
// address gets idle, which changes nothing.
RecompFunc host_call(RecompContext*, uint32_t address)
{
    host.events.push_back("call " + host.where(address));
    const RecompSegment& segment = host.module->segments[0];
    for (uint32_t i = 0; i < segment.func_count; ++i) {
        if (segment.funcs[i].address == address) return segment.funcs[i].function;
    }
    return idle;
}
// Logs the safe point and raises the deadline, so a loop logs one check per case.
void host_check_events(RecompContext* ctx)
{
    host.events.push_back("events " + host.where(ctx->safe_point));
    ctx->deadline = INT64_MAX;
}
void host_syscall(RecompContext*, uint32_t pc) { host.events.push_back("syscall " + host.where(pc)); }
void host_break(RecompContext*, uint32_t pc) { host.events.push_back("break " + host.where(pc)); }
void host_bad_jump(RecompContext*, uint32_t pc, uint32_t target)
{
    host.events.push_back("bad jump " + host.where(pc) + " " + host.where(target));
}
void host_bios_call(RecompContext*, uint32_t vector, uint32_t function)
{
    host.events.push_back(mipsloom::strformat("bios %02X %02X", vector, function));
}
void host_bad_resume(RecompContext*, uint32_t pc) { host.events.push_back("bad resume " + host.where(pc)); }
void host_mtc0(RecompContext* ctx, uint32_t reg, uint32_t value)
{
    host.events.push_back(mipsloom::strformat("mtc0 %u=%08X", reg, value));
    // reg & 31 keeps the index in 0..31, and mfc0 in generated code then reads the stored value
    // back.
    ctx->cop0[reg & 31] = value;
}
void host_rfe(RecompContext*) { host.events.push_back("rfe"); }
uint32_t host_gte_read_data(RecompContext*, uint32_t reg)
{
    host.events.push_back(mipsloom::strformat("gte read data %u", reg));
    return host.gte_data[reg & 31];
}
void host_gte_write_data(RecompContext*, uint32_t reg, uint32_t value)
{
    host.events.push_back(mipsloom::strformat("gte write data %u=%08X", reg, value));
    host.gte_data[reg & 31] = value;
}
uint32_t host_gte_read_ctrl(RecompContext*, uint32_t reg)
{
    host.events.push_back(mipsloom::strformat("gte read ctrl %u", reg));
    return host.gte_ctrl[reg & 31];
}
void host_gte_write_ctrl(RecompContext*, uint32_t reg, uint32_t value)
{
    host.events.push_back(mipsloom::strformat("gte write ctrl %u=%08X", reg, value));
    host.gte_ctrl[reg & 31] = value;
}
void host_gte_cmd(RecompContext*, uint32_t command)
{
    host.events.push_back(mipsloom::strformat("gte cmd %07X", command));
}

// Positional initialisation, so the order must follow RecompHostApi's fields, starting with the
// version.
const RecompHostApi kApi = {ZR4_HOST_API_VERSION, host_read, host_write, host_call, host_check_events,
                            host_syscall, host_break, host_bad_jump, host_bios_call, host_bad_resume,
                            host_mtc0, host_rfe, host_gte_read_data, host_gte_write_data,
                            host_gte_read_ctrl, host_gte_write_ctrl, host_gte_cmd};

// --- the module -------------------------------------------------------------

mipsloom::Segment build_segment()
{
    // All cases and both helpers go into one segment, so a single compiled module serves every
    // test.
    Fixture f("MAIN", kBase, {});
    for (size_t k = 0; k < all_cases().size(); ++k) {
        const uint32_t b = case_start(k);
        std::vector<uint32_t> code = all_cases()[k].code(b);
        code.push_back(jr(ra));
        code.push_back(nop);
        // EXPECT rather than ASSERT, so every oversized case is reported by name; its words would
        // reach the next case's start.
        EXPECT_LE(code.size() * 4, kCaseSize) << all_cases()[k].name;
        f.put(b, code);
    }
    f.put(kSetT9, {jr(ra), addiu(t9, zero, 0x77)});
    f.put(kCopyA0, {jr(ra), addu(t9, a0, zero)});
    mipsloom::Segment segment = f.segment;
    // With the scans and gap fill off, functions come only from the listed entries and what they
    // reach. Stray words between cases therefore never become functions.
    segment.options.scan_data_pointers = false;
    segment.options.scan_jal_targets = false;
    segment.options.fill_gaps = false;
    for (size_t k = 0; k < all_cases().size(); ++k) segment.options.entries.push_back(case_start(k));
    segment.options.entries.push_back(kCopyA0);  // reached only through the runtime
    return segment;
}

class ExecutedTranslation : public ::testing::Test {
protected:
    // Runs once for the suite. It analyses the project, requires every function to be free of
    // messages, writes the C sources, compiles them with build_id.c and module_entry.c into a
    // shared object, loads it and initialises it with kApi. Any failed ASSERT returns early and
    // leaves host.module null, which run checks.
    static void SetUpTestSuite()
    {
        mipsloom::Project project;
        project.segments.push_back(build_segment());
        ASSERT_TRUE(project.analyze({}));
        for (const auto& [start, function] : project.analyses[0].functions) {
            // messages[0] is only evaluated when the assertion fails, that is when the list is not
            // empty.
            ASSERT_TRUE(function.messages.empty()) << std::hex << start << ": " << function.messages[0];
        }

        dir = std::make_unique<zr4test::TempDir>();
        const fs::path src = *dir / "src";
        mipsloom::Summary summary;
        std::string error;
        ASSERT_TRUE(mipsloom::write_sources(project, src, {}, summary, error)) << error;
        ASSERT_TRUE(zr4test::write_text(src / "build_id.c",
                                        "#include \"zr4/recomp.h\"\nconst char zr4_module_build_id[] = \"t\";\n"));

        // The flags of game preparation, and an error for any call without a
        // declaration.
        const fs::path toolchain = ZR4_TEST_TOOLCHAIN_DIR;
        const std::string cache = std::string(ZR4_TEST_BINARY_DIR) + "/zig-cache";
        // The final 0 keeps a cache directory already set in the environment.
        setenv("ZIG_GLOBAL_CACHE_DIR", cache.c_str(), 0);
        setenv("ZIG_LOCAL_CACHE_DIR", cache.c_str(), 0);
        const fs::path module = *dir / "module.so";
        std::vector<std::string> command = {(toolchain / "zig").string(), "cc", "-target", "x86_64-linux-gnu",
                                            "-O1", "-fexceptions", "-ffp-contract=off", "-DZR4_MODULE=1", "-fPIC",
                                            "-shared", "-Werror=implicit-function-declaration",
                                            "-I", (toolchain / "include").string(), "-o", module.string()};
        for (const std::string& name : summary.file_names) command.push_back((src / name).string());
        command.push_back((src / "build_id.c").string());
        command.push_back((toolchain / "module" / "module_entry.c").string());
        std::string output;
        ASSERT_EQ(zr4test::run_program(command, &output), 0) << output;

        // RTLD_NOW resolves every symbol at load time, so an unresolved one fails here rather than
        // in the middle of a case.
        handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto init = reinterpret_cast<RecompModuleInit>(dlsym(handle, "zr4_module_init"));
        ASSERT_NE(init, nullptr);
        host.module = init(&kApi);
        ASSERT_NE(host.module, nullptr);
    }

    // Clears the module pointer before unloading the code it points into, then removes the
    // temporary directory.
    static void TearDownTestSuite()
    {
        host.module = nullptr;
        if (handle) dlclose(handle);
        handle = nullptr;
        dir.reset();
    }

    // The guest's memory as the test sees it: main memory, scratchpad and
    // the bytes behind the bus callbacks (zero bytes left out).
    struct Memory {
        // 2 MiB of main memory and 1 KiB of scratchpad, matching the masks in store.
        std::vector<uint8_t> ram = std::vector<uint8_t>(0x200000);
        std::vector<uint8_t> scratchpad = std::vector<uint8_t>(0x400);
        std::map<uint32_t, uint8_t> bus;

        // Drops the top three address bits. Below 0x800000 is main memory, mirrored every 2 MiB;
        // 0x1F800000..0x1F8003FF is the scratchpad, so 0x9F8003FC lands at scratchpad[0x3FC].
        // Anything else goes to the bus map byte by byte under its full address.
        void store(uint32_t address, uint32_t value)
        {
            const uint32_t low = address & 0x1FFFFFFFu;
            if (low < 0x800000u) {
                std::memcpy(&ram[low & 0x1FFFFFu], &value, 4);
            } else if ((low & 0xFFFFFC00u) == 0x1F800000u) {
                std::memcpy(&scratchpad[low & 0x3FFu], &value, 4);
            } else {
                for (uint32_t i = 0; i < 4; ++i) bus[address + i] = uint8_t(value >> (8 * i));
            }
        }
        // A zero bus entry means the same as a missing one, so both sides drop them before the
        // maps are compared.
        void drop_zero_bus_bytes()
        {
            std::erase_if(bus, [](const auto& entry) { return entry.second == 0; });
        }
    };

    // The offset of the first byte that differs, -1 when none.
    static long first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
    {
        // Both vectors always have the same size here, so reading b for a's length stays in range.
        const auto mismatch = std::mismatch(a.begin(), a.end(), b.begin());
        return mismatch.first == a.end() ? -1 : long(mismatch.first - a.begin());
    }

    void run(const Table& table)
    {
        ASSERT_NE(host.module, nullptr) << "the module was not built";
        const RecompSegment& segment = host.module->segments[0];
        // Each case runs on fresh memory and a fresh context, so cases do not affect one another.
        for (size_t k = table.first; k < table.first + table.count; ++k) {
            const Case& c = all_cases()[k];
            SCOPED_TRACE(c.name);
            const uint32_t b = case_start(k);
            RecompFunc function = nullptr;
            // The case's function is found by its start address; discovery made every case start
            // an entry.
            for (uint32_t i = 0; i < segment.func_count; ++i) {
                if (segment.funcs[i].address == b) function = segment.funcs[i].function;
            }
            ASSERT_NE(function, nullptr);

            Memory memory;
            for (const Word& w : c.memory) memory.store(w.address, w.value);
            // Expected memory starts as a copy of the initial memory, so every byte a case does
            // not name must stay unchanged.
            Memory expected_memory = memory;
            for (const Word& w : c.memory_after) expected_memory.store(w.address, w.value);
            expected_memory.drop_zero_bus_bytes();

            host.start = b;
            host.events.clear();
            // The host bus starts with the case's initial bus words, such as 4 at 0x1F801070.
            host.bus = memory.bus;
            // Value-initialised, so every register, HI, LO, cycles, resume and safe_point start at
            // zero.
            RecompContext ctx{};
            ctx.ram = memory.ram.data();
            ctx.scratchpad = memory.scratchpad.data();
            ctx.deadline = c.deadline;
            auto slot = [](RecompContext& context, unsigned index) -> uint32_t& {
                return index == HI ? context.hi : index == LO ? context.lo : context.r[index];
            };
            auto value_of = [&](const Reg& r) { return r.relative ? b + r.value : r.value; };
            // Zero-filled like ctx, so a register that neither list names must still be zero
            // afterwards.
            uint32_t expected[34] = {};
            // before values go into both the context and expected, so a register omitted from
            // after must keep its starting value.
            for (const Reg& r : c.before) slot(ctx, r.index) = expected[r.index] = value_of(r);
            for (const Reg& r : c.after) expected[r.index] = value_of(r);

            function(&ctx);

            // All 34 slots are checked, so any stray register write fails the case.
            for (unsigned i = 0; i < 34; ++i) EXPECT_EQ(slot(ctx, i), expected[i]) << "register " << i;
            // Bus writes made through host_write are copied back for comparison.
            memory.bus = host.bus;
            memory.drop_zero_bus_bytes();
            EXPECT_EQ(first_difference(memory.ram, expected_memory.ram), -1) << "main memory offset";
            EXPECT_EQ(first_difference(memory.scratchpad, expected_memory.scratchpad), -1) << "scratchpad offset";
            EXPECT_EQ(memory.bus, expected_memory.bus);
            EXPECT_EQ(host.events, c.events);
            if (c.cycles >= 0) {
                EXPECT_EQ(ctx.cycles, c.cycles);
            }
            // resume and safe_point must be zero when the function returns, even after a loop set
            // safe_point for its event check.
            EXPECT_EQ(ctx.resume, 0u);
            EXPECT_EQ(ctx.safe_point, 0u);
        }
    }

    // Static inline members shared by the suite; they live from SetUpTestSuite to
    // TearDownTestSuite.
    static inline std::unique_ptr<zr4test::TempDir> dir;
    static inline void* handle = nullptr;
};

// Each test runs its table's range of cases against the module built once in SetUpTestSuite.
TEST_F(ExecutedTranslation, Alu) { run(kAlu); }
TEST_F(ExecutedTranslation, MultiplyDivide) { run(kMultiplyDivide); }
TEST_F(ExecutedTranslation, MemoryOfEveryWidth) { run(kMemory); }
TEST_F(ExecutedTranslation, LoadDelay) { run(kLoadDelay); }
TEST_F(ExecutedTranslation, BranchesAndDelaySlots) { run(kBranches); }
TEST_F(ExecutedTranslation, CallsJumpsAndLoops) { run(kControl); }
TEST_F(ExecutedTranslation, DelaySlotThatIsAJumpTarget) { run(kDelaySlotTarget); }
TEST_F(ExecutedTranslation, SystemAndCoprocessors) { run(kSystem); }

}  // namespace
