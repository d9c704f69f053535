// The setup window: an SDL window with SDL's 2D renderer, drawn by Dear ImGui,
// that runs the first-run wizard until the user finishes or quits, and the
// scripted capture of the wizard's pages.
#pragma once

#include <SDL3/SDL.h>

#include <cstdint>
#include <string>

#include "app/setup/setup_flow.h"
#include "app/setup/setup_pages.h"

namespace zr4setup {

struct CaptureScript {
    std::string dir;
    std::string disc_path;  // restored after the wrong-file page
    uint32_t step = 0;
    int frames = 0;  // frames since the last completed step
    int shots = 0;
    bool warned = false;
};

// Opens the window and runs the wizard; blocks until it ends. Main thread only.
SetupOutcome run_setup(const SetupOptions& options);

void apply_setup_style();
void capture_page(SDL_Renderer* renderer, CaptureScript& script, const char* name);
void save_window_bmp(SDL_Renderer* renderer, const std::string& path);
// One step of the scripted capture on the frame just drawn; false ends the loop.
bool capture_step(SDL_Renderer* renderer, CaptureScript& script, SetupUi& ui);

}  // namespace zr4setup
