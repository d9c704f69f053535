/*
 * Installs the HD background pack in order: check the plan, download each file into "downloads"
 * with curl, unpack or copy it into "tools", then hand the upscaler and models to the pack
 * builder. progress() can be called from another thread while run works, because both share
 * progress_, downloading_ and downloading_size_ under mutex_. The atomic cancel flag is read
 * between steps and also handed to the tool runner and the pack builder. Each file is fetched
 * under a ".part" name and renamed only after its SHA-256 matched. Progress stages 0 to 3 follow
 * these steps.
 */
#include "app/prepare/hd_installer.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

#include "app/prepare/download.h"
#include "app/prepare/pack_builder.h"
#include "base/platform.h"
#include "app/prepare/sha256.h"
#include "app/prepare/unzip.h"

namespace zr4setup {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// PLACEHOLDER values of this build. The expected SHA-256 digests of the
// upscaler archives and of the model files, and the address from which our
// own model files are served, are not known to this build yet. Every value
// below that is not final is marked PLACEHOLDER; an empty digest or a
// placeholder address makes check_hd_plan refuse the plan, so nothing is
// downloaded until real values are filled in here.
// ---------------------------------------------------------------------------
constexpr const char* kUpscalerReleaseAddress =
    "https://github.com/nihui/realesrgan-ncnn-vulkan/releases/download/v0.2.0/";
constexpr const char* kModelReleaseAddress = "https://PLACEHOLDER.invalid/zr4recomp/models/";  // PLACEHOLDER
constexpr const char* kUpscalerSha256Windows = "";  // PLACEHOLDER
constexpr const char* kUpscalerSha256Macos = "";    // PLACEHOLDER
constexpr const char* kUpscalerSha256Ubuntu = "";   // PLACEHOLDER
constexpr const char* kModelParamSha256 = "";       // PLACEHOLDER
constexpr const char* kModelBinSha256 = "";         // PLACEHOLDER

// Byte counts for the live download fraction and plan_total_size; model_downloads gives the model
// files no size.
constexpr uint64_t kUpscalerSizeWindows = 2159606;
constexpr uint64_t kUpscalerSizeMacos = 8532236;
constexpr uint64_t kUpscalerSizeUbuntu = 3654741;

// run() reports any failure with this text while cancel is set.
const char* const kCancelled = "Cancelled.";

}  // namespace

// Both macOS architectures share one archive, and Linux gets only the x86_64 "ubuntu" build; any
// other pair gets no upscaler.
std::optional<HdDownload> upscaler_download(int os, int arch) {
    if (os == zr4app::kOsWindows && arch == zr4app::kArchX86_64)
        return make_upscaler_download("windows", kUpscalerSizeWindows, kUpscalerSha256Windows);
    if (os == zr4app::kOsMacos && (arch == zr4app::kArchX86_64 || arch == zr4app::kArchArm64))
        return make_upscaler_download("macos", kUpscalerSizeMacos, kUpscalerSha256Macos);
    if (os == zr4app::kOsLinux && arch == zr4app::kArchX86_64)
        return make_upscaler_download("ubuntu", kUpscalerSizeUbuntu, kUpscalerSha256Ubuntu);
    return std::nullopt;
}

HdDownload make_upscaler_download(const std::string& platform_word, uint64_t size, const std::string& sha256) {
    HdDownload d;
    // The file name is also the tail of the address; "windows" gives
    // realesrgan-ncnn-vulkan-v0.2.0-windows.zip under the release address.
    d.file_name = "realesrgan-ncnn-vulkan-v0.2.0-" + platform_word + ".zip";
    d.address = std::string(kUpscalerReleaseAddress) + d.file_name;
    d.sha256 = sha256;
    d.size = size;
    d.archive = true;
    return d;
}

std::vector<HdDownload> model_downloads() {
    std::vector<HdDownload> out;
    // Two files share the model's base name, one with .param and one with .bin, and each is paired
    // with its own digest.
    for (const auto& [extension, digest] : {std::pair{".param", kModelParamSha256}, std::pair{".bin", kModelBinSha256}}) {
        HdDownload d;
        d.file_name = std::string(kUpscalerModel) + extension;
        d.address = std::string(kModelReleaseAddress) + d.file_name;
        d.sha256 = digest;
        out.push_back(std::move(d));
    }
    return out;
}

HdPlan hd_plan(int os, int arch) {
    HdPlan plan;
    if (std::optional<HdDownload> upscaler = upscaler_download(os, arch)) plan.downloads.push_back(*upscaler);
    else plan.problem = "There is no build of the upscaler for this platform.";
    for (HdDownload& d : model_downloads()) plan.downloads.push_back(std::move(d));
    return plan;
}

fs::path downloads_dir(const fs::path& base) { return base / "downloads"; }
fs::path tools_dir(const fs::path& base) { return base / "tools"; }
fs::path models_dir(const fs::path& base) { return base / "tools" / "models"; }
fs::path texture_pack_dir(const fs::path& base, const std::string& pack) {
    return base / "texture-packs" / zr4app::path_from_utf8(pack);
}
fs::path upscaler_exe_path(const fs::path& base, int os) {
    return tools_dir(base) / (os == zr4app::kOsWindows ? "realesrgan-ncnn-vulkan.exe" : "realesrgan-ncnn-vulkan");
}

