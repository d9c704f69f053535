#include "recompiler/probes.h"

#include <gtest/gtest.h>

#include "mips_words.h"

using namespace mipswords;
using mipsloom::EmitPlan;
using mipsloom::Probe;
using mipsloom::Segment;
using mipsloom::SegmentAnalysis;

namespace {

constexpr uint32_t X = 0x80100000u;  // the shared overlay base

SegmentAnalysis functions_at(std::vector<std::pair<uint32_t, uint32_t>> extents) {
    SegmentAnalysis analysis;
    for (auto [start, end] : extents) {
        analysis.functions[start].start = start;
        analysis.functions[start].end = end;
    }
    return analysis;
}

// Words 0x1000 + i; `changes` replaces single words by index.
std::vector<uint32_t> words(size_t n, std::vector<std::pair<size_t, uint32_t>> changes = {}) {
    std::vector<uint32_t> w(n);
    for (size_t i = 0; i < n; ++i) {
        w[i] = 0x1000 + uint32_t(i);
    }
    for (auto [i, v] : changes) {
        w[i] = v;
    }
    return w;
}

// Segments and analyses that stay put while plans point at them.
struct Plans {
    std::vector<Segment> segments;
    std::vector<SegmentAnalysis> analyses;
    std::vector<EmitPlan> plans;

    void add(const std::string& name, uint32_t base, const std::vector<uint32_t>& image,
             SegmentAnalysis analysis) {
        segments.push_back(make_segment(name, base, image));
        analyses.push_back(std::move(analysis));
    }
    const std::vector<EmitPlan>& build() {
        plans.clear();
        for (size_t i = 0; i < segments.size(); ++i) {
            plans.push_back({&segments[i], &analyses[i], 0});
        }
        return plans;
    }
    // An overlay of eight code words at X.
    void overlay(const std::string& name, std::vector<std::pair<size_t, uint32_t>> changes = {}) {
        add(name, X, words(8, changes), functions_at({{X, X + 32}}));
    }
};

std::vector<uint32_t> addresses(const std::vector<Probe>& probes) {
    std::vector<uint32_t> out;
    for (const Probe& p : probes) {
        out.push_back(p.address);
    }
    return out;
}

}  // namespace

TEST(Probes, SampledFromFunctionStarts) {
    Segment few = make_segment("A", X, words(12));
    auto small = mipsloom::sample_probes(few, functions_at({{X, X + 4}, {X + 8, X + 24}, {X + 32, X + 40}}), 8);
    EXPECT_EQ(addresses(small), (std::vector<uint32_t>{X, X + 8, X + 12, X + 32, X + 36}));
    EXPECT_EQ(small[2].word, 0x1003u);

    std::vector<std::pair<uint32_t, uint32_t>> extents;
    for (uint32_t i = 0; i < 100; ++i) {
        extents.emplace_back(X + 8 * i, X + 8 * i + 8);
    }
    Segment many = make_segment("B", X, words(200));
    auto probes = mipsloom::sample_probes(many, functions_at(extents), 8);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 96; i += 12) {
        expected.push_back(X + 8 * i);
        expected.push_back(X + 8 * i + 4);
    }
    EXPECT_EQ(addresses(probes), expected);

    EXPECT_TRUE(mipsloom::sample_probes(many, SegmentAnalysis{}, 8).empty());
}

TEST(Probes, ChosenToTellOverlappingOverlaysApart) {
    // One word of A differs from both B and C: one probe covers both. D is
    // identical to A and cannot be told apart; E lies elsewhere; the
    // executable overlaps but never counts.
    {
        Plans p;
        p.add("MAIN", X - 16, words(16, {{7, 0xDEAD}}), functions_at({{X - 16, X + 48}}));
        p.overlay("A", {{3, 0xAAAA}});
        p.overlay("B");
        p.overlay("C");
        p.overlay("D", {{3, 0xAAAA}});
        p.add("E", X + 0x1000, words(8), functions_at({{X + 0x1000, X + 0x1020}}));
        const auto& plans = p.build();
        auto probes = mipsloom::choose_probes(plans, 1);
        ASSERT_EQ(probes.size(), 1u);
        EXPECT_EQ(probes[0].address, X + 12);
        EXPECT_EQ(probes[0].word, 0xAAAAu);
        EXPECT_TRUE(mipsloom::choose_probes(plans, 5).empty());
    }
    // B differs from A at word 2, C and D at word 6: the probe covering two
    // comes first.
    {
        Plans p;
        p.add("MAIN", 0x80010000u, words(4), functions_at({{0x80010000u, 0x80010010u}}));
        p.overlay("A");
        p.overlay("B", {{2, 0xB}});
        p.overlay("C", {{6, 0xC}});
        p.overlay("D", {{6, 0xD}});
        EXPECT_EQ(addresses(mipsloom::choose_probes(p.build(), 1)),
                  (std::vector<uint32_t>{X + 24, X + 8}));
    }
    // One other each: the lower address wins the tie.
    {
        Plans p;
        p.add("MAIN", 0x80010000u, words(4), functions_at({{0x80010000u, 0x80010010u}}));
        p.overlay("A");
        p.overlay("B", {{6, 0xB}});
        p.overlay("C", {{2, 0xC}});
        EXPECT_EQ(addresses(mipsloom::choose_probes(p.build(), 1)),
                  (std::vector<uint32_t>{X + 8, X + 24}));
    }
}

TEST(Probes, StaleListsAndSharedCodeWarnings) {
    // A's code (its first four words) is contained in B's image; B's code
    // differs from A's image at word 5: B enters A's stale list, not the
    // other way round.
    {
        Plans p;
        p.add("MAIN", X, words(8, {{0, 0x5555}}), functions_at({{X, X + 32}}));
        p.add("A", X, words(8), functions_at({{X, X + 16}}));
        p.add("B", X, words(8, {{5, 0xBBBB}}), functions_at({{X, X + 32}}));
        auto report = mipsloom::check_shared_code(p.build());
        ASSERT_EQ(report.stale.size(), 3u);
        EXPECT_TRUE(report.stale[0].empty());
        EXPECT_EQ(report.stale[1], std::vector<uint32_t>{2});
        EXPECT_TRUE(report.stale[2].empty());
        EXPECT_TRUE(report.warnings.empty());
    }
    // Identical images: no stale entries; a warning only when the image
    // taken as the larger one lacks a function of the other.
    {
        Plans p;
        p.add("MAIN", 0x80010000u, words(4), functions_at({{0x80010000u, 0x80010010u}}));
        p.add("A", X, words(8), functions_at({{X, X + 16}, {X + 16, X + 32}}));
        p.add("B", X, words(8), functions_at({{X, X + 16}, {X + 16, X + 32}}));
        auto same = mipsloom::check_shared_code(p.build());
        EXPECT_TRUE(same.warnings.empty());
        EXPECT_TRUE(same.stale[1].empty() && same.stale[2].empty());

        p.analyses[1] = functions_at({{X, X + 32}});
        auto lacking = mipsloom::check_shared_code(p.build());
        EXPECT_EQ(lacking.warnings, std::vector<std::string>{
                                        "B and A share their code but B has functions the larger image lacks"});
        EXPECT_TRUE(lacking.stale[1].empty() && lacking.stale[2].empty());
    }
}
