// Builds a game module from translated functions with the toolchain's Zig
// compiler, header and module entry, loads it and runs the generated code on
// a context, so that the emitted C text, the header and the entry point are
// checked together as the external compiler sees them.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "recompiler/strformat.h"
#include "recompiler/translate_function.h"
#include "toolchain/include/zr4/recomp.h"
#include "translate_fixture.h"

namespace {

using namespace translate_fixture;
namespace fs = std::filesystem;

// Guest start addresses of the four functions. They are 0x100 apart inside the one segment that
// begins at 0x80010000.
constexpr uint32_t kLoop = 0x80010000u;
constexpr uint32_t kTable = 0x80010100u;
constexpr uint32_t kLoads = 0x80010200u;
constexpr uint32_t kCalls = 0x80010300u;

// Everything the host callbacks see during a call. The global is reset by SetUp before each test.
struct Recorded {
    std::vector<uint32_t> call_targets;
    // Holds r31 and r4 as seen inside callee, which shows the link register and the delay-slot
    // value the caller set before the indirect call.
    std::vector<std::pair<uint32_t, uint32_t>> callee_r31_r4;
    int check_events = 0;
    // Copied at event time, because the generated code clears ctx->safe_point once the check
    // returns.
    uint32_t safe_point = 0;
    std::vector<std::pair<uint32_t, uint32_t>> bad_jumps;
    std::vector<std::pair<uint32_t, uint32_t>> bad_resumes;
} recorded;

void callee(RecompContext* ctx) { recorded.callee_r31_r4.push_back({ctx->r[31], ctx->r[4]}); }
// Every call through the runtime is recorded and resolved to callee, whatever the address.
RecompFunc host_call(RecompContext*, uint32_t address)
{
    recorded.call_targets.push_back(address);
    return callee;
}
// The bus callbacks do nothing. The loads checked below get their values from ctx->ram, which is
// filled by poke.
uint32_t host_read(RecompContext*, uint32_t, uint32_t) { return 0; }
void host_write(RecompContext*, uint32_t, uint32_t, uint32_t) {}
void host_check_events(RecompContext* ctx)
{
    ++recorded.check_events;
    recorded.safe_point = ctx->safe_point;
    // Pushing the deadline out stops the event from firing again in the same run, so the loop test
    // sees exactly one check.
    ctx->deadline = INT64_MAX;
}
void host_bad_jump(RecompContext*, uint32_t pc, uint32_t target) { recorded.bad_jumps.push_back({pc, target}); }
void host_bad_resume(RecompContext* ctx, uint32_t pc) { recorded.bad_resumes.push_back({pc, ctx->resume}); }

// Only the version differs between the two tables: init refuses version 2 and keeps version 1.
RecompHostApi make_api(uint64_t version)
{
    RecompHostApi api{};
    api.version = version;
    api.read = host_read;
    api.write = host_write;
    api.call = host_call;
    api.check_events = host_check_events;
    api.bad_jump = host_bad_jump;
    api.bad_resume = host_bad_resume;
    return api;
}
const RecompHostApi good_api = make_api(1);
const RecompHostApi other_api = make_api(2);

// The four guest functions of the module.
Fixture make_fixture()
{
    Fixture f("MAIN", kLoop, {});
    // v0 = 10, then a three-instruction body (addiu, bne, delay nop) runs ten times, then jr and
    // nop. At one cycle per instruction that gives 1 + 30 + 2 = 33 cycles.
    f.put(kLoop, {addiu(v0, zero, 10), addiu(v0, v0, -1), bne(v0, zero, kLoop + 8, kLoop + 4), nop,
                  jr(ra), nop});
    f.add(kLoop, 6);
    // The index in a0 is bounds-checked against 3, with out-of-range values branching to the
    // return at +0x28. It is then scaled by 4 and added to 0x80020000, and the word loaded there
    // is the target of jr v0 at +0x1C. Case +0x24 sets v1 = 1, case +0x28 returns directly, and
    // 0x80030000 lies outside the function.
    f.put(kTable, {sltiu(at, a0, 3), beq(at, zero, kTable + 4, kTable + 0x28), sll(v0, a0, 2),
                   lui(at, 0x8002), addu(at, at, v0), lw(v0, 0, at), nop, jr(v0), nop,
                   addiu(v1, zero, 1), jr(ra), nop});
    // Describes the jr at +0x1C, the table base and its three known targets. The test writes the
    // table itself at physical 0x20000.
    f.add(kTable, 12).jump_tables.push_back(
        {kTable + 0x1C, 0x80020000u, {kTable + 0x24, kTable + 0x28, 0x80030000u}});
    // Back-to-back loads test the load delay slot. Each load's result is hidden from the next
    // instruction only.
    f.put(kLoads, {lw(v0, 0, a0), addu(v1, v0, zero), lw(a2, 4, a0), lw(a3, 0, a2), addu(t0, a3, a2),
                   jr(ra), nop});
    f.add(kLoads, 7);
    // jal to kLoop sets a0 = 9 in its delay slot. jalr through t9 links ra to kCalls + 0x10 and
    // sets a0 = 5 before the target runs.
    f.put(kCalls, {jal(kLoop), addiu(a0, zero, 9), jalr(ra, t9), addiu(a0, zero, 5), jr(ra), nop});
    f.add(kCalls, 6);
    return f;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Compile-time checks that the C compiler lays the structures out as C++ does.
std::string layout_source()
{
    // Each offset and size measured by this C++ build becomes a _Static_assert in layout.c, so the
    // Zig C compile fails if its layout of the shared structures differs.
    std::string text = "#include <stddef.h>\n#include \"zr4/recomp.h\"\n";
    auto check = [&](const char* expression, size_t value) {
        text += mipsloom::strformat("_Static_assert(%s == %zu, \"%s\");\n", expression, value, expression);
    };
// Stringises the type and field, so the failed assertion's message names the exact member.
#define ZR4_CHECK_OFFSET(type, field) check("offsetof(" #type ", " #field ")", offsetof(type, field))
    ZR4_CHECK_OFFSET(RecompContext, r);
    ZR4_CHECK_OFFSET(RecompContext, hi);
    ZR4_CHECK_OFFSET(RecompContext, lo);
    ZR4_CHECK_OFFSET(RecompContext, cop0);
    ZR4_CHECK_OFFSET(RecompContext, ram);
    ZR4_CHECK_OFFSET(RecompContext, scratchpad);
    ZR4_CHECK_OFFSET(RecompContext, cycles);
    ZR4_CHECK_OFFSET(RecompContext, deadline);
    ZR4_CHECK_OFFSET(RecompContext, bus);
    ZR4_CHECK_OFFSET(RecompContext, machine);
    ZR4_CHECK_OFFSET(RecompContext, safe_point);
    ZR4_CHECK_OFFSET(RecompContext, resume);
    ZR4_CHECK_OFFSET(RecompHostApi, gte_cmd);
    ZR4_CHECK_OFFSET(RecompSegment, funcs);
    ZR4_CHECK_OFFSET(RecompSegment, code_hash);
    ZR4_CHECK_OFFSET(RecompSegment, stale);
    ZR4_CHECK_OFFSET(RecompSegment, resume);
    ZR4_CHECK_OFFSET(RecompResumeEntry, function);
    ZR4_CHECK_OFFSET(RecompModuleInfo, segments);
    ZR4_CHECK_OFFSET(RecompModuleInfo, segment_count);
#undef ZR4_CHECK_OFFSET
    check("sizeof(RecompContext)", sizeof(RecompContext));
    check("sizeof(RecompHostApi)", sizeof(RecompHostApi));
    check("sizeof(RecompSegment)", sizeof(RecompSegment));
    check("sizeof(RecompModuleInfo)", sizeof(RecompModuleInfo));
    return text;
}

class GeneratedModule : public ::testing::Test {
protected:
    // Builds, loads and initialises the module once for the whole suite. A failed ASSERT here only
    // leaves this function, so SetUp checks info before each test.
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/zr4-generated-module-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;

        Fixture f = make_fixture();
        // Both translation units declare every function symbol. The table rows pair each guest
        // start address with its symbol in the analysis order.
        std::string code = "#include \"zr4/recomp.h\"\n\n";
        std::string tables = "#include \"zr4/recomp.h\"\n\n";
        std::string rows;
        for (const auto& [start, function] : f.analysis.functions) {
            const std::string symbol = mipsloom::function_symbol("MAIN", start);
            code += "void " + symbol + "(RecompContext* ctx);\n";
            tables += "void " + symbol + "(RecompContext* ctx);\n";
            rows += mipsloom::strformat("    {0x%08Xu, %s},\n", start, symbol.c_str());
        }
        for (const auto& [start, function] : f.analysis.functions) {
            code += "\n" + mipsloom::emit_function(f.job(), function, nullptr, nullptr);
        }
        // One segment named MAIN at 0x80010000 with funcs_MAIN and a function count of 4, which
        // EntryPointDescribesTheModule checks. The probe, range, stale and resume tables all have
        // zero counts.
        tables += "static const RecompFuncEntry funcs_MAIN[] = {\n" + rows + "};\n" +
                  "static const RecompProbe probes_MAIN[] = {{0, 0}};\n"
                  "static const RecompRange ranges_MAIN[] = {{0, 0}};\n"
                  "static const uint16_t stale_MAIN[] = {0};\n"
                  "static const RecompResumeEntry resume_MAIN[] = {{0, 0}};\n"
                  "const RecompSegment zr4_segments[] = {\n"
                  "    {\"MAIN\", 0x80010000u, 1024u, 0u, funcs_MAIN, 4u, probes_MAIN, 0u, ranges_MAIN, 0u, "
                  "0u, stale_MAIN, 0u, resume_MAIN},\n"
                  "};\n"
                  "const uint32_t zr4_segment_count = 1u;\n";
        write_file(dir / "MAIN_0.c", code);
        write_file(dir / "zr4_tables.c", tables);
        write_file(dir / "layout.c", layout_source());
        // The build id string that the entry point reports and the first test compares.
        write_file(dir / "build_id.c", "const char zr4_module_build_id[] = \"0123456789abcdef\";\n");

        const std::string toolchain = ZR4_TEST_TOOLCHAIN_DIR;
        const std::string cache = std::string(ZR4_TEST_BINARY_DIR) + "/zig-cache";
        const fs::path module = dir / "module.so";
        // The Zig caches live in the build tree. Warnings that often hide a mismatch between the
        // emitted C and the header are made errors. All compiler output goes to log.txt, which is
        // printed with the command and the generated code on failure.
        const std::string command =
            "ZIG_GLOBAL_CACHE_DIR='" + cache + "' ZIG_LOCAL_CACHE_DIR='" + cache + "' '" + toolchain +
            "/zig' cc -target x86_64-linux-gnu -fexceptions -fPIC -shared -O1 -Wall "
            "-Werror=implicit-function-declaration -Werror=incompatible-pointer-types "
            "-Werror=int-conversion -I'" + toolchain + "/include' -o '" + module.string() + "' '" +
            (dir / "MAIN_0.c").string() + "' '" + (dir / "zr4_tables.c").string() + "' '" +
            (dir / "layout.c").string() + "' '" + (dir / "build_id.c").string() + "' '" + toolchain +
            "/module/module_entry.c' > '" + (dir / "log.txt").string() + "' 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_EQ(status, 0) << command << "\n" << read_file(dir / "log.txt") << "\n" << code;

        // RTLD_NOW resolves every symbol at load time, so an unresolved reference fails here
        // rather than during a test.
        handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        init = reinterpret_cast<RecompModuleInit>(dlsym(handle, "zr4_module_init"));
        ASSERT_NE(init, nullptr);
        // A table of another version is refused; the right one is kept.
        ASSERT_EQ(init(&other_api), nullptr);
        info = init(&good_api);
        ASSERT_NE(info, nullptr);
    }

    static void TearDownTestSuite()
    {
        if (handle) dlclose(handle);
        handle = nullptr;
        info = nullptr;
        std::error_code ignored;
        if (!dir.empty()) fs::remove_all(dir, ignored);
    }

    // Each test starts with fresh RAM, scratchpad, registers, cycle count and records. The
    // deadline is set so no event is due unless the test lowers it.
    void SetUp() override
    {
        ASSERT_NE(info, nullptr) << "the module was not built";
        recorded = Recorded{};
        ctx.ram = ram.data();
        ctx.scratchpad = scratchpad.data();
        ctx.deadline = INT64_MAX;
    }

    // A linear search of the segment's function table. On a miss it records a failure and returns
    // a no-op, so the test goes on without crashing.
    RecompFunc function(uint32_t address) const
    {
        const RecompSegment& segment = info->segments[0];
        for (uint32_t i = 0; i < segment.func_count; ++i) {
            if (segment.funcs[i].address == address) return segment.funcs[i].function;
        }
        ADD_FAILURE() << "no function at " << std::hex << address;
        return [](RecompContext*) {};
    }

    // Writes a host-order word at a physical RAM offset. Guest address 0x80000400 reads
    // ram[0x400], as the load test relies on.
    void poke(uint32_t physical, uint32_t word) { std::memcpy(&ram[physical], &word, 4); }

    static inline fs::path dir;
    static inline void* handle = nullptr;
    static inline RecompModuleInit init = nullptr;
    static inline const RecompModuleInfo* info = nullptr;

    // 2 MiB of RAM and 1 KiB of scratchpad, indexed by physical offset.
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x200000);
    std::vector<uint8_t> scratchpad = std::vector<uint8_t>(0x400);
    RecompContext ctx{};
};

