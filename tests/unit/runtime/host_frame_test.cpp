// A host override that calls game code and has work left after the call
// holds a host frame: a save asked for meanwhile waits until the override
// has returned, so loading it never drops the override's remaining work.
// Checked in process on a small hand-written game module (built by the
// system C compiler) whose main loop calls one function that the test
// overrides.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/host.h"
#include "runtime/machine.h"
#include "tests/support/disc_maker.h"
#include "tests/support/psx_exe_writer.h"

namespace fs = std::filesystem;
using zr4::host::Host;
using zr4::host::RunResult;
using zr4::host::StopRun;

namespace {

constexpr uint32_t kEntry = 0x80010000;
constexpr uint32_t kRoundCheck = 0x80010008;  // main's event check, between calls
constexpr uint32_t kInner = 0x80010100;
constexpr uint32_t kInnerCheck = 0x80010104;  // the event check inside the called function

// Main counts rounds in t0 and calls the inner function once per round; the
// inner function runs for a few frames' worth of cycles, with event checks.
constexpr char kModuleSource[] = R"(
#include "zr4/recomp.h"

static void guest_entry(RecompContext* ctx);
static void guest_inner(RecompContext* ctx);

static const RecompFuncEntry funcs[] = {{0x80010000u, guest_entry}, {0x80010100u, guest_inner}, {0u, 0}};
static const RecompResumeEntry resumes[] = {
    {0x80010008u, guest_entry}, {0x80010010u, guest_entry}, {0x80010104u, guest_inner}, {0u, 0}};
const RecompSegment zr4_segments[] = {
    {"main", 0x80010000u, 0x1000u, 0u, funcs, 2u, NULL, 0u, NULL, 0u, 0u, NULL, 0u, resumes}};
const uint32_t zr4_segment_count = 1;
const char zr4_module_build_id[] = "hostframe";

static void guest_entry(RecompContext* ctx) {
    if (ZR4_UNLIKELY(ctx->resume)) {
        uint32_t rp = ctx->resume;
        ctx->resume = 0;
        if (rp == 0x80010008u) goto L_80010008;
        if (rp == 0x80010010u) goto L_80010010;
        ctx->resume = rp;
        zr4_bad_resume(ctx, 0x80010000u);
        return;
    }
    for (;;) {
        ctx->r[8] += 1;
        ctx->cycles += 1000;
        ZR4_CHECK_EVENTS(ctx, 0x80010008u);
    L_80010008:;
        ctx->r[31] = 0x80010010u;
        zr4_call(ctx, 0x80010100u);
    L_80010010:;
    }
}

static void guest_inner(RecompContext* ctx) {
    if (ZR4_UNLIKELY(ctx->resume)) {
        uint32_t rp = ctx->resume;
        ctx->resume = 0;
        if (rp == 0x80010104u) goto L_80010104;
        ctx->resume = rp;
        zr4_bad_resume(ctx, 0x80010100u);
        return;
    }
    ctx->r[10] = 0;
    do {
        ctx->r[10] += 1;
        ctx->cycles += 1000;
        ZR4_CHECK_EVENTS(ctx, 0x80010104u);
    L_80010104:;
    } while (ctx->r[10] < 2000u);
}
)";

// The override of the inner function: the game's own function, then work of
// its own (t3 counts finished rounds), with or without holding a host frame.
zr4::Machine* g_machine = nullptr;
bool g_hold_frame = true;

void finishing_override(RecompContext* ctx) {
    if (g_hold_frame) {
        zr4::HostFrameScope frame(*g_machine);
        g_machine->resolve(kInner)(ctx);
    } else {
        g_machine->resolve(kInner)(ctx);
    }
    ctx->r[11] += 1;
}

class HostFrameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_ = new zr4test::TempDir();
        std::string log;
        zr4test::write_text(*shared_ / "module.c", kModuleSource);
        const std::vector<std::string> argv = {
            "cc", "-shared", "-fPIC", "-fexceptions", "-O1",
            "-I" + std::string(ZR4_TEST_SOURCE_DIR) + "/toolchain/include", "-o", (*shared_ / "module.so").string(),
            (*shared_ / "module.c").string(), std::string(ZR4_TEST_SOURCE_DIR) + "/toolchain/module/module_entry.c"};
        ASSERT_EQ(zr4test::run_program(argv, &log), 0) << log;
        const fs::path tree = *shared_ / "tree";
        fs::create_directories(tree);
        zr4test::write_text(tree / "SYSTEM.CNF", "BOOT = cdrom:\\SLUS_099.17;1\r\n");
        zr4test::PsxExeLayout layout;
        layout.pc = kEntry;
        layout.text_addr = kEntry;
        zr4test::write_file(tree / "SLUS_099.17", zr4test::make_psx_exe(layout, std::vector<uint8_t>(2048, 0)));
        std::string error;
        ASSERT_TRUE(zr4test::make_disc(tree, *shared_ / "game.bin", error)) << error;
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    // A host whose inner function is overridden.
    std::unique_ptr<Host> make_host() {
        zr4::host::Config config;
        config.disc_path = (*shared_ / "game.cue").string();
        config.module_path = (*shared_ / "module.so").string();
        config.card_mode = 1;
        config.index_path = (dir_ / "cache" / "disc.index").string();
        std::string error;
        std::unique_ptr<Host> host = Host::create(config, error);
        EXPECT_NE(host, nullptr) << error;
        if (host) {
            g_machine = host->machine.get();
            host->machine->set_override(kInner, finishing_override);
        }
        return host;
    }

    static zr4test::TempDir* shared_;
    zr4test::TempDir dir_;
};
zr4test::TempDir* HostFrameTest::shared_ = nullptr;

TEST_F(HostFrameTest, SaveWaitsForTheOverrideAndItsLoadKeepsItsWork) {
    struct Case {
        bool hold_frame;
        uint32_t resume_at;     // where the captured state resumes
        uint32_t rounds_ahead;  // started minus finished rounds after the load
    };
    // Without the host frame the save lands inside the game's function, and
    // the loaded state returns past the override: one round never finishes.
    for (const Case c : {Case{true, kRoundCheck, 1}, Case{false, kInnerCheck, 2}}) {
        SCOPED_TRACE(c.hold_frame ? "holding a host frame" : "without a host frame");
        g_hold_frame = c.hold_frame;
        auto first = make_host();
        ASSERT_TRUE(first);
        // Asked for at the first frame, which comes while the override runs
        // the game's function.
        std::vector<uint8_t> state;
        std::string error = "no answer";
        bool asked = false;
        uint32_t frames_held_at_save = 99;
        RunResult r = first->run([&](uint64_t) {
            if (!asked) {
                asked = true;
                EXPECT_EQ(g_machine->host_frames, c.hold_frame ? 1u : 0u);
                first->save_state([&](std::vector<uint8_t> bytes, const std::string& e) {
                    state = std::move(bytes);
                    error = e;
                    frames_held_at_save = g_machine->host_frames;
                });
            }
            if (error != "no answer") throw StopRun{};
        });
        EXPECT_EQ(r.status, 0) << r.message;
        ASSERT_EQ(error, "");
        EXPECT_EQ(frames_held_at_save, 0u);

        auto second = make_host();
        ASSERT_TRUE(second);
        error = "no answer";
        second->load_state(state, [&error](const std::string& e) { error = e; });
        ASSERT_EQ(error, "");
        EXPECT_EQ(second->machine->loaded_resume, c.resume_at);
        const uint32_t rounds_at_save = second->machine->ctx().r[8];
        EXPECT_EQ(rounds_at_save - second->machine->ctx().r[11], 1u);
        uint64_t frames = 0;
        r = second->run([&](uint64_t) {
            if (++frames == 12) throw StopRun{};
        });
        EXPECT_EQ(r.status, 0) << r.message;
        const RecompContext& ctx = second->machine->ctx();
        EXPECT_GT(ctx.r[8], rounds_at_save);
        EXPECT_EQ(ctx.r[8] - ctx.r[11], c.rounds_ahead);
    }
}

}  // namespace
