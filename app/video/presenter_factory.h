// The factory of presenters: it opens the game window and picks the first
// presenter that starts, in an order fixed by the graphics.renderer setting.
#pragma once

#include <SDL3/SDL.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/video/present_config.h"
#include "app/video/presenter.h"

namespace zr4app {

// graphics.renderer choices.
enum RendererChoice { kRendererAuto = 0, kRendererGpu, kRendererVulkan, kRendererD3d12, kRendererMetal, kRendererSoftware };

const char* gpu_api_name(int api);
// The GPU APIs tried for a renderer choice, in order. Automatic choices list
// only the APIs this host can have.
std::vector<int> gpu_attempt_order(int renderer);

using PresenterReport = std::function<void(const std::string&)>;

// Opens the game window with the first presenter that starts; every failed
// GPU attempt is reported in one line. `*window` receives the window of the
// returned presenter, or null.
std::unique_ptr<Presenter> create_presenter(const char* title, int width, int height, int renderer,
                                            const PresentConfig& config, const PresenterReport& report,
                                            SDL_Window** window);

}  // namespace zr4app
