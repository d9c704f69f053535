// The GPU presenter: the game drawn by the hardware renderer at the internal
// scale, post-processed and presented through the window's swap chain.
#pragma once

#include <SDL3/SDL.h>

#include <memory>
#include <string>

#include "app/video/presenter.h"

namespace zr4 {
class HwRenderer;
}  // namespace zr4

namespace zr4app {

// The widescreen canvas's extra columns on each side for a widescreen kind
// (0 off, 1 16:9, 2 16:10, 3 21:9): 0, 52, 32, 120.
int widescreen_side_columns(int kind);

class HwPresenter : public Presenter {
public:
    // Null with the renderer's error text when no renderer starts for `api`.
    // The window must have been made with SDL_WINDOW_VULKAN for Vulkan.
    // Without `allow_cpu_device` a Vulkan device that runs on the CPU is not
    // used (the error names it).
    static std::unique_ptr<HwPresenter> create(SDL_Window* window, int api, const PresentConfig& config,
                                               std::string& error, bool allow_cpu_device = true);
    ~HwPresenter() override;

    const char* name() const override { return name_.c_str(); }
    bool set_vsync(int mode) override;
    bool is_gpu() const override { return true; }
    bool configure(const PresentConfig& config, zr4::Gpu& gpu) override;
    void set_widescreen_scene(int kind) override;
    bool begin_texture_dump(const std::string& folder) override;
    bool finish_texture_dump(std::string& error) override;
    bool present(zr4::Gpu& gpu, RgbaImage* capture) override;
    void attach_gpu(zr4::Gpu& gpu) override;

    zr4::HwRenderer& renderer() { return *renderer_; }
    const PresentConfig& config() const { return config_; }
    int widescreen_mode() const { return widescreen_mode_; }

private:
    HwPresenter() = default;

    SDL_Window* window_ = nullptr;
    int api_ = 0;
    std::string name_;
    PresentConfig config_;
    int widescreen_mode_ = 0;
    std::unique_ptr<zr4::HwRenderer> renderer_;
};

}  // namespace zr4app
