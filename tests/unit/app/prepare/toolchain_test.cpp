// Toolchain lookup, build id, module name and the compile and link command
// lines, including a real link through a response file with awkward paths.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>

#include "base/platform.h"
#include "app/prepare/run_process.h"
#include "app/prepare/toolchain.h"
#include "tests/support/disc_maker.h"

using namespace zr4setup;
namespace fs = std::filesystem;

namespace {

// Sets or, for nullptr, unsets ZR4_TOOLCHAIN for one scope. The destructor puts back the earlier
// value, or unsets it if there was none, so cases do not leak into each other.
class ToolchainEnv {
public:
    explicit ToolchainEnv(const char* value) {
        if (const char* old = std::getenv("ZR4_TOOLCHAIN")) saved_ = old;
        if (value) setenv("ZR4_TOOLCHAIN", value, 1);
        else unsetenv("ZR4_TOOLCHAIN");
    }
    ~ToolchainEnv() {
        if (saved_) setenv("ZR4_TOOLCHAIN", saved_->c_str(), 1);
        else unsetenv("ZR4_TOOLCHAIN");
    }

private:
    std::optional<std::string> saved_;
};

// Lays out what probe_toolchain requires: zig, include/zr4/recomp.h and module/module_entry.c.
// Empty files are enough. with_header = false leaves out recomp.h, so the probe fails.
void make_toolchain(const fs::path& root, bool with_header = true) {
    fs::create_directories(root / "include" / "zr4");
    fs::create_directories(root / "module");
    ASSERT_TRUE(zr4test::write_text(root / "zig", ""));
    if (with_header) {
        ASSERT_TRUE(zr4test::write_text(root / "include" / "zr4" / "recomp.h", ""));
    }
    ASSERT_TRUE(zr4test::write_text(root / "module" / "module_entry.c", ""));
}

}  // namespace

TEST(Toolchain, ProbeAndFind) {
    zr4test::TempDir dir;
    make_toolchain(dir / "good");
    make_toolchain(dir / "noheader", false);
    make_toolchain(dir / "program" / "toolchain");
    fs::create_directories(dir / "empty");

    const auto good = probe_toolchain(dir / "good");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->compiler, dir / "good" / "zig");
    EXPECT_EQ(good->include_dir, dir / "good" / "include");
    EXPECT_EQ(good->module_entry, dir / "good" / "module" / "module_entry.c");
    EXPECT_FALSE(probe_toolchain(dir / "noheader"));
    EXPECT_FALSE(probe_toolchain(dir / "missing"));

    // The toolchain folder inside the program folder is what find_toolchain falls back to.
    const fs::path beside = dir / "program" / "toolchain" / "zig";
    const struct {
        std::optional<std::string> env;
        fs::path compiler;
    } cases[] = {
        {std::nullopt, beside},
        {"", beside},
        {(dir / "good").string(), dir / "good" / "zig"},
        {(dir / "empty").string(), beside},
        {(dir / "noheader").string(), beside},
    };
    for (const auto& c : cases) {
        ToolchainEnv env(c.env ? c.env->c_str() : nullptr);
        const auto found = find_toolchain(dir / "program");
        ASSERT_TRUE(found) << c.env.value_or("(unset)");
        EXPECT_EQ(found->compiler, c.compiler);
    }
    // An invalid variable and no toolchain inside the program folder give nothing.
    ToolchainEnv env((dir / "noheader").string().c_str());
    EXPECT_FALSE(find_toolchain(dir / "empty"));
}

TEST(Toolchain, TargetsExtensionsAndModulePath) {
    // The first argument selects the system (0 Linux, 1 macOS, 2 Windows) and the second the
    // architecture (0 x86_64, 1 aarch64). An unknown system gives an empty triple but the "so"
    // extension.
    EXPECT_EQ(target_triple(0, 0), "x86_64-linux-gnu");
    EXPECT_EQ(target_triple(0, 1), "aarch64-linux-gnu");
    EXPECT_EQ(target_triple(1, 1), "aarch64-macos");
    EXPECT_EQ(target_triple(2, 0), "x86_64-windows-gnu");
    EXPECT_EQ(target_triple(7, 0), "");
    EXPECT_EQ(module_extension(0), "so");
    EXPECT_EQ(module_extension(1), "dylib");
    EXPECT_EQ(module_extension(2), "dll");
    EXPECT_EQ(module_extension(7), "so");
    EXPECT_EQ(compiler_file_name(zr4app::kOsLinux), "zig");
    EXPECT_EQ(compiler_file_name(zr4app::kOsWindows), "zig.exe");
    // The module path is <base>/module/zr4game-<id>.<extension>. Here the host system gives "so".
    EXPECT_EQ(module_path("/data", "0123456789abcdef", zr4app::kHostOs),
              fs::path("/data/module/zr4game-0123456789abcdef.so"));
    EXPECT_EQ(module_path("/data", "0123456789abcdef", 2), fs::path("/data/module/zr4game-0123456789abcdef.dll"));
}

