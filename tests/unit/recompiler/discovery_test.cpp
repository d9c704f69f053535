/*
 * Tests segment discovery. Each test encodes a few words at base B with the mipswords helpers and
 * runs analyze_segment through the local analyze wrapper. It then checks the functions map for
 * each start: end, instruction addresses, calls, code refs, the kinds bitmask and per-function
 * messages, along with segment-wide messages and external targets. The cases cover walking through
 * branches and delay slots, stopping at known starts, running past the image, and the kinds of
 * start found by entries, configured extras, call targets, data pointers and gap fill. The last
 * test drives AnalysisContext directly to check how candidates are filtered and how their kinds
 * merge.
 */
#include "recompiler/discovery.h"

#include <gtest/gtest.h>

#include "mips_words.h"

using namespace mipswords;
using mipsloom::FunctionInfo;
using mipsloom::FunctionKind;
using mipsloom::SegmentAnalysis;

namespace {

// Word index i lives at at(i) = B + 4 * i, so at(8) is 0x80010020; every expected address in these
// tests is built this way.
constexpr uint32_t B = 0x80010000u;
constexpr uint32_t at(uint32_t index) { return B + 4 * index; }

// A zero-filled program of n words; assign words by index.
std::vector<uint32_t> program(size_t n) { return std::vector<uint32_t>(n, 0); }

// Wraps the words in a segment named MAIN at B, so each test states only its words and options.
SegmentAnalysis analyze(const std::vector<uint32_t>& words, const mipsloom::SegmentOptions& options) {
    return mipsloom::analyze_segment(make_segment("MAIN", B, words), options);
}

// Keeps the given order, because instruction lists are compared as vectors; {0, 1} gives
// {0x80010000, 0x80010004}.
std::vector<uint32_t> addresses(std::initializer_list<uint32_t> indices) {
    std::vector<uint32_t> out;
    for (uint32_t i : indices) {
        out.push_back(at(i));
    }
    return out;
}

}  // namespace

// The entry's path ends with the delay slot of jr ra at index 4, so its end is at(5). The jal
// target at index 8 holds a stub of three words, which gives an end of at(11): twelve bytes.
TEST(Discovery, CallToBiosStubGivesTwelveByteFunction) {
    auto w = program(12);
    w[0] = addiu(sp, sp, -24);
    w[1] = jal(at(8));
    w[2] = nop;
    w[3] = jr(ra);
    w[4] = addiu(sp, sp, 24);
    auto stub = bios_stub(0xB0, 0x35);
    std::copy(stub.begin(), stub.end(), w.begin() + 8);

    SegmentAnalysis result = analyze(w, only_entries({B}));
    // Only the entry and the stub: nothing else starts a function, not even the zero words 5..7
    // between them.
    ASSERT_EQ(result.functions.size(), 2u);
    const FunctionInfo& main = result.functions.at(B);
    EXPECT_EQ(main.end, at(5));
    EXPECT_EQ(main.instructions, addresses({0, 1, 2, 3, 4}));
    EXPECT_EQ(main.calls, (std::set<uint32_t>{at(8)}));
    // kinds is a bitmask; the entry carries the entry bit alone, and the stub carries only
    // call_target.
    EXPECT_EQ(main.kinds, FunctionKind::entry);
    EXPECT_TRUE(main.messages.empty());

    const FunctionInfo& s = result.functions.at(at(8));
    EXPECT_TRUE(s.bios_stub);
    EXPECT_EQ(s.bios_vector, 0xB0);
    EXPECT_EQ(s.bios_function, 0x35);
    EXPECT_EQ(s.end, at(11));
    EXPECT_EQ(s.instructions, addresses({8, 9, 10}));
    EXPECT_TRUE(s.calls.empty());
    EXPECT_EQ(s.kinds, FunctionKind::call_target);
    EXPECT_TRUE(result.messages.empty());
}

TEST(Discovery, AlwaysTakenBranchEndsThePathOtherBranchesFallThrough) {
    // beq zero,zero skips the invalid word; the path never reaches it.
    auto w = program(6);
    w[0] = beq(zero, zero, at(0), at(3));
    w[1] = nop;
    w[2] = invalid;
    w[3] = jr(ra);
    w[4] = nop;
    SegmentAnalysis taken = analyze(w, only_entries({B}));
    const FunctionInfo& f = taken.functions.at(B);
    EXPECT_TRUE(f.messages.empty());
    EXPECT_EQ(f.instructions, addresses({0, 1, 3, 4}));

    // beq of two registers falls through into the invalid word.
    w[0] = beq(a0, a1, at(0), at(3));
    // A conditional branch makes the walk follow both the target and the fall-through. The
    // fall-through reaches index 2 = 0x80010008, which becomes a function message.
    SegmentAnalysis cond = analyze(w, only_entries({B}));
    const FunctionInfo& g = cond.functions.at(B);
    ASSERT_EQ(g.messages.size(), 1u);
    EXPECT_EQ(g.messages[0], "invalid instruction at 0x80010008");
    // Same list as the always-taken case: the invalid word is reported but never recorded as an
    // instruction.
    EXPECT_EQ(g.instructions, addresses({0, 1, 3, 4}));
}

