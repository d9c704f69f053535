// The dispatch cache against the lookup it stands in front of: one machine
// answers through the cache, a twin through the uncached lookup, and both go
// through the same long sequence of overlay loads, CPU copies, transfers,
// corrupted words, overrides, traps and save-state loads. Every answer, every
// fatal message, both bit sets and the lookup count must stay equal.
#include "runtime/dispatch_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/machine.h"
#include "tests/unit/runtime/machine_fixture.h"

namespace {

using zr4test::Fatal;
using zr4test::SegmentSpec;
using zr4test::tagged;

constexpr uint32_t kSlot = 0x80100000;
constexpr uint32_t kLowFunction = 0x80008000;  // in the main executable, below 0x10000: a trap can claim it
constexpr uint32_t kSafePoint = 0x80010010;

// What a call of lookup, resolve or find_resume gave: a function, or the
// fatal message it ended in.
struct Answer {
    RecompFunc function = nullptr;
    std::string fatal;
    bool operator==(const Answer&) const = default;
};

template <typename F>
Answer answer_of(F&& call) {
    Answer a;
    try {
        a.function = call();
    } catch (const Fatal& f) {
        a.fatal = f.message;
    }
    return a;
}

class DispatchCacheTest : public ::testing::Test {
protected:
    // MAIN reaches down to 0x8000. Overlays: OVLD starts below the slot and
    // overlaps OVLA without holding its base, so both can be verified at
    // once; OVLA and OVLB share the slot; TWIN carries OVLA's words plus
    // one, so where TWIN is loaded OVLA matches too and is passed over as
    // stale; BARE has no probes.
    void SetUp() override {
        SegmentSpec main;
        main.name = "MAIN";
        main.base = kLowFunction;
        main.size = 0x10000;
        main.funcs = {{kLowFunction, tagged<1>}, {0x80010000, tagged<2>}, {0x80010100, tagged<3>}};
        main.resume = {{kSafePoint, tagged<4>}};
        table.add(main);
        table.add(zr4test::overlay("OVLD", kSlot - 0x400, 0x800, {0xD0D0D0D0, 0xD1, 0xD2, 0xD3},
                                   {{kSlot - 0x400, tagged<50>}, {kSlot + 0x40, tagged<51>}}));
        table.add(zr4test::overlay("OVLA", kSlot, 0x800, {0xA0A0A0A0, 0xA1, 0xA2, 0xA3},
                                   {{kSlot, tagged<10>}, {kSlot + 0x40, tagged<11>}}));
        table.add(zr4test::overlay("OVLB", kSlot, 0x1000, {0xB0B0B0B0, 0xB1, 0xB2, 0xB3},
                                   {{kSlot, tagged<20>}, {kSlot + 0x80, tagged<21>}}));
        table.add(zr4test::overlay("TWIN", kSlot, 0x800, {0xA0A0A0A0, 0xA1, 0xA2, 0xA3, 0x7717},
                                   {{kSlot, tagged<30>}, {kSlot + 0x100, tagged<31>}}));
        table.specs[2].stale = {4};
        table.add(zr4test::unprobed("BARE", kSlot, 0x2000, {{kSlot, tagged<40>}}));
        cached = std::make_unique<zr4::Machine>(table.rows());
        plain = std::make_unique<zr4::Machine>(table.rows());
    }

    // Runs an action on both machines.
    template <typename F>
    void both(F&& action) {
        action(*cached);
        action(*plain);
    }

    void expect_same_state(const std::string& step) {
        ASSERT_EQ(cached->verified, plain->verified) << step;
        ASSERT_EQ(cached->resident, plain->resident) << step;
        ASSERT_EQ(cached->lookups, plain->lookups) << step;
    }

