// Save states of the host, in process, over a small hand-written game module
// (built by the system C compiler) that counts in a loop with an event check
// and can be re-entered there: the worker and its first job, loads before and
// during a run, the memory-card warnings, failures that reach the completion
// (and never leave the worker thread) and states refused at the safe point,
// which leave the run where it was.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "disc/disc.h"
#include "disc/disc_views.h"
#include "disc/state_codec.h"
#include "runtime/card_image.h"
#include "runtime/host.h"
#include "runtime/machine.h"
#include "runtime/state_io.h"
#include "tests/support/disc_maker.h"
#include "tests/support/psx_exe_writer.h"

namespace fs = std::filesystem;
using zr4::host::Config;
using zr4::host::Host;
using zr4::host::RunResult;
using zr4::host::StopRun;
using zr4test::TempDir;

namespace {

constexpr uint32_t kEntry = 0x80010000;
constexpr uint32_t kCounter = 0x80030000;

// Counts in t0 and in memory, with an event check after each step; a loaded
// state re-enters the loop at the check.
constexpr char kCounterModuleSource[] = R"(
#include "zr4/recomp.h"

static void guest_entry(RecompContext* ctx);

static const RecompFuncEntry funcs[] = {{0x80010000u, guest_entry}, {0u, 0}};
static const RecompResumeEntry resumes[] = {{0x80010008u, guest_entry}, {0u, 0}};
const RecompSegment zr4_segments[] = {
    {"main", 0x80010000u, 0x1000u, 0u, funcs, 1u, NULL, 0u, NULL, 0u, 0u, NULL, 0u, resumes}};
const uint32_t zr4_segment_count = 1;
const char zr4_module_build_id[] = "statetest";

static void guest_entry(RecompContext* ctx) {
    if (ZR4_UNLIKELY(ctx->resume)) {
        uint32_t rp = ctx->resume;
        ctx->resume = 0;
        if (rp == 0x80010008u) goto L_80010008;
        ctx->resume = rp;
        zr4_bad_resume(ctx, 0x80010000u);
        return;
    }
    for (;;) {
        ctx->r[8] += 1;
        zr4_write32(ctx, 0x80030000u, ctx->r[8]);
        ctx->cycles += 1000;
        ZR4_CHECK_EVENTS(ctx, 0x80010008u);
    L_80010008:;
    }
}
)";

std::vector<uint8_t> boot_exe() {
    zr4test::PsxExeLayout layout;
    layout.pc = kEntry;
    layout.text_addr = kEntry;
    std::vector<uint8_t> text(2048, 0);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i * 7 + 3);
    return zr4test::make_psx_exe(layout, text);
}

class HostStateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_ = new TempDir();
        std::string log;
        zr4test::write_text(*shared_ / "counter.c", kCounterModuleSource);
        const std::vector<std::string> argv = {
            "cc", "-shared", "-fPIC", "-fexceptions", "-O1",
            "-I" + std::string(ZR4_TEST_SOURCE_DIR) + "/toolchain/include", "-o", (*shared_ / "counter.so").string(),
            (*shared_ / "counter.c").string(), std::string(ZR4_TEST_SOURCE_DIR) + "/toolchain/module/module_entry.c"};
        ASSERT_EQ(zr4test::run_program(argv, &log), 0) << log;
        const fs::path tree = *shared_ / "tree";
        fs::create_directories(tree);
        zr4test::write_text(tree / "SYSTEM.CNF", "BOOT = cdrom:\\SLUS_099.17;1\r\n");
        zr4test::write_file(tree / "SLUS_099.17", boot_exe());
        std::string error;
        ASSERT_TRUE(zr4test::make_disc(tree, *shared_ / "game.bin", error)) << error;
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    std::unique_ptr<Host> make_host(int32_t card_mode = 1, std::vector<uint8_t> card = {}, fs::path disc = {}) {
        Config config;
        config.disc_path = (disc.empty() ? *shared_ / "game.cue" : disc).string();
        config.module_path = (*shared_ / "counter.so").string();
        config.card_mode = card_mode;
        config.card_image = std::move(card);
        config.index_path = (dir_ / "cache" / "disc.index").string();
        config.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(log_mutex_);
            log_.push_back(line);
        };
        std::string error;
        std::unique_ptr<Host> host = Host::create(config, error);
        EXPECT_NE(host, nullptr) << error;
        return host;
    }

    // Runs the host until `frames` frames have passed after `ready` turned
    // true (or a frame limit), calling `at_frame` at each frame.
    RunResult run_frames(Host& host, uint64_t frames, const std::function<void(uint64_t)>& at_frame = nullptr,
                         const std::atomic<bool>* ready = nullptr) {
        uint64_t count = 0;
        uint64_t after_ready = 0;
        return host.run([&](uint64_t frame) {
            ++count;
            if (at_frame) at_frame(frame);
            if (ready == nullptr || ready->load()) ++after_ready;
            if (after_ready >= frames || count > 100000) throw StopRun{};
        });
    }

    // A container taken from a running host at its third frame.
    std::vector<uint8_t> take_state(Host& host) {
        std::vector<uint8_t> container;
        std::string error = "no answer";
        std::atomic<bool> done{false};
        bool asked = false;
        const RunResult r = run_frames(
            host, 1,
            [&](uint64_t) {
                if (asked) return;
                asked = true;
                host.save_state_async([&](std::vector<uint8_t> bytes, const std::string& e) {
                    container = std::move(bytes);
                    error = e;
                    done = true;
                });
            },
            &done);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(error, "");
        return container;
    }

    // The counter a state holds, read by loading it into a fresh host.
    uint32_t saved_counter(const std::vector<uint8_t>& state) {
        auto host = make_host();
        std::string error = "no answer";
        host->load_state(state, [&error](const std::string& e) { error = e; });
        EXPECT_EQ(error, "");
        return host->machine->ctx().r[8];
    }

    std::vector<uint8_t> state_at_frame(uint64_t frame);
    std::vector<uint8_t> state_with_epoch_ahead();

    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(log_mutex_);
        return log_;
    }
    bool logged(const std::string& line) {
        for (const std::string& l : log())
            if (l == line) return true;
        return false;
    }
    size_t logged_prefix(const std::string& prefix) {
        size_t n = 0;
        for (const std::string& l : log()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    static TempDir* shared_;
    TempDir dir_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};
TempDir* HostStateTest::shared_ = nullptr;

TEST_F(HostStateTest, AsyncSaveStartsTheWorkerAndLoadBeforeTheRunResumesIt) {
    auto first = make_host();
    ASSERT_TRUE(first);
    const std::vector<uint8_t> state = take_state(*first);
    ASSERT_GE(state.size(), 40u);
    EXPECT_EQ(std::string(state.begin(), state.begin() + 4), "ZR4S");
    // The index job ran first, so the state is encoded against the disc.
    const std::vector<std::string> lines = log();
    const auto ready = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.rfind("disc index ready in ", 0) == 0; });
    const auto encoded = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("save state: encoded in ", 0) == 0 && l.find(" ms on the worker thread") != std::string::npos;
    });
    ASSERT_NE(ready, lines.end());
    ASSERT_NE(encoded, lines.end());
    EXPECT_LT(ready, encoded);
    EXPECT_EQ(logged_prefix("save state: captured "), 1u);
    EXPECT_EQ(state[8], 1u) << "encoding";
    EXPECT_TRUE(fs::exists(dir_ / "cache" / "disc.index"));

    // The counter as saved lies in the payload; a fresh host that loads it
    // before its run goes on counting from there instead of booting.
    uint32_t saved_counter = 0;
    {
        zr4::StateContainerInfo info;
        (void)zr4::read_state_container(state, zr4::host::hash_bytes(boot_exe()), info);
        EXPECT_EQ(info.encoding, 1u);
    }
    auto second = make_host();
    ASSERT_TRUE(second);
    std::string error = "no answer";
    second->load_state(state, [&error](const std::string& e) { error = e; });
    EXPECT_EQ(error, "");
    EXPECT_TRUE(second->machine->state_loaded);
    saved_counter = second->machine->ctx().r[8];
    EXPECT_GT(saved_counter, 0u);
    EXPECT_EQ(second->machine->bus.read(kCounter & 0x1FFFFFFF, 4), saved_counter);
    EXPECT_EQ(logged_prefix("load state: "), 0u);
    uint32_t first_seen = 0;
    const RunResult r = run_frames(*second, 2, [&](uint64_t) {
        if (first_seen == 0) first_seen = second->machine->ctx().r[8];
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_GT(first_seen, saved_counter);
    EXPECT_LT(first_seen, saved_counter + 1000);
}

TEST_F(HostStateTest, WithoutAnIndexTheStateIsPlainAndStillLoads) {
    // The worker opens the image anew; here it has gone by then, so no index
    // can be had (the main thread keeps its own open stream).
    const fs::path copy = dir_ / "copy";
    fs::create_directories(copy);
    fs::copy_file(*shared_ / "game.bin", copy / "game.bin");
    fs::copy_file(*shared_ / "game.cue", copy / "game.cue");
    auto host = make_host(1, {}, copy / "game.cue");
    ASSERT_TRUE(host);
    fs::remove(copy / "game.bin");
    const std::vector<uint8_t> state = take_state(*host);
    ASSERT_GE(state.size(), 40u);
    EXPECT_EQ(state[8], 0u) << "encoding";
    EXPECT_EQ(logged_prefix("disc index ready in "), 0u);
    EXPECT_GT(saved_counter(state), 0u);
}

TEST_F(HostStateTest, CardDifferencesOnlyWarn) {
    std::vector<uint8_t> card(0x20000, 0);
    zr4::CardImage(std::span<uint8_t>(card)).format();
    std::vector<uint8_t> other = card;
    other[0x2000] ^= 0x5A;

    auto with_card = make_host(2, card);
    ASSERT_TRUE(with_card);
    const std::vector<uint8_t> carded = take_state(*with_card);
    auto without_card = make_host(1);
    ASSERT_TRUE(without_card);
    const std::vector<uint8_t> cardless = take_state(*without_card);
    ASSERT_FALSE(carded.empty());
    ASSERT_FALSE(cardless.empty());

    struct Case {
        const char* name;
        int32_t mode;
        std::vector<uint8_t> image;
        const std::vector<uint8_t>* state;
        std::string warning;  // empty: none
    };
    const std::vector<Case> cases = {
        {"same card", 2, card, &carded, ""},
        {"other card", 2, other, &carded, "save state: memory card 1 differs from the one the state was taken with"},
        {"card removed", 1, {}, &carded,
         "save state: memory card 1 was inserted when the state was taken but is not now"},
        {"card added", 2, card, &cardless, "save state: memory card 1 is inserted now but was not"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(log_mutex_);
            log_.clear();
        }
        auto host = make_host(c.mode, c.image);
        ASSERT_TRUE(host);
        std::string error = "no answer";
        host->load_state(*c.state, [&error](const std::string& e) { error = e; });
        EXPECT_EQ(error, "");
        EXPECT_EQ(logged_prefix("save state: memory card"), c.warning.empty() ? 0u : 1u);
        if (!c.warning.empty()) {
            EXPECT_TRUE(logged(c.warning));
        }
        // The cards themselves are left as they are.
        EXPECT_EQ(host->card(0), c.image);
    }
}

TEST_F(HostStateTest, SynchronousSaveAndAThrowingCompletionOnTheWorker) {
    auto host = make_host();
    ASSERT_TRUE(host);
    std::vector<uint8_t> sync_state;
    std::string sync_error = "no answer";
    std::atomic<int> async_answers{0};
    std::atomic<bool> finished{false};
    int step = 0;
    const RunResult r = run_frames(
        *host, 1,
        [&](uint64_t) {
            if (step == 0) {
                host->save_state([&](std::vector<uint8_t> bytes, const std::string& e) {
                    sync_state = std::move(bytes);
                    sync_error = e;
                });
                // Its completion throws on the worker thread; the thread and
                // the process carry on, and the next save still completes.
                host->save_state_async([&](std::vector<uint8_t>, const std::string&) {
                    ++async_answers;
                    throw std::runtime_error("completion broke");
                });
                host->save_state_async([&](std::vector<uint8_t> bytes, const std::string& e) {
                    EXPECT_FALSE(bytes.empty());
                    EXPECT_EQ(e, "");
                    ++async_answers;
                    finished = true;
                });
            }
            ++step;
        },
        &finished);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sync_error, "");
    ASSERT_GE(sync_state.size(), 40u);
    EXPECT_EQ(sync_state[8], 1u) << "encoding";
    EXPECT_EQ(logged_prefix("save state: " + std::to_string(sync_state.size()) + " bytes in "), 1u);
    EXPECT_EQ(async_answers.load(), 2);
    EXPECT_TRUE(logged("save state: completion failed: completion broke"));
}