TEST_F(GeneratedModule, EntryPointDescribesTheModule)
{
    EXPECT_EQ(info->version, 1u);
    EXPECT_STREQ(info->build_id, "0123456789abcdef");
    ASSERT_EQ(info->segment_count, 1u);
    EXPECT_STREQ(info->segments[0].name, "MAIN");
    EXPECT_EQ(info->segments[0].func_count, 4u);
    // Only the entry point is exported.
    EXPECT_EQ(dlsym(handle, "zr4_segments"), nullptr);
    EXPECT_EQ(dlsym(handle, "zr4_host"), nullptr);
}

TEST_F(GeneratedModule, LoopCountsCyclesChecksEventsAndResumes)
{
    RecompFunc loop = function(kLoop);
    loop(&ctx);
    EXPECT_EQ(ctx.r[2], 0u);
    // 1 + 10 * 3 + 2 = 33, traced in make_fixture.
    EXPECT_EQ(ctx.cycles, 1 + 10 * 3 + 2);
    EXPECT_EQ(recorded.check_events, 0);

    // A due event is served once at the loop head, which is the safe point.
    ctx.cycles = 0;
    // With the deadline at 0, the event is due at the first loop head, kLoop + 4, which is
    // reported as the safe point.
    ctx.deadline = 0;
    loop(&ctx);
    EXPECT_EQ(recorded.check_events, 1);
    EXPECT_EQ(recorded.safe_point, kLoop + 4);
    EXPECT_EQ(ctx.safe_point, 0u);

    // Re-entry at the loop head skips the initialisation.
    ctx.cycles = 0;
    ctx.r[2] = 3;
    // Resuming at kLoop + 4 skips v0 = 10: three iterations of three cycles plus the two-cycle
    // return gives 11. The request is cleared once taken.
    ctx.resume = kLoop + 4;
    loop(&ctx);
    EXPECT_EQ(ctx.resume, 0u);
    EXPECT_EQ(ctx.r[2], 0u);
    EXPECT_EQ(ctx.cycles, 3 * 3 + 2);

    // An address the function cannot resume at is reported with the
    // function's start, the request left in place.
    ctx.r[2] = 77;
    // kLoop + 8 is the bne inside the loop, not a resume point. No guest code runs, so v2 keeps
    // 77.
    ctx.resume = kLoop + 8;
    loop(&ctx);
    EXPECT_EQ(ctx.r[2], 77u);
    EXPECT_EQ(recorded.bad_resumes, (std::vector<std::pair<uint32_t, uint32_t>>{{kLoop, kLoop + 8}}));
}

