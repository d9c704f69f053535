#include "recompiler/jump_tables.h"

#include <gtest/gtest.h>

#include "mips_words.h"

using namespace mipswords;
using mipsloom::FunctionInfo;
using mipsloom::SegmentAnalysis;

namespace {

constexpr uint32_t B = 0x80010000u;
constexpr uint32_t at(uint32_t index) { return B + 4 * index; }

// A switch over a0 in the function at at(2), a function at at(0) below it and
// one at at(32) after its table. The table at at(20) holds `entries`; with
// bound 0 the sltiu range check is left out.
constexpr uint32_t S = at(2);
constexpr uint32_t T = at(20);
constexpr uint32_t kCase0 = at(11), kCase1 = at(16), kCase2 = at(14);

std::vector<uint32_t> switch_program(uint32_t bound, const std::vector<uint32_t>& entries) {
    std::vector<uint32_t> w(34, 0);
    w[0] = jr(ra);
    w[2] = bound != 0 ? sltiu(t0, a0, int32_t(bound)) : nop;
    w[3] = beq(t0, zero, at(3), kCase2);
    w[4] = sll(t1, a0, 2);
    w[5] = lui(t2, hi(T));
    w[6] = addu(t2, t2, t1);
    w[7] = lw(t3, lo(T), t2);
    w[9] = jr(t3);
    w[11] = addiu(v0, zero, 1);
    w[12] = jr(ra);
    w[14] = jr(ra);
    w[15] = addiu(v0, zero, 0);
    w[16] = j(kCase2);
    w[17] = addiu(v0, zero, 2);
    for (size_t k = 0; k < entries.size(); ++k) {
        w[20 + k] = entries[k];
    }
    w[32] = jr(ra);
    return w;
}

SegmentAnalysis analyze(const std::vector<uint32_t>& words, std::vector<uint32_t> entries) {
    return mipsloom::analyze_segment(make_segment("MAIN", B, words), only_entries(std::move(entries)));
}

}  // namespace

