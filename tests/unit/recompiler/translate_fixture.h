// Hand assembly of MIPS R3000 words and a one-segment fixture for the
// translation tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recompiler/project.h"
#include "recompiler/translate_function.h"

namespace translate_fixture {

// Hand assembly.
enum : uint32_t {
    // Register numbers as they go into the five-bit rs, rt and rd fields; only the registers these
    // tests use are named, and zero also fills a field that should stay 0.
    zero = 0, at = 1, v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7,
    t0 = 8, t1 = 9, t2 = 10, t3 = 11, s0 = 16, s1 = 17, t9 = 25, sp = 29, ra = 31
};
// Immediate-format word: opcode in bits 31..26, rs in 25..21, rt in 20..16 and the low 16 bits of
// imm, so an imm of -24 becomes 0xFFE8. Only imm is masked; op, rs and rt must already fit their
// fields or they spill into the next one.
inline uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm)
{
    return (op << 26) | (rs << 21) | (rt << 16) | (uint32_t(imm) & 0xFFFF);
}
// Register-format word with primary opcode 0: rs, rt and rd fill bits 25..11, shamt bits 10..6 and
// funct the low six bits; the named helpers below differ only in funct and in which fields they
// fill.
inline uint32_t rtype(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t shamt, uint32_t funct)
{
    return (rs << 21) | (rt << 16) | (rd << 11) | (shamt << 6) | funct;
}
// Coprocessor move format: op selects the coprocessor (16 for COP0, 18 for COP2 below), rs the
// kind of move, and the low 11 bits stay zero.
inline uint32_t cop(uint32_t op, uint32_t rs, uint32_t rt, uint32_t rd)
{
    return (op << 26) | (rs << 21) | (rt << 16) | (rd << 11);
}
// Branch offset in words, counted from the delay slot at pc + 4. Example: a branch at 0x80010008
// to 0x80010004 gives (0x80010004 - 0x8001000C) / 4 = -2, which itype stores as 0xFFFE. Targets
// are word-aligned, so the division is exact.
inline int32_t off(uint32_t pc, uint32_t target) { return int32_t(target - (pc + 4)) / 4; }
// Keeps bits 27..2 of target as the 26-bit field; the top four bits are not encoded, so the target
// must share them with the jump's own address.
inline uint32_t jtype(uint32_t op, uint32_t target) { return (op << 26) | ((target >> 2) & 0x03FFFFFF); }

