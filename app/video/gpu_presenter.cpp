/*
 * Drives the hardware renderer for the window: create() builds it from a PresentConfig with SDL's
 * Vulkan instance extensions and callbacks for surface creation and pixel size, and keeps its own
 * copy of the config. configure() remakes renderer state only when a renderer option differs, and
 * otherwise just takes the output settings. present() lays out the OSD overlay against the
 * window's pixel size, draws, and optionally reads the frame back; attach_gpu hands the renderer
 * to the emulated GPU as its rasterizer.
 */
#include "app/video/gpu_presenter.h"

#include <SDL3/SDL_vulkan.h>

#include <cstdio>
#include <vector>

#include "renderer/hw_renderer.h"
#include "runtime/gpu.h"

namespace zr4app {

namespace {

constexpr const char* kNoHdr = "HDR output is not available on this display or driver; staying SDR";

zr4::HwRenderer::Config renderer_config(int api, const PresentConfig& c) {
    zr4::HwRenderer::Config r;
    r.api = api;
    r.true_color = c.true_color;
    r.texture_filter = c.texture_filter;
    r.precise_geometry = c.precise_geometry;
    // The canvas starts at 320x240; widescreen adds side_columns on each side.
    r.base_width = 320;
    r.base_height = 240;
    r.side_columns = widescreen_side_columns(c.widescreen);
    r.hdr_requested = c.postfx.hdr_mode != 0;
    r.texture_pack = c.texture_pack;
    r.stage_library = c.stage_library;
    r.seamless = c.seamless_bg;
    return r;
}

// The settings whose change remakes the renderer's state.
bool same_renderer_options(const PresentConfig& a, const PresentConfig& b) {
    // Scale mode, output smoothing, vsync and the other post-processing values are left out: they
    // apply at present time without remaking state.
    return a.internal_scale == b.internal_scale && a.true_color == b.true_color &&
           a.texture_filter == b.texture_filter && a.precise_geometry == b.precise_geometry &&
           a.texture_pack == b.texture_pack && a.stage_library == b.stage_library && a.widescreen == b.widescreen &&
           a.seamless_bg == b.seamless_bg && a.postfx.hdr_mode == b.postfx.hdr_mode;
}

void log_line(const char* text) { std::fprintf(stderr, "%s\n", text); }

}  // namespace

int widescreen_side_columns(int kind) {
    // Worked: kind 1 gives 426, (426-320)/2=53, rounded down to a multiple of 4 gives 52; kind 2
    // gives 384 and 32; kind 3 gives 560 and 120; any other kind gives 320 and 0.
    int width = 960 / 3;
    if (kind == 1) width = 3840 / 9;
    if (kind == 2) width = 3840 / 10;
    if (kind == 3) width = 5040 / 9;
    if (width <= 320) return 0;
    return ((width - 320) >> 1) & ~3;
}

std::unique_ptr<HwPresenter> HwPresenter::create(SDL_Window* window, int api, const PresentConfig& config,
                                                 std::string& error, bool allow_cpu_device) {
    std::unique_ptr<HwPresenter> p(new HwPresenter());
    p->window_ = window;
    p->api_ = api;
    p->config_ = config;
    // The window system's instance extensions and surface come from SDL.
    Uint32 count = 0;
    const char* const* names = SDL_Vulkan_GetInstanceExtensions(&count);
    if (names == nullptr) {
        // The video driver has no Vulkan surface: no swap chain can exist.
        error = std::string("no Vulkan surface for the window: ") + SDL_GetError();
        return nullptr;
    }
    const std::vector<const char*> extensions(names, names + count);
    zr4::WindowHooks hooks;
    hooks.create_surface = [window](VkInstance instance) {
        VkSurfaceKHR surface = VK_NULL_HANDLE;
        // A failed surface comes back as a null handle for the renderer to handle.
        if (!SDL_Vulkan_CreateSurface(window, instance, nullptr, &surface)) return VkSurfaceKHR{VK_NULL_HANDLE};
        return surface;
    };
    hooks.pixel_size = [window](int& w, int& h) {
        if (!SDL_GetWindowSizeInPixels(window, &w, &h)) w = h = 0;
        // A minimised window has no area to present into.
        if ((SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED) != 0) w = h = 0;
    };
    zr4::HwRenderer::Config renderer = renderer_config(api, config);
    renderer.allow_cpu_device = allow_cpu_device;
    p->renderer_ = zr4::HwRenderer::create(extensions, error, config.internal_scale, renderer, &hooks);
    if (!p->renderer_) return nullptr;
    // Any api other than the Direct3D 12 and Metal values is labelled Vulkan.
    p->name_ = api == kApiD3d12 ? "GPU (plume/Direct3D 12)" : api == kApiMetal ? "GPU (plume/Metal)" : "GPU (plume/Vulkan)";
    p->renderer_->set_vsync(config.vsync != 0);
    std::fprintf(stderr, "GPU renderer: %s, device %s\n", p->name_.c_str(), p->renderer_->device_name().c_str());
    if (config.postfx.hdr_mode != 0) log_line(p->renderer_->hdr_active() ? "HDR output on" : kNoHdr);
    return p;
}

HwPresenter::~HwPresenter() { renderer_.reset(); }

bool HwPresenter::set_vsync(int mode) {
    config_.vsync = mode;
    renderer_->set_vsync(mode != 0);
    return true;
}

bool HwPresenter::configure(const PresentConfig& next, zr4::Gpu& gpu) {
    bool ok = true;
    if (!same_renderer_options(next, config_)) {
        std::string error;
        if (renderer_->reconfigure(next.internal_scale, renderer_config(0, next), gpu.vram, error)) {
            // The scale is read back from the renderer, so config_ holds the scale it actually
            // uses.
            config_.internal_scale = renderer_->scale();
            config_.true_color = next.true_color;
            config_.texture_filter = next.texture_filter;
            config_.precise_geometry = next.precise_geometry;
            config_.texture_pack = next.texture_pack;
            config_.stage_library = next.stage_library;
            config_.seamless_bg = next.seamless_bg;
            config_.widescreen = next.widescreen;
            // hdr_mode itself reaches config_ through the postfx copy below.
            if (next.postfx.hdr_mode != 0 && !renderer_->hdr_active()) log_line(kNoHdr);
        } else {
            std::fprintf(stderr, "renderer reconfiguration failed: %s\n", error.c_str());
            // On failure config_ keeps the old renderer options, so a later configure with the
            // same settings tries again.
            ok = false;
        }
    }
    config_.scale_mode = next.scale_mode;
    config_.smooth_output = next.smooth_output;
    config_.postfx = next.postfx;
    // Going through set_vsync passes the change on to the renderer as well.
    if (next.vsync != config_.vsync) set_vsync(next.vsync);
    return ok;
}

void HwPresenter::set_widescreen_scene(int kind) {
    // With no side columns for the widescreen setting the scene kind is 0, and kind 2 also needs a
    // stage library.
    int mode = widescreen_side_columns(config_.widescreen) <= 0 ? 0 : kind;
    if (mode == 2 && !config_.stage_library) mode = 0;
    widescreen_mode_ = mode;
    renderer_->set_widescreen_mode(mode);
}

bool HwPresenter::begin_texture_dump(const std::string& folder) {
    renderer_->set_dump_folder(folder);
    return true;
}

bool HwPresenter::finish_texture_dump(std::string& error) { return renderer_->write_dump(error); }

bool HwPresenter::present(zr4::Gpu& gpu, RgbaImage* capture) {
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window_, &w, &h);
    float opacity = 1.0f;
    // opacity stays 1 unless the OSD sets it; a null image means no overlay is passed.
    const RgbaImage* image = osd.update(w, h, SDL_GetTicks(), opacity);
    zr4::OverlayImage overlay;
    if (image != nullptr) {
        overlay.pixels = image->pixels.data();
        overlay.width = image->width;
        overlay.height = image->height;
        overlay.x = osd.x_position(w);
        overlay.y = osd.margin;
        overlay.version = osd.version;
        overlay.opacity = opacity;
    }
    int cw = 0, ch = 0;
    if (capture != nullptr) {
        // Cleared first so a present that reads nothing back leaves an empty image.
        capture->pixels.clear();
        capture->width = capture->height = 0;
    }
    const bool shown = renderer_->present(gpu.display_state(), config_.scale_mode, config_.smooth_output,
                                          capture != nullptr ? &capture->pixels : nullptr, &cw, &ch,
                                          image != nullptr ? &overlay : nullptr, &config_.postfx);
    if (capture != nullptr) {
        capture->width = cw;
        capture->height = ch;
        // A zero dimension means no capture, so the pixels are dropped to keep the image
        // consistently empty.
        if (cw == 0 || ch == 0) capture->pixels.clear();
    }
    return shown;
}

void HwPresenter::attach_gpu(zr4::Gpu& gpu) { gpu.set_rasterizer(renderer_.get()); }

}  // namespace zr4app
