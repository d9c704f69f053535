// Tests of the source writing driver: chunking, declarations, resume files,
// the output folder, rewriting only changed files, failures, and that every
// generated file compiles with the module compiler.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "recompiler/project.h"
#include "recompiler/source_writer.h"
#include "recompiler/translate_function.h"
#include "tests/support/disc_maker.h"

namespace {

namespace fs = std::filesystem;

// Hand assembly of the instructions these tests need.
enum Reg : uint32_t { zero = 0, at = 1, v0 = 2, v1 = 3, a0 = 4, a1 = 5, t0 = 8, t1 = 9, t2 = 10,
                      t3 = 11, t9 = 25, sp = 29, ra = 31 };
uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (uint32_t(imm) & 0xFFFF);
}
uint32_t rtype(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t shamt, uint32_t funct) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (shamt << 6) | funct;
}
int32_t offset(uint32_t pc, uint32_t target) { return int32_t(target - (pc + 4)) / 4; }
constexpr uint32_t nop = 0;
uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return itype(9, rs, rt, imm); }
uint32_t sltiu(uint32_t rt, uint32_t rs, int32_t imm) { return itype(11, rs, rt, imm); }
uint32_t lui(uint32_t rt, uint32_t imm) { return itype(15, 0, rt, int32_t(imm)); }
uint32_t lw(uint32_t rt, int32_t off, uint32_t base) { return itype(35, base, rt, off); }
uint32_t sw(uint32_t rt, int32_t off, uint32_t base) { return itype(43, base, rt, off); }
uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return rtype(rs, rt, rd, 0, 33); }
uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sh) { return rtype(0, rt, rd, sh, 0); }
uint32_t jr(uint32_t rs) { return rtype(rs, 0, 0, 0, 8); }
uint32_t jalr(uint32_t rd, uint32_t rs) { return rtype(rs, 0, rd, 0, 9); }
uint32_t brk() { return 13; }
uint32_t jal(uint32_t target) { return (3u << 26) | ((target >> 2) & 0x03FFFFFF); }
uint32_t beq(uint32_t rs, uint32_t rt, uint32_t pc, uint32_t target) { return itype(4, rs, rt, offset(pc, target)); }
uint32_t bne(uint32_t rs, uint32_t rt, uint32_t pc, uint32_t target) { return itype(5, rs, rt, offset(pc, target)); }
uint32_t hi(uint32_t address) { return (address + 0x8000) >> 16; }
int32_t lo(uint32_t address) { return int16_t(address & 0xFFFF); }
std::vector<uint32_t> bios_stub(uint32_t vector, uint32_t function) {
    return {0x240A0000u | vector, 0x01400008u, 0x24090000u | function};
}

mipsloom::Segment make_segment(const std::string& name, uint32_t base, const std::vector<uint32_t>& words) {
    mipsloom::Segment segment;
    segment.name = name;
    segment.base = base;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            segment.image.push_back(uint8_t(w >> (8 * i)));
    return segment;
}

// Discovery from the given entries only, without the scans.
mipsloom::SegmentOptions only_entries(std::vector<uint32_t> entries) {
    mipsloom::SegmentOptions options;
    options.entries = std::move(entries);
    options.scan_data_pointers = false;
    options.scan_jal_targets = false;
    options.fill_gaps = false;
    return options;
}

constexpr uint32_t kMainBase = 0x80010000u;
constexpr uint32_t kOvlBase = 0x80100000u;

// A function made of the consecutive instructions [start, end).
mipsloom::FunctionInfo straight_function(uint32_t start, uint32_t end) {
    mipsloom::FunctionInfo f;
    f.start = start;
    f.end = end;
    for (uint32_t a = start; a < end; a += 4)
        f.instructions.push_back(a);
    return f;
}

// A project whose segments and analyses are given by hand: each segment's
// functions run from one start to the next (the last to the image end).
struct HandProject {
    mipsloom::Project project;

