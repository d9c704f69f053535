// Reading back the BMP files the program writes (screenshots, VRAM dumps).
#pragma once

#include <SDL3/SDL.h>

#include <cstdint>
#include <filesystem>

#include "app/video/capture_bmp.h"

namespace zr4test {

// A BMP file as RGBA pixels (red in the low byte); empty when it cannot be read.
inline zr4app::RgbaImage load_bmp(const std::filesystem::path& path) {
    zr4app::RgbaImage image;
    SDL_Surface* loaded = SDL_LoadBMP(path.c_str());
    if (loaded == nullptr) return image;
    SDL_Surface* rgba = SDL_ConvertSurface(loaded, SDL_PIXELFORMAT_ABGR8888);
    SDL_DestroySurface(loaded);
    if (rgba == nullptr) return image;
    image.width = rgba->w;
    image.height = rgba->h;
    for (int y = 0; y < rgba->h; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(rgba->pixels) + y * rgba->pitch);
        image.pixels.insert(image.pixels.end(), row, row + rgba->w);
    }
    SDL_DestroySurface(rgba);
    return image;
}

}  // namespace zr4test