// A plain container around a payload, for the game of these tests.
std::vector<uint8_t> plain_state(const std::vector<uint8_t>& payload) {
    zr4::StateContainerInfo info;
    info.raw_size = payload.size();
    return zr4::write_state_container(payload, zr4::host::hash_bytes(boot_exe()), info);
}

// The payload of a container taken by a host of these tests, decoded
// against the disc when it was encoded so.
std::vector<uint8_t> payload_of(const std::vector<uint8_t>& container, const fs::path& cue) {
    zr4::StateContainerInfo info;
    const std::vector<uint8_t> stored = zr4::read_state_container(container, zr4::host::hash_bytes(boot_exe()), info);
    if (info.encoding == 0) return stored;
    std::optional<psxdisc::Disc> disc = psxdisc::Disc::open(cue);
    EXPECT_TRUE(disc.has_value());
    if (!disc) return {};
    zr4::host::DiscBytes stream(&*disc);
    std::vector<uint8_t> raw;
    std::string error;
    EXPECT_TRUE(zr4::decode_with_disc(stream, stored, info.raw_size, raw, error)) << error;
    return raw;
}

// Offset of a top-level section's contents in a payload (tag, version and
// length come first).
size_t section_at(const std::vector<uint8_t>& payload, const char* tag) {
    size_t at = 0;
    while (at + 12 <= payload.size()) {
        uint32_t length = 0;
        std::memcpy(&length, payload.data() + at + 8, 4);
        if (std::memcmp(payload.data() + at, tag, 4) == 0) return at + 12;
        at += 12 + length;
    }
    ADD_FAILURE() << "no section " << tag;
    return 0;
}

