// Module preparation: a real build of a guest program's disc with the Zig
// toolchain, and the failure, cancel and threading paths with fake or failing
// compilers.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/prepare/module_preparer.h"
#include "recompiler/file_source.h"
#include "zr4/recomp.h"
#include "tests/support/disc_maker.h"
#include "tests/support/guest_module.h"
#include "tests/unit/app/prepare/preparation_fixture.h"

using namespace zr4setup;
namespace fs = std::filesystem;

namespace {

using zr4test::guest_dir;
using zr4test::read_pids;
using zr4test::read_text;
using zr4test::script_toolchain;
using zr4test::use_persistent_zig_cache;

// Sixteen lowercase hex digits, the shape compute_build_id returns. It goes into the options, into
// the expected module name zr4game-<id>.so, and is compared with the build_id the built module
// reports.
const char* kBuildId = "0123456789abcdef";


// Points the options at the guest folder <name>, which holds <name>.cue and <name>.toml. run_tool
// hands each command to run_process, so real child processes run with four jobs.
ModulePreparer::Options guest_options(const fs::path& base, const std::string& name, const Toolchain& toolchain) {
    ModulePreparer::Options o;
    o.base = base;
    o.disc = guest_dir(name) / (name + ".cue");
    o.config_text = read_text(guest_dir(name) / (name + ".toml"));
    o.toolchain = toolchain;
    o.build_id = kBuildId;
    o.jobs = 4;
    // The preparer's cancel flag is passed straight to run_process. This is what lets
    // CancelDuringCompilesKillsTheCompilers see the sleeping compilers killed.
    o.run_tool = [](const std::vector<std::string>& argv, std::atomic<bool>& cancel) {
        return run_process(argv, cancel);
    };
    // Both fields are zero and the string is empty, matching the comment that the test discs have
    // no hidden tree.
    o.hidden_tree = mipsloom::HiddenTree{0, 0, ""};  // the test discs have no hidden tree
    return o;
}

// Stands in for the compiler and linker: writes the output file of every
// command, records the calls, and can fail or throw on chosen inputs.
struct FakeTool {
    // Guards every field below, because compile workers call call() from several threads at once.
    std::mutex mutex;
    std::vector<std::string> compiled;  // source paths in call order
    std::string response_text;          // the response file as the linker saw it
    std::vector<std::string> link;      // the link command
    std::vector<int> stages;            // progress stage at each call
    // running counts calls in flight and max_running keeps the peak, which
    // CompileThreadsFollowTheJobCount compares with the job count.
    int running = 0;
    int max_running = 0;
    std::string fail_on;                // a source path ending this way fails with 1
    bool fail_link = false;
    bool throw_on_compile = false;
    int delay_ms = 0;
    // Set only after the preparer is built, as FullRunWithAFakeToolchain does. While it is null no
    // stages are recorded.
    ModulePreparer* preparer = nullptr;

    // The lambda captures this, so the FakeTool must outlive every run of the preparer that uses
    // it. It ignores the cancel flag.
    RunTool tool() {
        return [this](const std::vector<std::string>& argv, std::atomic<bool>&) { return call(argv); };
    }

    // A call containing "-c" is a compile and any other call is the link. On success the file
    // after "-o" is written, so later steps find their inputs. On failure it is not written, as
    // with a real tool.
    int call(const std::vector<std::string>& argv) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The counter rises before the delay, so calls that sleep at the same time all count
            // toward the peak.
            max_running = std::max(max_running, ++running);
            if (preparer) stages.push_back(preparer->progress().stage);
        }
        // The delay widens the window in which calls overlap, so concurrency shows in max_running.
        if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        int code = 0;
        const auto out = std::find(argv.begin(), argv.end(), "-o");
        const bool compile = std::find(argv.begin(), argv.end(), "-c") != argv.end();
        if (compile) {
            // compile_command ends with "-c <source> -o <object>", so the source is the third
            // argument from the end.
            const std::string source = argv[argv.size() - 3];
            std::lock_guard<std::mutex> lock(mutex);
            compiled.push_back(source);
            // The exception skips the decrement at the end of call, so it is done here.
            if (throw_on_compile) {
                --running;
                throw std::runtime_error("the tool broke");
            }
            // This is a suffix match. "module_entry.c" fails only the entry, while ".c" fails
            // every source. An empty fail_on fails nothing.
            if (!fail_on.empty() && source.size() >= fail_on.size() &&
                source.compare(source.size() - fail_on.size(), fail_on.size(), fail_on) == 0) {
                code = 1;
            }
        } else {
            std::lock_guard<std::mutex> lock(mutex);
            // The last argument is "@<response file>", and substr(1) drops the '@'. The file is
            // read now because a successful run deletes the build folder afterwards.
            response_text = read_text(argv.back().substr(1));
            link = argv;
            if (fail_link) code = 1;
        }
        // For example, the argument list "... -o /b/obj/a.c.o" leaves a file /b/obj/a.c.o holding
        // "object".
        if (code == 0 && out != argv.end()) zr4test::write_text(*(out + 1), "object");
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        return code;
    }
};

