/*
 * Runs the texture pack job: when a disc is given, its stage pictures are dumped into the work
 * folder first, and that dump plus the caller's further dumps go to write_texture_pack. The pack
 * writer calls back into upscale_batch, which writes each batch as numbered PNGs into work_dir/in,
 * runs the upscaler through job.run and reads same-named results back from work_dir/out. An empty
 * work_dir gets a new temporary folder that is removed afterwards, whether the job succeeds, fails
 * or throws. Cancellation is checked before each stage and before each batch picture is written.
 */
#include "texture_replacement/pack_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "texture_replacement/files.h"

namespace zr4::texrep {

namespace fs = std::filesystem;

namespace {

// The same text marks a cancel from either place it is checked, so callers can tell a cancel apart
// from other failures.
constexpr const char* kCancelled = "Cancelled.";

// Zero-padded index: 0 gives "00000.png" and 7 gives "00007.png". The upscaler's output is looked
// up under the input's name, which is what pairs each result with its input by position.
std::string numbered_png(size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "%05zu.png", i);
    return name;
}

// A new folder "zr4texpack-<number>" in the system's temporary folder (or
// the current one when there is none), made by this call and by no one
// else: an existing folder or link of that name is never taken.
bool make_work_folder(fs::path& folder, std::string& error) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    // With no temporary folder the base stays empty, so the candidate is a relative name in the
    // current folder.
    if (ec) base.clear();
    std::random_device seed;
    std::mt19937 rng(seed());
    // mkdir fails with EEXIST on any existing entry of that name, links included, so a folder is
    // taken only when this call created it; mode 0700 limits it to the owner.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = base / ("zr4texpack-" + std::to_string(rng() % 1000000000u));
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            folder = candidate;
            return true;
        }
        // Only a name clash is worth retrying; any other mkdir error ends the attempts at once.
        if (errno != EEXIST) break;
    }
    error = "cannot create a work folder in " + path_text(base.empty() ? fs::path(".") : base);
    return false;
}

// Splits on either slash kind, so "packs\\mine" and "packs/mine" both give "mine"; a path ending
// in a slash gives an empty string.
std::string last_component(const fs::path& path) {
    const std::string text = path.string();
    const size_t cut = text.find_last_of("/\\");
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

// Reads an upscaled picture; its header must show the size expected of it
// before anything is decoded.
bool read_upscaled(const fs::path& path, int64_t want_w, int64_t want_h, Image& image, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!read_file(path, bytes, kMaxImageFileSize)) {
        error = "cannot read " + path_text(path);
        return false;
    }
    uint32_t w = 0, h = 0;
    // The size is checked only when png_size recognises the header; bytes it does not recognise
    // are left to decode_png to refuse. For a 64x32 input at model_scale 4 the header must say
    // 256x128.
    if (png_size(bytes.data(), static_cast<int32_t>(bytes.size()), w, h) && (w != want_w || h != want_h)) {
        error = "the upscaler returned an image of the wrong size";
        return false;
    }
    if (!decode_png(bytes.data(), static_cast<int32_t>(bytes.size()), image, error)) {
        error += " (" + path_text(path) + ")";
        return false;
    }
    return true;
}

bool upscale_batch(const PackJob& job, const std::vector<Image>& in, std::vector<Image>& out, std::string& error) {
    const fs::path in_dir = job.work_dir / "in";
    const fs::path out_dir = job.work_dir / "out";
    std::error_code ec;
    // Both folders are emptied before each batch, so a result the upscaler failed to write is
    // reported as unreadable rather than picked up from an earlier batch; errors here are ignored
    // and surface as failed writes or reads.
    fs::remove_all(in_dir, ec);
    fs::remove_all(out_dir, ec);
    fs::create_directories(in_dir, ec);
    fs::create_directories(out_dir, ec);
    for (size_t i = 0; i < in.size(); ++i) {
        if (job.cancel && job.cancel()) {
            error = kCancelled;
            return false;
        }
        // Written without alpha; the pack writer has already made every piece opaque with
        // bleed_alpha, so no alpha is lost.
        if (!write_png(in_dir / numbered_png(i), in[i], error, false)) return false;
    }
    // A job with no run callback is treated like a program that could not start.
    const int code = job.run ? job.run(upscaler_command(job, in_dir, out_dir)) : -1;
    if (code < 0) {
        error = "the upscaler was stopped";
        return false;
    }
    if (code > 0) {
        error = "the upscaler failed (exit code " + std::to_string(code) + ")";
        return false;
    }
    out.clear();
    // Each result must be its input's size times model_scale, computed in 64 bits.
    for (size_t j = 0; j < in.size(); ++j) {
        Image image;
        if (!read_upscaled(out_dir / numbered_png(j), static_cast<int64_t>(in[j].width) * job.model_scale,
                           static_cast<int64_t>(in[j].height) * job.model_scale, image, error))
            return false;
        out.push_back(std::move(image));
    }
    return true;
}

}  // namespace