    void add(const std::string& name, uint32_t base, const std::vector<uint32_t>& words,
             const std::vector<uint32_t>& starts) {
        project.segments.push_back(make_segment(name, base, words));
        mipsloom::SegmentAnalysis analysis;
        const uint32_t image_end = base + uint32_t(words.size() * 4);
        for (size_t i = 0; i < starts.size(); ++i) {
            const uint32_t end = i + 1 < starts.size() ? starts[i + 1] : image_end;
            analysis.functions[starts[i]] = straight_function(starts[i], end);
        }
        project.analyses.push_back(std::move(analysis));
    }
    // Called once all segments are added, so the pointers stay valid.
    mipsloom::Project& finish() {
        project.plans.clear();
        for (size_t i = 0; i < project.segments.size(); ++i)
            project.plans.push_back({&project.segments[i], &project.analyses[i], 0});
        return project;
    }
};

// n functions of "jr ra; nop" each.
std::vector<uint32_t> returns(size_t n) {
    std::vector<uint32_t> words;
    for (size_t i = 0; i < n; ++i) {
        words.push_back(jr(ra));
        words.push_back(nop);
    }
    return words;
}
std::vector<uint32_t> starts_every(uint32_t base, size_t n, uint32_t step) {
    std::vector<uint32_t> starts;
    for (size_t i = 0; i < n; ++i)
        starts.push_back(base + uint32_t(i) * step);
    return starts;
}

mipsloom::EmitJob job_for(const mipsloom::Project& p, size_t index) {
    mipsloom::EmitJob job;
    job.segment = &p.segments[index];
    job.analysis = &p.analyses[index];
    job.resident = &p.analyses[0];
    return job;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kOvlHeader = "/* Generated by mipsloom from OVL. Do not edit. */\n#include \"zr4/recomp.h\"\n\n";

TEST(WriteSegmentSources, ChunksOfAtMost64Functions) {
    struct Case {
        size_t functions;
        size_t per_file;
        std::vector<size_t> per_chunk;  // functions in each function file
    };
    const std::vector<Case> cases = {
        {0, 64, {}}, {1, 64, {1}}, {64, 64, {64}}, {65, 64, {64, 1}}, {129, 64, {64, 64, 1}},
        {65, 0, {65}}, {0, 0, {}},
    };
    for (const Case& c : cases) {
        HandProject hp;
        hp.add("MAIN", kMainBase, returns(1), {kMainBase});
        hp.add("OVL", kOvlBase, returns(c.functions), starts_every(kOvlBase, c.functions, 8));
        const mipsloom::Project& p = hp.finish();

        const auto files = mipsloom::write_segment_sources(job_for(p, 1), c.per_file, nullptr);
        const std::string what = std::to_string(c.functions) + " functions, " + std::to_string(c.per_file);
        ASSERT_EQ(files.size(), c.per_chunk.size() + 1) << what;
        for (size_t k = 0; k < c.per_chunk.size(); ++k) {
            EXPECT_EQ(files[k].name, "OVL_" + std::to_string(k) + ".c") << what;
            EXPECT_EQ(count_of(files[k].text, "(RecompContext* ctx) {\n"), c.per_chunk[k]) << what;
            EXPECT_EQ(files[k].text.rfind(kOvlHeader, 0), 0u) << what;
        }
        EXPECT_EQ(files.back().name, "OVL_resume.c") << what;
        if (c.functions == 0) {
            EXPECT_EQ(files.back().text, kOvlHeader +
                                             "\nconst RecompResumeEntry resume_OVL[] = {\n"
                                             "    {0, 0},  /* end */\n};\n");
        }
    }
}

// A function file declares its own functions and every function its bodies
// call directly (of its segment or of MAIN), once each in byte order, and
// nothing for calls through the runtime. Every call's return address is a
// resume row of the calling function.
TEST(WriteSegmentSources, DeclarationsAndResumeRows) {
    HandProject hp;
    hp.add("MAIN", kMainBase, returns(1), {kMainBase});
    const uint32_t b = kOvlBase;
    hp.add("OVL", b,
           {jal(b + 0x20), nop, jal(kMainBase), nop, jal(0x80300000u), nop, jr(ra), nop,  // A
            jr(ra), nop},                                                                   // B
           {b, b + 0x20});
    const mipsloom::Project& p = hp.finish();

    const auto files = mipsloom::write_segment_sources(job_for(p, 1), 1, nullptr);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].text.rfind(kOvlHeader +
                                      "void f_MAIN_80010000(RecompContext* ctx);\n"
                                      "void f_OVL_80100000(RecompContext* ctx);\n"
                                      "void f_OVL_80100020(RecompContext* ctx);\n"
                                      "\nvoid f_OVL_80100000(RecompContext* ctx) {\n",
                                  0),
              0u)
        << files[0].text;
    EXPECT_NE(files[0].text.find("zr4_call(ctx, 0x80300000u);"), std::string::npos);
    EXPECT_EQ(files[1].text.rfind(kOvlHeader +
                                      "void f_OVL_80100020(RecompContext* ctx);\n"
                                      "\nvoid f_OVL_80100020(RecompContext* ctx) {\n",
                                  0),
              0u)
        << files[1].text;

    // The resume file declares the function once for its three rows.
    EXPECT_EQ(files[2].text, kOvlHeader +
                                 "void f_OVL_80100000(RecompContext* ctx);\n"
                                 "\nconst RecompResumeEntry resume_OVL[] = {\n"
                                 "    {0x80100008u, f_OVL_80100000},\n"
                                 "    {0x80100010u, f_OVL_80100000},\n"
                                 "    {0x80100018u, f_OVL_80100000},\n"
                                 "    {0, 0},  /* end */\n};\n");
}