// Like guest_options but always the hello guest, with run_tool going to the FakeTool. No program
// is ever started, so only the module_entry path matters: the last compile is checked against it.
ModulePreparer::Options fake_options(const fs::path& base, FakeTool& fake) {
    ModulePreparer::Options o;
    o.base = base;
    o.disc = guest_dir("hello") / "hello.cue";
    o.config_text = read_text(guest_dir("hello") / "hello.toml");
    o.toolchain = Toolchain{"/fake/zig", "/fake/include", "/fake/module/module_entry.c"};
    o.build_id = kBuildId;
    o.jobs = 4;
    o.run_tool = fake.tool();
    o.hidden_tree = mipsloom::HiddenTree{0, 0, ""};
    return o;
}

}  // namespace

// The user-data folder's name holds blanks, a single quote and letters
// beyond ASCII, as a user's own name may.
TEST(ModulePreparer, BuildsAGuestProgramWithTheRealToolchain) {
    // Needs a real toolchain folder and skips the test when probe_toolchain finds none there.
    const auto toolchain = probe_toolchain(ZR4_TEST_TOOLCHAIN_DIR);
    if (!toolchain) GTEST_SKIP() << "no toolchain at " << ZR4_TEST_TOOLCHAIN_DIR;
    use_persistent_zig_cache();
    zr4test::TempDir dir;
    // path_from_utf8 turns the UTF-8 literal into a path, so the non-ASCII letter reaches the file
    // system intact.
    const fs::path base = dir / zr4app::path_from_utf8("Zoë O'Brien") / "user data";

    ModulePreparer preparer(guest_options(base, "hello", *toolchain));
    const PrepareResult r = preparer.run();
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.message, "");
    // The module lies at <base>/module/zr4game-<build id>.so.
    const fs::path module = base / "module" / (std::string("zr4game-") + kBuildId + ".so");
    EXPECT_EQ(r.module, module);
    ASSERT_TRUE(fs::is_regular_file(module));
    // After success the build folder is gone and so is the ".part" file the link writes, leaving
    // only the module.
    EXPECT_FALSE(fs::exists(base / "module" / "build"));
    EXPECT_FALSE(fs::exists(base / "module" / (module.filename().string() + ".part")));
    const Progress p = preparer.progress();
    // Stage 4 with "Done" and fraction 1.0 is the finished state. Failures and cancels end in
    // stage 5 instead.
    EXPECT_EQ(p.stage, 4);
    EXPECT_EQ(p.text, "Done");
    EXPECT_EQ(p.fraction, 1.0);

    // RTLD_NOW resolves every symbol at load, so an unresolved reference in the module fails here
    // and not at a later call.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto init = reinterpret_cast<RecompModuleInit>(dlsym(handle, "zr4_module_init"));
    ASSERT_NE(init, nullptr);
    // The host API is zero-filled with only its version set. init must still return info carrying
    // the build id given in the options.
    RecompHostApi api{};
    api.version = ZR4_HOST_API_VERSION;
    const RecompModuleInfo* info = init(&api);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->build_id, kBuildId);
    EXPECT_GE(info->segment_count, 1u);
    dlclose(handle);

    // A second preparer finds the module and touches nothing, not even the disc.
    const auto written = fs::last_write_time(module);
    // The disc path does not exist, and a missing disc otherwise fails with "Cannot open the disc
    // image.". Success here shows the existing module was found before the disc was opened.
    auto options = guest_options(base, "hello", *toolchain);
    options.disc = dir / "no-such-disc.cue";
    ModulePreparer again(std::move(options));
    const PrepareResult r2 = again.run();
    EXPECT_TRUE(r2.ok);
    EXPECT_EQ(r2.module, module);
    EXPECT_EQ(again.progress().text, "The game is already prepared");
    EXPECT_EQ(again.progress().stage, 4);
    EXPECT_EQ(again.progress().fraction, 1.0);
    // The module's unchanged write time shows it was not rebuilt or rewritten.
    EXPECT_EQ(fs::last_write_time(module), written);
    EXPECT_FALSE(fs::exists(base / "module" / "build"));
}