std::vector<std::string> upscaler_command(const PackJob& job, const fs::path& in_dir, const fs::path& out_dir) {
    // The program comes first, followed by flag and value pairs for the input and output folders,
    // the model, the scale, the models folder and the output format; the GPU flag is added only
    // when one is set.
    std::vector<std::string> argv = {job.upscaler.string(),
                                     "-i", in_dir.string(),
                                     "-o", out_dir.string(),
                                     "-n", job.model,
                                     "-s", std::to_string(job.model_scale),
                                     "-m", job.models_dir.string(),
                                     "-f", "png"};
    if (!job.gpu.empty()) {
        argv.push_back("-g");
        argv.push_back(job.gpu);
    }
    return argv;
}

// Each stage is read from the source, parsed and dumped in the order of source->ids; the dump
// index is written only after every stage succeeds, so a failed or cancelled run leaves no index.
bool collect_disc_pictures(const fs::path& disc, const fs::path& dump_dir, const std::vector<std::string>& stages,
                           const std::function<void(const std::string&)>& log, std::string& error,
                           const std::function<bool()>& cancel, const StageLayout& layout) {
    std::unique_ptr<StageSource> source = StageSource::open(disc, error, layout);
    if (!source) return false;
    DumpWriter writer(dump_dir);
    size_t count = 0;
    for (const std::string& id : source->ids) {
        // The count includes stages filtered out, so the progress line counts ids passed; it is
        // logged at every 20th id.
        ++count;
        // Cancellation is checked before the filter, so it is honoured even while skipping stages.
        if (cancel && cancel()) {
            error = kCancelled;
            return false;
        }
        if (!stages.empty() && std::find(stages.begin(), stages.end(), id) == stages.end()) continue;
        std::vector<uint8_t> bytes;
        StagePack pack;
        std::string reason;
        if (!source->read(id, bytes, reason) || !parse_stage_pack(bytes, pack, reason)) {
            error = id + ": " + reason;
            return false;
        }
        if (!dump_stage(writer, id, pack, error)) return false;
        if (log && count % 20 == 0)
            log("read " + std::to_string(count) + " / " + std::to_string(source->ids.size()) + " maps");
    }
    if (!write_dump_index(writer, error)) return false;
    if (log)
        log(std::to_string(writer.maps) + " maps, " + std::to_string(writer.pictures) + " pictures, " +
            std::to_string(writer.distinct) + " distinct images (" + std::to_string(writer.not_trackable) +
            " not trackable, " + std::to_string(writer.empty) + " empty) -> " + dump_dir.string());
    return true;
}

bool run_pack_job(PackJob& job, GenerateReport& report, std::string& error) {
    bool temporary = false;
    // job.work_dir is overwritten with the made folder, so the caller sees its path even though it
    // is removed below.
    if (job.work_dir.empty()) {
        if (!make_work_folder(job.work_dir, error)) return false;
        temporary = true;
    }
    bool ok = false;
    try {
        std::error_code ec;
        fs::create_directories(job.work_dir / "in", ec);
        std::vector<fs::path> dumps;
        bool collected = true;
        if (!job.disc.empty()) {
            const fs::path disc_dump = job.work_dir / "disc-dump";
            // The disc dump is listed first; the pack writer keeps the first texture of each key,
            // so disc textures win over those in further dumps.
            collected = collect_disc_pictures(job.disc, disc_dump, job.stages, job.log, error, job.cancel, job.layout);
            dumps.push_back(disc_dump);
        }
        if (collected) {
            dumps.insert(dumps.end(), job.dumps.begin(), job.dumps.end());
            PackOptions options;
            options.name = job.name.empty() ? last_component(job.pack_dir) : job.name;
            options.pack_scale = job.pack_scale;
            options.model_scale = job.model_scale;
            options.margin = job.margin;
            options.batch = kPackJobBatch;
            options.progress = job.progress;
            // Captures job by reference; it is used only inside write_texture_pack, which returns
            // before job can go out of scope.
            const UpscaleBatch upscale = [&job](const std::vector<Image>& in, std::vector<Image>& out,
                                                std::string& message) { return upscale_batch(job, in, out, message); };
            ok = write_texture_pack(dumps, job.pack_dir, options, upscale, report, error);
        }
    } catch (const std::exception& e) {
        error = e.what();
        ok = false;
    }
    // Runs after success, failure and a caught exception alike, so a temporary folder never
    // outlives the call.
    if (temporary) {
        std::error_code ec;
        fs::remove_all(job.work_dir, ec);
    }
    return ok;
}

}  // namespace zr4::texrep
