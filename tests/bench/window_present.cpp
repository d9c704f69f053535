// Prints the per-frame cost of the window side: the "present" series of the
// frame statistics for a 1280 x 960 window showing a 320 x 240 picture
// through the software presenter, and the callback's own overhead per frame
// (host time minus emulation minus present). Run it under a display, e.g.
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/tests/bench_window_present
// Without one it falls back to SDL's offscreen driver and says so.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "app/frame_callback.h"
#include "app/video/presenter_factory.h"
#include "app/video/software_presenter.h"
#include "runtime/host.h"
#include "runtime/machine.h"

namespace {

constexpr int kFrames = 1200;

int64_t percentile(std::vector<int64_t> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void print_series(const char* name, const std::vector<int64_t>& v) {
    std::printf("%-18s n=%zu p50 %.3f ms  p95 %.3f ms  p99 %.3f ms  max %.3f ms\n", name, v.size(),
                percentile(v, 0.50) / 1e6, percentile(v, 0.95) / 1e6, percentile(v, 0.99) / 1e6,
                (v.empty() ? 0 : *std::max_element(v.begin(), v.end())) / 1e6);
}

}  // namespace

int main() {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        std::printf("no display: using SDL's offscreen driver\n");
        ::setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    }
    if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS)) {
        std::printf("SDL_Init failed: %s\n", SDL_GetError());
        return 1;
    }
    std::printf("video driver: %s\n", SDL_GetCurrentVideoDriver());

    // A machine without code whose GPU shows four coloured quadrants, 320 x 240.
    zr4::Machine machine{std::span<const RecompSegment>{}};
    machine.gpu.gp1(0x08000001);
    machine.gpu.gp1(0x03000000);
    const uint32_t fills[4] = {0x020000FF, 0x0200FF00, 0x02FF0000, 0x02FFFFFF};
    for (uint32_t q = 0; q < 4; ++q) {
        machine.gpu.gp0(fills[q]);
        machine.gpu.gp0(((q / 2) * 120) << 16 | (q % 2) * 160);
        machine.gpu.gp0((120u << 16) | 160u);
    }

    zr4app::Settings settings;
    zr4app::PresentConfig config;
    zr4app::PresentInputs inputs;
    inputs.scripted = true;
    zr4app::make_present_config(inputs, settings, config);
    SDL_Window* window = nullptr;
    std::unique_ptr<zr4app::Presenter> presenter = zr4app::create_presenter(
        "bench", 1280, 960, zr4app::kRendererSoftware, config, [](const std::string& l) { std::printf("%s\n", l.c_str()); },
        &window);
    if (!presenter) return 1;
    std::printf("presenter: %s, renderer %s\n", presenter->name(),
                SDL_GetRendererName(static_cast<zr4app::SoftwarePresenter&>(*presenter).renderer));

    zr4app::Options options;
    options.frames = kFrames + 1;
    options.frame_stats = true;
    zr4app::SettingsStore store(settings, settings, nullptr, {});
    zr4app::FrameStats stats;
    zr4app::DisplayFacts display;
    zr4app::refresh_display_info(window, display);
    zr4app::FrameCallback callback(zr4app::FrameContext{options, store, *presenter, window, machine, stats, display,
                                                        inputs, [](const std::string&) {}, nullptr, nullptr});
    presenter->set_fps_text("60 FPS");
    for (uint64_t f = 1; f <= kFrames; ++f) {
        try {
            callback(f);
        } catch (const zr4::host::StopRun&) {
            break;
        }
    }

    const std::vector<int64_t>& emu = stats.series("emu");
    const std::vector<int64_t>& present = stats.series("present");
    const std::vector<int64_t>& host = stats.series("host");
    std::vector<int64_t> overhead;
    for (size_t i = 0; i < host.size(); ++i) overhead.push_back(host[i] - emu[i] - present[i]);
    std::printf("%d frames of a 320 x 240 picture in a 1280 x 960 window (target: present p50 <= 4 ms, overhead "
                "p99 <= 1 ms)\n",
                kFrames);
    print_series("present", present);
    print_series("callback overhead", overhead);

    presenter.reset();
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
