// Drives the GPU presenter and the renderer's presentation in a real window
// (run it under Xvfb with a Vulkan device): a recorded scene of GP0 words is
// replayed into a machine whose GPU draws through the renderer, then frames
// are presented and captured.
//
//   zr4-gpupresent checks   runs the presentation checks, one line each:
//                           "check <name>: ok" or "check <name>: FAIL <why>"
//   zr4-gpupresent bench [frames]
//                           prints milliseconds per present at 1280x960
//                           without effects and with SMAA, FSR and CRT, and
//                           per off-screen rendering of the same picture
#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/video/gpu_presenter.h"
#include "app/video/presenter_factory.h"
#include "app/video/software_presenter.h"
#include "renderer/hw_renderer.h"
#include "runtime/machine.h"

namespace {

#define XY(x, y) ((static_cast<uint32_t>(y) << 16) | (static_cast<uint32_t>(x) & 0xFFFF))

// Display on at 320 x 240 (15-bit) from VRAM (0, 0), then a background fill,
// four coloured blocks and gouraud triangles across them.
const std::vector<std::vector<uint32_t>> kScene = {
    {0xE1000000u}, {0xE3000000u}, {0xE4000000u | (239u << 10) | 319u}, {0xE5000000u}, {0xE6000000u},
    {0x02402020u, XY(0, 0), XY(320, 240)},
    {0x020000FFu, XY(16, 16), XY(128, 96)},
    {0x0200FF00u, XY(176, 16), XY(128, 96)},
    {0x02FF0000u, XY(16, 128), XY(128, 96)},
    {0x02FFFFFFu, XY(176, 128), XY(128, 96)},
    {0x300000FFu, XY(20, 200), 0x0000FF00u, XY(300, 30), 0x00FF0000u, XY(160, 236)},
    {0x38FFFFFFu, XY(40, 40), 0x00000000u, XY(280, 60), 0x0000FFFFu, XY(60, 180), 0x00FF00FFu, XY(250, 220)},
    {0x200080FFu, XY(100, 5), XY(220, 120), XY(5, 230)},
};

std::unique_ptr<zr4::Machine> scene_machine() {
    auto machine = std::make_unique<zr4::Machine>(std::span<const RecompSegment>{});
    zr4::Gpu& gpu = machine->gpu;
    gpu.gp1(0x08000001);  // 320 x 240, 15-bit
    gpu.gp1(0x05000000);
    gpu.gp1(0x03000000);
    return machine;
}

void replay(zr4::Gpu& gpu) {
    for (const auto& packet : kScene)
        for (uint32_t w : packet) gpu.gp0(w);
}

int failures = 0;

void check(const char* name, bool ok, const std::string& why = {}) {
    if (ok) {
        std::printf("check %s: ok\n", name);
    } else {
        std::printf("check %s: FAIL %s\n", name, why.c_str());
        ++failures;
    }
    std::fflush(stdout);
}

// A renderer on a window whose reported size the checks can override.
struct WindowedRenderer {
    SDL_Window* window = nullptr;
    int forced_w = -1, forced_h = -1;
    std::unique_ptr<zr4::HwRenderer> renderer;
    std::string error;

