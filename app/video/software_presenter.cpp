/*
 * Shows each emulated frame through SDL's 2D renderer. create makes the renderer and applies the
 * configured vsync. present asks the GPU for its displayed picture and copies it into a streaming
 * texture, which is rebuilt only when the picture size changes. It then letterboxes the picture at
 * 4:3, reads the result back when a capture is wanted, draws the overlay and presents. The overlay
 * texture is likewise rebuilt only when the OSD's version changes, so most frames reuse both
 * textures.
 */
#include "app/video/software_presenter.h"

#include <cstring>

#include "base/platform.h"
#include "runtime/gpu.h"

namespace zr4app {

std::unique_ptr<SoftwarePresenter> SoftwarePresenter::create(SDL_Window* window, const PresentConfig& config,
                                                             std::string& error) {
    std::unique_ptr<SoftwarePresenter> p(new SoftwarePresenter());
    p->config = config;
    p->renderer = SDL_CreateRenderer(window, nullptr);
    if (p->renderer == nullptr) {
        error = std::string("SDL_CreateRenderer failed: ") + SDL_GetError();
        return nullptr;
    }
    // Asking for -1 first records whether the renderer accepts adaptive vsync at all; set_vsync
    // then applies the configured mode.
    p->adaptive = SDL_SetRenderVSync(p->renderer, -1);
    p->set_vsync(config.vsync);
    return p;
}

SoftwarePresenter::~SoftwarePresenter() {
    if (frame_texture != nullptr) SDL_DestroyTexture(frame_texture);
    if (overlay_texture != nullptr) SDL_DestroyTexture(overlay_texture);
    if (renderer != nullptr) SDL_DestroyRenderer(renderer);
}

bool SoftwarePresenter::set_vsync(int mode) {
    config.vsync = mode;
    // Mode 0 maps to 0. Mode 2 maps to -1 only if adaptive was accepted at creation; otherwise it,
    // like any other nonzero mode, maps to 1.
    const int value = mode == 0 ? 0 : (mode == 2 && adaptive) ? -1 : 1;
    return SDL_SetRenderVSync(renderer, value);
}

bool SoftwarePresenter::configure(const PresentConfig& next, zr4::Gpu& gpu) {
    (void)gpu;
    config.scale_mode = next.scale_mode;
    config.smooth_output = next.smooth_output;
    // Vsync is set only when it changes. Scale mode and smoothing are stored here and read again
    // by every present.
    if (next.vsync != config.vsync) set_vsync(next.vsync);
    return true;
}

bool SoftwarePresenter::present(zr4::Gpu& gpu, RgbaImage* capture) {
    // A frame that fails below must not leave an older picture behind.
    if (capture != nullptr) {
        capture->pixels.clear();
        capture->width = 0;
        capture->height = 0;
    }
    int width = 0;
    int height = 0;
    // `frame` is reused across frames. Width and height stay 0 when no picture comes back, which
    // leaves the cleared black window.
    const bool picture = gpu.display_image(frame, width, height);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    if (picture && width > 0 && height > 0) {
        // Zeroing the stored size when creation fails forces a new attempt on the next frame; the
        // failed frame returns without presenting.
        if (frame_texture == nullptr || width != frame_width || height != frame_height) {
            if (frame_texture != nullptr) SDL_DestroyTexture(frame_texture);
            frame_texture =
                SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING, width, height);
            frame_width = frame_texture != nullptr ? width : 0;
            frame_height = frame_texture != nullptr ? height : 0;
            if (frame_texture == nullptr) return false;
        }
        SDL_SetTextureScaleMode(frame_texture, config.smooth_output ? SDL_SCALEMODE_LINEAR : SDL_SCALEMODE_NEAREST);
        // Four bytes per pixel, so a 320-pixel row has a pitch of 1280 bytes.
        SDL_UpdateTexture(frame_texture, nullptr, frame.data(), width * 4);
        int out_w = 0;
        int out_h = 0;
        SDL_GetCurrentRenderOutputSize(renderer, &out_w, &out_h);
        // The rectangle is computed against the renderer's output size in pixels at a 4:3 shape.
        // For example, scale mode 0 in a 1920x1080 output gives 1440x1080 at x 240.
        const PresentRect r = compute_present_rect(width, height, out_w, out_h, config.scale_mode, 4, 3);
        const SDL_FRect dest{static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.w),
                             static_cast<float>(r.h)};
        SDL_RenderTexture(renderer, frame_texture, nullptr, &dest);
    }
    // Reading back before draw_overlay is what keeps the overlay out of the capture.
    if (capture != nullptr) read_capture(*capture);
    draw_overlay();
    SDL_RenderPresent(renderer);
    return true;
}

void SoftwarePresenter::read_capture(RgbaImage& capture) {
    capture.pixels.clear();
    capture.width = 0;
    capture.height = 0;
    // Rows are copied one at a time because the converted surface's pitch can be wider than the
    // width times four bytes.
    SDL_Surface* read = SDL_RenderReadPixels(renderer, nullptr);
    if (read == nullptr) return;
    SDL_Surface* rgba = SDL_ConvertSurface(read, SDL_PIXELFORMAT_ABGR8888);
    SDL_DestroySurface(read);
    if (rgba == nullptr) return;
    capture.width = rgba->w;
    capture.height = rgba->h;
    capture.pixels.resize(static_cast<size_t>(rgba->w) * static_cast<size_t>(rgba->h));
    const auto* src = static_cast<const uint8_t*>(rgba->pixels);
    for (int y = 0; y < rgba->h; ++y) {
        std::memcpy(&capture.pixels[static_cast<size_t>(y) * static_cast<size_t>(rgba->w)],
                    src + static_cast<size_t>(y) * static_cast<size_t>(rgba->pitch), static_cast<size_t>(rgba->w) * 4);
    }
    SDL_DestroySurface(rgba);
}

void SoftwarePresenter::draw_overlay() {
    int out_w = 0;
    int out_h = 0;
    SDL_GetCurrentRenderOutputSize(renderer, &out_w, &out_h);
    float opacity = 1.0f;
    // A null image means nothing is shown this frame; update also hands back the opacity to draw
    // with.
    const RgbaImage* image = osd.update(out_w, out_h, SDL_GetTicks(), opacity);
    if (image == nullptr) return;
    // The texture is rebuilt only when the OSD's version moves on. Between rebuilds, only the
    // opacity, applied every frame, changes.
    if (overlay_texture == nullptr || overlay_version != osd.version) {
        if (overlay_texture != nullptr) SDL_DestroyTexture(overlay_texture);
        overlay_texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC,
                                            image->width, image->height);
        if (overlay_texture == nullptr) return;
        SDL_UpdateTexture(overlay_texture, nullptr, image->pixels.data(), image->width * 4);
        SDL_SetTextureBlendMode(overlay_texture, SDL_BLENDMODE_BLEND);
        SDL_SetTextureScaleMode(overlay_texture, SDL_SCALEMODE_NEAREST);
        overlay_version = osd.version;
    }
    SDL_SetTextureAlphaModFloat(overlay_texture, opacity);
    const SDL_FRect dest{static_cast<float>(osd.x_position(out_w)), static_cast<float>(osd.margin),
                         static_cast<float>(image->width), static_cast<float>(image->height)};
    SDL_RenderTexture(renderer, overlay_texture, nullptr, &dest);
}

}  // namespace zr4app