    zr4test::FatalHookScope hook;
    zr4test::SegmentTable table;
    std::unique_ptr<zr4::Machine> cached;
    std::unique_ptr<zr4::Machine> plain;
};

TEST_F(DispatchCacheTest, AnswersLikeTheUncachedLookupThroughEveryKindOfChange) {
    // Guest addresses to ask for: every function, addresses without one,
    // and the BIOS vector.
    std::vector<uint32_t> pool = {0xA0, 0x80300000, kSlot + 8, kSlot + 0x100, kSlot + 0x80, kSafePoint};
    for (const SegmentSpec& s : table.specs)
        for (const RecompFuncEntry& f : s.funcs) pool.push_back(f.address);
    const std::array<RecompFunc, 3> override_choices = {tagged<90>, tagged<91>, nullptr};

    std::mt19937 rng(20240611);
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    // The same location through KSEG0, KSEG1, KUSEG or a mirror.
    auto some_form = [&](uint32_t address) {
        const uint32_t physical = address & 0x1FFFFFFF;
        switch (pick(4)) {
        case 0: return address;
        case 1: return physical | 0xA0000000u;
        case 2: return physical;
        default: return physical < 0x600000 ? (physical + 0x200000) | 0x80000000u : address;
        }
    };

    std::vector<uint8_t> snapshot;
    int cache_answers = 0, overlay_cache_answers = 0, loads = 0;
    for (int step = 0; step < 1500; ++step) {
        const std::string where = "step " + std::to_string(step);
        // One change (or none) ...
        const size_t op = pick(100);
        if (op < 25) {
            // The CPU copies an image into memory: no one is told.
            const SegmentSpec& image = table.specs[1 + pick(4)];
            both([&](zr4::Machine& m) { zr4test::load(m, image); });
        } else if (op < 35) {
            // A transfer: the same, then the slot's overlays are unverified.
            const SegmentSpec& image = table.specs[1 + pick(4)];
            both([&](zr4::Machine& m) {
                zr4test::load(m, image);
                m.invalidate_range(image.base | 0xA0000000u, 16);
            });
        } else if (op < 45) {
            const uint32_t address = kSlot - 0x400 + 4 * static_cast<uint32_t>(pick(0x500));
            const uint32_t value = static_cast<uint32_t>(rng());
            both([&](zr4::Machine& m) { zr4test::put_word(m, address, value); });
        } else if (op < 55) {
            const uint32_t address = some_form(pool[pick(pool.size())]);
            const RecompFunc function = override_choices[pick(override_choices.size())];
            both([&](zr4::Machine& m) { m.set_override(address, function); });
        } else if (op < 60) {
            // The BIOS fills its trap table directly.
            const bool install = pick(2) == 0;
            both([&](zr4::Machine& m) {
                if (install) {
                    m.traps[kLowFunction & 0xFFFF] = tagged<77>;
                } else {
                    m.traps.clear();
                }
            });
        } else if (op < 70) {
            const uint32_t address = some_form(pool[pick(pool.size())]);
            ASSERT_EQ(answer_of([&] { return cached->find_resume(address); }),
                      answer_of([&] { return plain->find_resume(address); }))
                << where;
            ASSERT_EQ(cached->select_segment(address), plain->select_segment(address)) << where;
        } else if (op < 75) {
            snapshot = zr4test::save_machine(*cached, kSafePoint);
            ASSERT_EQ(snapshot, zr4test::save_machine(*plain, kSafePoint)) << where;
        } else if (op < 80 && !snapshot.empty()) {
            both([&](zr4::Machine& m) { zr4test::load_machine(m, snapshot); });
            ++loads;
        }
        expect_same_state(where);
        if (HasFatalFailure()) return;
        // ... then a run of calls to a few addresses, as a game's loop makes
        // them, so that the cache has something to answer.
        const std::array<uint32_t, 3> hot = {pool[pick(pool.size())], pool[pick(pool.size())],
                                             pool[pick(pool.size())]};
        for (int call = 0; call < 8; ++call) {
            const uint32_t address = some_form(hot[pick(hot.size())]);
            const bool use_resolve = pick(4) == 0;
            if (const auto* e = cached->dispatch_cache.find(zr4::dispatch_key(address))) {
                ++cache_answers;
                overlay_cache_answers += e->segment != 0 ? 1 : 0;
            }
            const Answer a =
                answer_of([&] { return use_resolve ? cached->resolve(address) : cached->lookup(address); });
            const Answer b = answer_of(
                [&] { return use_resolve ? plain->resolve_uncached(address) : plain->lookup_uncached(address); });
            ASSERT_EQ(a, b) << where << (use_resolve ? " resolve 0x" : " lookup 0x") << std::hex << address;
            expect_same_state(where);
            if (HasFatalFailure()) return;
        }
    }
    // The cache must really have answered, for the main executable and for
    // overlays alike, and states must really have been loaded.
    EXPECT_GT(cache_answers - overlay_cache_answers, 300);
    EXPECT_GT(overlay_cache_answers, 1000);
    EXPECT_GT(loads, 20);
}

// The changes behind the differential test one at a time, each after the
// address was answered from the cache once.
TEST_F(DispatchCacheTest, EachChangeReachesAnAddressAnsweredBefore) {
    zr4::Machine& m = *cached;
    zr4test::load(m, table.specs[2]);  // OVLA
    ASSERT_EQ(m.lookup(kSlot + 0x40), &tagged<11>);
    ASSERT_NE(m.dispatch_cache.find(zr4::dispatch_key(kSlot + 0x40)), nullptr);

    // Another overlay that holds the address becomes verified without
    // evicting OVLA; being earlier in the table, it now answers.
    zr4test::load(m, table.specs[1]);  // OVLD, below OVLA's slot
    EXPECT_EQ(m.lookup(kSlot - 0x400), &tagged<50>);
    EXPECT_TRUE(m.verified[1] && m.verified[2]);
    EXPECT_EQ(m.lookup(kSlot + 0x40), &tagged<51>);

    // An override, installed and removed.
    ASSERT_EQ(m.lookup(0x80010100), &tagged<3>);
    m.set_override(0xA0010100, tagged<90>);
    EXPECT_EQ(m.lookup(0x80010100), &tagged<90>);
    EXPECT_EQ(m.resolve(0x80010100), &tagged<3>);
    EXPECT_EQ(m.lookup(0x80010100), &tagged<90>);
    m.set_override(0x80010100, nullptr);
    EXPECT_EQ(m.lookup(0x80010100), &tagged<3>);

    // A trap over a main-executable function below 0x10000.
    ASSERT_EQ(m.lookup(kLowFunction), &tagged<1>);
    m.traps[kLowFunction & 0xFFFF] = tagged<77>;
    EXPECT_EQ(m.lookup(kLowFunction), &tagged<77>);

    // A state loaded: its bit sets (MAIN, OVLD and OVLA verified) and its
    // memory come back over those of OVLB, chosen meanwhile.
    const std::vector<uint8_t> state = zr4test::save_machine(m, kSafePoint);
    zr4test::load(m, table.specs[3]);  // OVLB replaces OVLA's words
    EXPECT_EQ(m.lookup(kSlot), &tagged<20>);
    zr4test::load_machine(m, state);
    EXPECT_TRUE(m.verified[1]);
    EXPECT_FALSE(m.verified[3]);
    EXPECT_EQ(m.lookup(kSlot + 0x40), &tagged<51>);
}

TEST(DispatchCacheTable, KeepsEveryKeyAcrossGrowthAndForgetsAllAtOnce) {
    zr4::DispatchCache cache;
    constexpr uint32_t kKeys = 5000;
    for (uint32_t i = 0; i < kKeys; ++i) cache.store(0x80010000 + 4 * i, i % 7, tagged<1>, tagged<2>);
    cache.store(0x80010000, 3, tagged<3>, tagged<3>);  // replaced in place
    for (uint32_t i = 0; i < kKeys; ++i) {
        const zr4::DispatchCache::Entry* e = cache.find(0x80010000 + 4 * i);
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(e->segment, i == 0 ? 3u : i % 7);
    }
    EXPECT_EQ(cache.find(0x80010000)->called, &tagged<3>);
    EXPECT_EQ(cache.find(0x80300000), nullptr);

    cache.clear();
    EXPECT_EQ(cache.find(0x80010004), nullptr);
    // Outdated entries give their slots back when the table fills again.
    for (uint32_t i = 0; i < kKeys; ++i) cache.store(0x80100000 + 4 * i, 1, tagged<1>, tagged<1>);
    EXPECT_LE(cache.used(), kKeys + kKeys / 2);
    EXPECT_EQ(cache.find(0x80010004), nullptr);
    EXPECT_NE(cache.find(0x80100004), nullptr);
}

}  // namespace