// Two overlapping functions report the same resume address: the row of the
// lower function stays.
TEST(WriteSegmentSources, SharedResumeAddressKeepsLowerFunction) {
    HandProject hp;
    hp.add("MAIN", kMainBase, returns(1), {kMainBase});
    const uint32_t b = kOvlBase;
    hp.add("OVL", b, {nop, jal(0x80300000u), nop, jr(ra), nop}, {});
    mipsloom::Project& p = hp.project;
    p.analyses[1].functions[b] = straight_function(b, b + 0x14);
    p.analyses[1].functions[b + 4] = straight_function(b + 4, b + 0x14);
    hp.finish();

    const auto files = mipsloom::write_segment_sources(job_for(p, 1), 64, nullptr);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].text, kOvlHeader +
                                 "void f_OVL_80100000(RecompContext* ctx);\n"
                                 "\nconst RecompResumeEntry resume_OVL[] = {\n"
                                 "    {0x8010000Cu, f_OVL_80100000},\n"
                                 "    {0, 0},  /* end */\n};\n");
}

// MAIN with two functions and an overlay with one.
HandProject small_project() {
    HandProject hp;
    hp.add("MAIN", kMainBase, {jal(kMainBase + 16), nop, jr(ra), nop, jr(ra), nop},
           {kMainBase, kMainBase + 16});
    hp.add("OVL", kOvlBase, {jal(kMainBase), nop, jr(ra), nop}, {kOvlBase});
    return hp;
}

TEST(WriteSources, WritesListAndRewritesOnlyChangedFiles) {
    zr4test::TempDir dir;
    const fs::path out = dir / "out" / "deeper";
    HandProject hp = small_project();
    const mipsloom::Project& p = hp.finish();

    std::vector<std::tuple<std::string, size_t, size_t>> progress;
    mipsloom::RunControl control;
    control.progress = [&](const std::string& stage, size_t done, size_t total) {
        progress.emplace_back(stage, done, total);
    };
    mipsloom::Summary summary;
    std::string error;
    ASSERT_TRUE(mipsloom::write_sources(p, out, control, summary, error)) << error;

    const std::vector<std::string> names = {"MAIN_0.c", "MAIN_resume.c", "OVL_0.c", "OVL_resume.c",
                                            "zr4_tables.c"};
    EXPECT_EQ(summary.file_names, names);
    EXPECT_EQ(summary.files, 5u);
    EXPECT_EQ(summary.files_written, 5u);
    EXPECT_EQ(summary.functions, 3u);
    EXPECT_EQ(read_text(out / "sources.txt"),
              "MAIN_0.c\nMAIN_resume.c\nOVL_0.c\nOVL_resume.c\nzr4_tables.c\n");
    const std::vector<std::tuple<std::string, size_t, size_t>> expected_progress = {
        {"Writing code", 1, 2}, {"Writing code", 2, 2}};
    EXPECT_EQ(progress, expected_progress);
    for (const std::string& name : names)
        EXPECT_TRUE(fs::is_regular_file(out / name)) << name;

    // A second run writes nothing and touches no file.
    std::map<std::string, fs::file_time_type> times;
    for (const auto& entry : fs::directory_iterator(out))
        times[entry.path().filename().string()] = entry.last_write_time();
    for (auto& [name, time] : times)
        fs::last_write_time(out / name, time - std::chrono::hours(1));
    for (auto& [name, time] : times)
        time = fs::last_write_time(out / name);

    mipsloom::Summary again;
    ASSERT_TRUE(mipsloom::write_sources(p, out, {}, again, error)) << error;
    EXPECT_EQ(again.files, 5u);
    EXPECT_EQ(again.files_written, 0u);
    EXPECT_EQ(again.file_names, names);
    for (const auto& [name, time] : times)
        EXPECT_EQ(fs::last_write_time(out / name), time) << name;

    // A changed file is written again, and only that one.
    {
        std::ofstream(out / "OVL_0.c", std::ios::binary) << "stale";
    }
    ASSERT_TRUE(mipsloom::write_sources(p, out, {}, again, error)) << error;
    EXPECT_EQ(again.files_written, 1u);
    EXPECT_NE(read_text(out / "OVL_0.c"), "stale");
}

