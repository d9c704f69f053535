// The program's icon, set on every window it opens: the setup window and the
// game window.
#pragma once

#include <SDL3/SDL.h>

#include <cstdint>

namespace zr4app {

void set_window_icon(SDL_Window* window);

// The window icon: 128 x 128 RGBA32 pixels, 512 bytes per row.
const uint8_t* window_icon_pixels();

}  // namespace zr4app
