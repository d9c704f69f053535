/*
 * Wraps SDL's display and window calls for the game window. list_monitors and refresh_display_info
 * take a snapshot of the displays, their modes, and the window's refresh rate and HDR state.
 * apply_display_mode uses display_for_monitor and choose_fullscreen_mode to move the window and
 * switch it between windowed, borderless and exclusive full screen. Monitor numbers from settings
 * are 1-based positions in SDL_GetDisplays order, matched to display IDs again on each call.
 */
#include "app/video/window.h"

#include <algorithm>
#include <cmath>

namespace zr4app {

const MonitorInfo* MonitorList::for_setting(int32_t monitor) const {
    if (monitors.empty()) return nullptr;
    // With three monitors, setting 2 gives monitors[1], while 0 or 4 gives the window's display.
    if (monitor >= 1 && static_cast<size_t>(monitor) <= monitors.size()) return &monitors[static_cast<size_t>(monitor) - 1];
    return &monitors[std::min(current, monitors.size() - 1)];
}

NativeWindow native_window_handle(SDL_Window* window) {
    NativeWindow native;
    native.window = window;
    if (window == nullptr) return native;
    const SDL_PropertiesID props = SDL_GetWindowProperties(window);
#if defined(_WIN32)
    native.handle = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_WIN32_HWND_POINTER, nullptr);
#else
    // Properties SDL does not have for this window come back as the defaults given here, null or
    // 0.
    native.x11_display = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr);
    native.x11_window = static_cast<uint64_t>(SDL_GetNumberProperty(props, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
    native.wayland_display = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_WAYLAND_DISPLAY_POINTER, nullptr);
    native.wayland_surface = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_WAYLAND_SURFACE_POINTER, nullptr);
#endif
    return native;
}

std::vector<SDL_DisplayID> display_ids() {
    int count = 0;
    SDL_DisplayID* ids = SDL_GetDisplays(&count);
    std::vector<SDL_DisplayID> out;
    if (ids != nullptr) {
        // SDL's array is freed on both paths, including when the copy throws, and the exception is
        // passed on.
        try {
            out.assign(ids, ids + std::max(count, 0));
        } catch (...) {
            SDL_free(ids);
            throw;
        }
        SDL_free(ids);
    }
    return out;
}

std::vector<SDL_DisplayMode> display_modes(SDL_DisplayID display) {
    int count = 0;
    SDL_DisplayMode** modes = SDL_GetFullscreenDisplayModes(display, &count);
    std::vector<SDL_DisplayMode> out;
    if (modes != nullptr) {
        try {
            out.reserve(static_cast<size_t>(std::max(count, 0)));
            for (int i = 0; i < count; ++i) out.push_back(*modes[i]);
        } catch (...) {
            SDL_free(modes);
            throw;
        }
        SDL_free(modes);
    }
    return out;
}

ModeEntry to_mode_entry(const SDL_DisplayMode& mode) {
    // The refresh rate is kept in hundredths of a hertz, rounded, so 59.94 becomes 5994.
    return {mode.w, mode.h, static_cast<int32_t>(std::lround(static_cast<double>(mode.refresh_rate) * 100.0))};
}

MonitorList list_monitors(SDL_Window* window) {
    MonitorList list;
    const std::vector<SDL_DisplayID> ids = display_ids();
    const SDL_DisplayID own = window != nullptr ? SDL_GetDisplayForWindow(window) : 0;
    for (SDL_DisplayID id : ids) {
        MonitorInfo info;
        if (const char* name = SDL_GetDisplayName(id)) info.name = name;
        SDL_Rect usable{};
        if (SDL_GetDisplayUsableBounds(id, &usable)) {
            info.usable_width = usable.w;
            info.usable_height = usable.h;
        }
        if (const SDL_DisplayMode* desktop = SDL_GetDesktopDisplayMode(id)) info.desktop = to_mode_entry(*desktop);
        for (const SDL_DisplayMode& mode : display_modes(id)) info.modes.push_back(to_mode_entry(mode));
        // When no display matches the window's, `current` stays 0.
        if (id == own) list.current = list.monitors.size();
        list.monitors.push_back(std::move(info));
    }
    return list;
}