TEST(WriteSources, DispatchedFunctionsAreCalledThroughTheRuntime) {
    // Both segments call MAIN's function at kMainBase (the overlay) or
    // kMainBase + 16 (MAIN); listing them sends those calls through zr4_call.
    // A listed address where no function starts is named in the summary.
    zr4test::TempDir dir;
    HandProject hp = small_project();
    mipsloom::Project& p = hp.finish();
    p.dispatch_functions = {kMainBase, kMainBase + 16, 0x80012340u};
    mipsloom::Summary summary;
    std::string error;
    ASSERT_TRUE(mipsloom::write_sources(p, dir / "out", {}, summary, error)) << error;
    const std::string main_text = read_text(dir / "out" / "MAIN_0.c");
    const std::string ovl_text = read_text(dir / "out" / "OVL_0.c");
    EXPECT_NE(main_text.find("zr4_call(ctx, 0x80010010u);"), std::string::npos) << main_text;
    EXPECT_EQ(main_text.find("f_MAIN_80010010(ctx);"), std::string::npos) << main_text;
    EXPECT_NE(ovl_text.find("zr4_call(ctx, 0x80010000u);"), std::string::npos) << ovl_text;
    EXPECT_EQ(ovl_text.find("f_MAIN_80010000"), std::string::npos) << ovl_text;
    EXPECT_EQ(summary.messages, std::vector<std::string>{"dispatch: no function starts at 0x80012340"});
}

TEST(WriteSources, FailedWriteFailsTheRun) {
    zr4test::TempDir dir;
    // A folder where a file belongs cannot be opened for writing.
    fs::create_directories(dir / "MAIN_resume.c");
    HandProject hp = small_project();
    mipsloom::Summary summary;
    std::string error;
    EXPECT_FALSE(mipsloom::write_sources(hp.finish(), dir.path(), {}, summary, error));
    EXPECT_EQ(error, "cannot write " + (dir / "MAIN_resume.c").string());
    EXPECT_EQ(summary.functions, 3u);
    EXPECT_FALSE(fs::exists(dir / "sources.txt"));
}

TEST(WriteSources, FolderThatCannotBeCreated) {
    zr4test::TempDir dir;
    ASSERT_TRUE(zr4test::write_text(dir / "file", "x"));
    HandProject hp = small_project();
    mipsloom::Summary summary;
    std::string error;
    const fs::path out = dir / "file" / "out";
    EXPECT_FALSE(mipsloom::write_sources(hp.finish(), out, {}, summary, error));
    EXPECT_EQ(error, "cannot create " + out.string());
    EXPECT_EQ(summary.functions, 3u);
}

TEST(WriteSources, CancelledBeforeTheFirstSegment) {
    zr4test::TempDir dir;
    HandProject hp = small_project();
    std::atomic<bool> cancel{true};
    mipsloom::RunControl control;
    control.cancel = &cancel;
    mipsloom::Summary summary;
    std::string error = "untouched";
    EXPECT_FALSE(mipsloom::write_sources(hp.finish(), dir / "out", control, summary, error));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(fs::is_directory(dir / "out"));
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    EXPECT_EQ(summary.files, 0u);
    EXPECT_EQ(summary.functions, 3u);
}

