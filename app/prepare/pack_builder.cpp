/*
 * Wraps the texture pack job in a BuildPack callable that keeps copies of the disc path and stage
 * layout, and fills a fresh PackJob on each call with the fixed pack name and upscaler model.
 */
#include "app/prepare/pack_builder.h"

#include "app/prepare/run_process.h"
#include "texture_replacement/pack_job.h"

namespace zr4setup {

BuildPack make_pack_builder(const std::filesystem::path& disc, const zr4::texrep::StageLayout& layout) {
    return [disc, layout](const std::filesystem::path& upscaler, const std::filesystem::path& models,
                          const std::filesystem::path& pack, const PackProgress& progress, std::atomic<bool>& cancel,
                          std::string& error) {
        zr4::texrep::PackJob job;
        job.disc = disc;
        job.layout = layout;
        job.pack_dir = pack;
        job.upscaler = upscaler;
        job.models_dir = models;
        job.name = kHdPackName;
        job.model = kUpscalerModel;
        // Both lambdas hold the caller's cancel flag by reference, so the job must not keep them
        // past this call.
        job.cancel = [&cancel] { return cancel.load(); };
        job.run = [&cancel](const std::vector<std::string>& argv) { return run_process(argv, cancel); };
        // An empty progress callable is not copied into the job.
        if (progress) job.progress = progress;
        zr4::texrep::GenerateReport report;
        return zr4::texrep::run_pack_job(job, report, error);
    };
}

}  // namespace zr4setup