constexpr uint32_t nop = 0;
// I-type helpers take operands in assembly order, rt first, and reorder them into itype's rs and
// rt fields.
inline uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return itype(9, rs, rt, imm); }
inline uint32_t sltiu(uint32_t rt, uint32_t rs, int32_t imm) { return itype(11, rs, rt, imm); }
inline uint32_t ori(uint32_t rt, uint32_t rs, int32_t imm) { return itype(13, rs, rt, imm); }
inline uint32_t lui(uint32_t rt, int32_t imm) { return itype(15, 0, rt, imm); }
// Loads and stores take (rt, offset, base) as written in "lw rt, offset(base)"; base goes into the
// rs field.
inline uint32_t lw(uint32_t rt, int32_t o, uint32_t base) { return itype(35, base, rt, o); }
inline uint32_t lwl(uint32_t rt, int32_t o, uint32_t base) { return itype(34, base, rt, o); }
inline uint32_t lwr(uint32_t rt, int32_t o, uint32_t base) { return itype(38, base, rt, o); }
// R-type helpers take rd first, as in assembly, and pass the fields to rtype in encoding order.
inline uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return rtype(rs, rt, rd, 0, 33); }
// Immediate shifts read rt and leave rs zero, with the amount in shamt; the variable shifts below
// put the amount register in rs instead.
inline uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sh) { return rtype(0, rt, rd, sh, 0); }
inline uint32_t jr(uint32_t rs) { return rtype(rs, 0, 0, 0, 8); }
inline uint32_t jalr(uint32_t rd, uint32_t rs) { return rtype(rs, 0, rd, 0, 9); }
inline uint32_t j(uint32_t target) { return jtype(2, target); }
inline uint32_t jal(uint32_t target) { return jtype(3, target); }
inline uint32_t beq(uint32_t rs, uint32_t rt, uint32_t pc, uint32_t target) { return itype(4, rs, rt, off(pc, target)); }
inline uint32_t bne(uint32_t rs, uint32_t rt, uint32_t pc, uint32_t target) { return itype(5, rs, rt, off(pc, target)); }
inline uint32_t addi(uint32_t rt, uint32_t rs, int32_t imm) { return itype(8, rs, rt, imm); }
inline uint32_t slti(uint32_t rt, uint32_t rs, int32_t imm) { return itype(10, rs, rt, imm); }
inline uint32_t andi(uint32_t rt, uint32_t rs, int32_t imm) { return itype(12, rs, rt, imm); }
inline uint32_t xori(uint32_t rt, uint32_t rs, int32_t imm) { return itype(14, rs, rt, imm); }
inline uint32_t lb(uint32_t rt, int32_t o, uint32_t base) { return itype(32, base, rt, o); }
inline uint32_t lh(uint32_t rt, int32_t o, uint32_t base) { return itype(33, base, rt, o); }
inline uint32_t lbu(uint32_t rt, int32_t o, uint32_t base) { return itype(36, base, rt, o); }
inline uint32_t lhu(uint32_t rt, int32_t o, uint32_t base) { return itype(37, base, rt, o); }
inline uint32_t sb(uint32_t rt, int32_t o, uint32_t base) { return itype(40, base, rt, o); }
inline uint32_t sh(uint32_t rt, int32_t o, uint32_t base) { return itype(41, base, rt, o); }
inline uint32_t swl(uint32_t rt, int32_t o, uint32_t base) { return itype(42, base, rt, o); }
inline uint32_t sw(uint32_t rt, int32_t o, uint32_t base) { return itype(43, base, rt, o); }
inline uint32_t swr(uint32_t rt, int32_t o, uint32_t base) { return itype(46, base, rt, o); }
inline uint32_t lwc2(uint32_t gte, int32_t o, uint32_t base) { return itype(50, base, gte, o); }
inline uint32_t swc2(uint32_t gte, int32_t o, uint32_t base) { return itype(58, base, gte, o); }
inline uint32_t srl(uint32_t rd, uint32_t rt, uint32_t sh) { return rtype(0, rt, rd, sh, 2); }
inline uint32_t sra(uint32_t rd, uint32_t rt, uint32_t sh) { return rtype(0, rt, rd, sh, 3); }
inline uint32_t sllv(uint32_t rd, uint32_t rt, uint32_t rs) { return rtype(rs, rt, rd, 0, 4); }
inline uint32_t srlv(uint32_t rd, uint32_t rt, uint32_t rs) { return rtype(rs, rt, rd, 0, 6); }
inline uint32_t srav(uint32_t rd, uint32_t rt, uint32_t rs) { return rtype(rs, rt, rd, 0, 7); }
// syscall and break are SPECIAL words with funct 12 and 13; brk puts its code above the funct
// field, from bit 6 up.
inline uint32_t syscall() { return 12; }
inline uint32_t brk(uint32_t code = 0) { return (code << 6) | 13; }
inline uint32_t mfhi(uint32_t rd) { return rtype(0, 0, rd, 0, 16); }
inline uint32_t mthi(uint32_t rs) { return rtype(rs, 0, 0, 0, 17); }
inline uint32_t mflo(uint32_t rd) { return rtype(0, 0, rd, 0, 18); }
inline uint32_t mtlo(uint32_t rs) { return rtype(rs, 0, 0, 0, 19); }
inline uint32_t mult(uint32_t rs, uint32_t rt) { return rtype(rs, rt, 0, 0, 24); }
inline uint32_t multu(uint32_t rs, uint32_t rt) { return rtype(rs, rt, 0, 0, 25); }
inline uint32_t div(uint32_t rs, uint32_t rt) { return rtype(rs, rt, 0, 0, 26); }
inline uint32_t divu(uint32_t rs, uint32_t rt) { return rtype(rs, rt, 0, 0, 27); }
inline uint32_t add(uint32_t rd, uint32_t rs, uint32_t rt) { return rtype(rs, rt, rd, 0, 32); }
inline uint32_t sub(uint32_t rd, uint32_t rs, uint32_t rt) { return rtype(rs, rt, rd, 0, 34); }
inline uint32_t subu(uint32_t rd, uint32_t rs, uint32_t rt) { return rtype(rs, rt, rd, 0, 35); }
inline uint32_t and_(uint32_t rd, uint32_t rs, uint32_t rt) { return rtype(rs, rt, rd, 0, 36); }
inline uint32_t or_(uint32_t rd, uint32_t rs, uint32_t rt) { return rtype(rs, rt, rd, 0, 37); }
inline uint32_t xor_(uint32_t rd, uint32_t rs, uint32_t rt) { return rtype(rs, rt, rd, 0, 38); }
inline uint32_t nor(uint32_t rd, uint32_t rs, uint32_t rt) { return rtype(rs, rt, rd, 0, 39); }
inline uint32_t slt(uint32_t rd, uint32_t rs, uint32_t rt) { return rtype(rs, rt, rd, 0, 42); }
inline uint32_t sltu(uint32_t rd, uint32_t rs, uint32_t rt) { return rtype(rs, rt, rd, 0, 43); }
// REGIMM branches: rt selects bltz (0), bgez (1), bltzal (16), bgezal (17).
inline uint32_t regimm(uint32_t rt, uint32_t rs, uint32_t pc, uint32_t target) { return itype(1, rs, rt, off(pc, target)); }
// blez and bgtz compare rs with zero only, so rt stays 0.
inline uint32_t blez(uint32_t rs, uint32_t pc, uint32_t target) { return itype(6, rs, 0, off(pc, target)); }
inline uint32_t bgtz(uint32_t rs, uint32_t pc, uint32_t target) { return itype(7, rs, 0, off(pc, target)); }
inline uint32_t mfc0(uint32_t rt, uint32_t rd) { return cop(16, 0, rt, rd); }
inline uint32_t mtc0(uint32_t rt, uint32_t rd) { return cop(16, 4, rt, rd); }
constexpr uint32_t rfe = 0x42000010u;
inline uint32_t mfc2(uint32_t rt, uint32_t rd) { return cop(18, 0, rt, rd); }
inline uint32_t cfc2(uint32_t rt, uint32_t rd) { return cop(18, 2, rt, rd); }
inline uint32_t mtc2(uint32_t rt, uint32_t rd) { return cop(18, 4, rt, rd); }
inline uint32_t ctc2(uint32_t rt, uint32_t rd) { return cop(18, 6, rt, rd); }
// The command is masked to 25 bits so it cannot change the fixed upper bits of the word.
inline uint32_t c2(uint32_t command) { return 0x4A000000u | (command & 0x01FFFFFFu); }

