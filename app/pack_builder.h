// The HD installer's pack-building step: builds the texture pack "disc-hd"
// from a disc's stage pictures with the installed upscaler, through the
// texture pack job.
#pragma once

#include <filesystem>

#include "app/hd_installer.h"
#include "texture_replacement/stage_library.h"

namespace zr4setup {

// A pack builder for one disc. It holds its own copy of the disc path (and of
// where the disc keeps its stage packs); the cancel flag it is called with
// stops the job and kills a running upscaler.
BuildPack make_pack_builder(const std::filesystem::path& disc,
                            const zr4::texrep::StageLayout& layout = zr4::texrep::retail_stage_layout());

}  // namespace zr4setup
