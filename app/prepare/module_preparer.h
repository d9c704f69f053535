// Builds the game module from the user's disc image: recompiles the game into
// C sources, compiles them with the external toolchain on parallel workers,
// links the objects and moves the module into the user-data folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/platform.h"
#include "app/prepare/progress.h"
#include "app/prepare/run_process.h"
#include "app/prepare/toolchain.h"
#include "recompiler/file_source.h"

namespace zr4setup {

struct PrepareResult {
    bool ok = false;
    bool cancelled = false;
    std::string message;           // empty on success
    std::filesystem::path module;  // the finished module; empty on failure
};

class ModulePreparer {
public:
    struct Options {
        std::filesystem::path base;  // the user-data folder
        std::filesystem::path disc;  // cue sheet or raw 2352-byte-sector image
        std::string config_text;     // the game configuration (TOML) for the recompiler
        Toolchain toolchain;
        int os = zr4app::kHostOs;
        int arch = zr4app::kHostArch;
        std::string build_id;  // 16 lowercase hex digits
        uint32_t jobs = 2;     // upper bound of parallel compiles
        RunTool run_tool;      // must be set
        // Where the disc keeps the directory tree that the root does not link.
        mipsloom::HiddenTree hidden_tree = mipsloom::retail_hidden_tree();
    };

    explicit ModulePreparer(Options&& options);
    ModulePreparer(const ModulePreparer&) = delete;
    ModulePreparer& operator=(const ModulePreparer&) = delete;

    // The whole preparation on the calling thread; once per object.
    PrepareResult run();
    // A snapshot of the progress; any thread, any time.
    Progress progress() const;

    std::vector<std::string> compile_command(const std::filesystem::path& source,
                                             const std::filesystem::path& object) const;
    std::vector<std::string> link_command(const std::filesystem::path& output,
                                          const std::filesystem::path& object_folder,
                                          const std::filesystem::path& response_file) const;

    // Set by any thread to stop the run at its next check; never reset.
    std::atomic<bool> cancel{false};

private:
    struct CompileShared;

    PrepareResult run_steps();
    void set_progress(int stage, const std::string& text, double fraction);
    PrepareResult fail(const std::string& message);
    bool compile_all(const std::filesystem::path& build, const std::vector<std::string>& sources,
                     std::vector<std::filesystem::path>& objects, std::string& error);
    void compile_worker(CompileShared& shared);
    void on_recompiler_progress(const std::string& phase, uint64_t done, uint64_t total);

    Options options_;
    mutable std::mutex mutex_;
    Progress progress_;
};

// The disc image to use at start-up: a non-empty explicit path as it is, else
// the remembered path, else the default path, each only when `accept` takes it.
std::optional<std::string> choose_disc_path(const std::string& explicit_path, const std::string& remembered_path,
                                            const std::string& default_path,
                                            const std::function<bool(const std::string&)>& accept);

}  // namespace zr4setup
