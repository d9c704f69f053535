/*
 * Saves an RgbaImage as a BMP by wrapping its pixel words in an SDL surface rather than converting
 * them.
 */
#include "app/video/capture_bmp.h"

#include <SDL3/SDL.h>

namespace zr4app {

// ABGR8888 is the packed word 0xAABBGGRR used by RgbaImage, and a pitch of width*4 bytes means
// tightly packed rows.
bool save_capture_bmp(const RgbaImage& image, const std::string& path) {
    if (image.pixels.empty() || image.width <= 0 || image.height <= 0) return false;
    // At least width*height words are required, e.g. 12 for 4x3; any extra words are ignored.
    if (image.pixels.size() < static_cast<size_t>(image.width) * static_cast<size_t>(image.height)) return false;
    // The surface only wraps the pixels; SDL_SaveBMP does not write to them.
    SDL_Surface* surface = SDL_CreateSurfaceFrom(image.width, image.height, SDL_PIXELFORMAT_ABGR8888,
                                                 const_cast<uint32_t*>(image.pixels.data()), image.width * 4);
    if (surface == nullptr) return false;
    const bool saved = SDL_SaveBMP(surface, path.c_str());
    SDL_DestroySurface(surface);
    return saved;
}

}  // namespace zr4app
