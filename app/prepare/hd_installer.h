// The HD backgrounds job: fetches the upscaler and its model files with curl,
// checks their SHA-256 digests, installs them into the user-data folder and
// has the pack builder enlarge the disc's stage pictures into the texture
// pack "disc-hd".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/prepare/pack_builder.h"
#include "app/prepare/progress.h"
#include "app/prepare/run_process.h"

namespace zr4setup {

// One file to fetch.
struct HdDownload {
    std::string file_name;  // also its name in the downloads folder
    std::string address;    // the address curl fetches it from
    std::string sha256;     // expected digest, 64 lowercase hex digits
    uint64_t size = 0;      // expected size in bytes; 0 = unknown
    bool archive = false;   // the upscaler's ZIP archive
};

struct HdPlan {
    std::vector<HdDownload> downloads;  // in fetch order
    std::string problem;                // empty when the platform is supported
};

struct HdResult {
    bool ok = false;
    std::string message;           // empty on success
    bool manual_download = false;  // fetching the files by hand would help
};

// The upscaler archive for a platform (os: 0 Linux, 1 macOS, 2 Windows;
// arch: 0 x86-64, 1 AArch64); none where no build exists.
std::optional<HdDownload> upscaler_download(int os, int arch);
HdDownload make_upscaler_download(const std::string& platform_word, uint64_t size, const std::string& sha256);
std::vector<HdDownload> model_downloads();
HdPlan hd_plan(int os, int arch);

std::filesystem::path downloads_dir(const std::filesystem::path& base);
std::filesystem::path tools_dir(const std::filesystem::path& base);
std::filesystem::path models_dir(const std::filesystem::path& base);
std::filesystem::path texture_pack_dir(const std::filesystem::path& base, const std::string& pack);
std::filesystem::path upscaler_exe_path(const std::filesystem::path& base, int os);

HdResult hd_failure(const std::string& message, bool manual);

// Empty when the plan can be used; otherwise the reason it cannot.
std::string check_hd_plan(const HdPlan& plan);

// True when `path` is a regular file (not a link) with the expected digest.
bool already_downloaded(const HdDownload& download, const std::filesystem::path& path);

struct HdPlanSize {
    uint64_t bytes = 0;
    bool complete = true;  // false when any download's size is unknown
};
HdPlanSize plan_total_size(const HdPlan& plan);

// "%llu KB" below 1 MiB (rounded up), else "%.1f MB".
std::string format_size(uint64_t bytes);

class HdInstaller {
public:
    struct Options {
        std::filesystem::path base;  // the user-data folder
        std::filesystem::path disc;  // the disc image (read by the pack builder only)
        HdPlan plan;
        int os = 0;
        RunTool run_tool;
        BuildPack build_pack;  // empty: the texture pack job on `disc`
    };

    explicit HdInstaller(Options options);
    HdInstaller(const HdInstaller&) = delete;
    HdInstaller& operator=(const HdInstaller&) = delete;

    // The whole job; call once, on the job thread. Never throws.
    HdResult run();
    // Snapshot for the user interface, from any thread.
    Progress progress();

    void set_progress(int stage, const std::string& text, double fraction);
    HdResult download_all();
    HdResult install_downloads();

    // Set from any thread to stop the job at its next check.
    std::atomic<bool> cancel{false};

private:
    HdResult run_steps();

    Options options_;
    std::mutex mutex_;
    Progress progress_;
    std::filesystem::path downloading_;  // the ".part" file being fetched
    uint64_t downloading_size_ = 0;
};

}  // namespace zr4setup