// The script compiler exits 1 on every call. jobs = 1 runs compiles one at a time, so the failure
// named is that of the first source.
TEST(ModulePreparer, FailingCompilerNamesTheFirstFailedSource) {
    zr4test::TempDir dir;
    const Toolchain failing = script_toolchain(dir / "toolchain", "exit 1");
    auto options = guest_options(dir / "data", "hello", failing);
    options.jobs = 1;
    ModulePreparer preparer(std::move(options));
    const PrepareResult r = preparer.run();
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.cancelled);
    // The first generated source, as the recompiler listed it.
    const std::string sources = read_text(dir / "data" / "module" / "build" / "sources.txt");
    // The first line of sources.txt, cut at either '\r' or '\n' so both line endings work.
    const std::string first = sources.substr(0, sources.find_first_of("\r\n"));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(r.message, "The compiler failed on " + first + " (exit code 1).");
    EXPECT_EQ(preparer.progress().stage, 5);
    EXPECT_EQ(preparer.progress().text, r.message);
    // Unlike success, a failure keeps the build folder and produces no module.
    EXPECT_TRUE(fs::exists(dir / "data" / "module" / "build"));
    EXPECT_FALSE(fs::exists(dir / "data" / "module" / (std::string("zr4game-") + kBuildId + ".so")));
}

// Each compiler writes its own pid and then execs sleep, so the recorded pid is the sleeping
// process. The pids are appended because two jobs may start two compilers.
TEST(ModulePreparer, CancelDuringCompilesKillsTheCompilers) {
    zr4test::TempDir dir;
    const fs::path pid_file = dir / "pids";
    const Toolchain slow = script_toolchain(dir / "toolchain", "echo $$ >> '" + pid_file.string() + "'\nexec sleep 30");
    auto options = guest_options(dir / "data", "hello", slow);
    options.jobs = 2;
    ModulePreparer preparer(std::move(options));
    PrepareResult r;
    std::thread job([&] { r = preparer.run(); });
    // Waits up to about 10 s (1000 × 10 ms) for the first compiler to start before cancelling.
    for (int i = 0; i < 1000 && read_pids(pid_file).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto start = std::chrono::steady_clock::now();
    preparer.cancel = true;
    job.join();
    // A return well under the 30 s sleep shows the children were killed rather than waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // far below the child's 30 s
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.message, "Cancelled.");
    EXPECT_EQ(preparer.progress().stage, 5);
    EXPECT_EQ(preparer.progress().text, "Cancelled.");
    const std::vector<pid_t> pids = read_pids(pid_file);
    ASSERT_FALSE(pids.empty());
    // kill with signal 0 only probes. ESRCH means no such process exists, not even a zombie, so
    // each compiler was both killed and reaped.
    for (pid_t pid : pids) {
        errno = 0;
        EXPECT_EQ(kill(pid, 0), -1) << pid;
        EXPECT_EQ(errno, ESRCH) << pid;
    }
}

