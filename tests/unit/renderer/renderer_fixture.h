// Shared set-up of the renderer tests: the Vulkan environment (lavapipe, a
// private runtime folder, validation on, bounded fence waits), a renderer
// that skips the test when no Vulkan device exists, and the comparison of a
// renderer-backed GPU with a software-rasterizer GPU fed the same words.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "renderer/hw_renderer.h"
#include "runtime/machine.h"

namespace zr4test {

inline void prepare_vulkan_environment() {
    static bool done = false;
    if (done) return;
    done = true;
    const char* lvp = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    if (std::getenv("VK_ICD_FILENAMES") == nullptr && std::filesystem::exists(lvp)) setenv("VK_ICD_FILENAMES", lvp, 1);
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        const auto dir = std::filesystem::temp_directory_path() / ("zr4-xdg-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    setenv("ZR4_VK_VALIDATION", "1", 0);
    setenv("ZR4_VK_FENCE_TIMEOUT_MS", "60000", 0);
}

// A renderer, or null after GTEST_SKIP when the machine has no Vulkan device.
inline std::unique_ptr<zr4::HwRenderer> make_renderer(int scale, std::string* error_out = nullptr,
                                                      const zr4::HwRenderer::Config& config = {}) {
    prepare_vulkan_environment();
    std::string error;
    auto r = zr4::HwRenderer::create({}, error, scale, config);
    if (error_out != nullptr) *error_out = error;
    return r;
}

#define ZR4_RENDERER_OR_SKIP(var, scale) ZR4_RENDERER_WITH_OR_SKIP(var, scale, {})

// The same with a renderer configuration (true colour, texture filter, ...).
#define ZR4_RENDERER_WITH_OR_SKIP(var, scale, config)                                       \
    std::string var##_error;                                                                \
    auto var = ::zr4test::make_renderer(scale, &var##_error, config);                       \
    if (!var) {                                                                              \
        if (var##_error.rfind("no usable", 0) == 0 || var##_error == "Vulkan is not available") \
            GTEST_SKIP() << "no Vulkan device: " << var##_error;                             \
        FAIL() << var##_error;                                                               \
    }                                                                                        \
    ::zr4test::ValidationCheck var##_check(*var)

// Fails the test on any validation message reported while it ran.
struct ValidationCheck {
    zr4::HwRenderer& renderer;
    explicit ValidationCheck(zr4::HwRenderer& r) : renderer(r) {}
    ~ValidationCheck() {
        for (const std::string& m : renderer.take_validation_messages()) ADD_FAILURE() << "validation: " << m;
    }
};

inline std::string word_hex(uint16_t w) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", w);
    return b;
}

// Compares two VRAM pictures word for word; prints the first differences and
// writes a diff picture (differing words red) into the test output folder.
inline size_t compare_vram(std::span<const uint16_t> expected, std::span<const uint16_t> actual,
                           const std::string& name) {
    size_t differ = 0;
    std::string first;
    for (size_t i = 0; i < static_cast<size_t>(zr4::kVramPixels); ++i) {
        if (expected[i] == actual[i]) continue;
        if (++differ <= 12)
            first += "  (" + std::to_string(i % 1024) + ", " + std::to_string(i / 1024) + ") software " +
                     word_hex(expected[i]) + " renderer " + word_hex(actual[i]) + "\n";
    }
    if (differ == 0) return 0;
    const auto path = std::filesystem::path(ZR4_TEST_BINARY_DIR) / "Testing" / ("renderer_diff_" + name + ".ppm");
    std::filesystem::create_directories(path.parent_path());
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fprintf(f, "P6\n1024 512\n255\n");
        for (size_t i = 0; i < static_cast<size_t>(zr4::kVramPixels); ++i) {
            const uint16_t w = expected[i];
            unsigned char px[3] = {static_cast<unsigned char>((w & 31) << 3), static_cast<unsigned char>(((w >> 5) & 31) << 3),
                                   static_cast<unsigned char>(((w >> 10) & 31) << 3)};
            if (expected[i] != actual[i]) px[0] = 255, px[1] = 0, px[2] = 0;
            else px[0] /= 3, px[1] /= 3, px[2] /= 3;
            std::fwrite(px, 1, 3, f);
        }
        std::fclose(f);
    }
    ADD_FAILURE() << name << ": " << differ << " words differ; first ones:\n" << first << "diff picture: " << path;
    return differ;
}

// Two GPUs fed the same GP0/GP1 words: one draws with the software
// rasterizer, the other through the renderer (attached before the first word).
struct GpuPair {
    std::unique_ptr<zr4::Machine> soft = std::make_unique<zr4::Machine>(std::span<const RecompSegment>());
    std::unique_ptr<zr4::Machine> hw = std::make_unique<zr4::Machine>(std::span<const RecompSegment>());
    zr4::HwRenderer& renderer;

    explicit GpuPair(zr4::HwRenderer& r) : renderer(r) { hw->gpu.set_rasterizer(&renderer); }
    ~GpuPair() { hw->gpu.set_rasterizer(nullptr); }

    void gp0(uint32_t w) {
        soft->gpu.gp0(w);
        hw->gpu.gp0(w);
    }
    void gp0(std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) gp0(w);
    }
    void gp1(uint32_t w) {
        soft->gpu.gp1(w);
        hw->gpu.gp1(w);
    }
    // Renderer VRAM against software VRAM; the number of differing words.
    size_t compare(const std::string& name) {
        std::vector<uint16_t> gpu_vram(zr4::kVramPixels);
        renderer.read_back_all(gpu_vram);
        return compare_vram(soft->gpu.vram, gpu_vram, name);
    }
};

// A vertex word of a GP0 packet.
inline uint32_t xy(int x, int y) { return (static_cast<uint32_t>(y & 0xFFFF) << 16) | static_cast<uint32_t>(x & 0xFFFF); }

// Draw area over the whole 320 x 240 buffer at (0, 0), which is displayed
// (15-bit).
inline void setup_display(GpuPair& p) {
    p.gp0({0xE3000000u, 0xE4000000u | 319u | (239u << 10), 0xE5000000u, 0xE6000000u});
    p.gp1(0x08000001u);
    p.gp1(0x05000000u);
    p.gp1(0x03000000u);
}

// Enhanced rendering: true colour and a texture filter (0 nearest, 1
// bilinear, 2 xBR).
inline zr4::HwRenderer::Config enhanced_config(int filter = 2, bool true_color = true) {
    zr4::HwRenderer::Config c;
    c.true_color = true_color;
    c.texture_filter = filter;
    return c;
}

}  // namespace zr4test
