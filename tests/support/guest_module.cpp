/*
 * Turns a test disc or a folder of game files into a loadable shared library. build_module parses
 * the TOML configuration, loads and analyses the project through mipsloom and writes C sources. It
 * then compiles them, a build-id file and the toolchain's module_entry.c in parallel with zig cc,
 * and links the objects into one .so. Any failing step stops the chain, leaving ok false and the
 * reason in GuestModule::error. guest_program_module keeps one result per guest name behind a
 * mutex and prefers a module the build already made over building one.
 */
#include "tests/support/guest_module.h"

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <toml++/toml.h>

#include "disc/disc.h"
#include "recompiler/file_source.h"
#include "recompiler/project.h"
#include "recompiler/source_writer.h"
#include "tests/support/disc_maker.h"

namespace zr4test {

// An existing ZIG_GLOBAL_CACHE_DIR wins and nothing is changed. Otherwise both the global and the
// local cache are set, with overwrite on, to one folder under HOME, or under /tmp when HOME is
// unset. For example, HOME=/home/u gives /home/u/.cache/zr4recomp/zig-cache.
void use_persistent_zig_cache() {
    if (std::getenv("ZIG_GLOBAL_CACHE_DIR")) return;
    const char* home = std::getenv("HOME");
    const std::string dir = std::string(home ? home : "/tmp") + "/.cache/zr4recomp/zig-cache";
    setenv("ZIG_GLOBAL_CACHE_DIR", dir.c_str(), 1);
    setenv("ZIG_LOCAL_CACHE_DIR", dir.c_str(), 1);
}

namespace {

// Shared by both public builders. The steps run in order, and each failure returns m at once with
// error set and ok still false, so the caller never gets a path to a half-built module.
GuestModule build_module(const mipsloom::FileSource& source, const std::filesystem::path& config_path,
                         const std::filesystem::path& work_dir, const std::filesystem::path& toolchain,
                         const std::string& build_id) {
    GuestModule m;
    toml::table config;
    try {
        config = toml::parse_file(config_path.string());
    } catch (const toml::parse_error& e) {
        m.error = std::string(e.description());
        return m;
    }
    const std::filesystem::path src = work_dir / "src";
    mipsloom::Project project;
    mipsloom::RunControl control;
    mipsloom::Summary summary;
    if (!project.load(config, source, m.error)) return m;
    if (!project.analyze(control)) {
        m.error = "analysis cancelled";
        return m;
    }
    if (!mipsloom::write_sources(project, src, control, summary, m.error)) return m;
    // Sources were already written at this point, but any function that drew analysis messages
    // still fails the build.
    if (summary.functions_with_messages != 0) {
        m.error = "functions with analysis messages";
        return m;
    }
    // Adds one more source file holding the build id as a string; it is compiled and linked like
    // the recompiled sources.
    write_text(src / "build_id.c", "const char zr4_module_build_id[] = \"" + build_id + "\";\n");

    use_persistent_zig_cache();
    const std::string zig = (toolchain / "zig").string();
    // The lambda returns an empty string on success; otherwise it returns the source path followed
    // by the compiler's output, which becomes the reported error.
    auto compile = [&](const std::filesystem::path& source, const std::filesystem::path& object) {
        std::string out;
        int rc = run_program({zig, "cc", "-target", "x86_64-linux-gnu", "-O1", "-w", "-fexceptions",
                              "-ffp-contract=off", "-DZR4_MODULE=1", "-fPIC", "-I", (toolchain / "include").string(),
                              "-c", source.string(), "-o", object.string()},
                             &out);
        return rc == 0 ? std::string() : source.string() + ": " + out;
    };
    std::vector<std::string> sources = summary.file_names;
    sources.push_back("build_id.c");
    std::vector<std::filesystem::path> objects;
    std::vector<std::future<std::string>> jobs;
    std::filesystem::create_directories(work_dir / "obj");
    // objects and jobs grow together, so object i is the output of job i.
    for (const std::string& s : sources) {
        objects.push_back(work_dir / "obj" / (s + ".o"));
        jobs.push_back(std::async(std::launch::async, compile, src / s, objects.back()));
    }
    // module_entry.c comes from the toolchain folder rather than from the written sources, but is
    // compiled with the same flags.
    objects.push_back(work_dir / "obj" / "module_entry.c.o");
    jobs.push_back(std::async(std::launch::async, compile, toolchain / "module" / "module_entry.c", objects.back()));
    // Every future is waited for, even after a failure, so no compile is still running on return.
    // Only the first error in source order is kept.
    for (auto& j : jobs) {
        std::string e = j.get();
        if (!e.empty() && m.error.empty()) m.error = e;
    }
    if (!m.error.empty()) return m;
    std::string rsp;
    // Each object path goes quoted on its own line into a response file, passed as "@file", so the
    // link command stays short however many sources the project has.
    for (const auto& o : objects) rsp += "\"" + o.string() + "\"\n";
    write_text(work_dir / "objects.rsp", rsp);
    // The library's file name carries the build id.
    m.path = work_dir / ("zr4game-" + build_id + ".so");
    std::string out;
    if (run_program({zig, "cc", "-target", "x86_64-linux-gnu", "-shared", "-o", m.path.string(),
                     "@" + (work_dir / "objects.rsp").string()},
                    &out) != 0) {
        m.error = "link failed: " + out;
        return m;
    }
    m.ok = true;
    return m;
}

}  // namespace

GuestModule build_guest_module(const std::filesystem::path& disc_path, const std::filesystem::path& config_path,
                               const std::filesystem::path& work_dir, const std::filesystem::path& toolchain,
                               const std::string& build_id) {
    auto disc = psxdisc::Disc::open(disc_path);
    if (!disc) {
        GuestModule m;
        m.error = "cannot open " + disc_path.string();
        return m;
    }
    return build_module(mipsloom::disc_source(*disc, mipsloom::HiddenTree{0, 0, ""}), config_path, work_dir,
                        toolchain, build_id);
}

GuestModule build_folder_module(const std::filesystem::path& folder, const std::filesystem::path& config_path,
                                const std::filesystem::path& work_dir, const std::filesystem::path& toolchain,
                                const std::string& build_id) {
    return build_module(mipsloom::directory_source(folder), config_path, work_dir, toolchain, build_id);
}

GuestModule guest_program_module(const std::string& name) {
    // The cache and its lock are static and shared by all callers. The lock is held through a
    // whole build, so concurrent callers wait. Failed results are stored too, so a name whose
    // build failed is not rebuilt within the process.
    static std::mutex mutex;
    static std::map<std::string, GuestModule> built;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = built.find(name);
    if (it != built.end()) return it->second;
    const std::filesystem::path guest = std::filesystem::path(ZR4_TEST_GUEST_DIR) / name;
    // The build makes every guest program's module beforehand.
    const std::filesystem::path prebuilt = guest / "module" / "zr4game-00000000deadbeef.so";
    if (std::filesystem::exists(prebuilt)) {
        GuestModule m;
        m.ok = true;
        m.path = prebuilt;
        built[name] = m;
        return m;
    }
    // A guest folder holds NAME.cue and NAME.toml; its module subfolder is the work folder, so the
    // built library lands where the prebuilt check looks next time.
    GuestModule m = build_guest_module(guest / (name + ".cue"), guest / (name + ".toml"), guest / "module",
                                       ZR4_TEST_TOOLCHAIN_DIR);
    built[name] = m;
    return m;
}

}  // namespace zr4test
