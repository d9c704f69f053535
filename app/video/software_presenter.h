// The presentation path that needs no GPU API: each present copies the GPU's
// displayed picture into a streaming texture of SDL's 2D renderer, scales it
// into the window and draws the overlay on top.
#pragma once

#include <SDL3/SDL.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/video/presenter.h"

namespace zr4app {

class SoftwarePresenter : public Presenter {
public:
    // Null with "SDL_CreateRenderer failed: ..." when SDL cannot make a
    // renderer for the window.
    static std::unique_ptr<SoftwarePresenter> create(SDL_Window* window, const PresentConfig& config,
                                                     std::string& error);
    ~SoftwarePresenter() override;

    const char* name() const override { return "software (SDL renderer)"; }
    bool set_vsync(int mode) override;
    bool adaptive_vsync() const override { return adaptive; }
    bool configure(const PresentConfig& config, zr4::Gpu& gpu) override;
    bool present(zr4::Gpu& gpu, RgbaImage* capture) override;

    PresentConfig config;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* frame_texture = nullptr;
    int frame_width = 0;
    int frame_height = 0;
    SDL_Texture* overlay_texture = nullptr;
    uint64_t overlay_version = 0;
    bool adaptive = false;
    std::vector<uint32_t> frame;

private:
    SoftwarePresenter() = default;
    void read_capture(RgbaImage& capture);
    void draw_overlay();
};

}  // namespace zr4app
