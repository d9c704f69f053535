// A texture-pack job for tests: pictures enlarged by the test upscaler
// (zr4-fakeupscale, which needs no model files) instead of the real one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/disc_maker.h"
#include "texture_replacement/pack_job.h"

namespace zr4test {

// Builds `pack_dir` from one dump folder; the job's models and work files go
// under `scratch`.
inline zr4::texrep::PackJob fake_upscale_pack_job(const std::filesystem::path& dump,
                                                  const std::filesystem::path& pack_dir,
                                                  const std::filesystem::path& scratch) {
    zr4::texrep::PackJob job;
    job.dumps = {dump};
    job.pack_dir = pack_dir;
    job.upscaler = std::string(ZR4_TEST_BINARY_DIR) + "/tests/support/zr4-fakeupscale";
    job.models_dir = scratch / "models";
    job.work_dir = scratch / "work";
    job.run = [](const std::vector<std::string>& argv) { return run_program(argv); };
    return job;
}

}  // namespace zr4test
