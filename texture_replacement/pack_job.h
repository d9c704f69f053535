// The texture pack job: dumps the stage pictures of a disc, hands them with
// any further dumps to the pack writer, and upscales the pieces in batches
// with an external upscaler program run through the caller's callback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "texture_replacement/pack_writer.h"
#include "texture_replacement/stage_library.h"

namespace zr4::texrep {

inline constexpr const char* kDefaultUpscalerModel = "RealESRGAN_General_x4_v3";
inline constexpr int32_t kPackJobBatch = 192;

struct PackJob {
    std::vector<std::filesystem::path> dumps;  // further dump folders, in order
    std::vector<std::string> stages;           // stage ids to take; empty takes all
    std::filesystem::path disc;                // disc image or folder of stage packs; empty: none
    std::filesystem::path pack_dir;
    std::filesystem::path upscaler;
    std::filesystem::path models_dir;
    std::filesystem::path work_dir;  // empty: a temporary folder, removed afterwards
    std::string name;                // empty: the last component of pack_dir
    std::string model = kDefaultUpscalerModel;
    std::string gpu;
    int32_t pack_scale = 4;
    int32_t model_scale = 4;
    int32_t margin = 16;
    // Runs a program (argument vector, program first); its exit code, or a
    // negative value when it could not start or was stopped.
    std::function<int(const std::vector<std::string>& argv)> run;
    std::function<void(const std::string& line)> log;
    PackProgress progress;
    std::function<bool()> cancel;
    // Where the disc keeps its stage packs.
    StageLayout layout = retail_stage_layout();
};

bool run_pack_job(PackJob& job, GenerateReport& report, std::string& error);

bool collect_disc_pictures(const std::filesystem::path& disc, const std::filesystem::path& dump_dir,
                           const std::vector<std::string>& stages, const std::function<void(const std::string&)>& log,
                           std::string& error, const std::function<bool()>& cancel,
                           const StageLayout& layout = retail_stage_layout());

std::vector<std::string> upscaler_command(const PackJob& job, const std::filesystem::path& in_dir,
                                          const std::filesystem::path& out_dir);

}  // namespace zr4::texrep