// A segment built from words, with functions whose instruction lists are
// consecutive runs of addresses.
struct Fixture {
    // Segment under test; base is the guest address of image byte 0.
    mipsloom::Segment segment;
    // Functions keyed by start address; add fills entries here and emit looks them up here.
    mipsloom::SegmentAnalysis analysis;
    // Used as the resident analysis when the segment is not MAIN; the Calls test fills it so a
    // call into the executable resolves to a named function.
    mipsloom::SegmentAnalysis resident;
    // Diagnostics that emit_function appends during translation.
    std::vector<std::string> messages;
    // Resume addresses reported by emit_function; each emit replaces the earlier contents, as
    // BiosStub checks.
    std::vector<uint32_t> resume;

    // Stores each word little-endian, low byte first: 0x12345678 becomes the bytes 78 56 34 12.
    Fixture(std::string name, uint32_t base, const std::vector<uint32_t>& words)
    {
        segment.name = std::move(name);
        segment.base = base;
        for (uint32_t w : words) {
            for (int i = 0; i < 4; ++i) segment.image.push_back(uint8_t(w >> (8 * i)));
        }
    }
    // Places words at a guest address, growing the image as needed.
    void put(uint32_t address, const std::vector<uint32_t>& words)
    {
        // Byte offset of address in the image; address is expected to be at or above base.
        size_t pos = address - segment.base;
        // Only grows the image; bytes between the old end and the new words stay zero, which read
        // back as nop words.
        if (segment.image.size() < pos + 4 * words.size()) segment.image.resize(pos + 4 * words.size());
        for (uint32_t w : words) {
            for (int i = 0; i < 4; ++i) segment.image[pos++] = uint8_t(w >> (8 * i));
        }
    }
    // A function at `start` whose list holds `count` consecutive instructions.
    mipsloom::FunctionInfo& add(uint32_t start, size_t count)
    {
        // operator[] creates the entry on first use; a second add at the same start appends
        // another run to the same list.
        mipsloom::FunctionInfo& f = analysis.functions[start];
        f.start = start;
        for (size_t i = 0; i < count; ++i) f.instructions.push_back(start + uint32_t(4 * i));
        // end is one past the last listed instruction; with count 0 the list is empty and end
        // equals start, which the tests use for functions that are only call targets.
        f.end = start + uint32_t(4 * count);
        return f;
    }
    mipsloom::EmitJob job(bool timing = true) const
    {
        mipsloom::EmitJob job;
        job.segment = &segment;
        job.analysis = &analysis;
        // MAIN is the executable itself, so its own analysis serves as the resident one; other
        // segments use the separate resident map.
        job.resident = segment.name == "MAIN" ? &analysis : &resident;
        job.timing = timing;
        return job;
    }
    std::string emit(uint32_t start, bool timing = true)
    {
        // at() throws std::out_of_range when no function was added at start.
        return mipsloom::emit_function(job(timing), analysis.functions.at(start), &messages, &resume);
    }
};

}  // namespace translate_fixture