// Checks the order of calls, the response file and the progress stage seen by each call when every
// tool call succeeds.
TEST(ModulePreparer, FullRunWithAFakeToolchain) {
    zr4test::TempDir dir;
    FakeTool fake;
    ModulePreparer preparer(fake_options(dir.path(), fake));
    fake.preparer = &preparer;
    const PrepareResult r = preparer.run();
    ASSERT_TRUE(r.ok) << r.message;

    const fs::path build = dir / "module" / "build";
    // Every generated source and build_id.c, then the module entry.
    ASSERT_GE(fake.compiled.size(), 3u);
    EXPECT_EQ(fake.compiled.back(), "/fake/module/module_entry.c");
    EXPECT_NE(std::find(fake.compiled.begin(), fake.compiled.end(), (build / "build_id.c").string()),
              fake.compiled.end());
    // The response file: one quoted object per line, named for the linker to
    // find in the object folder of the link command; the entry's object last.
    std::istringstream lines(fake.response_text);
    std::vector<std::string> listed;
    for (std::string line; std::getline(lines, line);) listed.push_back(line);
    ASSERT_EQ(listed.size(), fake.compiled.size());
    EXPECT_EQ(listed.back(), "\"-l:module_entry.c.o\"");
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "\"-l:build_id.c.o\""), 1);
    const std::vector<std::string> folder = {"-L", (build / "obj").string()};
    EXPECT_NE(std::search(fake.link.begin(), fake.link.end(), folder.begin(), folder.end()), fake.link.end());
    // Compiles run in stage 3, the link in stage 4.
    ASSERT_EQ(fake.stages.size(), fake.compiled.size() + 1);
    EXPECT_TRUE(std::all_of(fake.stages.begin(), fake.stages.end() - 1, [](int s) { return s == 3; }));
    EXPECT_EQ(fake.stages.back(), 4);

    EXPECT_TRUE(fs::is_regular_file(r.module));
    // On success the module exists and the build folder has been removed.
    EXPECT_FALSE(fs::exists(build));
}

// Each case changes one thing in good options and expects a failure. The message is matched as a
// prefix, so cases whose message ends in variable detail give only its fixed start.
TEST(ModulePreparer, FailuresWithTheirMessages) {
    const struct Case {
        const char* what;
        std::function<void(ModulePreparer::Options&, FakeTool&, const fs::path& base)> setup;
        std::string message;
        bool module_dir_has_part = false;
    } cases[] = {
        {"missing disc", [](auto& o, auto&, auto& base) { o.disc = base / "none.cue"; }, "Cannot open the disc image."},
        {"invalid configuration", [](auto& o, auto&, auto&) { o.config_text = "[exe\npath = 1"; },
         "The built-in game configuration is invalid: "},
        {"missing executable", [](auto& o, auto&, auto&) { o.config_text = "[exe]\npath = \"NOPE.EXE\"\n"; },
         "cannot load the game executable."},
        {"module entry", [](auto&, auto& f, auto&) { f.fail_on = "module_entry.c"; },
         "The compiler failed on the module entry point."},
        {"link", [](auto&, auto& f, auto&) { f.fail_link = true; }, "Linking the game failed."},
        {"exception in a compile worker", [](auto&, auto& f, auto&) { f.throw_on_compile = true; },
         "The game could not be prepared: the tool broke."},
        {"no run tool", [](auto& o, auto&, auto&) { o.run_tool = nullptr; }, "The game could not be prepared: "},
        {"path the linker cannot read", [](auto& o, auto&, auto& base) {
             // A base path with a single quote on Windows fails. Windows response files list whole
             // paths and response_file_text gives nothing for one holding a single quote.
             o.base = base / "o'brien";
             o.os = zr4app::kOsWindows;
         },
         "Linking the game failed: the linker cannot read the path "},
    };
    for (const Case& c : cases) {
        zr4test::TempDir dir;
        FakeTool fake;
        auto options = fake_options(dir.path(), fake);
        c.setup(options, fake, dir.path());
        // Read before the options are moved into the preparer.
        const fs::path base = options.base;
        ModulePreparer preparer(std::move(options));
        const PrepareResult r = preparer.run();
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_FALSE(r.cancelled) << c.what;
        // Comparing only the first c.message.size() characters makes this a prefix match.
        EXPECT_EQ(r.message.substr(0, c.message.size()), c.message) << c.what << ": " << r.message;
        EXPECT_EQ(preparer.progress().stage, 5) << c.what;
        EXPECT_EQ(preparer.progress().text, r.message) << c.what;
        // A failed run reports no module path and leaves no module file.
        EXPECT_TRUE(r.module.empty()) << c.what;
        EXPECT_FALSE(fs::exists(base / "module" / (std::string("zr4game-") + kBuildId + ".so"))) << c.what;
    }
}

