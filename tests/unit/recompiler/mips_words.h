// Hand assembly of the few MIPS R3000 instructions the analysis tests need,
// and a segment built from a list of words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recompiler/project.h"

namespace mipswords {

// Conventional R3000 register names mapped to their numbers, limited to the ones the tests use.
enum Reg : uint32_t {
    zero = 0, v0 = 2, v1 = 3, a0 = 4, a1 = 5, t0 = 8, t1 = 9, t2 = 10, t3 = 11,
    t9 = 25, sp = 29, ra = 31
};

// I-type layout: opcode in bits 31 to 26, rs in 25 to 21, rt in 20 to 16. Only the immediate is
// masked, so a negative one becomes its 16-bit two's complement, for example -24 gives 0xFFE8. op,
// rs and rt must already fit their fields.
inline uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (uint32_t(imm) & 0xFFFF);
}
// R-type layout with primary opcode 0: rd in bits 15 to 11, shamt in 10 to 6, funct in 5 to 0.
inline uint32_t rtype(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t shamt, uint32_t funct) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (shamt << 6) | funct;
}
// Branch offsets count words from the delay slot. For a branch at 0x80010008 to 0x80010038 the
// offset is (0x80010038 - 0x8001000C) / 4 = 11. A backward target gives a negative offset through
// signed division.
inline int32_t offset(uint32_t pc, uint32_t target) {
    return int32_t(target - (pc + 4)) / 4;
}

constexpr uint32_t nop = 0;
constexpr uint32_t invalid = 0xFFFFFFFFu;  // primary opcode 63
inline uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return itype(9, rs, rt, imm); }
inline uint32_t sltiu(uint32_t rt, uint32_t rs, int32_t imm) { return itype(11, rs, rt, imm); }
inline uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return itype(13, rs, rt, int32_t(imm)); }
inline uint32_t lui(uint32_t rt, uint32_t imm) { return itype(15, 0, rt, int32_t(imm)); }
inline uint32_t lw(uint32_t rt, int32_t off, uint32_t base) { return itype(35, base, rt, off); }
inline uint32_t sw(uint32_t rt, int32_t off, uint32_t base) { return itype(43, base, rt, off); }
inline uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return rtype(rs, rt, rd, 0, 33); }
inline uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sh) { return rtype(0, rt, rd, sh, 0); }
inline uint32_t jr(uint32_t rs) { return rtype(rs, 0, 0, 0, 8); }
inline uint32_t jalr(uint32_t rd, uint32_t rs) { return rtype(rs, 0, rd, 0, 9); }
inline uint32_t brk() { return 13; }
// Only target bits 27 to 2 are kept. The top four bits come from the delay slot's address when the
// jump runs, so the target must share that 256 MB region.
inline uint32_t j(uint32_t target) { return (2u << 26) | ((target >> 2) & 0x03FFFFFF); }
inline uint32_t jal(uint32_t target) { return (3u << 26) | ((target >> 2) & 0x03FFFFFF); }
inline uint32_t beq(uint32_t rs, uint32_t rt, uint32_t pc, uint32_t target) {
    return itype(4, rs, rt, offset(pc, target));
}
inline uint32_t bne(uint32_t rs, uint32_t rt, uint32_t pc, uint32_t target) {
    return itype(5, rs, rt, offset(pc, target));
}
// lo is sign-extended when addiu or lw uses it, so hi rounds up when bit 15 is set. For
// 0x80018010, lo is -0x7FF0 and hi is 0x8002, and 0x80020000 - 0x7FF0 gives back 0x80018010.
inline uint32_t hi(uint32_t address) { return (address + 0x8000) >> 16; }
inline int32_t lo(uint32_t address) { return int16_t(address & 0xFFFF); }

// BIOS call stub for vector/function.
inline std::vector<uint32_t> bios_stub(uint32_t vector, uint32_t function) {
    // Three words: addiu t2, zero, vector; jr t2; and addiu t1, zero, function in the delay slot.
    // Both numbers are ORed in unmasked, so they must fit in 16 bits.
    return {0x240A0000u | vector, 0x01400008u, 0x24090000u | function};
}

// A segment whose image holds `words` at `base`, little-endian.
inline mipsloom::Segment make_segment(const std::string& name, uint32_t base,
                                      const std::vector<uint32_t>& words) {
    mipsloom::Segment segment;
    segment.name = name;
    segment.base = base;
    // Least significant byte first, so the image is always four bytes per word.
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) {
            segment.image.push_back(uint8_t(w >> (8 * i)));
        }
    }
    return segment;
}

// Options with only the given entries and the scans switched as asked.
inline mipsloom::SegmentOptions only_entries(std::vector<uint32_t> entries, bool scans = false) {
    // The single flag switches all three scans together.
    mipsloom::SegmentOptions options;
    options.entries = std::move(entries);
    options.scan_data_pointers = scans;
    options.scan_jal_targets = scans;
    options.fill_gaps = scans;
    return options;
}

}  // namespace mipswords
