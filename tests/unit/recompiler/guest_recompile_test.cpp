// Every guest program's disc, recompiled with its own configuration: no
// function with analysis messages, a second run writes nothing, and every
// generated file compiles with the toolchain's Zig compiler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <toml++/toml.h>

#include "disc/disc.h"
#include "recompiler/file_source.h"
#include "recompiler/project.h"
#include "recompiler/source_writer.h"
#include "tests/support/disc_maker.h"

namespace {

// Both paths come from macros defined at build time; each guest lives in its own directory as
// <name>/<name>.cue, with its configuration beside it as <name>/<name>.toml.
const std::string kGuest = ZR4_TEST_GUEST_DIR;
const std::string kToolchain = ZR4_TEST_TOOLCHAIN_DIR;

// Outcome of one full recompile. ok is set only from write_sources, so every earlier failure
// leaves it false with error naming the step that failed, and summary is meaningful only when ok
// is true.
struct Recompiled {
    mipsloom::Summary summary;
    std::string error;
    bool ok = false;
};

// Runs the whole pipeline in order: open the disc, parse the TOML, load the project from the disc,
// analyze, write sources into out. Each failing step returns at once. Both runs in a test pass the
// same out, so the second run finds the first run's files already there.
Recompiled recompile(const std::string& name, const std::filesystem::path& out) {
    Recompiled r;
    auto disc = psxdisc::Disc::open(kGuest + "/" + name + "/" + name + ".cue");
    if (!disc) {
        r.error = "cannot open the disc";
        return r;
    }
    toml::table config;
    try {
        config = toml::parse_file(kGuest + "/" + name + "/" + name + ".toml");
    } catch (const toml::parse_error& e) {
        r.error = std::string(e.description());
        return r;
    }
    mipsloom::Project project;
    mipsloom::FileSource source = mipsloom::disc_source(*disc, mipsloom::HiddenTree{0, 0, ""});
    if (!project.load(config, source, r.error)) return r;
    mipsloom::RunControl control;
    // A false result from analyze is reported as cancellation.
    if (!project.analyze(control)) {
        r.error = "analysis cancelled";
        return r;
    }
    r.ok = mipsloom::write_sources(project, out, control, r.summary, r.error);
    return r;
}

// Zig keeps its cache outside the build so later runs reuse it.
void use_persistent_zig_cache() {
    // An existing ZIG_GLOBAL_CACHE_DIR is left alone. Otherwise the global and local caches both
    // go to one directory under HOME, or under /tmp when HOME is unset.
    if (!std::getenv("ZIG_GLOBAL_CACHE_DIR")) {
        const char* home = std::getenv("HOME");
        const std::string dir = std::string(home ? home : "/tmp") + "/.cache/zr4recomp/zig-cache";
        setenv("ZIG_GLOBAL_CACHE_DIR", dir.c_str(), 1);
        setenv("ZIG_LOCAL_CACHE_DIR", dir.c_str(), 1);
    }
}

}  // namespace

class GuestRecompile : public ::testing::TestWithParam<const char*> {};

TEST_P(GuestRecompile, WritesCompilableSourcesOnce) {
    const std::string name = GetParam();
    zr4test::TempDir dir;
    Recompiled first = recompile(name, dir / "src");
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_GT(first.summary.functions, 0u);
    EXPECT_EQ(first.summary.functions_with_messages, 0u);
    EXPECT_EQ(first.summary.unresolved_jumps, 0u);
    // On an empty directory every generated file counts as written.
    EXPECT_EQ(first.summary.files_written, first.summary.files);

    // A second run into the same directory must write nothing and list the same files, so the
    // output is deterministic and unchanged files are not rewritten.
    Recompiled second = recompile(name, dir / "src");
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.summary.files_written, 0u);
    EXPECT_EQ(second.summary.file_names, first.summary.file_names);

    // The tables file ends with the segment count.
    std::ifstream tables(dir / "src" / "zr4_tables.c");
    std::stringstream text;
    text << tables.rdbuf();
    const std::string t = text.str();
    EXPECT_NE(t.rfind("zr4_segment_count = "), std::string::npos);
    // find_last_not_of gives the last character before any trailing newlines, and one step back
    // starts a three-character window there. For text ending "= 7u;\n" the window is "u;\n".
    EXPECT_EQ(t.substr(t.find_last_not_of('\n') - 1, 3), "u;\n");

    use_persistent_zig_cache();
    // One asynchronous compile per generated file. file is captured by copy and dir by reference;
    // dir outlives the jobs because every future is waited on below.
    std::vector<std::future<std::pair<int, std::string>>> jobs;
    for (const std::string& file : first.summary.file_names) {
        jobs.push_back(std::async(std::launch::async, [&, file] {
            std::string out;
            // Each object file is written to dir, named after its source file with .o appended,
            // and not into src.
            int rc = zr4test::run_program({kToolchain + "/zig", "cc", "-target", "x86_64-linux-gnu", "-fexceptions",
                                           "-fPIC", "-Wall", "-O1", "-I", kToolchain + "/include", "-c",
                                           (dir / "src" / file).string(), "-o",
                                           (dir / (file + ".o")).string()},
                                          &out);
            // The file name is put in front of the compiler output so a failure says which source
            // it came from.
            return std::make_pair(rc, file + ": " + out);
        }));
    }
    for (auto& job : jobs) {
        auto [rc, out] = job.get();
        EXPECT_EQ(rc, 0) << out;
        // Any warning from -Wall fails the test even when the compile itself succeeds.
        EXPECT_EQ(out.find("warning"), std::string::npos) << out;
    }
}

// Each value names a guest directory under kGuest, and each runs the full recompile, rerun and
// compile check.
INSTANTIATE_TEST_SUITE_P(Programs, GuestRecompile,
                         ::testing::Values("hello", "compute", "asmtest", "brk", "overlay", "tick", "vsync",
                                           "hwcheck", "card", "fault"));

TEST(GuestRecompile, OverlayTablesTellTheOverlaysApart) {
    zr4test::TempDir dir;
    Recompiled r = recompile("overlay", dir / "src");
    ASSERT_TRUE(r.ok) << r.error;
    // OVLC's code lies inside OVLB's image while OVLB's helper does not lie
    // inside OVLC: OVLB is on OVLC's stale list, and nothing else is stale.
    EXPECT_EQ(r.summary.segments_with_stale, 1u);
    EXPECT_EQ(r.summary.stale_entries, 1u);
    std::ifstream tables(dir / "src" / "zr4_tables.c");
    std::stringstream text;
    text << tables.rdbuf();
    const std::string t = text.str();
    // The stale list of OVLC holds the single index 3, the position of OVLB among the segments.
    EXPECT_NE(t.find("static const uint16_t stale_OVLC[] = {3u, };"), std::string::npos) << t;
    // Each overlay carries probes of its own.
    for (const char* seg : {"OVLA", "OVLB", "OVLC"})
        EXPECT_NE(t.find(std::string("static const RecompProbe probes_") + seg + "[] = {\n    {0x"), std::string::npos)
            << seg;
}
