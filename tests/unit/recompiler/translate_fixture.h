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
    zero = 0, at = 1, v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7,
    t0 = 8, t1 = 9, t9 = 25, sp = 29, ra = 31
};
inline uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm)
{
    return (op << 26) | (rs << 21) | (rt << 16) | (uint32_t(imm) & 0xFFFF);
}
inline uint32_t rtype(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t shamt, uint32_t funct)
{
    return (rs << 21) | (rt << 16) | (rd << 11) | (shamt << 6) | funct;
}
inline uint32_t cop(uint32_t op, uint32_t rs, uint32_t rt, uint32_t rd)
{
    return (op << 26) | (rs << 21) | (rt << 16) | (rd << 11);
}
inline int32_t off(uint32_t pc, uint32_t target) { return int32_t(target - (pc + 4)) / 4; }
inline uint32_t jtype(uint32_t op, uint32_t target) { return (op << 26) | ((target >> 2) & 0x03FFFFFF); }

constexpr uint32_t nop = 0;
inline uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return itype(9, rs, rt, imm); }
inline uint32_t sltiu(uint32_t rt, uint32_t rs, int32_t imm) { return itype(11, rs, rt, imm); }
inline uint32_t ori(uint32_t rt, uint32_t rs, int32_t imm) { return itype(13, rs, rt, imm); }
inline uint32_t lui(uint32_t rt, int32_t imm) { return itype(15, 0, rt, imm); }
inline uint32_t lw(uint32_t rt, int32_t o, uint32_t base) { return itype(35, base, rt, o); }
inline uint32_t lwl(uint32_t rt, int32_t o, uint32_t base) { return itype(34, base, rt, o); }
inline uint32_t lwr(uint32_t rt, int32_t o, uint32_t base) { return itype(38, base, rt, o); }
inline uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return rtype(rs, rt, rd, 0, 33); }
inline uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sh) { return rtype(0, rt, rd, sh, 0); }
inline uint32_t jr(uint32_t rs) { return rtype(rs, 0, 0, 0, 8); }
inline uint32_t jalr(uint32_t rd, uint32_t rs) { return rtype(rs, 0, rd, 0, 9); }
inline uint32_t j(uint32_t target) { return jtype(2, target); }
inline uint32_t jal(uint32_t target) { return jtype(3, target); }
inline uint32_t beq(uint32_t rs, uint32_t rt, uint32_t pc, uint32_t target) { return itype(4, rs, rt, off(pc, target)); }
inline uint32_t bne(uint32_t rs, uint32_t rt, uint32_t pc, uint32_t target) { return itype(5, rs, rt, off(pc, target)); }

// A segment built from words, with functions whose instruction lists are
// consecutive runs of addresses.
struct Fixture {
    mipsloom::Segment segment;
    mipsloom::SegmentAnalysis analysis;
    mipsloom::SegmentAnalysis resident;
    std::vector<std::string> messages;
    std::vector<uint32_t> resume;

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
        size_t pos = address - segment.base;
        if (segment.image.size() < pos + 4 * words.size()) segment.image.resize(pos + 4 * words.size());
        for (uint32_t w : words) {
            for (int i = 0; i < 4; ++i) segment.image[pos++] = uint8_t(w >> (8 * i));
        }
    }
    // A function at `start` whose list holds `count` consecutive instructions.
    mipsloom::FunctionInfo& add(uint32_t start, size_t count)
    {
        mipsloom::FunctionInfo& f = analysis.functions[start];
        f.start = start;
        for (size_t i = 0; i < count; ++i) f.instructions.push_back(start + uint32_t(4 * i));
        f.end = start + uint32_t(4 * count);
        return f;
    }
    mipsloom::EmitJob job(bool timing = true) const
    {
        mipsloom::EmitJob job;
        job.segment = &segment;
        job.analysis = &analysis;
        job.resident = segment.name == "MAIN" ? &analysis : &resident;
        job.timing = timing;
        return job;
    }
    std::string emit(uint32_t start, bool timing = true)
    {
        return mipsloom::emit_function(job(timing), analysis.functions.at(start), &messages, &resume);
    }
};

}  // namespace translate_fixture
