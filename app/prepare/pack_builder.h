// The HD installer's pack-building step: builds the texture pack "disc-hd"
// from a disc's stage pictures with the installed upscaler, through the
// texture pack job.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "texture_replacement/stage_library.h"

namespace zr4setup {

// Progress of the pack builder: (pictures done, pictures in all).
using PackProgress = std::function<void(uint64_t done, uint64_t total)>;

// Builds the texture pack: (upscaler program, models folder, pack folder,
// progress, cancel flag, error text out) -> true on success.
using BuildPack =
    std::function<bool(const std::filesystem::path& upscaler, const std::filesystem::path& models,
                       const std::filesystem::path& pack, const PackProgress& progress,
                       std::atomic<bool>& cancel, std::string& error)>;

inline constexpr const char* kUpscalerModel = "RealESRGAN_General_x4_v3";
inline constexpr const char* kHdPackName = "disc-hd";

// A pack builder for one disc. It holds its own copy of the disc path (and of
// where the disc keeps its stage packs); the cancel flag it is called with
// stops the job and kills a running upscaler.
BuildPack make_pack_builder(const std::filesystem::path& disc,
                            const zr4::texrep::StageLayout& layout = zr4::texrep::retail_stage_layout());

}  // namespace zr4setup