TEST(WriteSources, UntranslatableReturnFailsWithMessage) {
    zr4test::TempDir dir;
    HandProject hp;
    hp.add("MAIN", kMainBase, {nop, jr(ra), addiu(ra, zero, 1)}, {kMainBase});
    mipsloom::Summary summary;
    std::string error;
    EXPECT_FALSE(mipsloom::write_sources(hp.finish(), dir.path(), {}, summary, error));
    EXPECT_EQ(error, "MAIN: jr $ra at 80010004 has a delay slot that writes $ra");
}

TEST(WriteSources, UnanalysedProjectIsRefused) {
    zr4test::TempDir dir;
    mipsloom::Project p;
    p.segments.push_back(make_segment("MAIN", kMainBase, returns(1)));
    mipsloom::Summary summary;
    std::string error;
    EXPECT_FALSE(mipsloom::write_sources(p, dir.path(), {}, summary, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WriteSources, SegmentNameThatIsNoIdentifierIsRefused) {
    zr4test::TempDir dir;
    HandProject hp;
    hp.add("MAIN", kMainBase, returns(1), {kMainBase});
    hp.add("../x", kOvlBase, returns(1), {kOvlBase});
    mipsloom::Summary summary;
    std::string error;
    EXPECT_FALSE(mipsloom::write_sources(hp.finish(), dir / "out", {}, summary, error));
    EXPECT_NE(error.find("../x"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// --- Every generated file compiles with the module compiler. ---

// A tiny assembler: words at consecutive addresses.
struct Code {
    uint32_t base;
    std::vector<uint32_t> words;
    uint32_t here() const { return base + uint32_t(words.size() * 4); }
    Code& operator<<(uint32_t w) {
        words.push_back(w);
        return *this;
    }
    void pad_to(uint32_t address) {
        while (here() < address)
            words.push_back(nop);
    }
};

uint32_t special(uint32_t rs, uint32_t rt, uint32_t funct) { return rtype(rs, rt, 0, 0, funct); }
uint32_t mfc0(uint32_t rt, uint32_t rd) { return (16u << 26) | (rt << 16) | (rd << 11); }
uint32_t mtc0(uint32_t rt, uint32_t rd) { return (16u << 26) | (4u << 21) | (rt << 16) | (rd << 11); }
uint32_t mfc2(uint32_t rt, uint32_t rd) { return (18u << 26) | (rt << 16) | (rd << 11); }
uint32_t cop2(uint32_t command) { return (18u << 26) | (1u << 25) | command; }
uint32_t load(uint32_t op, uint32_t rt, int32_t off, uint32_t base) { return itype(op, base, rt, off); }

// The executable: an entry that calls a worker with a loop, load delays and
// many instruction kinds, a BIOS stub, a jump-table switch and a break.
mipsloom::Segment compile_main() {
    const uint32_t worker = kMainBase + 0x100, stub = kMainBase + 0x200, sw_fn = kMainBase + 0x300,
                   brk_fn = kMainBase + 0x400, table = kMainBase + 0x500;
    Code c{kMainBase, {}};
    c << addiu(sp, sp, -24) << sw(ra, 16, sp) << jal(worker) << nop << jal(stub) << nop
      << jal(sw_fn) << nop << jal(brk_fn) << nop << lw(ra, 16, sp) << addiu(sp, sp, 24) << jr(ra)
      << nop;
    c.pad_to(worker);
    const uint32_t loop = worker + 4;
    c << addiu(t0, zero, 10);
    c << lw(t1, 0, a0) << addu(v0, v0, t1) << addiu(t0, t0, -1) << bne(t0, zero, c.here(), loop)
      << addiu(a0, a0, 4);
    c << special(v0, t0, 24) << special(v0, a1, 26) << rtype(0, 0, v1, 0, 16)  // mult, div, mfhi
      << load(34, t2, 3, a0) << load(38, t2, 0, a0)                            // lwl, lwr
      << load(32, t3, -1, a0) << load(36, zero, 2, a0)                         // lb, lbu to $0
      << 12u                                                                   // syscall
      << mfc0(t3, 12) << mtc0(t3, 12) << cop2(0x0180001) << mfc2(t3, 1)
      << jalr(ra, t9) << nop << jr(ra) << nop;
    c.pad_to(stub);
    for (uint32_t w : bios_stub(0xB0, 0x3D))
        c << w;
    c.pad_to(sw_fn);
    const uint32_t cases = sw_fn + 0x40, dflt = sw_fn + 0x60;
    c << sltiu(at, a0, 3) << beq(at, zero, c.here(), dflt) << nop << lui(t0, hi(table))
      << sll(t1, a0, 2) << addu(t0, t0, t1) << lw(t0, lo(table), t0) << nop << jr(t0) << nop;
    c.pad_to(cases);
    c << addiu(v0, zero, 1) << jr(ra) << nop << nop << addiu(v0, zero, 2) << jr(ra) << nop;
    c.pad_to(dflt);
    c << addiu(v0, zero, 0) << jr(ra) << nop;
    c.pad_to(brk_fn);
    c << addiu(v0, zero, 1) << brk();
    c.pad_to(table);
    c << cases << cases + 0x10 << cases;
    return make_segment("MAIN", kMainBase, c.words);
}

// Overlays at one base: calls into MAIN, an indirect jump and a call through
// the runtime; the second differs in one word.
mipsloom::Segment compile_overlay(const std::string& name, uint32_t variant) {
    Code c{kOvlBase, {}};
    c << addiu(sp, sp, -8) << sw(ra, 0, sp) << jal(kMainBase + 0x100) << addiu(a0, zero, int32_t(variant))
      << jal(0x80300000u) << nop << lw(ra, 0, sp) << addiu(sp, sp, 8) << jr(v0) << nop;
    return make_segment(name, kOvlBase, c.words);
}

TEST(WriteSources, EveryGeneratedFileCompiles) {
    const fs::path toolchain = ZR4_TEST_TOOLCHAIN_DIR;
    const fs::path zig = toolchain / "zig";
    ASSERT_TRUE(fs::exists(zig)) << zig;
    ASSERT_EQ(setenv("ZIG_GLOBAL_CACHE_DIR", ZR4_TEST_BINARY_DIR "/zig-cache", 1), 0);

    mipsloom::Project p;
    p.segments.push_back(compile_main());
    p.segments.back().options = only_entries({kMainBase});
    p.segments.push_back(compile_overlay("OVA", 1));
    p.segments.back().options = only_entries({kOvlBase});
    p.segments.push_back(compile_overlay("OVB", 2));
    p.segments.back().options = only_entries({kOvlBase});
    ASSERT_TRUE(p.analyze({}));

    zr4test::TempDir dir;
    mipsloom::Summary summary;
    std::string error;
    ASSERT_TRUE(mipsloom::write_sources(p, dir / "src", {}, summary, error)) << error;
    EXPECT_GE(summary.functions, 6u);
    EXPECT_EQ(summary.jump_tables, 1u);

    std::vector<std::string> objects;
    for (const std::string& name : summary.file_names) {
        const std::string object = (dir / (name + ".o")).string();
        std::string output;
        const int rc = zr4test::run_program({zig.string(), "cc", "-target", "x86_64-linux-gnu", "-fexceptions",
                                             "-fPIC", "-Wall", "-I", (toolchain / "include").string(), "-c",
                                             (dir / "src" / name).string(), "-o", object},
                                            &output);
        EXPECT_EQ(rc, 0) << name << "\n" << output << "\n" << read_text(dir / "src" / name);
        EXPECT_EQ(output.find("warning:"), std::string::npos) << name << "\n" << output;
        objects.push_back(object);
    }

    // Linked with the module entry into a module, every symbol resolves.
    ASSERT_TRUE(zr4test::write_text(dir / "build_id.c",
                                    "#include \"zr4/recomp.h\"\nconst char zr4_module_build_id[] = \"test\";\n"));
    std::vector<std::string> link = {zig.string(), "cc", "-target", "x86_64-linux-gnu", "-fexceptions",
                                     "-fPIC", "-shared", "-Wl,-z,defs", "-I", (toolchain / "include").string(),
                                     "-o", (dir / "module.so").string(), (dir / "build_id.c").string(),
                                     (toolchain / "module" / "module_entry.c").string()};
    link.insert(link.end(), objects.begin(), objects.end());
    std::string output;
    EXPECT_EQ(zr4test::run_program(link, &output), 0) << output;
}

} // namespace
