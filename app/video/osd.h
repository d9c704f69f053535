// The on-screen overlay that every presenter draws: the last message (shown
// for two seconds, fading over its last 400 ms) or, while no message is
// active, the FPS text at opacity 0.7, rendered into a small RGBA picture
// with a built-in 8x8 bitmap font.
#pragma once

#include <cstdint>
#include <string>

#include "app/video/capture_bmp.h"

namespace zr4app {

// Glyphs of the codes 32 to 126.
extern const uint8_t kFont8x8[95][8];

class Osd {
public:
    static constexpr uint64_t kMessageMs = 2000;
    static constexpr uint64_t kFadeMs = 400;
    static constexpr float kFpsOpacity = 0.7f;
    static constexpr uint32_t kBackground = 0xBE241810;  // red 0x10, green 0x18, blue 0x24, alpha 0xBE
    static constexpr uint32_t kText = 0xFFF0F0F0;

    void set_message(std::string text, uint64_t now_ms);
    void set_fps(std::string text);

    // The picture to draw on an output of the given size at time now, or null
    // when there is nothing to draw; `opacity` receives its opacity.
    const RgbaImage* update(int width, int height, uint64_t now_ms, float& opacity);
    // The picture's left edge: right-aligned for the FPS text, at the margin
    // for a message. Its top edge is always `margin`.
    int x_position(int width) const;

    // One line of text at scale s fitted into `room` pixels: a border of 2s
    // around as many whole characters as fit, the rest cut off.
    static RgbaImage render_line(const std::string& text, int scale, int room);

    std::string message;
    std::string fps_text;
    bool showing_fps = false;
    uint64_t message_time = 0;
    bool message_active = false;
    RgbaImage image;
    std::string image_text;
    int image_scale = 0;
    int image_room = 0;
    int margin = 0;
    uint64_t version = 0;
};

}  // namespace zr4app