// A state taken synchronously by a fresh host at the given frame.
std::vector<uint8_t> HostStateTest::state_at_frame(uint64_t at) {
    auto host = make_host();
    if (!host) return {};
    std::vector<uint8_t> saved;
    EXPECT_EQ(run_frames(*host, at + 2,
                         [&](uint64_t frame) {
                             if (frame != at) return;
                             host->save_state([&](std::vector<uint8_t> bytes, const std::string& e) {
                                 EXPECT_EQ(e, "");
                                 saved = std::move(bytes);
                             });
                         })
                  .status,
              0);
    return saved;
}

// A state taken in the third frame with its video timing epoch moved 2^44
// cycles past its clock. The machine's memory and registers come before that
// section, so they are overwritten by the time it is refused.
std::vector<uint8_t> HostStateTest::state_with_epoch_ahead() {
    const std::vector<uint8_t> saved = state_at_frame(3);
    if (saved.size() < 40) return {};
    std::vector<uint8_t> payload = payload_of(saved, *shared_ / "game.cue");
    int64_t epoch = 0;
    const size_t epoch_at = section_at(payload, "VTIM") + 4 + 1 + 4;  // after pal, interlace, divider
    std::memcpy(&epoch, payload.data() + epoch_at, 8);
    epoch += int64_t{1} << 44;
    std::memcpy(payload.data() + epoch_at, &epoch, 8);
    return plain_state(payload);
}

