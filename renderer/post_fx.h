// The post-processing values of one present, filled from the settings by the
// application shell and copied by the GPU presenter into every present call.
#pragma once

#include <array>
#include <cstdint>

namespace zr4 {

struct PostFx {
    uint8_t smaa = 0;       // 1: SMAA on
    float sharpen = 0.0f;   // sharpening amount; 0 off
    int32_t filter = 0;     // output filter: 0 nearest, 1 linear, 2 FSR
    // Saturation, contrast, vibrance, gamma.
    std::array<float, 4> grade_a{1.0f, 1.0f, 0.0f, 1.0f};
    // Brightness offset, red gain, green gain, blue gain.
    std::array<float, 4> grade_b{0.0f, 1.0f, 1.0f, 1.0f};
    // Scanline strength, mask strength, curvature, vignette.
    std::array<float, 4> crt{};
    uint8_t hdr_mode = 0;   // 0 SDR, 1 HDR in scRGB
    float peak_nits = 1000.0f;
    float paper_white = 203.0f;
};

}  // namespace zr4
