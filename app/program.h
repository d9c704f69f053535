// The program's entry as a function: the command line, the settings file and
// its overrides, the disc and module checks, headless preparation, the early
// exits of scripted runs, and the game host. Tests call it in-process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/prepare/disc_check.h"
#include "recompiler/file_source.h"

namespace zr4setup {
class SetupUi;
}

namespace zr4app {

struct ProgramHooks {
    // Replaces SDL's nanosecond tick counter.
    std::function<int64_t()> clock;
    // Called at the start of every per-frame callback with the frame number.
    std::function<void(uint64_t frame)> per_frame;
    // Sees every text that the running game shows on screen.
    std::function<void(const std::string&)> on_screen;
    // The disc release to accept, the game configuration and the disc's
    // hidden tree, in place of the retail ones (tests run on their own discs).
    std::optional<zr4setup::DiscIdentity> expected_disc;
    std::optional<std::string> config_text;
    std::optional<mipsloom::HiddenTree> hidden_tree;
    // Called after every frame of the setup wizard.
    std::function<void(zr4setup::SetupUi&)> setup_frame;
};

// The whole run; returns the process's exit status.
int run_program(const std::vector<std::string>& args, const ProgramHooks& hooks = {});

}  // namespace zr4app