TEST(Discovery, BackwardBranchBelowStartBecomesCodeRefCandidate) {
    auto w = program(10);
    w[1] = addiu(v0, v0, 1);  // code below the entry, reached by a branch
    w[2] = jr(ra);
    w[3] = nop;
    w[4] = bne(a0, zero, at(4), at(1));  // entry
    w[5] = nop;
    w[6] = jr(ra);
    w[7] = nop;

    // The branch target at(1) lies below the entry's start, so it is not absorbed into the entry.
    // It is recorded as a code ref and then walked as a separate function of kind code_ref.
    SegmentAnalysis result = analyze(w, only_entries({at(4)}));
    ASSERT_EQ(result.functions.count(at(1)), 1u);
    EXPECT_EQ(result.functions.at(at(4)).code_refs, (std::set<uint32_t>{at(1)}));
    EXPECT_EQ(result.functions.at(at(4)).instructions, addresses({4, 5, 6, 7}));
    EXPECT_EQ(result.functions.at(at(1)).kinds, FunctionKind::code_ref);
    EXPECT_EQ(result.functions.at(at(1)).instructions, addresses({1, 2, 3}));
    // Branch targets inside the segment never count as external.
    EXPECT_TRUE(result.external_targets.empty());
}

TEST(Discovery, FallThroughIntoKnownStartStopsAndOverlapIsReported) {
    // A branches over B's start; its fall-through stops at B.
    auto w = program(8);
    w[0] = bne(a0, zero, at(0), at(4));
    w[1] = nop;
    w[2] = jr(ra);  // B
    w[3] = nop;
    w[4] = jr(ra);
    w[5] = nop;

    // at(2) is a second entry, so A's fall-through after the delay slot at index 1 stops there and
    // becomes a code ref. A's branch target at index 4 lies past B's words.
    SegmentAnalysis result = analyze(w, only_entries({B, at(2)}));
    const FunctionInfo& a = result.functions.at(B);
    EXPECT_EQ(a.instructions, addresses({0, 1, 4, 5}));
    EXPECT_EQ(a.code_refs, (std::set<uint32_t>{at(2)}));
    // end is one past A's last instruction at index 5, so A's range [at(0), at(6)) contains B's
    // start 0x80010008, and that is the overlap reported for the segment.
    EXPECT_EQ(a.end, at(6));
    EXPECT_EQ(result.functions.at(at(2)).instructions, addresses({2, 3}));
    EXPECT_EQ(result.messages, std::vector<std::string>{"function 0x80010000 overlaps 0x80010008"});
}

TEST(Discovery, PathRunsOffCodeEndBeyondTheImage) {
    auto w = program(2);
    w[0] = addiu(v0, zero, 1);
    auto options = only_entries({B});
    // Words read past the two image words are zero, which decodes as nop, so the walk goes
    // straight on to code_end.
    options.code_end = at(8);  // the image holds two words; the rest reads as nop
    SegmentAnalysis result = analyze(w, options);
    const FunctionInfo& f = result.functions.at(B);
    // With no return anywhere, all eight words from index 0 to 7 count as instructions, and the
    // message names code_end, at(8) = 0x80010020.
    EXPECT_EQ(f.messages, std::vector<std::string>{"runs off segment at 0x80010020"});
    EXPECT_EQ(f.end, at(8));
    EXPECT_EQ(f.instructions.size(), 8u);
}

TEST(Discovery, WalkProblemsBecomeMessages) {
    struct Case {
        std::vector<uint32_t> words;
        std::string message;
    };
    // Setting bit 6 of jr or bit 16 of jalr makes an otherwise valid jump malformed. Delay-slot
    // problems are reported at the slot's address, B + 4, not at the branch.
    const Case cases[] = {
        {{jr(a0) | (1u << 6), nop}, "malformed jump at 0x80010000"},
        {{jalr(ra, t9) | (1u << 16), nop}, "malformed jump at 0x80010000"},
        {{beq(a0, a1, at(0), at(0)), invalid}, "invalid delay slot at 0x80010004"},
        {{jr(ra), j(B)}, "branch in delay slot at 0x80010004"},
        {{invalid}, "invalid instruction at 0x80010000"},
    };
    for (const Case& c : cases) {
        SegmentAnalysis result = analyze(c.words, only_entries({B}));
        const FunctionInfo& f = result.functions.at(B);
        // The ASSERT guards messages[0]; the streamed text names the failing case.
        ASSERT_FALSE(f.messages.empty()) << c.message;
        EXPECT_EQ(f.messages[0], c.message);
    }
    // An invalid first word still gives a function: no instructions, end start + 4.
    SegmentAnalysis result = analyze({invalid}, only_entries({B}));
    // Even when nothing decodes, a function exists, and its end covers the rejected word.
    EXPECT_TRUE(result.functions.at(B).instructions.empty());
    EXPECT_EQ(result.functions.at(B).end, B + 4);
}

