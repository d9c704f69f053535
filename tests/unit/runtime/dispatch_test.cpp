/*
 * Tests how the machine turns a jump address into a recompiled function: BIOS vectors and traps,
 * the main executable through its mirrors, overrides, choosing among overlays that share one slot
 * by probes, code hash and stale lists, the fatal messages for misses, resume tables and the
 * FNV-1a hash. Each test edits the fixture's segment table first and then calls make(), because
 * the machine copies the table's rows when it is built. Segment indices follow the order of
 * table.add, so MAIN is 0 and the overlays follow; resident[], verified[] and specs[] are all read
 * by that index.
 */
#include "runtime/dispatch.h"

#include <gtest/gtest.h>

#include <memory>

#include "runtime/machine.h"
#include "tests/unit/runtime/machine_fixture.h"

namespace {

using zr4test::Fatal;
using zr4test::SegmentSpec;
using zr4test::tagged;

// The load address that every overlay in these tests shares. Its mirror 0xA0100000 reaches the
// same memory.
constexpr uint32_t kSlot = 0x80100000;

class DispatchTest : public ::testing::Test {
protected:
    // MAIN at 0x80010000, two overlays sharing the slot (OVLA smaller than
    // OVLB), and an overlay without probes at the same slot.
    void SetUp() override {
        SegmentSpec main;
        main.name = "MAIN";
        main.base = 0x80010000;
        main.size = 0x1000;
        // The function table of MAIN; lookups in other regions must land on these entries.
        main.funcs = {{0x80010000, tagged<1>}, {0x80010100, tagged<2>}};
        // Resume entries, which are searched only by find_resume.
        main.resume = {{0x80010010, tagged<30>}, {0x80010200, tagged<31>}};
        table.add(main);
        // OVLA is index 1 and smaller than OVLB (0x800 against 0x1000). Its probe words are what
        // zr4test::load writes into the slot.
        table.add(zr4test::overlay("OVLA", kSlot, 0x800, {0x11111111, 0xA1, 0xA2, 0xA3},
                                   {{kSlot, tagged<10>}, {kSlot + 0x40, tagged<11>}}));
        table.add(zr4test::overlay("OVLB", kSlot, 0x1000, {0x22222222, 0xB1, 0xB2, 0xB3},
                                   {{kSlot, tagged<20>}, {kSlot + 0x80, tagged<21>}}));
        // BARE has no probes, so probes_match(3) is false and it is never selected.
        table.add(zr4test::unprobed("BARE", kSlot, 0x2000, {{kSlot, tagged<40>}}));
    }

    zr4::Machine& make() {
        // This replaces any earlier machine, so a reference returned by an earlier call refers to
        // a destroyed object afterwards.
        machine = std::make_unique<zr4::Machine>(table.rows());
        return *machine;
    }

    // Returns the message of the Fatal that lookup throws, or "<no fatal>" when lookup returns
    // normally.
    std::string fatal_of(uint32_t address) {
        try {
            machine->lookup(address);
        } catch (const Fatal& f) {
            return f.message;
        }
        return "<no fatal>";
    }

