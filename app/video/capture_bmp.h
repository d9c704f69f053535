// 32-bit pictures on the CPU side (bytes red, green, blue, alpha in memory)
// and their BMP files: screenshots, periodic captures and the VRAM dump.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zr4app {

struct RgbaImage {
    std::vector<uint32_t> pixels;  // 0xAABBGGRR, row-major
    int width = 0;
    int height = 0;
};

// Writes the picture as a 32-bit BMP to a UTF-8 path; false when the picture
// is empty or cannot be saved.
bool save_capture_bmp(const RgbaImage& image, const std::string& path);

}  // namespace zr4app
