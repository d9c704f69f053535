// Builds a game module from a test disc and its recompiler configuration:
// recompile, compile every source with the toolchain's Zig compiler using the
// same command lines as game preparation, and link a shared library.
#pragma once

#include <filesystem>
#include <string>

namespace zr4test {

struct GuestModule {
    bool ok = false;
    std::string error;
    std::filesystem::path path;  // the linked module
};

GuestModule build_guest_module(const std::filesystem::path& disc, const std::filesystem::path& config,
                               const std::filesystem::path& work_dir, const std::filesystem::path& toolchain,
                               const std::string& build_id = "00000000deadbeef");

// The same from a folder of the game's files instead of a disc image.
GuestModule build_folder_module(const std::filesystem::path& folder, const std::filesystem::path& config,
                                const std::filesystem::path& work_dir, const std::filesystem::path& toolchain,
                                const std::string& build_id = "00000000deadbeef");

// The module of one of the built guest programs (guest/NAME): the one the
// build made, or built here when it is missing.
GuestModule guest_program_module(const std::string& name);

// Points Zig's caches at a folder that outlives the build tree.
void use_persistent_zig_cache();

}  // namespace zr4test