HdResult hd_failure(const std::string& message, bool manual) {
    return HdResult{false, message, manual};
}

// Returns the first reason the plan cannot run, or an empty string. Any address containing
// "PLACEHOLDER" or ".invalid/", and any digest that is not 64 characters long, stops the plan
// before any download.
std::string check_hd_plan(const HdPlan& plan) {
    if (!plan.problem.empty()) return plan.problem;
    for (const HdDownload& d : plan.downloads) {
        if (d.address.find("PLACEHOLDER") != std::string::npos || d.address.find(".invalid/") != std::string::npos)
            return d.file_name + ": the download address has not been set in this build.";
        if (d.sha256.size() != 64)
            return d.file_name + ": the expected SHA-256 has not been set in this build, so it cannot be verified.";
    }
    return {};
}

bool already_downloaded(const HdDownload& download, const fs::path& path) {
    std::error_code ec;
    // symlink_status is used, so a symbolic link at the path counts as not downloaded, even one
    // pointing at a good file.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
    std::string digest;
    // The whole file is hashed on every call, and a read failure counts as not downloaded.
    return sha256_file_hex(path, digest) && digest == download.sha256;
}

HdPlanSize plan_total_size(const HdPlan& plan) {
    HdPlanSize total;
    for (const HdDownload& d : plan.downloads) {
        total.bytes += d.size;
        // A zero size marks the total incomplete and adds nothing to bytes.
        if (d.size == 0) total.complete = false;
    }
    return total;
}

std::string format_size(uint64_t bytes) {
    char text[64];
    // Below 1 MiB the count is rounded up to whole KB, so 1500 bytes gives "2 KB" and 0 gives "0
    // KB". Larger sizes show one decimal: 2159606 gives "2.1 MB".
    if (bytes < 1048576)
        std::snprintf(text, sizeof text, "%llu KB", static_cast<unsigned long long>((bytes + 1023) / 1024));
    else
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    return text;
}

HdInstaller::HdInstaller(Options options) : options_(std::move(options)) {
    // A supplied build_pack is kept; otherwise one is made for the disc named in the options.
    if (!options_.build_pack) options_.build_pack = make_pack_builder(options_.disc);
}

void HdInstaller::set_progress(int stage, const std::string& text, double fraction) {
    // The lock pairs with progress(), so a reader never sees a half-updated stage, text and
    // fraction.
    std::lock_guard lock(mutex_);
    progress_.stage = stage;
    progress_.text = text;
    progress_.fraction = fraction;
}

Progress HdInstaller::progress() {
    std::lock_guard lock(mutex_);
    Progress snapshot = progress_;
    // During stage 1 the fraction is computed live from the .part file's size: 1 MB of a 2 MB file
    // shows 0.5, capped at 1.0.
    if (snapshot.stage == 1 && !downloading_.empty() && downloading_size_ != 0) {
        std::error_code ec;
        const uintmax_t size = fs::file_size(downloading_, ec);
        // If the file cannot be sized yet, the stored fraction (-1.0 from download_all) is
        // returned.
        if (!ec)
            snapshot.fraction = std::min(1.0, static_cast<double>(size) / static_cast<double>(downloading_size_));
    }
    return snapshot;
}

HdResult HdInstaller::run() {
    HdResult result;
    try {
        result = run_steps();
    } catch (const std::exception& e) {
        result = hd_failure(e.what(), false);
    } catch (...) {
        result = hd_failure("Unknown error.", false);
    }
    // Any failure while cancel is set becomes a plain cancellation, whichever step failed.
    if (!result.ok && cancel.load()) result = hd_failure(kCancelled, false);
    return result;
}

HdResult HdInstaller::run_steps() {
    set_progress(0, "Checking the download list", -1.0);
    // Nothing touches the disk before the plan passes check_hd_plan.
    if (std::string problem = check_hd_plan(options_.plan); !problem.empty()) return hd_failure(problem, false);

    if (HdResult r = download_all(); !r.ok) return r;
    if (cancel.load()) return hd_failure(kCancelled, false);
    if (HdResult r = install_downloads(); !r.ok) return r;
    if (cancel.load()) return hd_failure(kCancelled, false);

    set_progress(3, "Preparing the field maps of your disc", -1.0);
    // The builder reports done and total counts; a total of 0 gives -1.0, like the steps without a
    // known fraction.
    const PackProgress report = [this](uint64_t done, uint64_t total) {
        set_progress(3, "Upscaling backgrounds: " + std::to_string(done) + " of " + std::to_string(total),
                     total == 0 ? -1.0 : static_cast<double>(done) / static_cast<double>(total));
    };
    std::string error;
    const bool built = options_.build_pack(upscaler_exe_path(options_.base, options_.os), models_dir(options_.base),
                                           texture_pack_dir(options_.base, kHdPackName), report, cancel, error);
    if (built) return HdResult{true, {}, false};
    // A set cancel flag takes precedence over the builder's error text.
    return hd_failure(cancel.load() ? kCancelled : error, false);
}