TEST(Toolchain, BuildId) {
    const std::string config = "[game]\nname = \"ZR4\"\n";
    const std::string digest(64, 'a');
    const std::string id = compute_build_id("0.1.0", config, digest);
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The same inputs give the same id.
    EXPECT_EQ(compute_build_id("0.1.0", config, digest), id);
    // First 16 digits of `printf '0.1.0|x|d' | sha256sum`.
    EXPECT_EQ(compute_build_id("0.1.0", "x", "d"), "22e786ec5ea47246");

    std::string changed = config;
    // config[3] is the 'm' of "[game]", so XOR with 0x20 turns it into 'M'. A one-letter change in
    // the config gives another id, as does a change of version or digest.
    changed[3] ^= 0x20;
    EXPECT_NE(compute_build_id("0.1.0", changed, digest), id);
    EXPECT_NE(compute_build_id("0.1.1", config, digest), id);
    EXPECT_NE(compute_build_id("0.1.0", config, std::string(64, 'b')), id);
}

TEST(Toolchain, CommandLineShapes) {
    const Toolchain t{"/t/zig", "/t/include", "/t/module/module_entry.c"};
    const std::vector<std::string> linux_compile = {
        "/t/zig", "cc", "-target", "x86_64-linux-gnu", "-O1", "-w", "-fexceptions", "-ffp-contract=off",
        "-DZR4_MODULE=1", "-fPIC", "-I", "/t/include", "-c", "/b/seg 1.c", "-o", "/b/obj/seg 1.c.o"};
    // The blank in "seg 1.c" stays inside one argument, because the command is an argument list
    // and not a shell line.
    EXPECT_EQ(compile_command(t, zr4app::kHostOs, zr4app::kHostArch, "/b/seg 1.c", "/b/obj/seg 1.c.o"), linux_compile);

    const auto windows_compile = compile_command(t, 2, 0, "/b/a.c", "/b/obj/a.c.o");
    // Windows drops "-fPIC", so it has 15 arguments instead of 16 and "-I" moves from index 10 to
    // 9.
    ASSERT_EQ(windows_compile.size(), 15u);
    EXPECT_EQ(windows_compile[3], "x86_64-windows-gnu");
    EXPECT_EQ(std::count(windows_compile.begin(), windows_compile.end(), "-fPIC"), 0);
    EXPECT_EQ(windows_compile[9], "-I");

    // On Linux the link gets "-L <object folder>" and "@<response file>", and writes to the
    // ".part" name it is given.
    EXPECT_EQ(link_command(t, zr4app::kHostOs, zr4app::kHostArch, "/m/zr4game-x.so.part", "/b/obj", "/b/objects.rsp"),
              (std::vector<std::string>{"/t/zig", "cc", "-target", "x86_64-linux-gnu", "-shared", "-o",
                                        "/m/zr4game-x.so.part", "-L", "/b/obj", "@/b/objects.rsp"}));
    // The other systems' linkers take the objects' whole paths.
    const auto mac_link = link_command(t, 1, 1, "/m/o", "/b/obj", "/b/r");
    EXPECT_EQ(mac_link, (std::vector<std::string>{"/t/zig", "cc", "-target", "aarch64-macos", "-dynamiclib", "-o",
                                                  "/m/o", "@/b/r"}));
}

