/*
 * Turns a disc image into a linked game module in the user-data folder. run_steps reuses an
 * existing module file; otherwise it clears a build folder and has the recompiler load and analyse
 * the game. It then writes C sources plus a build-id source, compiles them on worker threads
 * through compile_all and compile_worker, links them through a response file into a ".part" file
 * and renames that into place. Progress is kept under mutex_, and fail marks it as stage 5. The
 * cancel flag reaches the recompiler, every run_tool call and every worker, and run turns any
 * escaping exception into a failed result.
 */
#include "app/prepare/module_preparer.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <system_error>
#include <thread>

#include <toml++/toml.h>

#include "disc/disc.h"
#include "recompiler/project.h"
#include "recompiler/source_writer.h"

namespace zr4setup {

namespace fs = std::filesystem;

namespace {

// The error code swallows failures, so a path that cannot be checked counts as absent and leads to
// a rebuild instead of an exception.
bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

// The failure text for an exception that escaped a step.
std::string exception_text(const char* what) {
    std::string text = "The game could not be prepared: ";
    // A null or empty text becomes "unknown error"; for example "disk full" gives "The game could
    // not be prepared: disk full.".
    text += (what && *what) ? what : "unknown error";
    text += ".";
    return text;
}

}  // namespace

// What the compile workers share. The first failure's message goes to
// `error` under `mutex`.
struct ModulePreparer::CompileShared {
    // These are references to compile_all's locals, so the struct must not outlive that frame;
    // compile_all joins every worker before returning.
    const fs::path& build;
    const std::vector<std::string>& sources;
    const std::vector<fs::path>& objects;
    std::string& error;
    // next hands each source index to one worker; finished counts successful compiles and is
    // compared with the source count at the end.
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> finished{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;

    CompileShared(const fs::path& b, const std::vector<std::string>& s, const std::vector<fs::path>& o,
                  std::string& e)
        : build(b), sources(s), objects(o), error(e) {}

    // Records a failure; only the first one keeps its message.
    void record_failure(const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        // exchange returns the old value, so only the worker that flips false to true writes
        // `error`; a cancelled compile records an empty message here.
        if (!failed.exchange(true)) error = message;
    }
};

ModulePreparer::ModulePreparer(Options&& options) : options_(std::move(options)) {}

Progress ModulePreparer::progress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
}

void ModulePreparer::set_progress(int stage, const std::string& text, double fraction) {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.stage = stage;
    progress_.text = text;
    progress_.fraction = fraction;
}

PrepareResult ModulePreparer::fail(const std::string& message) {
    PrepareResult r;
    r.ok = false;
    // When cancel is set, the given message is replaced by "Cancelled.", so a step that stopped on
    // cancel with no text of its own still reads right.
    r.cancelled = cancel.load();
    r.message = r.cancelled ? "Cancelled." : message;
    set_progress(5, r.message, -1.0);
    return r;
}

std::vector<std::string> ModulePreparer::compile_command(const fs::path& source, const fs::path& object) const {
    return zr4setup::compile_command(options_.toolchain, options_.os, options_.arch, source, object);
}

std::vector<std::string> ModulePreparer::link_command(const fs::path& output, const fs::path& object_folder,
                                                      const fs::path& response_file) const {
    return zr4setup::link_command(options_.toolchain, options_.os, options_.arch, output, object_folder,
                                  response_file);
}

void ModulePreparer::on_recompiler_progress(const std::string& phase, uint64_t done, uint64_t total) {
    // For example, phase "Writing code" with 30 of 120 gives stage 2 at 0.25; every other phase
    // maps to stage 1.
    const double fraction = static_cast<double>(done) / static_cast<double>(total);
    if (phase == "Writing code") set_progress(2, "Translating the game code", fraction);
    else set_progress(1, "Analysing the game code", fraction);
}

PrepareResult ModulePreparer::run() {
    // Nothing may escape to the job thread or the program entry: a recompiler
    // error, a path that cannot be converted, a thread that cannot start or
    // an exhausted allocator all end as an ordinary failure.
    try {
        // If fail itself throws inside a handler, control falls through to the bare result below.
        return run_steps();
    } catch (const std::exception& e) {
        try {
            return fail(exception_text(e.what()));
        } catch (...) {
        }
    } catch (...) {
        try {
            return fail(exception_text(nullptr));
        } catch (...) {
        }
    }
    // Last resort: ok stays false, the message is empty and cancelled mirrors the flag.
    PrepareResult r;
    r.cancelled = cancel.load();
    return r;
}

PrepareResult ModulePreparer::run_steps() {
    // Any file already at the module path is taken as finished; its content is not checked.
    const fs::path module = module_path(options_.base, options_.build_id, options_.os);
    if (exists_quietly(module)) {
        PrepareResult r;
        r.ok = true;
        r.module = module;
        set_progress(4, "The game is already prepared", 1.0);
        return r;
    }

    const fs::path build = options_.base / "module" / "build";
    std::error_code ec;
    // Clears leftovers of an earlier failed run; this error is ignored and cleared, so only
    // create_directories and the directory check decide.
    fs::remove_all(build, ec);
    ec.clear();
    fs::create_directories(build, ec);
    if (ec || !fs::is_directory(build, ec)) return fail("Cannot create " + zr4app::path_to_utf8(build) + ".");

    set_progress(0, "Reading the disc", -1.0);
    std::optional<psxdisc::Disc> disc = psxdisc::Disc::open(options_.disc);
    if (!disc) return fail("Cannot open the disc image.");

    toml::table config;
    try {
        // toml::parse throws parse_error on bad input, and its description becomes the failure
        // text.
        config = toml::parse(options_.config_text);
    } catch (const toml::parse_error& e) {
        return fail("The built-in game configuration is invalid: " + std::string(e.description()));
    }

    mipsloom::Project project;
    std::string error;
    {
        // The file source lives only inside this block, while the project loads.
        const mipsloom::FileSource source = mipsloom::disc_source(*disc, options_.hidden_tree);
        if (!project.load(config, source, error)) return fail(error + ".");
    }

    mipsloom::RunControl control;
    control.progress = [this](const std::string& phase, size_t done, size_t total) {
        on_recompiler_progress(phase, done, total);
    };
    // The recompiler stops on the same flag; analyze returning false goes to fail(""), which
    // reports "Cancelled." when the flag is set.
    control.cancel = &cancel;
    set_progress(1, "Analysing the game code", 0.0);
    if (!project.analyze(control)) return fail("");

    mipsloom::Summary summary{};
    if (!mipsloom::write_sources(project, build, control, summary, error)) return fail(error);
    // Any function with messages rejects the whole disc, even if its sources were written.
    if (summary.functions_with_messages != 0) return fail("The recompiler reported errors in this disc's code.");

    {
        // A failed write surfaces as the compile failure of this source.
        std::ofstream out(build / "build_id.c", std::ios::out | std::ios::trunc);
        // Embeds the build id as a C string; the id is expected to be hex digits, so it is written
        // without escaping.
        out << "const char zr4_module_build_id[] = \"" << options_.build_id << "\";\n";
    }

    // build_id.c is appended last, so its object comes last among the compiled objects.
    std::vector<std::string> sources = summary.file_names;
    sources.push_back("build_id.c");

    set_progress(3, "Compiling the game code", 0.0);
    std::vector<fs::path> objects;
    error.clear();
    if (!compile_all(build, sources, objects, error)) return fail(error);

    // The entry point is compiled here, on this thread, after all workers have finished, and its
    // object is added to the link list.
    const fs::path entry_object = build / "obj" / "module_entry.c.o";
    if (options_.run_tool(compile_command(options_.toolchain.module_entry, entry_object), cancel) != 0) {
        return fail("The compiler failed on the module entry point.");
    }
    objects.push_back(entry_object);

    set_progress(4, "Linking the game", -1.0);
    const fs::path response_file = build / "objects.rsp";
    const fs::path object_folder = build / "obj";
    {
        // Every entry is quoted and escaped for the linker's reader; one it
        // cannot read back exactly is refused rather than split.
        std::optional<std::string> text = response_file_text(objects, options_.os);
        if (!text) {
            return fail("Linking the game failed: the linker cannot read the path " +
                        zr4app::path_to_utf8(object_folder) + ".");
        }
        std::ofstream out(response_file, std::ios::out | std::ios::trunc);
        out << *text;
    }

    const fs::path module_folder = module.parent_path();
    // The error of this call is not checked; a missing folder shows up as a link failure.
    fs::create_directories(module_folder, ec);
    // The linker writes to "<module>.part" and the rename below moves it into place, so a
    // half-written output never sits at the module path that run_steps treats as finished.
    fs::path part = module_folder / module.filename();
    part += ".part";
    if (options_.run_tool(link_command(part, object_folder, response_file), cancel) != 0) {
        return fail("Linking the game failed.");
    }

    ec.clear();
    fs::rename(part, module, ec);
    if (ec) return fail("Cannot store the prepared game in " + zr4app::path_to_utf8(module_folder) + ".");

    // The build folder is removed only on success; after a failure the next run clears it before
    // building.
    fs::remove_all(build, ec);
    PrepareResult r;
    r.ok = true;
    r.module = module;
    set_progress(4, "Done", 1.0);
    return r;
}

bool ModulePreparer::compile_all(const fs::path& build, const std::vector<std::string>& sources,
                                 std::vector<fs::path>& objects, std::string& error) {
    objects.clear();
    objects.reserve(sources.size());
    for (const std::string& s : sources) {
        // objects[i] pairs with sources[i]: the source's file name plus ".o" in obj, e.g.
        // "f_012.c" becomes obj/f_012.c.o.
        fs::path object = build / "obj" / zr4app::path_from_utf8(s).filename();
        object += ".o";
        objects.push_back(std::move(object));
    }
    std::error_code ec;
    fs::create_directories(build / "obj", ec);

    CompileShared shared(build, sources, objects, error);
    // With no sources, one thread still starts and finds nothing to do. For example, 40 sources
    // with jobs 8 give 8 threads, and 3 sources give 3; jobs 0 falls back to 1.
    const uint32_t source_count = sources.empty() ? 1u : static_cast<uint32_t>(sources.size());
    uint32_t thread_count = std::min(source_count, options_.jobs);
    if (thread_count == 0) thread_count = 1;

    std::vector<std::thread> threads;
    threads.reserve(thread_count);
    try {
        // If starting a thread throws, record_failure sets failed, so the workers already running
        // stop at their next index before the join below.
        for (uint32_t i = 0; i < thread_count; ++i) threads.emplace_back([this, &shared] { compile_worker(shared); });
    } catch (const std::exception& e) {
        // Stop the workers that did start before anything leaves this frame.
        shared.record_failure(exception_text(e.what()));
    }
    for (std::thread& t : threads) t.join();

    // Success needs no failure, no cancel and every source counted; with no sources, 0 finished
    // equals 0 and the call succeeds.
    return !shared.failed.load() && !cancel.load() && shared.finished.load() == sources.size();
}

void ModulePreparer::compile_worker(CompileShared& shared) {
    // An exception must not leave the thread (that would end the program):
    // it becomes this worker's failure.
    try {
        const uint64_t total = shared.sources.size();
        for (;;) {
            // Each index goes to exactly one worker; indices at or past total end the loop, as do
            // a failure or a cancel seen by any worker.
            const uint64_t i = shared.next.fetch_add(1);
            if (i >= total || shared.failed.load() || cancel.load()) return;

            const int code = options_.run_tool(
                compile_command(shared.build / zr4app::path_from_utf8(shared.sources[i]), shared.objects[i]), cancel);
            if (code != 0) {
                // A cancelled compile leaves an empty message because cancel is already set, so
                // fail later reports "Cancelled.".
                shared.record_failure(code == kRunCancelled ? std::string()
                                                            : "The compiler failed on " + shared.sources[i] +
                                                                  " (exit code " + std::to_string(code) + ").");
                return;
            }
            // done counts across all workers, e.g. "Compiling the game code (5 of 20)" at 0.25;
            // set_progress locks, so workers may call it together.
            const uint64_t done = shared.finished.fetch_add(1) + 1;
            set_progress(3,
                         "Compiling the game code (" + std::to_string(done) + " of " + std::to_string(total) + ")",
                         static_cast<double>(done) / static_cast<double>(total));
        }
    } catch (const std::exception& e) {
        try {
            shared.record_failure(exception_text(e.what()));
        } catch (...) {
            // If even building the message throws, the flag is still set so the other workers
            // stop.
            shared.failed = true;
        }
    } catch (...) {
        try {
            shared.record_failure(exception_text(nullptr));
        } catch (...) {
            shared.failed = true;
        }
    }
}

std::optional<std::string> choose_disc_path(const std::string& explicit_path, const std::string& remembered_path,
                                            const std::string& default_path,
                                            const std::function<bool(const std::string&)>& accept) {
    if (!explicit_path.empty()) return explicit_path;
    // accept is never called on the explicit path. For example, an empty explicit path, a rejected
    // remembered path and an accepted default give the default; nothing accepted gives nullopt.
    if (!remembered_path.empty() && accept(remembered_path)) return remembered_path;
    if (!default_path.empty() && accept(default_path)) return default_path;
    return std::nullopt;
}

}  // namespace zr4setup