HdResult HdInstaller::download_all() {
    const fs::path folder = downloads_dir(options_.base);
    std::error_code ec;
    fs::create_directories(folder, ec);
    // curl is probed at most once, and only when a file still has to be fetched, so a fully cached
    // plan never runs curl.
    bool probed = false;

    for (const HdDownload& d : options_.plan.downloads) {
        if (cancel.load()) return hd_failure(kCancelled, false);
        const fs::path target = folder / zr4app::path_from_utf8(d.file_name);
        // A file already present with the right digest is kept and not fetched again.
        if (already_downloaded(d, target)) continue;

        if (!probed) {
            const int code = options_.run_tool(curl_probe_args(), cancel);
            // kRunCancelled from run_tool is returned as a cancellation, not as a missing curl.
            if (code == kRunCancelled) return hd_failure(kCancelled, false);
            if (code != 0)
                return hd_failure("curl was not found on this computer, so the files cannot be downloaded automatically.",
                                  true);
            probed = true;
        }

        const fs::path part = folder / zr4app::path_from_utf8(d.file_name + ".part");
        {
            // The .part path and expected size are published under the lock so progress() can size
            // the file while curl writes it.
            std::lock_guard lock(mutex_);
            downloading_ = part;
            downloading_size_ = d.size;
        }
        set_progress(1, "Downloading " + d.file_name, -1.0);
        const int code = options_.run_tool(curl_download_args(d.address, part), cancel);
        {
            std::lock_guard lock(mutex_);
            // Cleared before the result is examined, so progress() stops sizing a file that may be
            // removed next.
            downloading_.clear();
            downloading_size_ = 0;
        }
        if (code == kRunCancelled) {
            fs::remove(part, ec);
            return hd_failure(kCancelled, false);
        }
        if (code != 0) {
            fs::remove(part, ec);
            return hd_failure("Downloading " + d.file_name + " failed: " + describe_curl_exit(code) + ".", true);
        }

        set_progress(1, "Verifying " + d.file_name, -1.0);
        std::string digest;
        if (!sha256_file_hex(part, digest)) return hd_failure("Cannot read the downloaded file " + d.file_name + ".", false);
        // A mismatch deletes the .part file, so the next run fetches it again.
        if (digest != d.sha256) {
            fs::remove(part, ec);
            return hd_failure(d.file_name + " does not match its expected SHA-256 (expected " + d.sha256 + ", got " +
                                  digest + "). The file was deleted; it may have been changed or damaged in transit.",
                              false);
        }
        // rename replaces any older file at the target name, such as one whose digest did not
        // match.
        fs::rename(part, target, ec);
        if (ec) return hd_failure("Cannot save " + d.file_name + ": " + ec.message(), false);
    }
    return HdResult{true, {}, false};
}

HdResult HdInstaller::install_downloads() {
    const fs::path downloads = downloads_dir(options_.base);
    const fs::path tools = tools_dir(options_.base);
    const fs::path models = models_dir(options_.base);
    std::error_code ec;
    fs::create_directories(models, ec);

    // Every listed file is installed again on each run, including files downloaded in earlier
    // runs.
    for (const HdDownload& d : options_.plan.downloads) {
        set_progress(2, "Unpacking " + d.file_name, -1.0);
        const fs::path source = downloads / zr4app::path_from_utf8(d.file_name);
        if (d.archive) {
            std::string error;
            // Archives are extracted into tools, where upscaler_exe_path looks; other files are
            // copied into models over any existing copy.
            if (!extract_zip(source, tools, error)) return hd_failure("Cannot unpack " + d.file_name + ": " + error, false);
        } else {
            ec.clear();
            fs::copy_file(source, models / zr4app::path_from_utf8(d.file_name), fs::copy_options::overwrite_existing, ec);
            if (ec) return hd_failure("Cannot install " + d.file_name + ": " + ec.message(), false);
        }
    }

    // The program must be a regular file, and on systems with permission bits
    // it must be executable, or the pack builder could not start it.
    const fs::path exe = upscaler_exe_path(options_.base, options_.os);
    const std::string exe_name = zr4app::path_to_utf8(exe.filename());
    // With symlink_status, a link in place of the program is not taken as a regular file.
    const fs::file_status status = fs::symlink_status(exe, ec);
    if (ec || !fs::exists(status)) return hd_failure("The upscaler archive did not contain " + exe_name + ".", false);
    bool runnable = fs::is_regular_file(status);
    // The permission test depends on the host OS at compile time, while the file name comes from
    // options_.os.
    if constexpr (zr4app::kHostOs != zr4app::kOsWindows)
        runnable = runnable && (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
    if (!runnable) return hd_failure("The upscaler program " + exe_name + " from the archive is not executable.", false);
    return HdResult{true, {}, false};
}

}  // namespace zr4setup
