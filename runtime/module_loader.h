// Loads a game module (the shared library built from the recompiled code),
// hands it the host callback table and keeps it loaded while it is used.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "zr4/recomp.h"

namespace zr4 {

// A loaded game module. Destroying it unloads the library, so nothing may run
// module code or keep pointers into it afterwards.
struct GameModule {
    void* handle = nullptr;
    const ModuleInfo* info = nullptr;
    std::string build_id;

    GameModule() = default;
    ~GameModule();
    GameModule(const GameModule&) = delete;
    GameModule& operator=(const GameModule&) = delete;
};

// Loads the library at `path` and calls its "zr4_module_init". On failure
// returns null, replaces `error` with the message and leaves nothing loaded.
// A non-empty `expected_build_id` must equal the module's build id.
std::unique_ptr<GameModule> load_game_module(const std::filesystem::path& path,
                                             const std::string& expected_build_id,
                                             std::string& error);

}  // namespace zr4