// The run fails at the missing disc, yet the old object is gone and the build folder is left
// empty. This shows the stale folder is cleared before the disc is opened.
TEST(ModulePreparer, StaleBuildFolderIsRemovedFirst) {
    zr4test::TempDir dir;
    FakeTool fake;
    auto options = fake_options(dir.path(), fake);
    options.disc = dir / "none.cue";
    const fs::path build = dir / "module" / "build";
    fs::create_directories(build / "obj");
    ASSERT_TRUE(zr4test::write_text(build / "obj" / "old.o", "old"));
    ModulePreparer preparer(std::move(options));
    EXPECT_EQ(preparer.run().message, "Cannot open the disc image.");
    EXPECT_TRUE(fs::is_directory(build));
    EXPECT_TRUE(fs::is_empty(build));
}

TEST(ModulePreparer, CompileThreadsFollowTheJobCount) {
    // With a 20 ms delay per call, jobs = 0 must still build, and the peak running count must stay
    // at or below max(jobs, 1). For example, jobs = 0 allows at most 1 call at a time.
    for (uint32_t jobs : {0u, 1u, 3u}) {
        zr4test::TempDir dir;
        FakeTool fake;
        fake.delay_ms = 20;
        auto options = fake_options(dir.path(), fake);
        options.jobs = jobs;
        ModulePreparer preparer(std::move(options));
        ASSERT_TRUE(preparer.run().ok) << jobs;
        EXPECT_LE(fake.max_running, static_cast<int>(std::max(jobs, 1u))) << jobs;
        // With three jobs and more than three compiles, at least two compiles must have
        // overlapped.
        if (jobs == 3 && fake.compiled.size() > 3) {
            EXPECT_GT(fake.max_running, 1);
        }
    }
}

TEST(ModulePreparer, FirstFailureStopsNewCompiles) {
    zr4test::TempDir dir;
    FakeTool fake;
    // The ".c" suffix also matches build_id.c and module_entry.c.
    fake.fail_on = ".c";  // every source fails
    auto options = fake_options(dir.path(), fake);
    options.jobs = 1;
    ModulePreparer preparer(std::move(options));
    const PrepareResult r = preparer.run();
    // With one job and every compile failing, only one compile starts. This shows the preparer
    // checks for an earlier failure before starting each new compile.
    EXPECT_EQ(fake.compiled.size(), 1u);
    // The message names the source relative to the build folder, not by its absolute path.
    const std::string first = fs::relative(fake.compiled.at(0), dir / "module" / "build").string();
    EXPECT_EQ(r.message, "The compiler failed on " + first + " (exit code 1).");
}

// A non-empty explicit path wins even when accept rejects it. Otherwise the remembered path, then
// the fallback, is taken if non-empty and accepted, else nullopt. For example, remembered "a" is
// rejected by accept_b, so fallback "b" is chosen. With all three empty the result is nullopt even
// under accept_all.
TEST(ChooseDiscPath, OrderOfCandidates) {
    const auto accept_b = [](const std::string& p) { return p == "b"; };
    const auto accept_all = [](const std::string&) { return true; };
    const auto accept_none = [](const std::string&) { return false; };
    const struct {
        std::string explicit_path, remembered, fallback;
        std::function<bool(const std::string&)> accept;
        std::optional<std::string> expected;
    } cases[] = {
        {"missing.cue", "b", "b", accept_none, "missing.cue"},
        {"", "a", "b", accept_b, "b"},
        {"", "b", "c", accept_b, "b"},
        {"", "a", "c", accept_b, std::nullopt},
        {"", "", "c", accept_all, "c"},
        {"", "", "", accept_all, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_disc_path(c.explicit_path, c.remembered, c.fallback, c.accept), c.expected)
            << c.explicit_path << "|" << c.remembered << "|" << c.fallback;
    }
}