TEST_F(GeneratedModule, JumpTableCases)
{
    RecompFunc table = function(kTable);
    poke(0x20000, kTable + 0x24);
    poke(0x20004, kTable + 0x28);
    poke(0x20008, 0x80030000u);
    struct Case {
        uint32_t index;
        uint32_t v1;
    };
    // Index 0 reaches +0x24 and sets v1 = 1. Index 1 returns at once, and index 7 fails the bound
    // check, so both leave v1 at 99. No case calls out to the host.
    for (const Case& c : {Case{0, 1}, Case{1, 99}, Case{7, 99}}) {
        ctx.r[4] = c.index;
        ctx.r[3] = 99;
        table(&ctx);
        EXPECT_EQ(ctx.r[3], c.v1) << c.index;
    }
    EXPECT_TRUE(recorded.call_targets.empty());
    // Index 2's target, 0x80030000, is outside the function, so it goes through host_call.
    ctx.r[4] = 2;
    table(&ctx);
    EXPECT_EQ(recorded.call_targets, (std::vector<uint32_t>{0x80030000u}));

    // A table word outside the known targets is reported with the pc of the jr at +0x1C and the
    // bad target.
    poke(0x20004, 0x12345678u);
    ctx.r[4] = 1;
    table(&ctx);
    EXPECT_EQ(recorded.bad_jumps,
              (std::vector<std::pair<uint32_t, uint32_t>>{{kTable + 0x1C, 0x12345678u}}));
}

