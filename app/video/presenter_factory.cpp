/*
 * Picks and starts the game window's presenter. create_presenter walks the API list from
 * gpu_attempt_order. For each API the host has, it opens a fresh window and hands it to the GPU
 * presenter; a failed attempt destroys its window and reports one line. When the list is spent,
 * the automatic and software choices open one more plain window for the software presenter, while
 * an explicit GPU choice returns null. The caller owns the returned window through `*window`.
 */
#include "app/video/presenter_factory.h"

#include "app/video/window_icon.h"

#include "base/platform.h"
#include "app/video/gpu_presenter.h"
#include "app/video/software_presenter.h"

namespace zr4app {

// Any value other than Direct3D 12 or Metal, kApiVulkan included, is named Vulkan.
const char* gpu_api_name(int api) {
    switch (api) {
        case kApiD3d12: return "Direct3D 12";
        case kApiMetal: return "Metal";
        default: return "Vulkan";
    }
}

// The automatic and GPU choices both fall to the default branch: Direct3D 12 then Vulkan on
// Windows, and only Vulkan elsewhere. The software choice tries no API at all.
std::vector<int> gpu_attempt_order(int renderer) {
    switch (renderer) {
        case kRendererVulkan: return {kApiVulkan};
        case kRendererD3d12: return {kApiD3d12};
        case kRendererMetal: return {kApiMetal};
        case kRendererSoftware: return {};
        default:
            if (kHostOs == kOsWindows) return {kApiD3d12, kApiVulkan};
            return {kApiVulkan};
    }
}

namespace {

// Direct3D 12 exists only on Windows and Metal only on macOS; asking for
// them elsewhere fails before any window is opened.
bool api_exists_on_host(int api) {
    if (api == kApiD3d12) return kHostOs == kOsWindows;
    if (api == kApiMetal) return kHostOs == kOsMacos;
    return true;
}

// The automatic choice never presents through a Vulkan device that runs on
// the CPU: the software presenter is faster than such a device.
std::unique_ptr<Presenter> create_gpu_presenter(SDL_Window* window, int api, int renderer,
                                                const PresentConfig& config, std::string& error) {
    // The last argument is true for every renderer choice except automatic.
    return HwPresenter::create(window, api, config, error, renderer != kRendererAuto);
}

// A new resizable window with the program's icon; `flags` adds what the
// presenter's API needs of it.
SDL_Window* open_window(const char* title, int width, int height, SDL_WindowFlags flags = 0) {
    // Resizable is always set here; Vulkan attempts add SDL_WINDOW_VULKAN through `flags`.
    SDL_Window* window = SDL_CreateWindow(title, width, height, SDL_WINDOW_RESIZABLE | flags);
    if (window) set_window_icon(window);
    return window;
}

}  // namespace

std::unique_ptr<Presenter> create_presenter(const char* title, int width, int height, int renderer,
                                            const PresentConfig& config, const PresenterReport& report,
                                            SDL_Window** window) {
    auto say = [&](const std::string& line) {
        if (report) report(line);
    };
    *window = nullptr;
    // Each attempt opens its own window and destroys it on failure, so `*window` is null again
    // before the next API is tried.
    for (int api : gpu_attempt_order(renderer)) {
        const std::string name = gpu_api_name(api);
        std::string error;
        if (!api_exists_on_host(api)) {
            error = name + " is not available";
        } else if (SDL_Window* w = open_window(title, width, height, api == kApiVulkan ? SDL_WINDOW_VULKAN : 0)) {
            *window = w;
            if (std::unique_ptr<Presenter> presenter = create_gpu_presenter(w, api, renderer, config, error))
                return presenter;
            SDL_DestroyWindow(w);
            *window = nullptr;
        } else {
            error = std::string("window creation failed: ") + SDL_GetError();
        }
        say(name + " renderer unavailable: " + error);
    }
    // Only the automatic choice reaches the software path with a message. An explicit GPU API that
    // failed returns null here, and the software choice goes on silently.
    if (renderer == kRendererAuto) {
        say("falling back to the software presentation path");
    } else if (renderer != kRendererSoftware) {
        return nullptr;
    }

    SDL_Window* w = open_window(title, width, height);
    if (w == nullptr) {
        say(std::string("window creation failed: ") + SDL_GetError());
        return nullptr;
    }
    std::string error;
    std::unique_ptr<SoftwarePresenter> presenter = SoftwarePresenter::create(w, config, error);
    if (!presenter) {
        say(error);
        SDL_DestroyWindow(w);
        return nullptr;
    }
    *window = w;
    return presenter;
}

}  // namespace zr4app