    bool open(int w, int h, bool hdr) {
        window = SDL_CreateWindow("zr4-gpupresent", w, h, SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE);
        if (window == nullptr) {
            error = SDL_GetError();
            return false;
        }
        Uint32 n = 0;
        const char* const* names = SDL_Vulkan_GetInstanceExtensions(&n);
        std::vector<const char*> extensions(names, names + (names ? n : 0));
        zr4::WindowHooks hooks;
        hooks.create_surface = [this](VkInstance instance) {
            VkSurfaceKHR s = VK_NULL_HANDLE;
            return SDL_Vulkan_CreateSurface(window, instance, nullptr, &s) ? s : VkSurfaceKHR{VK_NULL_HANDLE};
        };
        hooks.pixel_size = [this](int& pw, int& ph) {
            SDL_GetWindowSizeInPixels(window, &pw, &ph);
            if (forced_w >= 0) {
                pw = forced_w;
                ph = forced_h;
            }
        };
        zr4::HwRenderer::Config config;
        config.hdr_requested = hdr;
        renderer = zr4::HwRenderer::create(extensions, error, 1, config, &hooks);
        return renderer != nullptr;
    }
    ~WindowedRenderer() {
        renderer.reset();
        if (window != nullptr) SDL_DestroyWindow(window);
    }
};

void wait_for_size(SDL_Window* window, int w, int h) {
    SDL_SetWindowSize(window, w, h);
    SDL_SyncWindow(window);
    for (int i = 0; i < 100; ++i) {
        SDL_PumpEvents();
        int pw = 0, ph = 0;
        SDL_GetWindowSizeInPixels(window, &pw, &ph);
        if (pw == w && ph == h) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int count_validation(zr4::HwRenderer& r) {
    int n = 0;
    for (const std::string& m : r.take_validation_messages()) {
        std::printf("validation: %s\n", m.c_str());
        ++n;
    }
    return n;
}

void run_checks() {
    auto machine = scene_machine();
    WindowedRenderer wr;
    if (!wr.open(640, 480, false)) {
        check("renderer", false, wr.error);
        return;
    }
    zr4::HwRenderer& r = *wr.renderer;
    machine->gpu.set_rasterizer(&r);
    replay(machine->gpu);
    const zr4::DisplayState& ds = machine->gpu.display_state();
    check("renderer", true);

    // The overlay is uploaded once per version.
    std::vector<uint32_t> osd(40 * 16, 0xC0FFFFFFu);
    zr4::OverlayImage overlay{osd.data(), 40, 16, 8, 8, 1, 1.0f};
    bool shown = true;
    for (int i = 0; i < 3; ++i) shown = r.present(ds, 0, false, nullptr, nullptr, nullptr, &overlay, nullptr) && shown;
    check("present", shown);
    const uint64_t uploads = r.present_stats().overlay_uploads;
    check("overlay uploaded once", uploads == 1, std::to_string(uploads));
    overlay.version = 2;
    r.present(ds, 0, false, nullptr, nullptr, nullptr, &overlay, nullptr);
    check("changed overlay uploaded again", r.present_stats().overlay_uploads == 2);

    // A screenshot is the picture without the overlay: what render_offscreen draws.
    std::vector<uint32_t> shot, offscreen;
    int sw = 0, sh = 0;
    r.present(ds, 0, false, &shot, &sw, &sh, &overlay, nullptr);
    const bool off = r.render_offscreen(ds, 0, false, nullptr, sw, sh, offscreen);
    check("capture size", sw == 640 && sh == 480, std::to_string(sw) + "x" + std::to_string(sh));
    check("capture equals render_offscreen", off && shot == offscreen);
    check("capture holds no overlay", !shot.empty() && shot[10 * 640 + 10] != 0xFFFFFFFFu &&
                                          (shot[10 * 640 + 10] == offscreen[10 * 640 + 10]));
    std::vector<uint32_t> native;
    int nw = 0, nh = 0;
    r.render_offscreen(ds, native, nw, nh);
    std::vector<uint32_t> same_size;
    r.render_offscreen(ds, 0, false, nullptr, 320, 240, same_size);
    check("offscreen at display size equals the display", same_size == native);

    // With effects the present still goes through, validation clean.
    zr4::PostFx fx;
    fx.smaa = 1;
    fx.filter = 2;
    fx.sharpen = 0.55f;
    fx.crt = {0.8f, 0.45f, 0.35f, 0.5f};
    shot.clear();
    check("present with effects", r.present(ds, 0, false, &shot, &sw, &sh, &overlay, &fx));
    std::vector<uint32_t> fx_offscreen;
    r.render_offscreen(ds, 0, false, &fx, sw, sh, fx_offscreen);
    check("capture with effects equals render_offscreen", shot == fx_offscreen);

    // A resized window remakes the swap chain at the new size.
    const uint64_t made = r.present_stats().swapchain_creations;
    wait_for_size(wr.window, 800, 600);
    r.present(ds, 0, false, nullptr, nullptr, nullptr, nullptr, nullptr);
    const auto stats = r.present_stats();
    check("resize remakes the swap chain", stats.swapchain_creations == made + 1 && stats.swap_width == 800 &&
                                               stats.swap_height == 600,
          std::to_string(stats.swapchain_creations) + " " + std::to_string(stats.swap_width) + "x" +
              std::to_string(stats.swap_height));
    check("swap chain has at least two images", stats.swap_images >= 2);

    // A window without area shows nothing, and the next present works again.
    wr.forced_w = wr.forced_h = 0;
    const uint64_t skipped = r.present_stats().skipped;
    const bool empty_shown = r.present(ds, 0, false, nullptr, nullptr, nullptr, nullptr, nullptr);
    check("zero-area window skips the present", !empty_shown && r.present_stats().skipped == skipped + 1);
    wr.forced_w = wr.forced_h = -1;
    check("present after the window has area again", r.present(ds, 0, false, nullptr, nullptr, nullptr, nullptr, nullptr));

    // The surface's extent wins over the window size SDL reports: a chain
    // made for a size is not made again each frame because its images differ.
    wr.forced_w = 700;
    wr.forced_h = 500;
    const uint64_t before = r.present_stats().swapchain_creations;
    for (int i = 0; i < 3; ++i) r.present(ds, 0, false, nullptr, nullptr, nullptr, nullptr, nullptr);
    const auto kept = r.present_stats();
    check("a surface extent unlike the window size remakes the chain once",
          kept.swapchain_creations == before + 1 && kept.swap_width == 800 && kept.swap_height == 600,
          std::to_string(kept.swapchain_creations - before) + " " + std::to_string(kept.swap_width) + "x" +
              std::to_string(kept.swap_height));
    wr.forced_w = wr.forced_h = -1;

    // An overlay larger than the upload buffer is left out (and said so once);
    // the frame is still shown.
    std::vector<uint32_t> huge(2100 * 2100, 0xFFFFFFFFu);
    zr4::OverlayImage big{huge.data(), 2100, 2100, 0, 0, 7, 1.0f};
    const uint64_t uploaded = r.present_stats().overlay_uploads;
    bool big_shown = true;
    for (int i = 0; i < 2; ++i)
        big_shown = r.present(ds, 0, false, nullptr, nullptr, nullptr, &big, nullptr) && big_shown;
    check("an overlay too large to upload is left out", big_shown && r.present_stats().overlay_uploads == uploaded);
    check("validation clean", count_validation(r) == 0);
    machine->gpu.set_rasterizer(nullptr);
}

// The GPU presenter through the factory, with HDR asked for.
void run_presenter_checks() {
    auto machine = scene_machine();
    zr4app::PresentConfig config;
    config.postfx.hdr_mode = 1;
    std::vector<std::string> lines;
    SDL_Window* window = nullptr;
    auto presenter = zr4app::create_presenter("zr4-gpupresent", 320, 240, zr4app::kRendererGpu, config,
                                              [&](const std::string& l) { lines.push_back(l); }, &window);
    check("factory makes the GPU presenter", presenter && presenter->is_gpu(), lines.empty() ? "" : lines.front());
    if (!presenter) return;
    check("presenter name", std::strcmp(presenter->name(), "GPU (plume/Vulkan)") == 0, presenter->name());
    presenter->attach_gpu(machine->gpu);
    replay(machine->gpu);
    auto& hw = static_cast<zr4app::HwPresenter&>(*presenter);
    check("HDR stays off", !hw.renderer().hdr_active() &&
                               hw.renderer().present_stats().swap_format == VK_FORMAT_B8G8R8A8_UNORM);
    zr4app::RgbaImage shot;
    presenter->show_message("hello");
    const bool shown = presenter->present(machine->gpu, &shot);
    check("presenter presents and captures under HDR asked for", shown && shot.width == 320 && shot.height == 240);

    // Identical renderer options leave the renderer alone; a new vertical
    // sync mode is still applied.
    zr4app::PresentConfig same = hw.config();
    same.vsync = 2;
    const uint64_t submits = hw.renderer().counters().submits;
    const bool unchanged = presenter->configure(same, machine->gpu);
    check("identical options leave the renderer alone",
          unchanged && hw.renderer().counters().submits == submits && hw.config().vsync == 2);

    // At the display's own size, nearest and without effects, the screenshot
    // is the software presenter's.
    zr4app::PresentConfig plain;
    presenter->configure(plain, machine->gpu);
    presenter->present(machine->gpu, &shot);
    std::vector<uint32_t> expected;
    int ew = 0, eh = 0;
    machine->gpu.display_image(expected, ew, eh);
    check("screenshot equals the display image", shot.pixels == expected && shot.width == ew && shot.height == eh);
    check("presenter validation clean", count_validation(hw.renderer()) == 0);
    machine->gpu.set_rasterizer(nullptr);
    presenter.reset();
    SDL_DestroyWindow(window);
}

void run_bench(int frames) {
    auto machine = scene_machine();
    WindowedRenderer wr;
    if (!wr.open(1280, 960, false)) {
        std::printf("no renderer: %s\n", wr.error.c_str());
        return;
    }
    zr4::HwRenderer& r = *wr.renderer;
    r.set_vsync(false);
    machine->gpu.set_rasterizer(&r);
    replay(machine->gpu);
    const zr4::DisplayState& ds = machine->gpu.display_state();
    struct Mode {
        const char* name;
        zr4::PostFx fx;
    } modes[4];
    modes[0].name = "none";
    modes[1].name = "smaa";
    modes[1].fx.smaa = 1;
    modes[2].name = "fsr";
    modes[2].fx.filter = 2;
    modes[2].fx.sharpen = 0.55f;
    modes[3].name = "crt";
    modes[3].fx.crt = {0.8f, 0.45f, 0.35f, 0.5f};
    std::printf("device %s, %u cores, window %ux%u\n", r.device_name().c_str(), std::thread::hardware_concurrency(),
                1280u, 960u);
    for (const Mode& m : modes) {
        for (int i = 0; i < 3; ++i) r.present(ds, 0, false, nullptr, nullptr, nullptr, nullptr, &m.fx);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) r.present(ds, 0, false, nullptr, nullptr, nullptr, nullptr, &m.fx);
        // The last frame's work is finished before the clock stops.
        std::vector<uint32_t> done;
        r.render_offscreen(ds, 0, false, nullptr, 8, 8, done);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The same picture drawn off-screen: the GPU work without the window system's copy.
        std::vector<uint32_t> picture;
        const auto off_start = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) r.render_offscreen(ds, 0, false, &m.fx, 1280, 960, picture);
        const double off_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - off_start).count();
        std::printf("present %-5s %8.2f ms/frame   off-screen with read-back %8.2f ms/frame\n", m.name, ms / frames,
                    off_ms / frames);
    }
    machine->gpu.set_rasterizer(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "checks";
    if (!SDL_Init(SDL_INIT_VIDEO)) {
        std::printf("SDL_Init failed: %s\n", SDL_GetError());
        return 1;
    }
    if (mode == "bench") {
        run_bench(argc > 2 ? std::atoi(argv[2]) : 30);
    } else {
        run_checks();
        run_presenter_checks();
        std::printf("checks done: %d failed\n", failures);
    }
    SDL_Quit();
    return failures == 0 ? 0 : 1;
}
