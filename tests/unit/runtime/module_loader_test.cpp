/*
 * Compiles one small C game module into several shared-library variants with the zig toolchain,
 * then checks zr4::load_game_module against each variant. The libraries are built once per suite
 * in SetUpTestSuite into the static folder `dir`, so `lib()` and every test depend on that setup
 * having run first. A good load returns an owner holding the dlopen handle, the build id and the
 * info table, and it passes the host callback table to the module's init. Every refusal returns
 * null, leaves the library unmapped and writes a specific message, and `failure()` checks all
 * three. `still_loaded` probes the mapping without adding a load of its own.
 */
#include "runtime/module_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/host_callbacks.h"
#include "runtime/machine.h"
#include "tests/support/disc_maker.h"

namespace {

namespace fs = std::filesystem;

// A tiny game module; the -D options below turn it into the faulty variants.
const char* kModuleSource = R"(#include "zr4/recomp.h"
#ifndef MODULE_VERSION
#define MODULE_VERSION 1
#endif
#ifndef MODULE_BUILD_ID
#define MODULE_BUILD_ID "abc"
#endif
#ifndef MODULE_SEGMENTS
#define MODULE_SEGMENTS segments
#endif
#ifndef MODULE_NULL
#define MODULE_NULL 0
#endif
const RecompHostApi* zr4_host;
static void entry(RecompContext* ctx) { ctx->r[2] = zr4_read32(ctx, 0x1F801060u); }
static const RecompFuncEntry funcs[] = {{0x80010000u, entry}};
static const RecompResumeEntry resume_rows[] = {{0, 0}};
static const RecompSegment segments[] = {
    {"MAIN", 0x80010000u, 0x100u, 0u, funcs, 1u, 0, 0u, 0, 0u, 0x811C9DC5u, 0, 0u, resume_rows}};
static const RecompModuleInfo info = {MODULE_VERSION, MODULE_BUILD_ID, MODULE_SEGMENTS, 1u};
#ifndef NO_INIT
const RecompModuleInfo* zr4_module_init(const RecompHostApi* api) {
    zr4_host = api;
    return MODULE_NULL ? 0 : &info;
}
#endif
ZR4_MODULE_EXPORT const RecompHostApi* test_received_api(void) { return zr4_host; }
)";

class ModuleLoaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Both zig cache variables are set only when the global one is missing, to a folder under
        // HOME or under /tmp; an existing setting is left as it is.
        if (!std::getenv("ZIG_GLOBAL_CACHE_DIR")) {
            const char* home = std::getenv("HOME");
            const std::string cache = std::string(home ? home : "/tmp") + "/.cache/zr4recomp/zig-cache";
            setenv("ZIG_GLOBAL_CACHE_DIR", cache.c_str(), 1);
            setenv("ZIG_LOCAL_CACHE_DIR", cache.c_str(), 1);
        }
        // Every test runs in a process of its own, so each builds its modules
        // in a folder of its own.
        work = new zr4test::TempDir();
        dir = work->path();
        const fs::path source = dir / "module.c";
        ASSERT_TRUE(zr4test::write_text(source, kModuleSource));
        // Every variant compiles the same source, and its -D options override the macros: version2
        // reports version 2, nullsegments gives a null segment table, nullinfo makes init return
        // null, nullid gives a null build id, and noexport leaves out zr4_module_init.
        const std::map<std::string, std::vector<std::string>> variants = {
            {"good", {}},
            {"version2", {"-DMODULE_VERSION=2"}},
            {"nullsegments", {"-DMODULE_SEGMENTS=0"}},
            {"nullinfo", {"-DMODULE_NULL=1"}},
            {"nullid", {"-DMODULE_BUILD_ID=0"}},
            {"noexport", {"-DNO_INIT"}},
        };
        const std::string zig = std::string(ZR4_TEST_TOOLCHAIN_DIR) + "/zig";
        for (const auto& [name, defines] : variants) {
            // Builds a position-independent x86_64 Linux shared library; the toolchain include
            // folder supplies zr4/recomp.h to the module source.
            std::vector<std::string> argv = {zig, "cc", "-target", "x86_64-linux-gnu", "-shared", "-fPIC",
                                             "-I", std::string(ZR4_TEST_TOOLCHAIN_DIR) + "/include"};
            argv.insert(argv.end(), defines.begin(), defines.end());
            const fs::path out = dir / ("zr4game-" + name + ".so");
            // The defines were appended first, so they come before the source file, followed by
            // the output path.
            argv.insert(argv.end(), {source.string(), "-o", out.string()});
            std::string output;
            // A failed build aborts the suite setup, and the message carries the variant name and
            // the compiler output.
            ASSERT_EQ(zr4test::run_program(argv, &output), 0) << name << ": " << output;
        }
        // A file that has a .so name but is not a library, so the loader's dlopen fails on it.
        ASSERT_TRUE(zr4test::write_text(dir / "not-a-library.so", "plain text\n"));
    }

    static void TearDownTestSuite() {
        delete work;
        work = nullptr;
    }

    // Uses the same naming pattern as the build output in SetUpTestSuite.
    static fs::path lib(const std::string& name) { return dir / ("zr4game-" + name + ".so"); }

    // Whether the library is still mapped into the process.
    static bool still_loaded(const fs::path& path) {
        // RTLD_NOLOAD returns a handle only when the library is already mapped, and it never loads
        // it. The handle it returns adds a reference, so it is closed at once to leave the count
        // unchanged.
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h != nullptr) dlclose(h);
        return h != nullptr;
    }

    // The error is preset to "untouched" so the caller can tell that the loader wrote a message.
    // The test also requires that a refused library is not left mapped.
    static std::string failure(const fs::path& path, const std::string& expected_id = "") {
        std::string error = "untouched";
        auto module = zr4::load_game_module(path, expected_id, error);
        EXPECT_EQ(module, nullptr);
        EXPECT_FALSE(still_loaded(path)) << path;
        return error;
    }

    static zr4test::TempDir* work;
    static fs::path dir;
};