TEST(Discovery, ExternalTargetsAndKindsOfStarts) {
    auto w = program(40);
    // 0: entry calling outside the segment and a configured function.
    w[0] = jal(0x80050000u);
    w[1] = nop;
    w[2] = jal(at(4));
    w[3] = nop;
    // Falls through into 4 (configured): code ref, stop.
    w[4] = jr(ra);
    w[5] = nop;
    // 6..9: a prologue function reached only by a pointer in data.
    w[6] = addiu(sp, sp, -8);
    w[7] = jr(ra);
    w[8] = addiu(sp, sp, 8);
    // 9: a jal in data whose target has a prologue.
    w[9] = jal(at(12));
    w[10] = invalid;
    w[11] = invalid;
    w[12] = addiu(sp, sp, -16);
    w[13] = jr(ra);
    w[14] = addiu(sp, sp, 16);
    // 15..17: data: a pointer to 6 after two data words.
    w[15] = invalid;
    w[16] = at(6);
    w[17] = invalid;
    // 18..20: a leaf without prologue after data, found before its return.
    w[18] = addiu(v0, zero, 7);
    w[19] = jr(ra);
    w[20] = nop;
    // 21: data up to the code end.
    w[21] = invalid;

    mipsloom::SegmentOptions options;
    options.entries = {B};
    // at(4) is also reached by the jal at index 2 and by fall-through from index 3, so it collects
    // three kind bits. at(3) + 2 is not a multiple of four and must give no function.
    options.extra_functions = {at(4), at(3) + 2};  // the unaligned one is rejected
    // code_end at(22) limits the scans to indices 0..21.
    options.code_end = at(22);
    SegmentAnalysis result = analyze(w, options);

    // Only the jal target outside the segment's words is external; at(4) is inside the segment.
    EXPECT_EQ(result.external_targets, (std::set<uint32_t>{0x80050000u}));
    std::map<uint32_t, uint32_t> kinds;
    for (const auto& [start, f] : result.functions) {
        kinds[start] = f.kinds;
    }
    // at(6) is found only through the pointer value stored in word 16, and at(12) only through the
    // jal in data at word 9. at(18) is found by gap fill after data words 15..17.
    const std::map<uint32_t, uint32_t> expected = {
        {at(0), FunctionKind::entry},
        {at(4), FunctionKind::configured | FunctionKind::call_target | FunctionKind::code_ref},
        {at(6), FunctionKind::data_pointer},
        {at(12), FunctionKind::call_target},
        {at(18), FunctionKind::gap_fill},
    };
    // Comparing whole maps also shows that no other start became a function, neither the unaligned
    // extra nor the data words.
    EXPECT_EQ(kinds, expected);
}

TEST(Discovery, GapFillWalksFunctionsOneAfterAnother) {
    auto w = program(16);
    w[0] = jr(ra);  // entry
    w[1] = nop;
    w[2] = nop;     // padding skipped
    w[3] = addiu(sp, sp, -8);
    w[4] = jr(ra);
    w[5] = addiu(sp, sp, 8);
    w[6] = addiu(v0, zero, 1);  // directly after the previous one
    w[7] = jr(ra);
    w[8] = nop;
    w[9] = addiu(v0, zero, 2);  // a single word and then nothing: not accepted
    mipsloom::SegmentOptions options;
    options.entries = {B};
    options.code_end = at(10);
    // No data-pointer or jal scans are involved here; the gap after the entry is walked function
    // after function up to code_end at(10).
    SegmentAnalysis result = analyze(w, options);
    // The entry, at(3) after the skipped padding, and at(6); the lone word at 9 has no return
    // before code_end, so it is dropped.
    ASSERT_EQ(result.functions.size(), 3u);
    EXPECT_EQ(result.functions.at(at(3)).kinds, FunctionKind::gap_fill);
    EXPECT_EQ(result.functions.at(at(6)).kinds, FunctionKind::gap_fill);
    // at(9) is just past the delay slot at index 8, so the next gap-fill start would be exactly
    // there.
    EXPECT_EQ(result.functions.at(at(6)).end, at(9));
    EXPECT_TRUE(result.messages.empty());
}

TEST(Discovery, CandidatesOutsideRangeOrExcludedAreRejected) {
    mipsloom::Segment segment = make_segment("MAIN", B, {jr(ra), nop, jr(ra), nop});
    mipsloom::SegmentOptions options = only_entries({});
    options.excluded = {at(2)};
    mipsloom::AnalysisContext context(segment, options);
    // B - 4 is below the segment and B + 2 is unaligned. at(4) is one past the four words. at(2)
    // is excluded. None of them reaches found.
    for (uint32_t address : {B - 4, B + 2, at(4), at(2)}) {
        context.enqueue_function(address, FunctionKind::entry);
    }
    EXPECT_TRUE(context.found.empty());
    // A repeated start merges its kinds in found but adds no second worklist entry.
    context.enqueue_function(B, FunctionKind::entry);
    context.enqueue_function(B, FunctionKind::code_ref);
    EXPECT_EQ(context.worklist.size(), 1u);
    EXPECT_EQ(context.found.at(B), FunctionKind::entry | FunctionKind::code_ref);
}
