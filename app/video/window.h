// Helpers around the one game window: its native handle for the GPU
// renderer, the list of displays with their modes, the switch between
// windowed, borderless and exclusive full screen on a chosen display, and the
// facts read every so often (refresh rate, HDR). They hold no state.
#pragma once

#include <SDL3/SDL.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/video/display_modes.h"
#include "app/settings/settings.h"

namespace zr4app {

struct MonitorInfo {
    std::string name;
    int32_t usable_width = 0;
    int32_t usable_height = 0;
    ModeEntry desktop;
    std::vector<ModeEntry> modes;  // full-screen modes in SDL's order
};

struct MonitorList {
    std::vector<MonitorInfo> monitors;  // in SDL_GetDisplays order
    size_t current = 0;                 // the window's display

    // graphics.monitor 1..n picks that display; any other value the window's
    // (the last one when `current` is out of range). Null for an empty list.
    const MonitorInfo* for_setting(int32_t monitor) const;
};

// What the GPU renderer needs to make a surface for the window. On Linux the
// X11 display and window, or the Wayland display and surface; on Windows the
// window handle.
struct NativeWindow {
    void* handle = nullptr;           // HWND on Windows
    void* x11_display = nullptr;      // Display*
    uint64_t x11_window = 0;          // Window
    void* wayland_display = nullptr;  // wl_display*
    void* wayland_surface = nullptr;  // wl_surface*
    SDL_Window* window = nullptr;
};

// The display facts the running game keeps: the display list, the refresh
// rate of the window's display and whether the window shows HDR.
struct DisplayFacts {
    MonitorList monitors;
    double refresh_rate = 0.0;
    bool hdr_enabled = false;
};

NativeWindow native_window_handle(SDL_Window* window);
std::vector<SDL_DisplayID> display_ids();
std::vector<SDL_DisplayMode> display_modes(SDL_DisplayID display);
ModeEntry to_mode_entry(const SDL_DisplayMode& mode);
MonitorList list_monitors(SDL_Window* window);

SDL_DisplayID display_for_monitor(SDL_Window* window, int monitor);
void leave_fullscreen(SDL_Window* window);
SDL_DisplayMode choose_fullscreen_mode(SDL_DisplayID display, const Settings& settings);
// Puts the window into the display mode, on the display and at the size that
// the settings ask for.
void apply_display_mode(SDL_Window* window, const Settings& settings);

bool window_hdr_enabled(SDL_Window* window);
double window_refresh_rate(SDL_Window* window);
void refresh_display_info(SDL_Window* window, DisplayFacts& facts);

}  // namespace zr4app