    // Declared before table and machine, so it is built before them and destroyed after the
    // machine.
    zr4test::FatalHookScope hook;
    zr4test::SegmentTable table;
    std::unique_ptr<zr4::Machine> machine;
};

TEST_F(DispatchTest, BiosVectorsAndTrapsGoByPhysicalAddress) {
    zr4::Machine& m = make();
    // The same low bits in every region reach the same vector, so the region bits and RAM mirror
    // bits are dropped before matching.
    for (uint32_t region : {0x00000000u, 0x80000000u, 0xA0000000u, 0x00200000u, 0x80600000u}) {
        EXPECT_EQ(m.lookup(region | 0xA0), &zr4::bios_vector_a0) << std::hex << region;
        EXPECT_EQ(m.lookup(region | 0xB0), &zr4::bios_vector_b0);
        EXPECT_EQ(m.lookup(region | 0xC0), &zr4::bios_vector_c0);
    }
    // Traps are keyed by the physical offset, so the cached and uncached addresses both reach the
    // entry.
    m.traps[0x1200] = tagged<50>;
    EXPECT_EQ(m.lookup(0x80001200), &tagged<50>);
    EXPECT_EQ(m.lookup(0xA0001200), &tagged<50>);

    // A vector function hands register 9 to the BIOS handler.
    uint32_t vector = 0, function = 0;
    m.bios_call_handler = [&](RecompContext&, uint32_t v, uint32_t f) {
        vector = v;
        function = f;
    };
    // The vector function reads the function number from r[9] and passes its own vector address
    // (0xB0) with it.
    m.ctx().r[9] = 0x3D;
    m.lookup(0xB0)(&m.ctx());
    EXPECT_EQ(vector, 0xB0u);
    EXPECT_EQ(function, 0x3Du);
}

TEST_F(DispatchTest, MainExecutableThroughEveryRegionAndMirror) {
    zr4::Machine& m = make();
    for (uint32_t address : {0x80010100u, 0xA0010100u, 0x00010100u, 0x80210100u, 0x00610100u})
        EXPECT_EQ(m.lookup(address), &tagged<2>) << std::hex << address;
    // One lookup for each of the five addresses, so mirrored addresses are each counted on their
    // own.
    EXPECT_EQ(m.lookups, 5u);
}

TEST_F(DispatchTest, OverridesApplyToAllMirrorsAndCanBeRemoved) {
    zr4::Machine& m = make();
    m.set_override(0x80010100, tagged<99>);
    EXPECT_EQ(m.lookup(0xA0010100), &tagged<99>);
    EXPECT_EQ(m.lookup(0x00010100), &tagged<99>);
    EXPECT_EQ(m.lookup(0x80410100), &tagged<99>);
    // resolve bypasses the override table and returns the recompiled entry.
    EXPECT_EQ(m.resolve(0x80010100), &tagged<2>);
    // Removing the override through a different mirror works because keys are physical addresses.
    m.set_override(0xA0010100, nullptr);
    EXPECT_EQ(m.lookup(0x80010100), &tagged<2>);
    m.set_override(0x80010100, nullptr);  // removing an absent key does nothing
    EXPECT_TRUE(m.overrides.empty());
}

TEST_F(DispatchTest, SelectsTheOverlayInMemoryAndEvictsTheOldOne) {
    zr4::Machine& m = make();
    EXPECT_TRUE(m.resident[0] && m.verified[0]);
    EXPECT_FALSE(m.resident[1] || m.resident[2] || m.resident[3]);

    zr4test::load(m, table.specs[1]);
    EXPECT_EQ(m.lookup(kSlot + 0x40), &tagged<11>);
    EXPECT_TRUE(m.resident[1] && m.verified[1]);

    // A transfer into the slot unverifies only; the next call re-tests and
    // finds the other overlay, evicting the first.
    zr4test::load(m, table.specs[2]);
    // 16 bytes at the slot's uncached mirror: OVLA stays resident but must be checked again on its
    // next use.
    m.invalidate_range(0xA0100000, 16);
    EXPECT_TRUE(m.resident[1]);
    EXPECT_FALSE(m.verified[1]);
    EXPECT_EQ(m.lookup(kSlot + 0x80), &tagged<21>);
    // Re-testing fails OVLA's probes, so both of its bits are cleared when OVLB is chosen.
    EXPECT_FALSE(m.resident[1] || m.verified[1]);
    EXPECT_TRUE(m.resident[2] && m.verified[2]);
    // An overlay without probes is never chosen.
    EXPECT_FALSE(m.resident[3]);
}

TEST_F(DispatchTest, VerifiedOverlayWhoseProbesFailLosesBothBits) {
    zr4::Machine& m = make();
    zr4test::load(m, table.specs[1]);
    EXPECT_EQ(m.lookup(kSlot), &tagged<10>);
    // The CPU copies the other overlay over it: no invalidation, but the
    // probes of the verified overlay no longer match.
    zr4test::load(m, table.specs[2]);
    EXPECT_EQ(m.lookup(kSlot), &tagged<20>);
    EXPECT_FALSE(m.resident[1] || m.verified[1]);
}

TEST_F(DispatchTest, CodeHashMustMatch) {
    zr4::Machine& m = make();
    zr4test::load(m, table.specs[1]);
    // Changes a word that the probes do not read, so only the code hash shows the difference.
    zr4test::put_word(m, kSlot + 8, 0xDEAD);  // probe still matches, code differs
    EXPECT_TRUE(m.probes_match(1));
    EXPECT_FALSE(m.code_hash_matches(1));
    EXPECT_TRUE(m.code_hash_matches(3));  // no ranges: always true
    EXPECT_FALSE(m.probes_match(3));      // no probes: always false
    // OVLA fails its hash and BARE has no probes, so no segment qualifies. The lookup then reports
    // ra and sp from an untouched context.
    EXPECT_EQ(m.select_segment(kSlot), -1);
    EXPECT_EQ(fatal_of(kSlot + 4),
              "jump to 0x80100004 outside any resident recompiled segment (ra 0x00000000, sp 0x00000000)");
}

// Two overlays whose probes and hashes both match the same memory.
class StaleRuleTest : public DispatchTest {
protected:
    void SetUp() override {
        SegmentSpec main;
        main.name = "MAIN";
        main.base = 0x80010000;
        main.size = 0x100;
        main.funcs = {{0x80010000, tagged<1>}};
        table.add(main);
        // All three overlays share these words, so whichever is loaded, every one of them matches.
        const std::vector<uint32_t> words = {0x33333333, 1, 2, 3};
        table.add(zr4test::overlay("BIG", kSlot, 0x1000, words, {{kSlot, tagged<10>}}));
        table.add(zr4test::overlay("SMALL", kSlot, 0x800, words, {{kSlot, tagged<20>}}));
        table.add(zr4test::overlay("TWIN", kSlot, 0x800, words, {{kSlot, tagged<30>}}));
    }
};

TEST_F(StaleRuleTest, LargestWinsTiesToLowerIndex) {
    zr4::Machine& m = make();
    zr4test::load(m, table.specs[1]);
    // BIG (0x1000) is larger than SMALL and TWIN (0x800 each).
    EXPECT_EQ(m.select_segment(kSlot), 1);
}

TEST_F(StaleRuleTest, StaleCandidateIsPassedOver) {
    table.specs[1].stale = {2};  // BIG names SMALL: when SMALL is in memory, BIG is stale
    zr4::Machine& m = make();
    zr4test::load(m, table.specs[1]);
    // SMALL also matches, so BIG is stale. SMALL and TWIN tie on size, and the lower index, 2,
    // wins.
    EXPECT_EQ(m.select_segment(kSlot), 2);
}

TEST_F(StaleRuleTest, WhenEveryCandidateIsStaleTheLargestWins) {
    table.specs[1].stale = {2};
    // Every matching candidate is named stale by another, so the rule falls back to size alone.
    table.specs[2].stale = {1, 3};
    table.specs[3].stale = {2};
    zr4::Machine& m = make();
    zr4test::load(m, table.specs[1]);
    EXPECT_EQ(m.select_segment(kSlot), 1);
    // Ties keep the earlier index.
    table.specs[1].size = 0x800;
    zr4::Machine& m2 = make();
    zr4test::load(m2, table.specs[1]);
    EXPECT_EQ(m2.select_segment(kSlot), 1);
}

TEST_F(StaleRuleTest, TableMissInOverlayIsRetriedWithFullSelection) {
    // BIG is verified; an address only SMALL has misses in BIG, which is
    // then unverified; the full test now sees that BIG is stale.
    table.specs[1].stale = {2};
    table.specs[2].funcs.push_back({kSlot + 0x100, tagged<21>});
    zr4::Machine& m = make();
    zr4test::load(m, table.specs[1]);
    // Sets both bits directly, as if BIG had already been chosen, without running selection.
    m.verified[1] = m.resident[1] = true;
    // The address misses BIG's table, so BIG is unverified and the full selection runs. BIG is
    // stale while SMALL matches, so SMALL wins and BIG is evicted.
    EXPECT_EQ(m.lookup(kSlot + 0x100), &tagged<21>);
    EXPECT_TRUE(m.verified[2]);
    EXPECT_FALSE(m.resident[1]);
}

TEST_F(DispatchTest, MissesEndInTheFatalPath) {
    zr4::Machine& m = make();
    // r[31] and r[29] are the ra and sp values printed in the fatal messages.
    m.ctx().r[31] = 0x80010044;
    m.ctx().r[29] = 0x801FFF00;
    // MAIN covers the address but has no entry for it. The message keeps the address as it was
    // jumped to.
    EXPECT_EQ(fatal_of(0xA0010004), "no recompiled function at 0xA0010004 in segment MAIN (ra 0x80010044)");
    EXPECT_EQ(fatal_of(0x80300000),
              "jump to 0x80300000 outside any resident recompiled segment (ra 0x80010044, sp 0x801FFF00)");
    zr4test::load(m, table.specs[1]);
    EXPECT_EQ(fatal_of(kSlot + 8), "no recompiled function at 0x80100008 in segment OVLA (ra 0x80010044)");
}

TEST_F(DispatchTest, NoSegmentsResolvesOnlyVectorsAndTraps) {
    // Cleared before make(), so the machine has no segments at all.
    table.specs.clear();
    zr4::Machine& m = make();
    EXPECT_EQ(m.lookup(0xA0), &zr4::bios_vector_a0);
    EXPECT_EQ(m.select_segment(0x80010000), -1);
    EXPECT_EQ(m.find_resume(0x80010000), nullptr);
}

TEST_F(DispatchTest, FindResumeSearchesTheSelectedSegment) {
    zr4::Machine& m = make();
    EXPECT_EQ(m.find_resume(0x80010010), &tagged<30>);
    EXPECT_EQ(m.find_resume(0xA0010200), &tagged<31>);
    EXPECT_EQ(m.find_resume(0x80010014), nullptr);
    EXPECT_EQ(m.find_resume(0x80300000), nullptr);
    // One count for each segment, four here.
    ASSERT_EQ(m.resume_counts.size(), 4u);
    EXPECT_EQ(m.resume_counts[0], 2u);
    zr4test::load(m, table.specs[1]);
    // Selection still runs and verifies OVLA even though it has no resume entry.
    EXPECT_EQ(m.find_resume(kSlot), nullptr);  // OVLA has no resume table
    EXPECT_TRUE(m.verified[1]);
}

TEST(Fnv1a, MatchesPublishedVectors) {
    // An empty input returns the FNV-1a 32-bit offset basis unchanged.
    EXPECT_EQ(zr4::fnv1a32(nullptr, 0), 0x811C9DC5u);
    const uint8_t a[] = {'a'};
    EXPECT_EQ(zr4::fnv1a32(a, 1), 0xE40C292Cu);
    const uint8_t foobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
    EXPECT_EQ(zr4::fnv1a32(foobar, 6), 0xBF9CF968u);
}

}  // namespace