TEST(JumpTables, SwitchWithAndWithoutBound) {
    struct Case {
        const char* name;
        uint32_t bound;
        std::vector<uint32_t> entries;
        std::vector<uint32_t> targets;  // empty: no table
    };
    const Case cases[] = {
        {"bound 3", 3, {kCase0, kCase1, kCase2, kCase0}, {kCase0, kCase1, kCase2}},
        {"bound 5, all good", 5, {kCase0, kCase1, kCase2, kCase2, kCase0},
         {kCase0, kCase1, kCase2, kCase2, kCase0}},
        {"bound 5, third below the start", 5, {kCase0, kCase1, at(0), kCase2, kCase0}, {}},
        {"no bound, ends at zero", 0, {kCase0, kCase1, kCase2}, {kCase0, kCase1, kCase2}},
        {"no bound, ends at the next start", 0, {kCase0, at(32), kCase1}, {kCase0}},
        {"no bound, ends at an unaligned entry", 0, {kCase1, kCase0 + 2}, {kCase1}},
        {"no bound, first entry bad", 0, {at(0), kCase0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentAnalysis result = analyze(switch_program(c.bound, c.entries), {at(0), S, at(32)});
        const FunctionInfo& f = result.functions.at(S);
        EXPECT_TRUE(f.messages.empty());
        EXPECT_TRUE(f.register_jumps.empty());
        if (c.targets.empty()) {
            EXPECT_TRUE(f.jump_tables.empty());
            EXPECT_EQ(f.unresolved_jumps, std::vector<uint32_t>{at(9)});
            continue;
        }
        ASSERT_EQ(f.jump_tables.size(), 1u);
        EXPECT_EQ(f.jump_tables[0].site, at(9));
        EXPECT_EQ(f.jump_tables[0].table, T);
        EXPECT_EQ(f.jump_tables[0].targets, c.targets);
        EXPECT_TRUE(f.unresolved_jumps.empty());
        // Every case is walked as part of the function.
        for (uint32_t target : c.targets) {
            EXPECT_TRUE(std::binary_search(f.instructions.begin(), f.instructions.end(), target));
        }
    }
}

TEST(JumpTables, TableBaseReloadedFromTheStack) {
    const uint32_t table = at(16);
    std::vector<uint32_t> w(20, 0);
    w[0] = addiu(sp, sp, -24);
    w[1] = lui(t2, hi(table));
    w[2] = addiu(t2, t2, lo(table));
    w[3] = sw(t2, 16, sp);
    w[4] = jal(0x80050000u);
    w[6] = sll(t1, a0, 2);
    w[7] = lw(t2, 16, sp);
    w[8] = lw(t3, 0, t2);
    w[10] = jr(t3);
    w[11] = addiu(sp, sp, 24);
    w[12] = jr(ra);
    w[14] = jr(ra);
    w[16] = at(12);
    w[17] = at(14);
    SegmentAnalysis result = analyze(w, {B});
    const FunctionInfo& f = result.functions.at(B);
    ASSERT_EQ(f.jump_tables.size(), 1u);
    EXPECT_EQ(f.jump_tables[0].table, table);
    EXPECT_EQ(f.jump_tables[0].targets, (std::vector<uint32_t>{at(12), at(14)}));
}

TEST(JumpTables, RegisterJumps) {
    // lui + addiu: the value itself is the target and is walked.
    {
        std::vector<uint32_t> w(8, 0);
        w[0] = lui(t9, hi(at(4)));
        w[1] = addiu(t9, t9, lo(at(4)));
        w[2] = jr(t9);
        w[4] = jr(ra);
        const FunctionInfo f = analyze(w, {B}).functions.at(B);
        ASSERT_EQ(f.register_jumps.size(), 1u);
        EXPECT_EQ(f.register_jumps[0].site, at(2));
        EXPECT_EQ(f.register_jumps[0].value, at(4));
        EXPECT_FALSE(f.register_jumps[0].via_memory);
        EXPECT_TRUE(f.jump_tables.empty());
        EXPECT_EQ(f.instructions.back(), at(5));
    }
    // lui + lw with displacement of a word that is no target: via memory.
    {
        std::vector<uint32_t> w(10, 0);
        w[0] = lui(t9, hi(at(8)));
        w[1] = lw(t9, lo(at(8)), t9);
        w[3] = jr(t9);
        w[8] = 0x12345678u;
        const FunctionInfo f = analyze(w, {B}).functions.at(B);
        EXPECT_TRUE(f.jump_tables.empty());
        ASSERT_EQ(f.register_jumps.size(), 1u);
        EXPECT_EQ(f.register_jumps[0].site, at(3));
        EXPECT_EQ(f.register_jumps[0].value, at(8));
        EXPECT_TRUE(f.register_jumps[0].via_memory);
        EXPECT_EQ(f.end, at(5));
    }
    // Nothing known about the register.
    {
        const FunctionInfo f = analyze({jr(a0), nop}, {B}).functions.at(B);
        EXPECT_EQ(f.unresolved_jumps, std::vector<uint32_t>{B});
        EXPECT_TRUE(f.register_jumps.empty());
    }
}

TEST(ConstantTracking, WritersAndDepthLimits) {
    std::vector<uint32_t> w(24, 0);
    // Chain: lui r8; addiu r9,r8,1; ... addiu r15,r14,1 (8 writers).
    w[0] = lui(8, 0x1000);
    for (uint32_t k = 1; k < 8; ++k) {
        w[k] = addiu(8 + k, 7 + k, 1);
    }
    w[8] = lui(v1, 0x1234);
    w[9] = addu(v0, zero, v1);   // rs is register 0: tracks to 0
    w[10] = addu(a0, t1, v1);    // t1 (addiu chain) resolves first
    w[11] = ori(a1, v1, 0x5678);
    w[12] = sll(t0, v1, 2);
    w[13] = addu(a1 + 1, t0, v1);  // rs does not resolve: the value of rt

    mipsloom::Segment segment = make_segment("MAIN", B, w);
    mipsloom::SegmentOptions options = only_entries({});
    mipsloom::AnalysisContext context(segment, options);
    auto track = [&](uint8_t reg, uint32_t index) { return context.track_constant(reg, at(index), 0); };
    auto near = [&](uint8_t reg, uint32_t index) {
        return context.track_constant_near(reg, at(index), B, 0);
    };

    // Seven writers (lui and six addiu) resolve; eight do not.
    EXPECT_EQ(track(14, 8), std::optional<uint32_t>(0x10000006u));
    EXPECT_EQ(track(15, 8), std::nullopt);
    // The short variant: five writers resolve, six do not.
    EXPECT_EQ(near(12, 8), std::optional<uint32_t>(0x10000004u));
    EXPECT_EQ(near(13, 8), std::nullopt);

    EXPECT_EQ(track(v0, 14), std::optional<uint32_t>(0u));
    EXPECT_EQ(track(a0, 14), std::optional<uint32_t>(0x10000001u));
    EXPECT_EQ(track(a1, 14), std::optional<uint32_t>(0x12345678u));
    EXPECT_EQ(track(a1 + 1, 14), std::optional<uint32_t>(0x12340000u));
    EXPECT_EQ(track(t0, 14), std::nullopt);
    EXPECT_EQ(track(zero, 0), std::optional<uint32_t>(0u));
    // The short variant knows no add.
    EXPECT_EQ(near(a0, 14), std::nullopt);
    EXPECT_EQ(near(a1, 14), std::optional<uint32_t>(0x12345678u));
    // Nothing is read below the floor.
    EXPECT_EQ(context.track_constant_near(v1, at(14), at(9), 0), std::nullopt);
}