// Each entry is wrapped in double quotes and inner double quotes get a backslash. A backslash is
// doubled only before a quote or at the end, where it would otherwise escape the closing quote. A
// newline is kept. A path with a single quote gives nothing.
TEST(ResponseFile, PathsAreQuotedAndEscaped) {
    const struct {
        const char* path;
        std::optional<std::string> entry;
    } cases[] = {
        {"/b/obj/a.c.o", "\"/b/obj/a.c.o\""},
        {"/b/with space/a.o", "\"/b/with space/a.o\""},
        {"/b/q\"uote/a.o", "\"/b/q\\\"uote/a.o\""},
        {"/b/back\\slash/a.o", "\"/b/back\\slash/a.o\""},
        {"/b/both\\\"/a.o", "\"/b/both\\\\\\\"/a.o\""},
        {"/b/x\" \"-Wl,--version/a.o", "\"/b/x\\\" \\\"-Wl,--version/a.o\""},
        {"/b/a.o\\", "\"/b/a.o\\\\\""},
        {"/b/line\nend/a.o", "\"/b/line\nend/a.o\""},
        {"/b/o'brien/a.o", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(response_file_entry(c.path), c.entry) << c.path;

    // Linux names each object in the folder of the link command; the others
    // list whole paths, and cannot take a single quote in them.
    EXPECT_EQ(response_file_text({"/it's/a.o", "/it's/b c.o"}, zr4app::kOsLinux),
              std::optional<std::string>("\"-l:a.o\"\n\"-l:b c.o\"\n"));
    EXPECT_EQ(response_file_text({"/a.o", "/b c/d.o"}, zr4app::kOsWindows),
              std::optional<std::string>("\"/a.o\"\n\"/b c/d.o\"\n"));
    EXPECT_EQ(response_file_text({"/a.o", "/it's/d.o"}, zr4app::kOsWindows), std::nullopt);
}

// Links objects through a response file and checks that every object's
// function is in the module. The objects lie in one folder whose name
// carries a single quote, double quotes, backslashes, blanks and a would-be
// linker option; their own names carry quotes, backslashes and blanks too.
// (The objects are compiled in a plain folder and moved: the compiler driver
// itself cannot open sources below a folder whose name holds a backslash.)
TEST(ResponseFile, TheRealLinkerFindsEveryObject) {
    const auto toolchain = probe_toolchain(ZR4_TEST_TOOLCHAIN_DIR);
    if (!toolchain) GTEST_SKIP() << "no toolchain at " << ZR4_TEST_TOOLCHAIN_DIR;
    zr4test::TempDir dir;
    // The folder name ends in a backslash and holds a tab, so both the response file and the -L
    // argument must carry them intact.
    const fs::path folder = dir / "o'brien \"q\" back\\slash x\" \"-Wl,--version tab\tend\\";
    const std::vector<std::string> names = {"plain", "q\"uote", "back\\slash", "both\\\"", "tab\tand space", "end\\"};
    std::vector<fs::path> objects;
    std::atomic<bool> cancel{false};
    fs::create_directories(dir / "src");
    fs::create_directories(folder);
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string name = "f" + std::to_string(i);
        const fs::path source = dir / "src" / (name + ".c");
        // Each object defines zr4_probe_<i> returning i, so a missing object shows up as a missing
        // symbol.
        ASSERT_TRUE(zr4test::write_text(source, "int zr4_probe_" + std::to_string(i) + "(void) { return " +
                                                    std::to_string(i) + "; }\n"));
        const fs::path built = dir / "src" / (name + ".c.o");
        ASSERT_EQ(run_process(compile_command(*toolchain, zr4app::kHostOs, zr4app::kHostArch, source, built), cancel),
                  0);
        objects.push_back(folder / (names[i] + ".c.o"));
        // The object is compiled under src and then moved into the awkward folder under its
        // awkward name.
        fs::rename(built, objects.back());
    }
    // The response text is built for the host system, and the link gets the folder through -L as
    // on Linux.
    const auto text = response_file_text(objects, zr4app::kHostOs);
    ASSERT_TRUE(text);
    ASSERT_TRUE(zr4test::write_text(folder / "objects.rsp", *text));
    const fs::path module = folder / "out.so";
    ASSERT_EQ(run_process(link_command(*toolchain, zr4app::kHostOs, zr4app::kHostArch, module, folder,
                                       folder / "objects.rsp"),
                          cancel),
              0);

    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    // Every probe function must resolve and return its own index, showing each object reached the
    // module.
    for (size_t i = 0; i < names.size(); ++i) {
        auto fn = reinterpret_cast<int (*)()>(dlsym(handle, ("zr4_probe_" + std::to_string(i)).c_str()));
        ASSERT_NE(fn, nullptr) << names[i];
        EXPECT_EQ(fn(), static_cast<int>(i));
    }
    dlclose(handle);
}
