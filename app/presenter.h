// A presenter turns the emulated GPU's displayed picture into the window's
// contents once per presented frame, draws the on-screen overlay on top and
// can hand back the finished picture for screenshots. The factory opens the
// game window and picks the first presenter that starts, in an order fixed by
// the graphics.renderer setting.
#pragma once

#include <SDL3/SDL.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/capture_bmp.h"
#include "app/osd.h"
#include "app/present_config.h"

namespace zr4 {
class Gpu;
}

namespace zr4app {

class Presenter {
public:
    virtual ~Presenter() = default;
    virtual const char* name() const = 0;
    // 0 off, 1 on, 2 adaptive; whether the request was applied.
    virtual bool set_vsync(int mode) = 0;
    virtual bool is_gpu() const { return false; }
    virtual bool adaptive_vsync() const { return false; }
    virtual bool configure(const PresentConfig& config, zr4::Gpu& gpu) = 0;
    // Widescreen scene kind 0, 1 or 2 of the current frame.
    virtual void set_widescreen_scene(int kind) { (void)kind; }
    virtual bool begin_texture_dump(const std::string& folder) {
        (void)folder;
        return false;
    }
    virtual bool finish_texture_dump(std::string& error) {
        (void)error;
        return true;
    }
    // Shows the GPU's current picture; `capture`, when given, receives the
    // presented picture without the overlay (empty when it could not be read).
    virtual bool present(zr4::Gpu& gpu, RgbaImage* capture) = 0;
    virtual void attach_gpu(zr4::Gpu& gpu) { (void)gpu; }

    // Shows the text for two seconds from now.
    void show_message(std::string text);
    // Replaces the FPS text; an empty text hides it.
    void set_fps_text(std::string text);

    Osd osd;
};

// graphics.renderer choices.
enum RendererChoice { kRendererAuto = 0, kRendererGpu, kRendererVulkan, kRendererD3d12, kRendererMetal, kRendererSoftware };
// GPU APIs.
enum GpuApi { kApiVulkan = 0, kApiD3d12 = 1, kApiMetal = 2 };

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