TEST_F(HostStateTest, RefusedStateAtTheSafePointLeavesTheRunWhereItWas) {
    const std::vector<uint8_t> epoch_ahead = state_with_epoch_ahead();
    ASSERT_FALSE(epoch_ahead.empty());
    const std::vector<uint8_t> junk = {'n', 'o', 'p', 'e'};
    struct Case {
        const char* name;
        std::vector<uint8_t> state;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no section at all", plain_state(junk), "save state has no HOST section"},
        {"video epoch past the clock", epoch_ahead, "save state has an invalid video timing epoch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No run active: only the completion hears of it.
        auto idle = make_host();
        ASSERT_TRUE(idle);
        std::string error = "no answer";
        idle->load_state(c.state, [&error](const std::string& e) { error = e; });
        EXPECT_EQ(error, c.error);

        // During a run: the completion hears of it, and the game counts on
        // from where it was, not from the state's count.
        auto host = make_host();
        ASSERT_TRUE(host);
        error = "no answer";
        uint32_t counter_asked = 0;
        uint64_t frame_asked = 0;
        uint64_t restores = 0;
        std::vector<std::pair<uint64_t, uint32_t>> after;  // frame and counter at each frame after the answer
        const RunResult r = run_frames(*host, 100, [&](uint64_t frame) {
            const uint32_t counter = host->machine->ctx().r[8];
            if (error != "no answer") after.emplace_back(frame, counter);
            if (frame != 10) return;
            counter_asked = counter;
            frame_asked = frame;
            restores = host->machine->restores;
            host->load_state(c.state, [&error](const std::string& e) { error = e; });
        });
        EXPECT_EQ(r.status, 0) << r.message;
        EXPECT_EQ(error, c.error);
        ASSERT_GE(after.size(), 80u);
        EXPECT_EQ(after.front().first, frame_asked + 1);
        EXPECT_GT(after.front().second, counter_asked);
        EXPECT_EQ(host->machine->bus.read(kCounter & 0x1FFFFFFF, 4), host->machine->ctx().r[8]);
        EXPECT_EQ(host->machine->restores, restores);
        EXPECT_EQ(logged_prefix("load state: "), 0u);
    }
}

TEST_F(HostStateTest, JobsAskedAfterALoadRunAfterItInTheirOrder) {
    // Two states of a run, a few frames apart, and one that is refused at
    // the safe point.
    const std::vector<uint8_t> early = state_at_frame(3);
    const std::vector<uint8_t> late = state_at_frame(6);
    const std::vector<uint8_t> refused = state_with_epoch_ahead();
    ASSERT_FALSE(early.empty());
    ASSERT_FALSE(late.empty());
    ASSERT_FALSE(refused.empty());
    const uint32_t early_counter = saved_counter(early);
    const uint32_t late_counter = saved_counter(late);
    ASSERT_GT(late_counter, early_counter + 1000);

    struct Case {
        const char* name;
        std::vector<const std::vector<uint8_t>*> loads;  // asked in this order, then a save
        std::vector<std::string> errors;                 // what each load's completion hears
        bool saves_what_it_loaded;                       // else the running state, kept
    };
    const std::vector<Case> cases = {
        {"a state that loads", {&early}, {""}, true},
        {"a state refused at the safe point", {&refused}, {"save state has an invalid video timing epoch"}, false},
        {"two states, the later one last", {&early, &late}, {"", ""}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = make_host();
        ASSERT_TRUE(host);
        std::vector<std::string> answers;
        std::vector<uint8_t> saved;
        std::string save_error = "no answer";
        std::atomic<bool> saved_done{false};
        uint32_t counter_asked = 0;
        bool asked = false;
        const RunResult r = run_frames(
            *host, 1,
            [&](uint64_t frame) {
                if (frame != 10 || asked) return;
                asked = true;
                counter_asked = host->machine->ctx().r[8];
                for (const std::vector<uint8_t>* state : c.loads)
                    host->load_state(*state, [&answers](const std::string& e) { answers.push_back(e); });
                host->save_state_async([&](std::vector<uint8_t> bytes, const std::string& e) {
                    saved = std::move(bytes);
                    save_error = e;
                    saved_done = true;
                });
            },
            &saved_done);
        EXPECT_EQ(r.status, 0) << r.message;
        EXPECT_EQ(answers, c.errors);
        EXPECT_EQ(save_error, "");
        ASSERT_FALSE(saved.empty());
        // The save captured the machine as the loads left it, one step on.
        const uint32_t from = c.saves_what_it_loaded ? saved_counter(*c.loads.back()) : counter_asked;
        const uint32_t counter = saved_counter(saved);
        EXPECT_GT(counter, from);
        EXPECT_LE(counter, from + 2);
    }
}

TEST_F(HostStateTest, RefusedStateEndsTheRunWhenTheRunningStateCannotBeKept) {
    // An event that no device saves makes the machine's own state impossible
    // to capture, so a refused state cannot be undone.
    const std::vector<uint8_t> state = plain_state({'n', 'o', 'p', 'e'});
    auto host = make_host();
    ASSERT_TRUE(host);
    std::string error = "no answer";
    bool asked = false;
    const RunResult r = run_frames(*host, 100, [&](uint64_t) {
        if (asked) return;
        asked = true;
        host->machine->scheduler.schedule(int64_t{1} << 50, [](int64_t) {});
        host->load_state(state, [&error](const std::string& e) { error = e; });
    });
    EXPECT_EQ(error, "save state has no HOST section");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.message,
              "loading a save state failed midway: save state has no HOST section (the running state could not be "
              "kept: scheduler holds events no device saves)");
    // An empty completion is allowed.
    host->load_state(state, nullptr);
}

TEST(HostIdentity, HashStartsFromItsOwnBasis) {
    EXPECT_EQ(zr4::host::hash_bytes({}), 0x5A52345354415445ull);
    const uint8_t one[] = {0x41};
    EXPECT_EQ(zr4::host::hash_bytes(one), (0x5A52345354415445ull ^ 0x41) * 0x100000001B3ull);
}

}  // namespace
