// A presenter turns the emulated GPU's displayed picture into the window's
// contents once per presented frame, draws the on-screen overlay on top and
// can hand back the finished picture for screenshots.
#pragma once

#include <SDL3/SDL.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/video/capture_bmp.h"
#include "app/video/osd.h"
#include "app/video/present_config.h"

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
    void show_message(std::string text) { osd.set_message(std::move(text), SDL_GetTicks()); }
    // Replaces the FPS text; an empty text hides it.
    void set_fps_text(std::string text) { osd.set_fps(std::move(text)); }

    Osd osd;
};

// GPU APIs.
enum GpuApi { kApiVulkan = 0, kApiD3d12 = 1, kApiMetal = 2 };

}  // namespace zr4app