SDL_DisplayID display_for_monitor(SDL_Window* window, int monitor) {
    // Numbers below 1 or past the display count fall back to the window's display.
    if (monitor >= 1) {
        const std::vector<SDL_DisplayID> ids = display_ids();
        if (static_cast<size_t>(monitor) <= ids.size()) return ids[static_cast<size_t>(monitor) - 1];
    }
    return SDL_GetDisplayForWindow(window);
}

void leave_fullscreen(SDL_Window* window) {
    SDL_SetWindowFullscreen(window, false);
    // SDL_SyncWindow waits for the change, so a following move or mode switch sees a windowed
    // window.
    SDL_SyncWindow(window);
}

SDL_DisplayMode choose_fullscreen_mode(SDL_DisplayID display, const Settings& settings) {
    SDL_DisplayMode desktop{};
    if (const SDL_DisplayMode* d = SDL_GetDesktopDisplayMode(display)) desktop = *d;
    const GraphicsSettings& g = settings.graphics;
    // A width or height of 0 or less asks for the desktop mode; a refresh of 0 or less below
    // matches any rate.
    if (g.fullscreen_width <= 0 || g.fullscreen_height <= 0) return desktop;
    const std::vector<SDL_DisplayMode> modes = display_modes(display);
    if (modes.empty()) return desktop;
    std::vector<ModeEntry> entries;
    entries.reserve(modes.size());
    for (const SDL_DisplayMode& m : modes) entries.push_back(to_mode_entry(m));
    const ModeEntry target{g.fullscreen_width, g.fullscreen_height,
                           g.fullscreen_refresh > 0 ? g.fullscreen_refresh : kAnyRefresh};
    // The entries are built in the same order as `modes`, so the index nearest_mode_index returns
    // is valid for both.
    return modes[nearest_mode_index(entries, target)];
}

void apply_display_mode(SDL_Window* window, const Settings& settings) {
    const GraphicsSettings& g = settings.graphics;
    const bool full = (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0;
    const SDL_DisplayID target = display_for_monitor(window, g.monitor);
    const bool move = target != 0 && target != SDL_GetDisplayForWindow(window);
    if (g.display_mode == 1 || g.display_mode == 2) {
        // Full screen is left before moving, so the window lands on the target display and enters
        // full screen there.
        if (full && move) leave_fullscreen(window);
        if (move) {
            SDL_Rect bounds{};
            if (SDL_GetDisplayBounds(target, &bounds)) SDL_SetWindowPosition(window, bounds.x, bounds.y);
            SDL_SyncWindow(window);
        }
        if (g.display_mode == 2) {
            const SDL_DisplayMode mode = choose_fullscreen_mode(target, settings);
            // A desktop mode of width 0, which happens when SDL gave none, asks for borderless
            // full screen instead of an exclusive mode.
            SDL_SetWindowFullscreenMode(window, mode.w > 0 ? &mode : nullptr);
        } else {
            // A null mode is SDL's borderless full screen at the desktop resolution.
            SDL_SetWindowFullscreenMode(window, nullptr);
        }
        SDL_SetWindowFullscreen(window, true);
        SDL_SyncWindow(window);
        return;
    }
    // Windowed mode restores the configured size on each call but recentres only when the display
    // changes.
    if (full) leave_fullscreen(window);
    SDL_SetWindowSize(window, g.window_width, g.window_height);
    if (move) {
        const int centred = static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(target));
        SDL_SetWindowPosition(window, centred, centred);
    }
}

bool window_hdr_enabled(SDL_Window* window) {
    if (window == nullptr) return false;
    return SDL_GetBooleanProperty(SDL_GetWindowProperties(window), SDL_PROP_WINDOW_HDR_ENABLED_BOOLEAN, false);
}

double window_refresh_rate(SDL_Window* window) {
    const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(window));
    // Returns 0 when SDL has no current mode for the window's display.
    return mode != nullptr ? static_cast<double>(mode->refresh_rate) : 0.0;
}

void refresh_display_info(SDL_Window* window, DisplayFacts& facts) {
    facts.monitors = list_monitors(window);
    facts.refresh_rate = window_refresh_rate(window);
    facts.hdr_enabled = window_hdr_enabled(window);
}

}  // namespace zr4app