zr4test::TempDir* ModuleLoaderTest::work = nullptr;
fs::path ModuleLoaderTest::dir;

TEST_F(ModuleLoaderTest, LoadsAModuleAndHandsItTheCallbackTable) {
    std::string error = "untouched";
    auto module = zr4::load_game_module(lib("good"), "", error);
    ASSERT_NE(module, nullptr) << error;
    // A successful load leaves the error string as it was.
    EXPECT_EQ(error, "untouched");
    EXPECT_NE(module->handle, nullptr);
    EXPECT_EQ(module->build_id, "abc");
    ASSERT_NE(module->info, nullptr);
    EXPECT_EQ(module->info->version, 1u);
    ASSERT_EQ(module->info->segment_count, 1u);
    EXPECT_STREQ(module->info->segments[0].name, "MAIN");

    using ApiGetter = const RecompHostApi* (*)();
    // test_received_api returns the pointer the module's init stored, so this compares it with the
    // runtime's own table.
    auto received = reinterpret_cast<ApiGetter>(dlsym(module->handle, "test_received_api"));
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received(), zr4::host_api());

    {
        // The module's code runs on a machine and reaches the host through the table.
        zr4::Machine machine({module->info->segments, module->info->segment_count});
        // Looks up the function registered at the segment's entry address and runs it. It reads
        // through zr4_read32, so the expected value comes from the host machine through the
        // callback table.
        machine.lookup(0x80010000)(&machine.ctx());
        EXPECT_EQ(machine.ctx().r[2], 0xB88u);
    }

    const fs::path path = lib("good");
    EXPECT_TRUE(still_loaded(path));
    // Releasing the owner unmaps the library, so the returned module holds the only dlopen
    // reference.
    module.reset();
    EXPECT_FALSE(still_loaded(path));

    // Loading again after an unload works, and a matching expected id is accepted.
    auto same = zr4::load_game_module(path, "abc", error);
    EXPECT_NE(same, nullptr);
}

TEST_F(ModuleLoaderTest, BareFileNameMeansTheCurrentFolder) {
    const fs::path before = fs::current_path();
    // The folder is restored before any ASSERT, so an early return cannot leave the process in the
    // wrong folder.
    fs::current_path(dir);
    std::string error;
    // A name without a slash resolves against the current folder here, not against the dynamic
    // linker's search path.
    auto module = zr4::load_game_module("zr4game-good.so", "", error);
    fs::current_path(before);
    ASSERT_NE(module, nullptr) << error;
    EXPECT_EQ(module->build_id, "abc");
}

TEST_F(ModuleLoaderTest, RefusesWhatIsNoGameModule) {
    const std::string missing = (dir / "missing.so").string();
    // A missing file and a non-library both give the same "cannot load" message, with the full
    // path in it.
    EXPECT_EQ(failure(dir / "missing.so"), "cannot load game module " + missing);
    const std::string text = (dir / "not-a-library.so").string();
    EXPECT_EQ(failure(dir / "not-a-library.so"), "cannot load game module " + text);
    // A library that loads but lacks zr4_module_init is reported as "not a game module".
    EXPECT_EQ(failure(lib("noexport")), lib("noexport").string() + " is not a game module");
}

TEST_F(ModuleLoaderTest, RefusesModulesOfAnotherVersion) {
    // A wrong version, a null segment table and a null info pointer all give the same version
    // message.
    for (const char* name : {"version2", "nullsegments", "nullinfo"}) {
        EXPECT_EQ(failure(lib(name)), lib(name).string() + " was built for another version of the game runtime")
            << name;
    }
}

TEST_F(ModuleLoaderTest, BuildIds) {
    // A mismatched id is reported in the form "(found, expected)".
    EXPECT_EQ(failure(lib("good"), "abd"),
              lib("good").string() + " was built from other recompiler output (abc, expected abd)");
    std::string error;
    auto module = zr4::load_game_module(lib("nullid"), "", error);
    ASSERT_NE(module, nullptr) << error;
    EXPECT_EQ(module->build_id, "");
    // The module is released first, because failure() checks that the library is no longer mapped.
    module.reset();
    // A null build id reads as an empty string, so the message shows nothing before the comma.
    EXPECT_EQ(failure(lib("nullid"), "abc"),
              lib("nullid").string() + " was built from other recompiler output (, expected abc)");
}

}  // namespace
