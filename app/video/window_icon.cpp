/*
 * Paints the program's 128 by 128 icon once into a static buffer and sets it on a window through
 * an SDL surface that borrows those pixels.
 */
#include "app/video/window_icon.h"

#include <cmath>
#include <memory>

namespace zr4app {

namespace {

// A rounded blue square with a light disc and a dark hole: a CD on a tile.
// Corners outside the rounding are transparent.
void paint_icon(uint8_t* pixels) {
    constexpr int kSize = 128;
    constexpr float kRadius = 24.0f;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            uint8_t* p = pixels + (y * kSize + x) * 4;
            // The pixel centre is clamped into the square inset by the radius. That makes `corner`
            // 0 inside the square and, near a corner, the distance to that corner circle's centre.
            // Pixel (0,0) gets about 33.2, so its alpha is 0.
            const float cx = std::fmin(std::fmax(x + 0.5f, kRadius), kSize - kRadius);
            const float cy = std::fmin(std::fmax(y + 0.5f, kRadius), kSize - kRadius);
            const float corner = std::hypot(x + 0.5f - cx, y + 0.5f - cy);
            const float alpha = std::fmin(std::fmax(kRadius - corner + 0.5f, 0.0f), 1.0f);
            const float d = std::hypot(x + 0.5f - 64.0f, y + 0.5f - 64.0f);
            // A vertical gradient: on the bottom row, where y is 127, it gives about 68, 134 and
            // 236, all still below 256.
            float r = 30 + y * 0.3f, g = 70 + y * 0.5f, b = 160 + y * 0.6f;
            if (d < 46 && d > 12) {
                const float shade = 0.75f + 0.25f * std::cos((x - y) * 0.05f);
                r = 225 * shade;
                g = 232 * shade;
                b = 245 * shade;
            } else if (d <= 12 && d > 8) {
                r = 40;
                g = 45;
                b = 60;
            }
            p[0] = static_cast<uint8_t>(r);
            p[1] = static_cast<uint8_t>(g);
            p[2] = static_cast<uint8_t>(b);
            p[3] = static_cast<uint8_t>(alpha * 255.0f);
        }
    }
}

}  // namespace

const uint8_t* window_icon_pixels() {
    // Painted on first use; the function-local static keeps the buffer alive for the program's
    // life, longer than any surface that borrows it.
    static const std::unique_ptr<uint8_t[]> pixels = [] {
        auto p = std::make_unique<uint8_t[]>(128 * 128 * 4);
        paint_icon(p.get());
        return p;
    }();
    return pixels.get();
}

void set_window_icon(SDL_Window* window) {
    SDL_Surface* surface = SDL_CreateSurfaceFrom(128, 128, SDL_PIXELFORMAT_RGBA32,
                                                 const_cast<uint8_t*>(window_icon_pixels()), 512);
    if (!surface) return;
    SDL_SetWindowIcon(window, surface);
    SDL_DestroySurface(surface);
}

}  // namespace zr4app