TEST_F(GeneratedModule, LoadDelaysAndCalls)
{
    // lw v0 ; addu v1,v0 sees the old v0. lw a2 ; lw a3,0(a2) uses the old
    // a2 ; addu t0,a3,a2 sees the new a2 and the old a3.
    poke(0x400, 100);
    poke(0x404, 0x80000500u);
    poke(0x600, 55);
    ctx.r[4] = 0x80000400u;
    ctx.r[2] = 7;
    ctx.r[6] = 0x80000600u;
    ctx.r[7] = 3;
    function(kLoads)(&ctx);
    EXPECT_EQ(ctx.r[2], 100u);
    EXPECT_EQ(ctx.r[3], 7u);
    EXPECT_EQ(ctx.r[6], 0x80000500u);
    EXPECT_EQ(ctx.r[7], 55u);
    EXPECT_EQ(ctx.r[8], 3u + 0x80000500u);
    // Five cycles for the instructions before jr, plus two for jr and its delay slot.
    EXPECT_EQ(ctx.cycles, 5 + 2);

    // A direct call into the segment, then an indirect one through the
    // runtime with the link and delay slot done first.
    ctx.cycles = 0;
    ctx.r[25] = 0x80040000u;
    function(kCalls)(&ctx);
    // v2 is 0 because the direct call ran the kLoop countdown.
    EXPECT_EQ(ctx.r[2], 0u);
    // The direct jal stays inside the module and never reaches host_call. Only the jalr target
    // does.
    EXPECT_EQ(recorded.call_targets, (std::vector<uint32_t>{0x80040000u}));
    EXPECT_EQ(recorded.callee_r31_r4, (std::vector<std::pair<uint32_t, uint32_t>>{{kCalls + 0x10, 5}}));
    // jal and delay slot (2), the kLoop body (33), jalr and delay slot (2), then jr and nop (2).
    // The callee reached through the host adds no cycles.
    EXPECT_EQ(ctx.cycles, 2 + (1 + 10 * 3 + 2) + 2 + 2);
}

}  // namespace
